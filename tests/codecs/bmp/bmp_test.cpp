// The BMP reader and writer, with files drawn byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/bmp/bitmap_fixtures.h"
#include "codecs/formats.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using bitmap_fixtures::ByteWriter;
using bitmap_fixtures::DrawBitmapPattern;
using bitmap_fixtures::FileHeader;
using bitmap_fixtures::InfoHeader;
using support::DecodeFromMemory;
using support::Encoded;
using support::Le16At;
using support::Le32At;
using support::SamePicture;

constexpr const char* kBadInfo = "BMP: the information header is cut short, or of a size or bit count it does not know";
constexpr const char* kLowDepthCompression =
    "BMP: a compression other than none, RLE8 or RLE4 in a picture of 8 bits or less";
constexpr const char* kDeepCompression =
    "BMP: a compression other than none (or bit fields at 32 bits) in a picture of 24 or 32 bits";

// ---------------------------------------------------------------- header variants

struct HeaderVariant {
  const char* name;
  uint32_t headerSize;
  bool fileHeader;
  uint32_t gap;  // bytes between palette and pixels, reached through the data offset
  uint32_t colorsUsed = 0;
  bool imageSizeField = true;  // false: 0, as many writers leave it
  bool topDown = false;
};

void PrintTo(const HeaderVariant& c, std::ostream* os) { *os << c.name; }

// A 3 x 2 picture at 4 bits: bottom row 1 2 3, top row 4 5 6; entry i is (3i, 2i, i).
std::vector<uint8_t> FourBitFile(const HeaderVariant& v) {
  ByteWriter header;
  if (v.headerSize == 12) {
    header.Le32(12).Le16(3).Le16(2).Le16(1).Le16(4);
  } else {
    header = InfoHeader(v.headerSize, 3, v.topDown ? -2 : 2, 4, 0, v.imageSizeField ? 8 : 0, v.colorsUsed);
  }
  ByteWriter palette;
  for (uint32_t i = 0; i < 16; ++i) {
    palette.U8(i).U8(2 * i).U8(3 * i);
    if (v.headerSize != 12) palette.U8(0xAA);  // the fourth byte is not kept
  }
  ByteWriter file;
  if (v.fileHeader) file = FileHeader(uint32_t(14 + header.Size() + palette.Size() + v.gap));
  file.Raw(header.data).Raw(palette.data).Fill(v.gap, 0xEE);
  if (v.topDown) {
    file.Raw({0x45, 0x60, 0, 0, 0x12, 0x30, 0, 0});
  } else {
    file.Raw({0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0});
  }
  return file.data;
}

class BmpHeaderVariant : public ::testing::TestWithParam<HeaderVariant> {};

TEST_P(BmpHeaderVariant, ReadsPaletteAndRows) {
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, FourBitFile(GetParam()), type_id::kBmp)) << p.LastError();
  EXPECT_EQ(p.TypeId(), type_id::kBmp);
  ASSERT_EQ(p.Width(), 3);
  ASSERT_EQ(p.Height(), 2);
  EXPECT_EQ(p.BitCount(), 4u);
  for (int32_t x = 0; x < 3; ++x) {
    EXPECT_EQ(p.RawIndexAt(x, 0), x + 1);
    EXPECT_EQ(p.RawIndexAt(x, 1), x + 4);
  }
  EXPECT_EQ(p.PaletteEntry(5), (RgbQuad{5, 10, 15, 0}));
  EXPECT_EQ(p.PaletteEntry(15), (RgbQuad{15, 30, 45, 0}));
}

