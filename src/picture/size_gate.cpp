#include "picture/size_gate.h"

#include <atomic>
#include <climits>
#include <new>
#include <utility>

namespace {

std::atomic<uint64_t> g_areaLimit{0};
std::atomic<uint64_t> g_memoryLimit{0};

bool WithinLimits(uint32_t width, uint32_t height, uint32_t bitCount) {
  // width x height fits 64 bits; checking it first keeps the product with the bit count exact.
  const uint64_t area = uint64_t(width) * uint64_t(height);
  const uint64_t areaLimit = g_areaLimit.load(std::memory_order_relaxed);
  const uint64_t memoryLimit = PictureMemoryLimit();
  // Rows are padded to 4 bytes, so a narrow tall picture needs far more than its bits say:
  // the padded area is held to the limit as well (evaluated last, when it cannot overflow),
  // which also keeps biSizeImage within 32 bits. Sides beyond the header's signed 32-bit
  // fields would be stored as negative sizes.
  auto paddedArea = [&] { return (uint64_t(width) * bitCount + 31) / 32 * 4 * height; };
  return width <= uint32_t(INT32_MAX) && height <= uint32_t(INT32_MAX) && area <= PICTURE_MAX_MEMORY * 8 &&
         area * bitCount / 8 <= memoryLimit && paddedArea() <= memoryLimit &&
         (areaLimit == 0 || area <= areaLimit);
}

}  // namespace

void SetPictureAreaLimit(uint64_t maxPixels) { g_areaLimit = maxPixels; }

uint64_t PictureMemoryLimit() {
  const uint64_t lowered = g_memoryLimit.load(std::memory_order_relaxed);
  return lowered != 0 && lowered < PICTURE_MAX_MEMORY ? lowered : PICTURE_MAX_MEMORY;
}

void SetPictureMemoryLimit(uint64_t bytes) { g_memoryLimit = bytes; }

bool StreamedMemoryAllowed(uint64_t bytes) { return bytes <= PictureMemoryLimit(); }

uint32_t StoredBitCount(uint32_t bitCount) {
  if (bitCount <= 1) return 1;
  if (bitCount <= 4) return 4;
  if (bitCount <= 8) return 8;
  return 24;
}

bool PictureSizeAllowed(uint32_t width, uint32_t height, uint32_t bitCount) {
  return WithinLimits(width, height, StoredBitCount(bitCount));
}

std::unique_ptr<uint8_t[]> TryAllocate(size_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]);
}
