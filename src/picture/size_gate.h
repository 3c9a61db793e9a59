// The size gate every Picture passes: how large a picture may be made, and the allocation
// that answers "no memory" with nullptr. Readers that never hold a whole picture ask the same
// gate, so that they refuse exactly what a full read would refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// The most pixel memory one picture may take: 256 MiB. A hostile header can claim any size;
// held to this, a picture costs at most this much before a single pixel has been read, and
// every size computed from it (rows times stride, biSizeImage) stays within 32 bits.
inline constexpr uint64_t PICTURE_MAX_MEMORY = 268435456;

// The memory limit in force: PICTURE_MAX_MEMORY unless lowered (tests lower it, so that a
// picture of a few thousand pixels stands for a panorama). Create holds a picture's pixels to
// it, and a read that shrinks while it decodes holds everything it keeps at once to it.
uint64_t PictureMemoryLimit();
// Lowers the memory limit (0 = back to PICTURE_MAX_MEMORY); never raises it above that.
void SetPictureMemoryLimit(uint64_t bytes);

// Whether a read that never holds the whole picture may go on, holding `bytes` at most.
bool StreamedMemoryAllowed(uint64_t bytes);

// Lowers the pixel-count ceiling that Create enforces besides PICTURE_MAX_MEMORY (0 = none).
// Fuzzers use it so that they look for faults rather than slow paths.
void SetPictureAreaLimit(uint64_t maxPixels);

// Whether Create would accept a picture of this size (its limits, not the memory at hand).
bool PictureSizeAllowed(uint32_t width, uint32_t height, uint32_t bitCount);

// A size the gate refused, kept with the refusal so that it can be explained with the
// picture's size (Picture::SizeAllowed); a width of 0 for none.
struct RefusedPictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitCount = 0;
};

// The bit count a Picture stores for the one asked for: 1, 4, 8 or 24.
uint32_t StoredBitCount(uint32_t bitCount);

// Allocation that reports failure with nullptr instead of throwing.
std::unique_ptr<uint8_t[]> TryAllocate(size_t bytes);