INSTANTIATE_TEST_SUITE_P(Bmp, BmpHeaderVariant,
                         ::testing::Values(HeaderVariant{"windows", 40, true, 0},
                                           HeaderVariant{"bare_info_header", 40, false, 0},
                                           HeaderVariant{"os2_core", 12, true, 0},
                                           HeaderVariant{"bare_os2_core", 12, false, 0},
                                           HeaderVariant{"os2_v2", 64, true, 0},
                                           HeaderVariant{"v4", 108, true, 0},
                                           HeaderVariant{"v5_with_gap", 124, true, 6},
                                           // V4 and V5 headers are read like the 40-byte one
                                           HeaderVariant{"v4_with_colour_count", 108, true, 0, 16},
                                           HeaderVariant{"v5_with_colour_count_no_image_size", 124, true, 0, 16, false},
                                           HeaderVariant{"v5_top_down", 124, true, 0, 0, false, true},
                                           HeaderVariant{"windows_with_gap", 40, true, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

struct Refusal {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* text;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> WithFileHeader(const ByteWriter& info, size_t trailing = 64) {
  ByteWriter b = FileHeader(0);
  b.Raw(info.data).Fill(trailing);
  return b.data;
}

std::vector<Refusal> Refusals() {
  ByteWriter v4Overflow = InfoHeader(108, 0x7FFFFFFF, 0x7FFFFFFF, 32, 0, 0xFFFFFFFF);
  ByteWriter tooShort;
  tooShort.Le32(20).Fill(36);
  return {
      {"shorter_than_file_header", {'B', 'M', 1, 2, 3}, "Not a BMP"},
      {"info_header_cut", ByteWriter(FileHeader(0)).Fill(20).data, kBadInfo},
      {"header_size_20", WithFileHeader(tooShort), kBadInfo},
      {"v4_size_overflow", WithFileHeader(v4Overflow), status::text::kPictureTooLarge},
      // a header size of no Windows header: taken only for whole uncompressed rows
      {"odd_header_size_with_colour_count", WithFileHeader(InfoHeader(100, 2, 2, 8, 0, 8, 2)), kBadInfo},
      {"odd_header_size_image_size_short", WithFileHeader(InfoHeader(100, 2, 2, 24, 0, 15)), kBadInfo},
      {"two_bits", WithFileHeader(InfoHeader(40, 2, 2, 2)), kBadInfo},
      {"zero_bits", WithFileHeader(InfoHeader(40, 2, 2, 0)), kBadInfo},
      {"seven_bits", WithFileHeader(InfoHeader(40, 2, 2, 7)), kBadInfo},
      {"eight_bits_bitfields", WithFileHeader(InfoHeader(40, 2, 2, 8, 3)), kLowDepthCompression},
      {"four_bits_jpeg", WithFileHeader(InfoHeader(40, 2, 2, 4, 4)), kLowDepthCompression},
      {"24_bits_rle8", WithFileHeader(InfoHeader(40, 2, 2, 24, 1)), kDeepCompression},
      {"32_bits_rle4", WithFileHeader(InfoHeader(40, 2, 2, 32, 2)), kDeepCompression},
      {"zero_width", WithFileHeader(InfoHeader(40, 0, 2, 24)),
       status::text::kEmptyPicture},
      {"huge", WithFileHeader(InfoHeader(40, 0x7FFFFFFF, 0x7FFFFFFF, 32)), status::text::kPictureTooLarge},
      {"negative_width", WithFileHeader(InfoHeader(40, -4, 2, 8)), status::text::kPictureTooLarge},
      {"most_negative_height", WithFileHeader(InfoHeader(40, 1, INT32_MIN, 1)), status::text::kPictureTooLarge},
  };
}

class BmpRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(BmpRefusal, FailsWithItsText) {
  Picture p;
  EXPECT_FALSE(DecodeFromMemory(p, GetParam().bytes, type_id::kBmp));
  EXPECT_STREQ(p.LastError(), GetParam().text);
  EXPECT_FALSE(p.HasPixels());
}

INSTANTIATE_TEST_SUITE_P(Bmp, BmpRefusal, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- damaged but readable

// A 2 x 2 24-bit file: bottom row (1,2,3) (4,5,6), top row (7,8,9) (10,11,12).
ByteWriter TwentyFourBitBody() {
  ByteWriter rows;
  rows.Raw({1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0});
  return rows;
}

TEST(Bmp, MissingPixelsOfACutFileStayZero) {
  ByteWriter file = FileHeader(54);
  file.Raw(InfoHeader(40, 2, 2, 24).data).Raw(TwentyFourBitBody().data);
  file.data.resize(file.data.size() - 5);  // cuts into the top row after its first pixel
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file.data, type_id::kBmp)) << p.LastError();
  EXPECT_EQ(p.RawColorAt(1, 0, false), (RgbQuad{4, 5, 6, 0}));
  EXPECT_EQ(p.RawColorAt(0, 1, false), (RgbQuad{7, 8, 9, 0}));
  EXPECT_EQ(p.RawColorAt(1, 1, false), (RgbQuad{}));
}

// Pixel data the file does not hold: a data offset past the end, or four billion palette
// entries announced (skipped, not allocated) that swallow the rest of the file. No picture.
TEST(Bmp, NoPixelDataIsRefused) {
  ByteWriter pastTheEnd = FileHeader(0x7FFFFFF0);
  pastTheEnd.Raw(InfoHeader(40, 2, 2, 24).data).Raw(TwentyFourBitBody().data);
  ByteWriter hugePalette;
  hugePalette.Raw(InfoHeader(40, 1, 1, 1, 0, 0, 0xFFFFFFFF).data);
  hugePalette.Raw({9, 8, 7, 0, 1, 2, 3, 0, 0x80, 0, 0, 0});
  for (const ByteWriter* file : {&pastTheEnd, &hugePalette}) {
    Picture p;
    EXPECT_FALSE(DecodeFromMemory(p, file->data, type_id::kBmp));
    EXPECT_STREQ(p.LastError(), "BMP: the file ends before its pixel data");
    EXPECT_FALSE(p.HasPixels());
  }
}

// Rows the file ends before stay black, and the picture is marked damaged; a last row
// without its padding is whole.
TEST(Bmp, ShortPixelDataIsMarkedDamaged) {
  const support::Bytes body = TwentyFourBitBody().data;
  const std::pair<size_t, bool> cases[] = {{body.size() - 2, false}, {body.size() - 3, true}, {1, true}};
  for (const auto& [cut, damaged] : cases) {
    ByteWriter file;
    file.Raw(InfoHeader(40, 2, 2, 24).data).Raw(support::Bytes(body.begin(), body.begin() + long(cut)));
    Picture p;
    ASSERT_TRUE(DecodeFromMemory(p, file.data, type_id::kBmp)) << p.LastError();
    EXPECT_EQ(p.Damage(), damaged ? "BMP: the file ends before the last row of pixels" : "") << cut;
  }
}

// ---------------------------------------------------------------- RLE

struct RleCase {
  const char* name;
  int32_t width, height;
  uint16_t bits;
  uint32_t compression;
  std::vector<uint8_t> data;
  std::vector<std::vector<int>> rows;  // expected indices, bottom row first
};

void PrintTo(const RleCase& c, std::ostream* os) { *os << c.name; }

std::vector<RleCase> RleCases() {
  return {
      {"rle8_runs_absolute_delta",
       6,
       4,
       8,
       1,
       {3, 1, 0, 3, 5, 6, 7, 0,  // run of three 1s, absolute 5 6 7 padded to even
        0, 0,                     // end of line
        8, 2, 0, 0,               // a run longer than the row: the extra pixels are dropped, not wrapped
        0, 2, 2, 1,               // delta: two right, one up (skips row 2)
        2, 9, 0, 1},              // run, end of bitmap
       {{1, 1, 1, 5, 6, 7}, {2, 2, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}, {0, 0, 9, 9, 0, 0}}},
      {"rle4_runs_and_odd_absolute",
       5,
       2,
       4,
       2,
       {5, 0x12, 0, 0,                  // 1 2 1 2 1
        0, 5, 0x34, 0x57, 0x70, 0,      // five nibbles in three bytes, padded to four
        0, 1},
       {{1, 2, 1, 2, 1}, {3, 4, 5, 7, 7}}},
      {"rle8_past_the_picture",
       2,
       2,
       8,
       1,
       {2, 4, 0, 2, 255, 255, 3, 3, 0, 0, 0, 0, 0, 0, 9, 9, 0, 0x80, 1},
       {{4, 4}, {0, 0}}},
      {"rle8_cut_inside_an_absolute_run", 4, 1, 8, 1, {0, 200, 1, 2}, {{1, 2, 0, 0}}},
      {"rle8_on_a_one_bit_picture_keeps_the_low_bit", 3, 1, 1, 1, {3, 3, 0, 1}, {{1, 1, 1}}},
  };
}

class BmpRle : public ::testing::TestWithParam<RleCase> {};

TEST_P(BmpRle, DecodesInsideThePictureOnly) {
  const RleCase& c = GetParam();
  const uint32_t paletteBytes = 4u << c.bits;
  ByteWriter file = FileHeader(uint32_t(54 + paletteBytes));
  file.Raw(InfoHeader(40, c.width, c.height, c.bits, c.compression, uint32_t(c.data.size())).data);
  file.Fill(paletteBytes).Raw(c.data);
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file.data, type_id::kBmp)) << p.LastError();
  for (int32_t y = 0; y < c.height; ++y)
    for (int32_t x = 0; x < c.width; ++x)
      EXPECT_EQ(p.RawIndexAt(x, y), c.rows[size_t(y)][size_t(x)]) << "x " << x << " y " << y;
}

INSTANTIATE_TEST_SUITE_P(Bmp, BmpRle, ::testing::ValuesIn(RleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 16 and 32 bits

struct DeepCase {
  const char* name;
  std::vector<uint8_t> file;
  std::vector<RgbQuad> pixels;  // bottom row first, left to right; reserved = expected opacity
  bool alphaPlane;
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> DeepFile(uint16_t bits, uint32_t compression, int32_t width, int32_t height,
                              const std::vector<uint32_t>& masks, const std::vector<uint8_t>& rows,
                              uint32_t headerSize = 40) {
  ByteWriter info = InfoHeader(headerSize, width, height, bits, compression, uint32_t(rows.size()));
  ByteWriter maskBytes;
  for (uint32_t m : masks) maskBytes.Le32(m);
  if (headerSize > 40) {
    std::copy(maskBytes.data.begin(), maskBytes.data.end(), info.data.begin() + 40);
    maskBytes = ByteWriter();
  }
  ByteWriter file = FileHeader(uint32_t(14 + info.Size() + maskBytes.Size()));
  file.Raw(info.data).Raw(maskBytes.data).Raw(rows);
  return file.data;
}

std::vector<DeepCase> DeepCases() {
  return {
      {"16_bits_without_masks_is_555",
       DeepFile(16, 0, 2, 1, {}, {0xFF, 0x7F, 0x1F, 0x00}),
       {{248, 248, 248, 0}, {248, 0, 0, 0}},
       false},
      {"16_bits_565_masks",
       DeepFile(16, 3, 3, 1, {0xF800, 0x07E0, 0x001F}, {0xFF, 0xFF, 0xE0, 0x07, 0x00, 0xF8, 0, 0}),
       {{248, 252, 248, 0}, {0, 252, 0, 0}, {0, 0, 248, 0}},
       false},
      {"32_bits_keep_opacity",
       DeepFile(32, 0, 2, 1, {}, {10, 20, 30, 128, 40, 50, 60, 0}),
       {{10, 20, 30, 128}, {40, 50, 60, 0}},
       true},
      {"32_bits_unused_fourth_byte_means_opaque",
       DeepFile(32, 0, 2, 1, {}, {10, 20, 30, 0, 40, 50, 60, 0}),
       {{10, 20, 30, 0}, {40, 50, 60, 0}},
       false},
      {"32_bits_rgba_masks",
       DeepFile(32, 3, 1, 1, {0x000000FF, 0x0000FF00, 0x00FF0000}, {10, 20, 30, 128}),
       {{30, 20, 10, 0}},
       false},
      {"32_bits_v4_masks_inside_header",
       DeepFile(32, 3, 1, 1, {0x000000FF, 0x0000FF00, 0x00FF0000}, {10, 20, 30, 128}, 108),
       {{30, 20, 10, 0}},
       false},
      {"32_bits_v5_alpha_mask",
       DeepFile(32, 3, 2, 1, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, {10, 20, 30, 128, 40, 50, 60, 0},
                124),
       {{10, 20, 30, 128}, {40, 50, 60, 0}},
       true},
      {"32_bits_top_down_flips_alpha_too",
       DeepFile(32, 0, 1, -2, {}, {1, 2, 3, 200, 4, 5, 6, 100}),
       {{4, 5, 6, 100}, {1, 2, 3, 200}},
       true},
      {"24_bits_top_down",
       [] {
         ByteWriter f = FileHeader(54);
         f.Raw(InfoHeader(40, 1, -2, 24).data).Raw({1, 2, 3, 0, 4, 5, 6, 0});
         return f.data;
       }(),
       {{4, 5, 6, 0}, {1, 2, 3, 0}},
       false},
  };
}

class BmpDeep : public ::testing::TestWithParam<DeepCase> {};

TEST_P(BmpDeep, BecomesTwentyFourBits) {
  const DeepCase& c = GetParam();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, c.file, type_id::kBmp)) << p.LastError();
  EXPECT_EQ(p.BitCount(), 24u);
  EXPECT_EQ(p.HasAlphaPlane(), c.alphaPlane);
  size_t i = 0;
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x, ++i) {
      RgbQuad expected = c.pixels[i];
      if (!c.alphaPlane) expected.reserved = 0;
      EXPECT_EQ(p.RawColorAt(x, y, true), expected) << "x " << x << " y " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Bmp, BmpDeep, ::testing::ValuesIn(DeepCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bmp, ResolutionComesFromTheFile) {
  ByteWriter file = FileHeader(54);
  file.Raw(InfoHeader(40, 1, 1, 24, 0, 0, 0, 2835, 0).data).Fill(4);
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file.data, type_id::kBmp));
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.Header().biXPelsPerMeter, 2835);
  EXPECT_EQ(p.DpiY(), 96);
  EXPECT_EQ(p.Header().biYPelsPerMeter, 3780);
}

