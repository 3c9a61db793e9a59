// PNG reading and writing. Fixtures are drawn here with libpng itself, so each case shows
// exactly the variant it is about.
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/bytes.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using support::Be32At;
using support::Bytes;
using support::DecodeFromMemory;
using support::EncodeToMemory;
using support::Encoded;
using support::PixelFromTop;
using support::SamePixels;

// ---------------------------------------------------------------- drawing fixtures

struct PngFixture {
  // Small defaults that most cases keep. With 4 x 3 pixels, an Adam7 file would have empty passes,
  // so Interlaced() replaces the size.
  uint32_t width = 4;
  uint32_t height = 3;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlace = false;
  // Sample value of channel c of pixel (x, y), y counted from the top.
  std::function<uint32_t(uint32_t x, uint32_t y, int c)> sample;
  // A non-empty palette puts a PLTE chunk in the file, whatever the colour type, so it is filled
  // only for palette fixtures.
  std::vector<png_color> palette;
  // Opacity of the palette entries from 0 up. It may be shorter than the palette; PNG takes the
  // entries past its end as opaque.
  std::vector<uint8_t> trnsAlpha;
  // The single colour that counts as transparent in a grey or RGB file, given at the file's own
  // sample depth.
  std::optional<png_color_16> trnsColor;
  std::optional<std::array<uint32_t, 3>> phys;  // x, y, unit
};

