// Little helpers for tests that draw BMP and icon files byte by byte and run them through the
// readers and writers in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

namespace fixtures {

// A growing little-endian byte string.
class Bytes {
 public:
  Bytes& U8(uint32_t v) {
    data.push_back(uint8_t(v));
    return *this;
  }
  Bytes& U16(uint32_t v) { return U8(v).U8(v >> 8); }
  Bytes& U32(uint32_t v) { return U16(v).U16(v >> 16); }
  Bytes& Raw(std::initializer_list<uint8_t> bytes) {
    data.insert(data.end(), bytes);
    return *this;
  }
  Bytes& Raw(const std::vector<uint8_t>& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes& Fill(size_t count, uint8_t value = 0) {
    data.insert(data.end(), count, value);
    return *this;
  }
  size_t Size() const { return data.size(); }

  std::vector<uint8_t> data;
};

// A 40-byte information header (longer ones are padded with zeros to `size`).
inline Bytes InfoHeader(uint32_t size, int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0,
                        uint32_t imageSize = 0, uint32_t colorsUsed = 0, int32_t xPels = 0, int32_t yPels = 0) {
  Bytes b;
  b.U32(size).U32(uint32_t(width)).U32(uint32_t(height)).U16(1).U16(bits).U32(compression).U32(imageSize);
  b.U32(uint32_t(xPels)).U32(uint32_t(yPels)).U32(colorsUsed).U32(0);
  if (size > 40) b.Fill(size - 40);
  return b;
}

inline Bytes FileHeader(uint32_t dataOffset, uint32_t fileSize = 0) {
  Bytes b;
  b.Raw({'B', 'M'}).U32(fileSize).U16(0).U16(0).U32(dataOffset);
  return b;
}

inline bool ReadFrom(Picture& picture, const std::vector<uint8_t>& bytes, int32_t id) {
  MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
  return Decode(picture, &stream, id);
}

// Writes the picture as `id` into memory; empty when the writer refused.
inline std::vector<uint8_t> WriteTo(Picture& picture, int32_t id) {
  MemoryStream stream;
  if (!stream.Open() || !Encode(picture, &stream, id)) return {};
  return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.Size());
}

inline uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}
inline uint32_t Le16At(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8;
}

// A picture drawn so that neighbouring pixels differ: index or colour from x and y.
inline void DrawPattern(Picture& p) {
  const uint32_t colors = p.ColorsUsed();
  for (uint32_t i = 0; i < colors; ++i)
    p.SetPaletteEntry(uint8_t(i), uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3));
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x) {
      if (colors) {
        p.RawPutIndex(x, y, uint8_t((x * 3 + y * 5) % colors));
      } else {
        p.RawPutColor(x, y, RgbQuad{uint8_t(x * 9), uint8_t(y * 13), uint8_t(x ^ y), 0});
      }
    }
}

// Same size, bit count, palette, pixels and alpha plane.
inline ::testing::AssertionResult SamePicture(const Picture& a, const Picture& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitCount() != b.BitCount())
    return ::testing::AssertionFailure() << "geometry differs";
  for (uint32_t i = 0; i < a.ColorsUsed(); ++i)
    if (!(a.PaletteEntry(uint8_t(i)) == b.PaletteEntry(uint8_t(i))))
      return ::testing::AssertionFailure() << "palette entry " << i << " differs";
  if (a.HasAlphaPlane() != b.HasAlphaPlane()) return ::testing::AssertionFailure() << "alpha plane presence differs";
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      if (a.RawColorAt(x, y, true).AsU32() != b.RawColorAt(x, y, true).AsU32())
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
    }
  return ::testing::AssertionSuccess();
}

}  // namespace fixtures
