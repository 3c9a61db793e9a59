// Copies kept within a number of bytes (--max-file-size): the search for the best copy that
// fits, for every writer alike.
//
// A copy that fits as asked is the copy a run without the bound makes. Otherwise a lossy
// writer's quality is searched (a binary search between its quality and kLowestBoundQuality)
// for the highest that fits. When even that quality is too large, or the writer is lossless
// (its bytes do not change with the quality: PNG, a lossless WebP, TIFF without JPEG inside),
// the picture is made smaller step by step, each step by the square root of how far the bytes
// are over (at least a tenth and at most a half of each side), and the quality searched again
// at the size that fits. A copy that cannot be brought within the bound before its longer side
// falls below kSmallestShrinkSize is the smallest one made, and says so: never a copy silently
// over the bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "picture/picture.h"

// The lowest quality the search goes down to (unless the quality asked is lower: it is kept).
inline constexpr int kLowestBoundQuality = 40;

// The copy's bytes as its writer makes them from `picture` at the quality its settings hold
// (jpegQuality), with whatever the copy takes along; false when the writer refuses.
using CopyEncoder = std::function<bool(Picture& picture, std::vector<uint8_t>& bytes)>;

enum class BoundFit {
  AsAsked,       // the copy as made without the bound
  LowerQuality,  // at the size asked, at a lower quality
  Smaller,       // smaller than the size asked
  Over,          // over the bound: the smallest copy that could be made
};

struct BoundedCopy {
  BoundFit fit = BoundFit::AsAsked;
  std::vector<uint8_t> bytes;
  // The picture encoded when it is not the copy given (made smaller).
  std::unique_ptr<Picture> smaller;
  int quality = 0;        // the quality the bytes were made at
  bool lossless = false;  // the writer's bytes did not change with the quality
};

// Encodes `copy` within `bound` bytes as said above. False, with the writer's text left in the
// picture it encoded, when the writer refused it.
bool EncodeWithinBound(Picture& copy, uint64_t bound, const CopyEncoder& encode, BoundedCopy& result);

// A number of bytes as typed: digits, then K, M or G (powers of 1024, in either case, with
// or without a B after it); nothing when the text is none or gives 0.
std::optional<uint64_t> ParseByteCount(const std::string& text);

// A number of bytes as the messages show it: "812 bytes", "500 KB", "2 MB", "2.4 MB" (never
// less than the bytes).
std::string ShownBytes(uint64_t bytes);