// Samples stored per pixel. Grey and palette files both fall to the default: a palette pixel is
// one index, not three colours.
int ChannelCount(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Lays the samples out as PNG stores them before filtering: rows from the top, 16-bit samples with
// the high byte first, samples under 8 bits packed from the high end of each byte.
std::vector<Bytes> PackRows(const PngFixture& fixture) {
  const int channels = ChannelCount(fixture.colorType);
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < fixture.height; ++y) {
    // Rounded up to whole bytes: 11 pixels of 1 bit give (11 + 7) / 8 = 2 bytes. The row starts
    // zeroed, which the OR below relies on.
    Bytes row((size_t(fixture.width) * channels * fixture.bitDepth + 7) / 8);
    uint64_t bit = 0;
    for (uint32_t x = 0; x < fixture.width; ++x) {
      for (int c = 0; c < channels; ++c, bit += fixture.bitDepth) {
        const uint32_t v = fixture.sample(x, y, c);
        if (fixture.bitDepth == 16) {
          // The cast keeps bits 8 to 15 only, so a sample above 16 bits wraps just as an 8-bit one
          // does in the other branch.
          row[bit / 8] = uint8_t(v >> 8);
          row[bit / 8 + 1] = uint8_t(v);
        } else {
          // At 2 bits, pixel 1 starts at bit 2 and is shifted by 8 - 2 - 2 = 4, so it lands in
          // bits 5 and 4. At 8 bits the shift is 0 and a larger sample simply wraps, 325 becoming
          // 69. Below 8 bits the sample must fit its depth, or it would spill into the pixel to
          // its left.
          row[bit / 8] |= uint8_t(v << (8 - fixture.bitDepth - bit % 8));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// libpng's write callback. The io pointer is the Bytes that DrawPng registers with
// png_set_write_fn, so the file grows in memory in the order libpng emits it.
void AppendToBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// libpng requires that an error handler does not return. This one drops the message and jumps to
// the setjmp in WriteFixture, which must therefore still be on the stack.
[[noreturn]] void FixtureError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Holds every call that writes, so that a libpng error lands here and comes out as false. It is
// kept apart from DrawPng because longjmp must not skip destructors: the vectors live in the
// caller, and only plain values are created after the setjmp.
bool WriteFixture(png_structp png, png_infop info, const PngFixture* fixture, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, fixture->width, fixture->height, fixture->bitDepth, fixture->colorType,
               fixture->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!fixture->palette.empty()) png_set_PLTE(png, info, fixture->palette.data(), int(fixture->palette.size()));
  if (!fixture->trnsAlpha.empty() || fixture->trnsColor) {
    // A palette fixture passes its opacity table and no colour; a key fixture passes the colour, a
    // null table and a count of 0. The local copy gives libpng an address to read the key from.
    png_color_16 color = fixture->trnsColor.value_or(png_color_16{});
    png_set_tRNS(png, info, fixture->trnsAlpha.empty() ? nullptr : const_cast<png_bytep>(fixture->trnsAlpha.data()),
                 int(fixture->trnsAlpha.size()), fixture->trnsColor ? &color : nullptr);
  }
  if (fixture->phys) png_set_pHYs(png, info, (*fixture->phys)[0], (*fixture->phys)[1], int((*fixture->phys)[2]));
  png_set_rows(png, info, rows);
  // Writes header, rows and end in one call from what was set on info, so all the setters must
  // come first. The identity transform sends the bytes as PackRows laid them out.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

// Draws the fixture into memory. If libpng fails, the test is marked as failed but the bytes
// written so far are still returned, so the caller goes on and may report a second failure.
Bytes DrawPng(const PngFixture& fixture) {
  std::vector<Bytes> rows = PackRows(fixture);
  std::vector<png_bytep> pointers;
  // These pointers reach into the row buffers, so rows must neither change nor go away until
  // WriteFixture returns.
  for (Bytes& row : rows) pointers.push_back(row.data());
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, FixtureError, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  const bool ok = WriteFixture(png, info, &fixture, pointers.data());
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok) << "fixture could not be drawn";
  return out;
}

// ---------------------------------------------------------------- helpers

// The data of the first chunk of that type, if any.
std::optional<Bytes> Chunk(const Bytes& png, const char* type) {
  // Skips the 8-byte signature. Each chunk then takes 12 bytes besides its data: length, type and
  // CRC.
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = Be32At(png, at);
    if (std::memcmp(&png[at + 4], type, 4) == 0) return Bytes(png.begin() + at + 8, png.begin() + at + 8 + length);
    at += 12 + size_t(length);
  }
  return std::nullopt;
}

// In IHDR the width and height fill bytes 0 to 7 and the bit depth byte 8, so the colour type is
// byte 9 and the interlace method byte 12. The file must have an IHDR, since the optional is
// dereferenced unchecked.
int ColorTypeOf(const Bytes& png) { return Chunk(png, "IHDR")->at(9); }
int InterlaceOf(const Bytes& png) { return Chunk(png, "IHDR")->at(12); }

// ---------------------------------------------------------------- reading variants

struct ReadCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  PngFixture fixture;
  // Depth of the picture after reading, which can differ from the file's: 2-bit files are expected
  // as 4 bits, and 16-bit samples as 8 per channel.
  uint32_t bitCount;
  bool alphaPlane;
  // Expected colour (blue, green, red, opacity) of displayed pixel (x, y from the top).
  std::function<RgbQuad(uint32_t x, uint32_t y)> expected;
};

// A step of 40 across and 70 down makes neighbouring pixels differ, so swapped rows or columns
// show up. It wraps at 256: pixel (3, 2) is 120 + 140 + 5 = 265, stored as 9.
uint8_t Level(uint32_t x, uint32_t y) { return uint8_t(40 * x + 70 * y + 5); }

// A fixture of the default 4 x 3 size without palette, transparency or resolution; callers add
// these to the returned copy.
PngFixture PngOf(int colorType, int bitDepth, std::function<uint32_t(uint32_t, uint32_t, int)> sample) {
  PngFixture s;
  s.colorType = colorType;
  s.bitDepth = bitDepth;
  s.sample = std::move(sample);
  return s;
}

// Adam7 works in tiles of 8 x 8. At 11 x 9 all seven passes hold pixels and the tiles at the right
// and bottom edges are partial. The size is overwritten, so set any other size after this call.
PngFixture Interlaced(PngFixture s) {
  s.interlace = true;
  s.width = 11;
  s.height = 9;
  return s;
}

// trns gives the opacity of the first entries and may be left out; without it the file gets no
// tRNS chunk.
PngFixture WithPalette(PngFixture s, std::vector<png_color> palette, std::vector<uint8_t> trns = {}) {
  s.palette = std::move(palette);
  s.trnsAlpha = std::move(trns);
  return s;
}

// In red, green, blue order. All nine values differ, so a mixed-up channel or entry cannot pass
// unnoticed.
const std::vector<png_color> kThree = {{200, 10, 20}, {30, 220, 40}, {50, 60, 230}};

std::vector<ReadCase> ReadCases() {
  // Red, green and blue lie 50 apart. The sum may pass 255, and PackRows then wraps it the same
  // way the casts in rgbExpected do: Level 225 gives blue 325, which is 69 on both sides.
  const auto rgb = [](uint32_t x, uint32_t y, int c) { return uint32_t(Level(x, y) + 50 * c); };
  const auto rgbExpected = [](uint32_t x, uint32_t y) {
    // RgbQuad starts with blue, so channel 2, the one with 100 added, comes first.
    return RgbQuad{uint8_t(Level(x, y) + 100), uint8_t(Level(x, y) + 50), Level(x, y), 0};
  };
  const auto grey = [](uint32_t x, uint32_t y, int) { return uint32_t(Level(x, y)); };
  const auto greyExpected = [](uint32_t x, uint32_t y) { return RgbQuad{Level(x, y), Level(x, y), Level(x, y), 0}; };
  const auto index3 = [](uint32_t x, uint32_t y, int) { return (x + y) % 3; };
  const auto paletteExpected = [](uint32_t x, uint32_t y) {
    const png_color c = kThree[(x + y) % 3];
    return RgbQuad{c.blue, c.green, c.red, 0};
  };
  return {
      {"Rgb8InBlueGreenRedOrder", PngOf(PNG_COLOR_TYPE_RGB, 8, rgb), 24, false, rgbExpected},
      {"Rgb16KeepsHighBytes",
       PngOf(PNG_COLOR_TYPE_RGB, 16, [=](uint32_t x, uint32_t y, int c) { return rgb(x, y, c) << 8 | 0xAB; }), 24, false,
       rgbExpected},
      {"RgbaGivesAlphaPlane",
       PngOf(PNG_COLOR_TYPE_RGB_ALPHA, 8, [=](uint32_t x, uint32_t y, int c) { return c == 3 ? 17 * x : rgb(x, y, c); }),
       24, true,
       [=](uint32_t x, uint32_t y) {
         RgbQuad q = rgbExpected(x, y);
         // The fixture's alpha runs 0, 17, 34, 51 across the row, from fully transparent upwards.
         q.reserved = uint8_t(17 * x);
         return q;
       }},
      {"Grey8", PngOf(PNG_COLOR_TYPE_GRAY, 8, grey), 8, false, greyExpected},
      {"Grey16KeepsHighByte",
       PngOf(PNG_COLOR_TYPE_GRAY, 16, [](uint32_t x, uint32_t y, int) { return uint32_t(Level(x, y)) << 8 | 0xFF; }), 8,
       false, greyExpected},
      {"Grey2WidenedToFourBits", PngOf(PNG_COLOR_TYPE_GRAY, 2, [](uint32_t x, uint32_t y, int) { return (x + 2 * y) % 4; }),
       4, false,
       [](uint32_t x, uint32_t y) {
         // Two bits hold 0 to 3, and 85 spreads them over the full range: 0, 85, 170, 255.
         const uint8_t v = uint8_t(85 * ((x + 2 * y) % 4));
         return RgbQuad{v, v, v, 0};
       }},
      {"Grey1", PngOf(PNG_COLOR_TYPE_GRAY, 1, [](uint32_t x, uint32_t y, int) { return (x ^ y) & 1; }), 1, false,
       [](uint32_t x, uint32_t y) {
         const uint8_t v = ((x ^ y) & 1) ? 255 : 0;
         return RgbQuad{v, v, v, 0};
       }},
      {"GreyAlphaGivesGreyWithAlphaPlane",
       PngOf(PNG_COLOR_TYPE_GRAY_ALPHA, 8, [](uint32_t x, uint32_t y, int c) { return c ? 255 - 20 * x : Level(x, y); }), 8,
       true,
       [](uint32_t x, uint32_t y) { return RgbQuad{Level(x, y), Level(x, y), Level(x, y), uint8_t(255 - 20 * x)}; }},
      {"Palette4", WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 4, index3), kThree), 4, false, paletteExpected},
      {"Palette2WidenedToFourBits", WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 2, index3), kThree), 4, false,
       paletteExpected},
      {"PaletteWithAlphaTable", WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 8, index3), kThree, {0, 128}), 8, false,
       [=](uint32_t x, uint32_t y) {
         RgbQuad q = paletteExpected(x, y);
         const uint32_t i = (x + y) % 3;
         // The table {0, 128} covers two of the three entries, so entry 2 must read as opaque.
         q.reserved = i == 0 ? 0 : i == 1 ? 128 : 255;
         return q;
       }},
      {"InterlacedRgb", Interlaced(PngOf(PNG_COLOR_TYPE_RGB, 8, rgb)), 24, false, rgbExpected},
      {"InterlacedGreyAlpha",
       Interlaced(PngOf(PNG_COLOR_TYPE_GRAY_ALPHA, 8, [](uint32_t x, uint32_t y, int c) { return c ? 3 * y : Level(x, y); })),
       8, true, [](uint32_t x, uint32_t y) { return RgbQuad{Level(x, y), Level(x, y), Level(x, y), uint8_t(3 * y)}; }},
      {"InterlacedGrey2",
       Interlaced(PngOf(PNG_COLOR_TYPE_GRAY, 2, [](uint32_t x, uint32_t y, int) { return (x + 2 * y) % 4; })), 4, false,
       [](uint32_t x, uint32_t y) {
         const uint8_t v = uint8_t(85 * ((x + 2 * y) % 4));
         return RgbQuad{v, v, v, 0};
       }},
      {"InterlacedPalette1",
       Interlaced(WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 1, [](uint32_t x, uint32_t y, int) { return (x * y) & 1; }),
                              {{1, 2, 3}, {250, 251, 252}})),
       1, false,
       [](uint32_t x, uint32_t y) { return (x * y) & 1 ? RgbQuad{252, 251, 250, 0} : RgbQuad{3, 2, 1, 0}; }},
  };
}

