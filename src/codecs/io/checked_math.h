// Size arithmetic for readers: every width x height x bits and every offset taken from a
// file goes through these, so that a crafted header cannot wrap a size around.
#pragma once

#include <cstdint>
#include <optional>

namespace checked {

inline std::optional<uint64_t> Mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> Add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Bytes of `rows` rows of `width` pixels at `bits` per pixel, each row padded to `alignBytes`.
inline std::optional<uint64_t> RowBytes(uint64_t width, uint64_t bits, uint64_t alignBytes = 1) {
  auto bitsPerRow = Mul(width, bits);
  if (!bitsPerRow) return std::nullopt;
  const uint64_t bytes = (*bitsPerRow + 7) / 8;
  return (bytes + alignBytes - 1) / alignBytes * alignBytes;
}

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool InBounds(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace checked
