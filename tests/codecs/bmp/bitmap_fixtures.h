// Pieces of BMP and icon files for the tests that draw them byte by byte, and the pattern
// their pictures are drawn with.
#pragma once

#include <cstdint>

#include "picture/picture.h"
#include "support/bytes.h"

namespace bitmap_fixtures {

using support::ByteWriter;

// A 40-byte information header (longer ones are padded with zeros to `size`).
inline ByteWriter InfoHeader(uint32_t size, int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0,
                             uint32_t imageSize = 0, uint32_t colorsUsed = 0, int32_t xPels = 0, int32_t yPels = 0) {
  ByteWriter b;
  b.Le32(size).Le32(uint32_t(width)).Le32(uint32_t(height)).Le16(1).Le16(bits).Le32(compression).Le32(imageSize);
  b.Le32(uint32_t(xPels)).Le32(uint32_t(yPels)).Le32(colorsUsed).Le32(0);
  if (size > 40) b.Fill(size - 40);
  return b;
}

inline ByteWriter FileHeader(uint32_t dataOffset, uint32_t fileSize = 0) {
  ByteWriter b;
  b.Raw({'B', 'M'}).Le32(fileSize).Le16(0).Le16(0).Le32(dataOffset);
  return b;
}

// A picture drawn so that neighbouring pixels differ: index or colour from x and y.
inline void DrawBitmapPattern(Picture& p) {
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

}  // namespace bitmap_fixtures