class PngReadTest : public ::testing::TestWithParam<ReadCase> {};

// Draws the fixture, reads it and compares it pixel by pixel. The first wrong pixel ends the case,
// so one fault does not print a line for each pixel.
TEST_P(PngReadTest, GivesThePicturesPixels) {
  const ReadCase& c = GetParam();
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, DrawPng(c.fixture), type_id::kPng)) << picture.LastError();
  EXPECT_EQ(picture.TypeId(), type_id::kPng);
  EXPECT_EQ(picture.BitCount(), c.bitCount);
  EXPECT_EQ(picture.HasAlphaPlane(), c.alphaPlane);
  // The reader notes in the PNG option whether the file was interlaced; the round-trip test below
  // depends on this to get an interlaced file back.
  EXPECT_EQ(picture.Settings().codecOptions[type_id::kPng], c.fixture.interlace ? 1u : 0u);
  const bool opacityMatters = c.alphaPlane || picture.Settings().paletteAlphaOn;
  for (uint32_t y = 0; y < c.fixture.height; ++y)
    for (uint32_t x = 0; x < c.fixture.width; ++x) {
      RgbQuad got = PixelFromTop(picture, int32_t(x), int32_t(y), true);
      RgbQuad want = c.expected(x, y);
      // Without an alpha plane or palette opacity the fourth byte carries no meaning, so it is
      // cleared on both sides and only the colours are compared.
      if (!opacityMatters) got.reserved = want.reserved = 0;
      ASSERT_EQ(got.AsU32(), want.AsU32()) << "pixel " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Png, PngReadTest, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An 8-bit file could index 256 colours, but its PLTE has three, and that is the count the picture
// must report. With no tRNS chunk there is no palette opacity and no transparent index either.
TEST(PngRead, PaletteSizeBecomesImportantColors) {
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, DrawPng(WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 8, [](uint32_t, uint32_t, int) { return 1u; }), kThree)), type_id::kPng));
  EXPECT_EQ(picture.ColorsImportant(), 3u);
  EXPECT_FALSE(picture.Settings().paletteAlphaOn);
  EXPECT_EQ(picture.Settings().transparentIndex, -1);
}

