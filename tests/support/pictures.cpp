/*
 * Draws test pictures, codes two kinds of JPEG and compares pictures at three depths. Stored rows
 * run from the bottom up, so helpers that speak of rows from the top turn y round before they
 * touch the pixels. The comparisons build on one another: SamePixels looks at displayed colours,
 * SamePicture adds bit count and palette, and ExpectSameCopy adds the raw bytes and the settings.
 */
#include "support/pictures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "codecs/formats.h"
#include "codecs/picture_files.h"

namespace support {

void DrawRgb(Picture& p, uint32_t width, uint32_t height, const std::function<RgbQuad(uint32_t, uint32_t)>& colour) {
  p.Create(width, height, 24, 0);
  // The turn is height - 1 - y: in a picture 4 rows high, row 0 from the top is stored as row 3.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) p.RawPutColor(int32_t(x), int32_t(height - 1 - y), colour(x, y));
}

void DrawGrey(Picture& p, uint32_t width, uint32_t height, const std::function<uint8_t(uint32_t, uint32_t)>& level) {
  p.Create(width, height, 8, 0);
  // The grey ramp makes an index its own grey level, so `level` can be written straight as the
  // index.
  p.FillGrayRamp();
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) p.RawPutIndex(int32_t(x), int32_t(height - 1 - y), level(x, y));
}

void DrawPattern(Picture& p, uint32_t width, uint32_t height, uint32_t bits, bool alpha) {
  // A failed ASSERT leaves only this function; the calling test is marked as failed but runs on.
  ASSERT_NE(p.Create(width, height, bits, 0), nullptr);
  // 37 is odd, so i * 37 + 5 modulo 256 differs for all 256 indexes and no two entries share a
  // colour.
  for (uint32_t i = 0; i < p.ColorsUsed(); ++i)
    p.SetPaletteEntry(uint8_t(i), uint8_t(i * 37 + 5), uint8_t(i * 11 + 200), uint8_t(255 - i * 3));
  if (alpha) {
    ASSERT_TRUE(p.EnsureAlphaPlane());
  }
  for (int32_t y = 0; y < int32_t(height); ++y)
    for (int32_t x = 0; x < int32_t(width); ++x) {
      // The product x * y makes the step along a row 7 + y, so neighbouring rows are not mere
      // shifts of each other. At (2, 3) v is 14 + 39 + 6 = 59, and the opacity 295 wraps to 39.
      const uint32_t v = uint32_t(x * 7 + y * 13 + x * y);
      if (bits == 24)
        p.RawPutColor(x, y, RgbQuad{uint8_t(v), uint8_t(v * 3 + 1), uint8_t(200 - v), 0});
      else
        p.RawPutIndex(x, y, uint8_t(v));
      if (alpha) p.PutAlpha(x, y, uint8_t(v * 5));
    }
}

void SaveJpeg(const std::string& path, int width, int height) {
  Picture picture(uint32_t(width), uint32_t(height), 24, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x), uint8_t(y), 128, 0});
  picture.SetDpiX(72);
  picture.SetDpiY(72);
  ASSERT_TRUE(SaveFile(picture, path, type_id::kJpeg)) << path << ": " << picture.LastError();
}

std::vector<uint8_t> ProgressiveJpeg(int width, int height) {
  jpeg_compress_struct library{};
  jpeg_error_mgr errors{};
  // The error handler has to be in place before jpeg_create_compress, which already reports its
  // failures through it.
  library.err = jpeg_std_error(&errors);
  jpeg_create_compress(&library);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // With a null buffer and size 0 the library allocates the memory itself and replaces it as the
  // file grows; freeing it is left to the caller.
  jpeg_mem_dest(&library, &out, &outSize);
  library.image_width = JDIMENSION(width);
  library.image_height = JDIMENSION(height);
  library.input_components = 3;
  library.in_color_space = JCS_RGB;
  jpeg_set_defaults(&library);
  // Must follow jpeg_set_defaults, since the scan script is built from the components and colour
  // space set there.
  jpeg_simple_progression(&library);
  jpeg_start_compress(&library, TRUE);
  std::vector<JSAMPLE> row(size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Unsigned products wrap, so the noise is the same on every run. At (1, 0) the low four bits
      // give 13 and the five bits from bit 7 give 8, which makes the pixel red 13, green 0, blue
      // 9.
      const uint32_t noise = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
      row[3 * size_t(x)] = JSAMPLE(x / 5 + (noise & 15));
      row[3 * size_t(x) + 1] = JSAMPLE(y / 3);
      row[3 * size_t(x) + 2] = JSAMPLE(x + y + (noise >> 7 & 31));
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&library, &pointer, 1);
  }
  jpeg_finish_compress(&library);
  jpeg_destroy_compress(&library);
  // `out` and `outSize` are final only after jpeg_finish_compress, and jpeg_destroy_compress does
  // not release the buffer, so it is copied and then freed.
  std::vector<uint8_t> bytes(out, out + outSize);
  std::free(out);
  return bytes;
}