// ---------------------------------------------------------------- writing

TEST(Bmp, EightBitFileHasItsWholePaletteBeforeThePixels) {
  Picture p(3, 2, 8, type_id::kBmp);
  DrawBitmapPattern(p);
  p.SetXPelsPerMeter(2835);
  p.SetImportantColors(17);
  const std::vector<uint8_t> out = Encoded(p, type_id::kBmp);
  ASSERT_EQ(out.size(), 1078u + 8u);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_EQ(Le32At(out, 2), 1086u);
  EXPECT_EQ(Le32At(out, 6), 0u);
  EXPECT_EQ(Le32At(out, 10), 1078u);
  const uint32_t header[] = {40, 3, 2, 1 | 8 << 16, 0, 8, 2835, 3780, 256, 17};
  for (size_t i = 0; i < std::size(header); ++i) EXPECT_EQ(Le32At(out, 14 + 4 * i), header[i]) << i;
  EXPECT_EQ(0, std::memcmp(out.data() + 54, p.Palette(), 1024));
  EXPECT_EQ(0, std::memcmp(out.data() + 1078, p.Pixels(), 8));
}

TEST(Bmp, TwentyFourBitsWithAlphaBecomeAThirtyTwoBitFile) {
  Picture p(3, 1, 24, type_id::kBmp);
  DrawBitmapPattern(p);
  ASSERT_TRUE(p.EnsureAlphaPlane());
  p.PutAlpha(1, 0, 0);
  p.PutAlpha(2, 0, 77);
  const std::vector<uint8_t> out = Encoded(p, type_id::kBmp);
  ASSERT_EQ(out.size(), 54u + 12u);
  EXPECT_EQ(Le32At(out, 2), 66u);
  EXPECT_EQ(Le32At(out, 10), 54u);
  EXPECT_EQ(Le16At(out, 28), 32u);   // bit count
  EXPECT_EQ(Le32At(out, 30), 0u);    // compression
  EXPECT_EQ(Le32At(out, 34), 12u);   // image size
  EXPECT_EQ(Le32At(out, 46), 0u);    // colours used
  EXPECT_EQ(out[54 + 3], 255);
  EXPECT_EQ(out[54 + 7], 0);
  EXPECT_EQ(out[54 + 11], 77);
  EXPECT_EQ(0, std::memcmp(out.data() + 58, p.Pixels() + 3, 3));
}