// What the reader should leave in the settings. An index of -1 means no transparency; for RGB
// files the index is 0 and the colour tells which pixels are meant.
struct TransparencyCase {
  const char* name;
  PngFixture fixture;
  int32_t transparentIndex;
  RgbQuad transparentColor;
};

TEST(PngRead, TransparencyChunkCases) {
  const auto zero = [](uint32_t, uint32_t, int) { return 0u; };
  PngFixture greyKey = PngOf(PNG_COLOR_TYPE_GRAY, 8, zero);
  // png_color_16 lists index, red, green, blue, grey, so 77 is the grey level. The pixels are all
  // 0 and do not match the key: only the settings are under test here.
  greyKey.trnsColor = png_color_16{0, 0, 0, 0, 77};
  PngFixture grey16Key = PngOf(PNG_COLOR_TYPE_GRAY, 16, zero);
  // The two bytes differ so that the expected 0x34 proves the high byte was kept; taking the low
  // one would give 0x12.
  grey16Key.trnsColor = png_color_16{0, 0, 0, 0, 0x3412};
  PngFixture rgbKey = PngOf(PNG_COLOR_TYPE_RGB, 8, zero);
  // Red 10, green 20, blue 30, expected back as RgbQuad{30, 20, 10, 0} because that type starts
  // with blue.
  rgbKey.trnsColor = png_color_16{0, 10, 20, 30, 0};
  PngFixture rgb16Key = PngOf(PNG_COLOR_TYPE_RGB, 16, zero);
  rgb16Key.trnsColor = png_color_16{0, 0x1000, 0x2000, 0x3000, 0};
  const TransparencyCase cases[] = {
      {"palette, one entry", WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 8, zero), kThree, {100}), 0, {}},
      {"palette, one opaque entry", WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 8, zero), kThree, {255}), -1, {}},
      {"grey key", greyKey, 77, {}},
      {"grey 16-bit key", grey16Key, 0x34, {}},
      {"rgb key", rgbKey, 0, RgbQuad{30, 20, 10, 0}},
      {"rgb 16-bit key", rgb16Key, 0, RgbQuad{0x30, 0x20, 0x10, 0}},
  };
  for (const TransparencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture;
    ASSERT_TRUE(DecodeFromMemory(picture, DrawPng(c.fixture), type_id::kPng)) << picture.LastError();
    EXPECT_EQ(picture.Settings().transparentIndex, c.transparentIndex);
    EXPECT_EQ(picture.Settings().transparentColor, c.transparentColor);
  }
}