RgbQuad PixelFromTop(const Picture& p, int32_t x, int32_t yFromTop, bool withAlpha) {
  return p.RawColorAt(x, p.Height() - 1 - yFromTop, withAlpha);
}

std::vector<RgbQuad> DisplayColors(const Picture& p) {
  std::vector<RgbQuad> colors;
  for (int32_t y = p.Height() - 1; y >= 0; --y)
    for (int32_t x = 0; x < p.Width(); ++x) colors.push_back(p.RawColorAt(x, y, true));
  return colors;
}

testing::AssertionResult SamePixels(const Picture& expected, const Picture& actual, int tolerance) {
  // The sizes are settled first because the loop below reads `actual` at coordinates taken from
  // `expected`.
  if (actual.Width() != expected.Width() || actual.Height() != expected.Height())
    return testing::AssertionFailure() << "size " << actual.Width() << "x" << actual.Height() << " instead of "
                                       << expected.Width() << "x" << expected.Height();
  if (actual.HasAlphaPlane() != expected.HasAlphaPlane())
    return testing::AssertionFailure() << (actual.HasAlphaPlane() ? "an alpha plane appeared" : "the alpha plane is gone");
  const auto near = [tolerance](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= tolerance; };
  for (int32_t y = expected.Height() - 1; y >= 0; --y)
    for (int32_t x = 0; x < expected.Width(); ++x) {
      const RgbQuad want = expected.RawColorAt(x, y, true), got = actual.RawColorAt(x, y, true);
      // The tolerance covers the colour channels only: with 2, a red of 102 passes for 100 and 103
      // fails, while the opacity has to match exactly.
      if (!near(want.blue, got.blue) || !near(want.green, got.green) || !near(want.red, got.red) ||
          want.reserved != got.reserved)
        return testing::AssertionFailure() << "pixel " << x << " of display row " << expected.Height() - 1 - y
                                           << " is " << got.AsU32() << " instead of " << want.AsU32();
    }
  return testing::AssertionSuccess();
}

// Bit count and palette come first because SamePixels sees colours alone and would accept a 24-bit
// picture for a paletted one.
testing::AssertionResult SamePicture(const Picture& expected, const Picture& actual) {
  if (actual.BitCount() != expected.BitCount())
    return testing::AssertionFailure() << actual.BitCount() << " bits instead of " << expected.BitCount();
  for (uint32_t i = 0; i < expected.ColorsUsed(); ++i)
    if (!(actual.PaletteEntry(uint8_t(i)) == expected.PaletteEntry(uint8_t(i))))
      return testing::AssertionFailure() << "palette entry " << i << " differs";
  return SamePixels(expected, actual);
}

void ExpectSameCopy(const Picture& streamed, const Picture& whole) {
  EXPECT_TRUE(SamePicture(whole, streamed));
  EXPECT_EQ(0, std::memcmp(&streamed.Header(), &whole.Header(), sizeof(BitmapInfoHeader)));
  // memcmp reads the length given by `whole` from both buffers, so unequal sizes must end the
  // function here. The palette sizes below are asserted for the same reason.
  ASSERT_EQ(streamed.Header().biSizeImage, whole.Header().biSizeImage);
  EXPECT_EQ(0, std::memcmp(streamed.Pixels(), whole.Pixels(), whole.Header().biSizeImage));
  ASSERT_EQ(streamed.PaletteByteCount(), whole.PaletteByteCount());
  if (whole.PaletteByteCount() > 0) {
    EXPECT_EQ(0, std::memcmp(streamed.Palette(), whole.Palette(), whole.PaletteByteCount()));
  }
  const PictureSettings& a = streamed.Settings();
  const PictureSettings& b = whole.Settings();
  EXPECT_EQ(a.typeId, b.typeId);
  EXPECT_EQ(a.dpiX, b.dpiX);
  EXPECT_EQ(a.dpiY, b.dpiY);
  EXPECT_EQ(a.transparentIndex, b.transparentIndex);
  EXPECT_EQ(a.transparentColor, b.transparentColor);
  EXPECT_EQ(a.paletteAlphaOn, b.paletteAlphaOn);
  EXPECT_EQ(a.codecOptions, b.codecOptions);
  EXPECT_EQ(streamed.Damage(), whole.Damage());
}

}  // namespace support
