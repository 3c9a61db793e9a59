// Test helpers shared by the TGA, PCX and WBMP tests: coding through memory, drawn pictures,
// pixel comparison and a damaged-file sweep.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <random>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

namespace testing_io {

using Bytes = std::vector<uint8_t>;

inline void PutLe16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// Writes the picture as `id` into memory; `out` gets whatever the writer wrote.
inline bool EncodeBytes(Picture& picture, int32_t id, Bytes& out) {
  MemoryStream memory;
  if (!memory.Open()) return false;
  const bool ok = Encode(picture, &memory, id);
  out.assign(memory.GetData(), memory.GetData() + memory.Size());
  return ok;
}

inline Bytes EncodeBytes(Picture& picture, int32_t id) {
  Bytes out;
  EXPECT_TRUE(EncodeBytes(picture, id, out)) << picture.LastError();
  return out;
}

inline bool DecodeBytes(Picture& picture, const Bytes& bytes, int32_t id) {
  MemoryStream file = ReadOnlyMemory(bytes.data(), bytes.size());
  return Decode(picture, &file, id);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file the reader must refuse, and the text it must refuse it with.
struct FailCase {
  std::string name;
  Bytes file;
  const char* error;
};

inline void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

inline void ExpectReadFails(const FailCase& c, int32_t id) {
  Picture picture;
  EXPECT_FALSE(DecodeBytes(picture, c.file, id));
  EXPECT_STREQ(picture.LastError(), c.error);
  EXPECT_FALSE(picture.HasPixels());
}

// A stream that cannot tell its size, as a pipe: readers must then stay safe without the
// size checks they make up front.
class UnsizedStream : public MemoryStream {
 public:
  explicit UnsizedStream(const Bytes& bytes)
      : MemoryStream(const_cast<uint8_t*>(bytes.data()), int32_t(bytes.size())) {}
  int32_t Size() override { return -1; }
};

// Colours of every pixel as displayed: top row first, each row from the left; the reserved
// byte holds the opacity when the picture has an alpha plane, else 0.
inline std::vector<RgbQuad> DisplayColors(const Picture& picture) {
  std::vector<RgbQuad> colors;
  for (int32_t y = picture.Height() - 1; y >= 0; --y)
    for (int32_t x = 0; x < picture.Width(); ++x) colors.push_back(picture.RawColorAt(x, y, true));
  return colors;
}

// A picture with a palette of distinct colours (paletted) or a colour ramp (24 bits) and a
// pattern that differs in every row and column.
inline void DrawPattern(Picture& picture, uint32_t width, uint32_t height, uint32_t bits, bool alpha = false) {
  ASSERT_NE(picture.Create(width, height, bits, 0), nullptr);
  for (uint32_t i = 0; i < picture.ColorsUsed(); ++i)
    picture.SetPaletteEntry(uint8_t(i), uint8_t(i * 37 + 5), uint8_t(i * 11 + 200), uint8_t(255 - i * 3));
  if (alpha) {
    ASSERT_TRUE(picture.EnsureAlphaPlane());
  }
  for (int32_t y = 0; y < int32_t(height); ++y)
    for (int32_t x = 0; x < int32_t(width); ++x) {
      const uint32_t v = uint32_t(x * 7 + y * 13 + x * y);
      if (bits == 24)
        picture.RawPutColor(x, y, RgbQuad{uint8_t(v), uint8_t(v * 3 + 1), uint8_t(200 - v), 0});
      else
        picture.RawPutIndex(x, y, uint8_t(v));
      if (alpha) picture.PutAlpha(x, y, uint8_t(v * 5));
    }
}

// Both pictures show the same colours and opacities at every pixel.
inline void ExpectSamePixels(const Picture& expected, const Picture& actual) {
  ASSERT_EQ(actual.Width(), expected.Width());
  ASSERT_EQ(actual.Height(), expected.Height());
  EXPECT_EQ(actual.HasAlphaPlane(), expected.HasAlphaPlane());
  const std::vector<RgbQuad> want = DisplayColors(expected), got = DisplayColors(actual);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "pixel " << i % expected.Width() << " of display row "
                               << i / expected.Width();
  }
}

// Reads every prefix of a good file and many copies with bytes from `firstChanged` on changed
// at random: each read either fails with a text or gives a picture. Run under the sanitizers
// this catches reads and writes outside buffers.
inline void SweepDamagedCopies(const Bytes& good, int32_t id, size_t firstChanged = 0) {
  const auto check = [&](const Bytes& bytes) {
    Picture picture;
    if (DecodeBytes(picture, bytes, id)) {
      EXPECT_TRUE(picture.HasPixels());
      EXPECT_GT(picture.Width(), 0);
    } else {
      EXPECT_NE(picture.LastError()[0], '\0');
    }
    UnsizedStream unsized(bytes);
    Picture other;
    Decode(other, &unsized, id);
  };
  for (size_t n = 0; n < good.size(); ++n) check(Bytes(good.begin(), good.begin() + n));
  std::mt19937 random(12345);
  for (int round = 0; round < 600; ++round) {
    Bytes bytes = good;
    const int changes = 1 + int(random() % 4);
    for (int c = 0; c < changes; ++c)
      bytes[firstChanged + random() % (bytes.size() - firstChanged)] = uint8_t(random());
    check(bytes);
  }
}

}  // namespace testing_io