struct RoundTrip {
  uint32_t bits;
  bool alpha;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.bits << (c.alpha ? " bits with alpha" : " bits"); }

class BmpRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BmpRoundTrip, ReadsBackWhatWasWritten) {
  Picture p(5, 3, GetParam().bits, 0);
  DrawBitmapPattern(p);
  p.SetDpiX(300);
  if (GetParam().alpha) {
    ASSERT_TRUE(p.EnsureAlphaPlane());
    for (int32_t x = 0; x < 5; ++x) p.PutAlpha(x, 1, uint8_t(x * 60));
  }
  const std::vector<uint8_t> out = Encoded(p, type_id::kBmp);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, out, type_id::kBmp)) << back.LastError();
  if (p.IsPaletted() && p.HasAlphaPlane()) {
    // A palette has no room for opacity per pixel: the file is in 32 bits, alpha kept.
    EXPECT_EQ(back.BitCount(), 24u);
    EXPECT_TRUE(support::SamePixels(p, back));
  } else {
    EXPECT_TRUE(SamePicture(p, back));
  }
  EXPECT_EQ(back.DpiX(), 300);
}

INSTANTIATE_TEST_SUITE_P(Bmp, BmpRoundTrip,
                         ::testing::Values(RoundTrip{1, false}, RoundTrip{4, false}, RoundTrip{8, false},
                                           RoundTrip{24, false}, RoundTrip{24, true}, RoundTrip{8, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.bits) + (info.param.alpha ? "_alpha" : "");
                         });

}  // namespace