TEST(PngRead, ResolutionFromPhys) {
  struct Case {
    std::optional<std::array<uint32_t, 3>> phys;
    int32_t dpiX, dpiY;
  };
  const Case cases[] = {
      {std::nullopt, 96, 96},
      {std::array<uint32_t, 3>{1, 1, PNG_RESOLUTION_UNKNOWN}, 1, 1},
      {std::array<uint32_t, 3>{2835, 11811, PNG_RESOLUTION_METER}, 72, 300},
      // Beyond what pixels per metre can hold: no resolution rather than an overflow.
      {std::array<uint32_t, 3>{0x7FFFFFFF, 0x7FFFFFFF, PNG_RESOLUTION_UNKNOWN}, 96, 96},
  };
  for (const Case& c : cases) {
    PngFixture fixture = PngOf(PNG_COLOR_TYPE_GRAY, 8, [](uint32_t, uint32_t, int) { return 0u; });
    fixture.phys = c.phys;
    Picture picture;
    ASSERT_TRUE(DecodeFromMemory(picture, DrawPng(fixture), type_id::kPng));
    EXPECT_EQ(picture.DpiX(), c.dpiX);
    EXPECT_EQ(picture.DpiY(), c.dpiY);
  }
}

TEST(PngRead, FailureLeavesLibpngMessage) {
  const Bytes png = DrawPng(PngOf(PNG_COLOR_TYPE_RGB, 8, [](uint32_t, uint32_t, int) { return 9u; }));
  ASSERT_GT(png.size(), 30u);
  // The last 30 bytes are the 12 of IEND and the tail of the IDAT chunk before it. The size check
  // above keeps the iterator arithmetic within the file.
  const Bytes cut(png.begin(), png.end() - 30);  // ends inside the image data
  Picture picture;
  EXPECT_FALSE(DecodeFromMemory(picture, cut, type_id::kPng));
  EXPECT_STREQ(picture.LastError(), "Read Error");
  // The header was read by then, yet a failed read must not leave a half-filled picture behind.
  EXPECT_FALSE(picture.HasPixels());
}

// Calls ReadPng itself, on a stream that stands behind five foreign bytes. A reader that went back
// to offset 0 would meet 0xEE where the signature should be.
TEST(PngRead, ReadsFromTheStreamsPosition) {
  const Bytes png = DrawPng(PngOf(PNG_COLOR_TYPE_RGB, 8, [](uint32_t x, uint32_t, int c) { return 10 * x + c; }));
  Bytes padded = png;
  padded.insert(padded.begin(), 5, uint8_t(0xEE));
  MemoryStream stream = ReadOnlyMemory(padded.data(), padded.size());
  ASSERT_TRUE(stream.Seek(5, SEEK_SET));
  Picture picture;
  ASSERT_TRUE(ReadPng(picture, stream, type_id::kPng)) << picture.LastError();
  // At x = 2 the samples are 20, 21 and 22 for red, green and blue, listed here from blue.
  EXPECT_EQ(PixelFromTop(picture, 2, 0, true), (RgbQuad{22, 21, 20, 0}));
}

// ---------------------------------------------------------------- round trips and writing

TEST(PngRoundTrip, VariantsComeBackAsTheyWere) {
  // Channel 1 is the alpha of the grey-alpha fixture. With nine rows it falls to 255 - 240 = 15
  // and never below zero. The plain grey fixture only asks for channel 0.
  const auto grey = [](uint32_t x, uint32_t y, int c) { return c ? 255 - 30 * y : Level(x, y); };
  const PngFixture fixtures[] = {
      PngOf(PNG_COLOR_TYPE_RGB, 8, [](uint32_t x, uint32_t y, int c) { return Level(x, y) + c; }),
      Interlaced(PngOf(PNG_COLOR_TYPE_RGB, 8, [](uint32_t x, uint32_t y, int c) { return Level(x, y) + c; })),
      PngOf(PNG_COLOR_TYPE_RGB_ALPHA, 8, [](uint32_t x, uint32_t y, int c) { return Level(x, y) * (c + 1); }),
      Interlaced(PngOf(PNG_COLOR_TYPE_GRAY_ALPHA, 8, grey)),
      PngOf(PNG_COLOR_TYPE_GRAY, 8, grey),
      PngOf(PNG_COLOR_TYPE_GRAY, 1, [](uint32_t x, uint32_t y, int) { return (x + y) & 1; }),
      WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 4, [](uint32_t x, uint32_t y, int) { return (x + y) % 3; }), kThree),
      WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 8, [](uint32_t x, uint32_t y, int) { return (x + y) % 3; }), kThree,
                  {10, 20, 30}),
  };
  // A 1-bit grey file reads as the palette black, white, which is no identity grey.
  const int writtenColorType[] = {2, 2, 6, 4, 0, 3, 3, 3};
  // The two arrays run in parallel, so a new fixture needs its colour type at the same position.
  // The numbers are PNG's own: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with alpha.
  for (size_t i = 0; i < std::size(fixtures); ++i) {
    SCOPED_TRACE(i);
    Picture original;
    ASSERT_TRUE(DecodeFromMemory(original, DrawPng(fixtures[i]), type_id::kPng));
    Bytes written;
    ASSERT_TRUE(EncodeToMemory(original, type_id::kPng, written)) << original.LastError();
    EXPECT_EQ(ColorTypeOf(written), writtenColorType[i]);
    // Nothing sets this between reading and writing: the picture carries the interlacing from the
    // first file to the second.
    EXPECT_EQ(InterlaceOf(written), fixtures[i].interlace ? 1 : 0);
    Picture back;
    ASSERT_TRUE(DecodeFromMemory(back, written, type_id::kPng)) << back.LastError();
    EXPECT_EQ(back.BitCount(), original.BitCount());
    EXPECT_EQ(back.Settings().paletteAlphaOn, original.Settings().paletteAlphaOn);
    // Compares two decoded pictures and not the files, whose bytes may differ for the same pixels.
    EXPECT_TRUE(SamePixels(original, back));
  }
}

// A lone tRNS entry is read as a transparent index, not as a table of opacities. The 180 is
// therefore not kept: the written entry is 0, fully transparent, and bKGD names the same palette
// entry 0.
TEST(PngWrite, OneEntryTransparencyComesBackAsEntryZero) {
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, DrawPng(WithPalette(PngOf(PNG_COLOR_TYPE_PALETTE, 8, [](uint32_t x, uint32_t, int) { return x % 3; }), kThree, {180})), type_id::kPng));
  ASSERT_EQ(picture.Settings().transparentIndex, 0);
  const Bytes written = Encoded(picture, type_id::kPng);
  EXPECT_EQ(Chunk(written, "tRNS"), Bytes{0});
  EXPECT_EQ(Chunk(written, "bKGD"), Bytes{0});
}

// A colour palette whose transparent entry is 7: the file has it at entry 0, and the
// Picture is left as it was.
TEST(PngWrite, TransparentIndexMovesToEntryZeroAndBack) {
  Picture picture(4, 2, 8, 0);
  // Each entry has its own red and green, so the PLTE checks below can tell which entry sits
  // where. Entry 7 is 210, 200 - 140 = 60, 7.
  for (uint8_t i = 0; i < 8; ++i) picture.SetPaletteEntry(i, uint8_t(30 * i), uint8_t(200 - 20 * i), 7, 0);
  picture.SetImportantColors(8);
  const uint8_t indices[] = {7, 0, 3, 7, 1, 2, 7, 0};
  for (int i = 0; i < 8; ++i) picture.RawPutIndex(i % 4, i / 4, indices[i]);
  picture.SetTransparentIndex(7);
  // A copy of the whole block, to show after encoding that neither palette nor pixels stayed
  // rearranged.
  const Bytes before(picture.BlockData(), picture.BlockData() + picture.BlockSize());

  Bytes written;
  ASSERT_TRUE(EncodeToMemory(picture, type_id::kPng, written)) << picture.LastError();
  EXPECT_EQ(Bytes(picture.BlockData(), picture.BlockData() + picture.BlockSize()), before);

  const Bytes plte = *Chunk(written, "PLTE");
  // Eight entries of three bytes; the last one starts at byte 21.
  ASSERT_EQ(plte.size(), 24u);
  EXPECT_EQ(Bytes(plte.begin(), plte.begin() + 3), (Bytes{210, 60, 7}));  // old entry 7
  EXPECT_EQ(Bytes(plte.begin() + 21, plte.end()), (Bytes{0, 200, 7}));   // old entry 0
  EXPECT_EQ(Chunk(written, "tRNS"), Bytes{0});
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, written, type_id::kPng));
  EXPECT_EQ(back.Settings().transparentIndex, 0);
  for (int i = 0; i < 8; ++i) {
    // Entries 0 and 7 trade places, so pixels of 7 read as 0 and pixels of 0 as 7, while the
    // others keep their index.
    const uint8_t want = indices[i] == 7 ? 0 : indices[i] == 0 ? 7 : indices[i];
    EXPECT_EQ(back.RawIndexAt(i % 4, i / 4), want);
    // The colours seen must not change, which holds only if palette and pixels were swapped
    // together. The mask leaves out the fourth byte, which is not colour.
    EXPECT_EQ(back.ColorAt(i % 4, i / 4, false).AsU32() & 0xFFFFFF, picture.ColorAt(i % 4, i / 4, false).AsU32() & 0xFFFFFF);
  }
}

TEST(PngWrite, TransparentColorClearsAlphaOfItsPixels) {
  Picture picture(3, 1, 24, 0);
  ASSERT_TRUE(picture.EnsureAlphaPlane());
  // Blue 1, green 2, red 3. Three different values make the channel order visible in bKGD below.
  const RgbQuad key{1, 2, 3, 0};
  picture.RawPutColor(0, 0, key);
  picture.RawPutColor(1, 0, RgbQuad{9, 9, 9, 0});
  picture.RawPutColor(2, 0, key);
  picture.SetTransparentColor(key);
  // Index 0 goes with the colour, the same pair the reader sets for a file with an RGB key.
  picture.Settings().transparentIndex = 0;
  const Bytes written = Encoded(picture, type_id::kPng);
  // For RGB files bKGD holds three 16-bit values, high byte first, in the order red, green, blue.
  EXPECT_EQ(Chunk(written, "bKGD"), (Bytes{0, 3, 0, 2, 0, 1}));
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, written, type_id::kPng));
  // The key's pixels are written with alpha 0, and the one between them stays opaque.
  EXPECT_EQ(back.AlphaAt(0, 0), 0);
  EXPECT_EQ(back.AlphaAt(1, 0), 255);
  EXPECT_EQ(back.AlphaAt(2, 0), 0);
}

TEST(PngWrite, PhysComesFromTheHeaderNotTheDpiSetting) {
  Picture picture(2, 2, 24, 0);
  picture.SetDpiX(72);
  picture.SetDpiY(300);
  picture.Settings().dpiX = 600;  // as a resample leaves it: setting and header apart
  const Bytes phys = *Chunk(Encoded(picture, type_id::kPng), "pHYs");
  // 72 / 0.0254 is 2834.6, rounded to 2835, and 300 / 0.0254 is 11811.02. Had the setting of 600
  // been used, the first value would be about twice 11811. The last byte, 1, is the unit metre.
  EXPECT_EQ(Be32At(phys, 0), 2835u);
  EXPECT_EQ(Be32At(phys, 4), 11811u);
  EXPECT_EQ(phys[8], 1);
}

// A stream that takes nothing: libpng's "Write Error" becomes the writer's failure.
TEST(PngWrite, StreamThatRefusesBytesFailsTheWrite) {
  Picture picture(2, 2, 24, 0);
  MemoryStream closed;  // no buffer: every write gives 0
  Picture view;
  // The message is looked up on the view because that is the object handed to WritePng.
  view.MakeView(picture);
  EXPECT_FALSE(WritePng(view, closed, type_id::kPng));
  EXPECT_STREQ(view.LastError(), "Error saving PNG file");
}

// ---------------------------------------------------------------- the writer's filters

// The image data of all IDAT chunks, inflated: each row's filter byte and its filtered bytes,
// whatever zlib made of them.
Bytes FilteredRows(const Bytes& png) {
  // The zlib stream runs on from one IDAT chunk to the next, so the pieces must be joined before
  // inflating.
  Bytes packed;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = Be32At(png, at);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) packed.insert(packed.end(), &png[at + 8], &png[at + 8 + length]);
    at += 12 + size_t(length);
  }
  // Room for 1 MiB of rows. The largest case here, 300 x 7 in RGB, needs 7 x 901 = 6307 bytes; a
  // fixture beyond the limit would make uncompress fail.
  Bytes rows(1 << 20);
  uLongf size = uLongf(rows.size());
  EXPECT_EQ(uncompress(rows.data(), &size, packed.data(), uLong(packed.size())), Z_OK);
  rows.resize(size);
  return rows;
}

// The writer chooses each row's filter itself, in vectors on every instruction set the processor
// runs, and hands the choice to libpng: the rows must be filtered as libpng's own adaptive
// choice filters them. Rows of smooth runs, noise and steps make every filter win somewhere.
class PngFilterChoice : public ::testing::TestWithParam<int64_t> {
 protected:
  // Limits Highway's dispatch to the one target under test. The setting is global, so TearDown
  // puts back normal detection with 0, or later tests would stay on this target.
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_P(PngFilterChoice, RowsAreFilteredAsLibpngChoosesThem) {
  // The row number picks the pattern. Values over 255, as on the diagonal, are wrapped by
  // PackRows. The noise comes from the top byte of a product that wraps at 32 bits, so it is the
  // same in every run.
  const auto sample = [](uint32_t x, uint32_t y, int c) -> uint32_t {
    switch (y % 5) {
      case 0: return (x * 7 + uint32_t(c) * 40) & 0xFF;           // ramps
      case 1: return (x * 2654435761u + y * 40503u + uint32_t(c)) >> 24;  // noise
      case 2: return ((x / 3) % 2) * 200 + uint32_t(c);            // steps
      case 3: return (x + y) * 3 + uint32_t(c) * 11;               // diagonal
      default: return 128;                                          // flat
    }
  };
  struct Case {
    int colorType;
    uint32_t width, height;
  };
  // The rows are 111, 6, 76, 131 and 900 bytes long. None is a multiple of 16, so bytes are left
  // over after whole vectors, and the 6-byte row is shorter than a single one of 16.
  for (const Case& c : {Case{PNG_COLOR_TYPE_RGB, 37, 23}, Case{PNG_COLOR_TYPE_RGB, 2, 2},
                        Case{PNG_COLOR_TYPE_RGB_ALPHA, 19, 11}, Case{PNG_COLOR_TYPE_GRAY, 131, 9},
                        Case{PNG_COLOR_TYPE_RGB, 300, 7}}) {
    // Depth 8 without a palette matters: by default libpng chooses filters adaptively only from 8
    // bits up and leaves palette rows unfiltered.
    PngFixture fixture = PngOf(c.colorType, 8, sample);
    fixture.width = c.width;
    fixture.height = c.height;
    const Bytes drawn = DrawPng(fixture);
    Picture picture;
    ASSERT_TRUE(DecodeFromMemory(picture, drawn, type_id::kPng)) << picture.LastError();
    const Bytes written = Encoded(picture, type_id::kPng);
    // Rows can be compared only if the colour type survived, since another one changes the length
    // and content of each row.
    ASSERT_EQ(ColorTypeOf(written), c.colorType);
    // The file drawn by libpng is the reference. Both sides are compared after inflating, so a
    // different compression level or split into chunks does not matter.
    EXPECT_EQ(FilteredRows(written), FilteredRows(drawn))
        << "colour type " << c.colorType << ", " << c.width << "x" << c.height;
  }
}

// One run for each target that is both compiled in and supported by this processor, named after
// it, so the set of tests varies between machines.
INSTANTIATE_TEST_SUITE_P(PngWrite, PngFilterChoice, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const auto& info) { return std::string(hwy::TargetName(info.param)); });

}  // namespace
