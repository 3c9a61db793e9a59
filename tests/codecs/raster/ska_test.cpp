// The SKA reader and writer: a fixed header, a 256-entry palette and one byte per pixel.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "picture/picture.h"
#include "support/memory_codec.h"

namespace {

using support::Bytes;
using support::DecodeFromMemory;
using support::EncodeToMemory;

// Nine bytes: width and height low byte first, a format code and four marker bytes. The defaults
// are the values the accepted cases use, so a case can spoil one part and keep the rest valid.
Bytes Header(int width, int height, uint8_t format = 3, std::array<uint8_t, 4> marker = {0, 0, 0, 1}) {
  return {uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), format,
          marker[0],      marker[1],           marker[2],       marker[3]};
}

// A whole file: header, a palette whose entry i is (i, 255 - i, i / 2), pixels (x + 10 y).
Bytes SkaFile(int width, int height) {
  Bytes f = Header(width, height);
  for (int i = 0; i < 256; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) f.push_back(uint8_t(x + 10 * y));
  return f;
}

TEST(Ska, ThreeByTwoIs783BytesAndComesBackByteForByte) {
  const Bytes file = SkaFile(3, 2);
  ASSERT_EQ(file.size(), 783u);
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kSka)) << p.LastError();
  EXPECT_EQ(p.TypeId(), type_id::kSka);
  EXPECT_EQ(p.BitCount(), 8u);
  // Three index bytes are rounded up to a multiple of four in memory, while the file's rows are
  // unpadded: 9 + 768 + 6 = 783.
  EXPECT_EQ(p.Stride(), 4u);
  // Raw y counts from the bottom, so (0, 1) is the top left pixel, file value 0, and (2, 0) the
  // bottom right one, 2 + 10 * 1 = 12.
  EXPECT_EQ(p.RawIndexAt(0, 1), 0) << "the first file row is the top row";
  EXPECT_EQ(p.RawIndexAt(2, 0), 12);
  // The file's entry 7 is red 7, green 248, blue 3; RgbQuad starts with blue.
  EXPECT_EQ(p.PaletteEntry(7), (RgbQuad{3, 248, 7, 0}));
  EXPECT_EQ(p.Settings().transparentIndex, -1);
  EXPECT_EQ(p.DpiX(), 96);

  Bytes written;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kSka, written));
  EXPECT_EQ(written, file);
}

struct HeaderCase {
  const char* name;
  Bytes header;
  bool reads;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class SkaHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SkaHeaderTest, RefusedHeadersLeaveNoText) {
  Bytes file = GetParam().header;
  file.resize(file.size() + 768 + 4, 0);  // room for a few pixels, whatever the sizes say
  Picture p;
  // A text set beforehand shows whether the reader touches it when it refuses a header.
  p.SetLastError("before");
  EXPECT_EQ(DecodeFromMemory(p, file, type_id::kSka), GetParam().reads);
  if (!GetParam().reads) {
    EXPECT_STREQ(p.LastError(), "before");
  }
}

INSTANTIATE_TEST_SUITE_P(Ska, SkaHeaderTest,
                         ::testing::Values(HeaderCase{"accepted", Header(2, 2), true},
                                           HeaderCase{"markerLastByte", Header(2, 2, 3, {0, 0, 0, 2}), false},
                                           HeaderCase{"markerFirstByte", Header(2, 2, 3, {1, 0, 0, 1}), false},
                                           HeaderCase{"formatCode", Header(2, 2, 4), false},
                                           HeaderCase{"width32768", Header(32768, 1), false},
                                           HeaderCase{"height65535", Header(1, 65535), false},
                                           HeaderCase{"headerCut", Bytes{2, 0, 2}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One below the refused width32768 case. The palette and the row are complete, so the width alone
// decides.
TEST(Ska, Width32767IsAccepted) {
  Bytes file = Header(32767, 1);
  file.resize(file.size() + 768 + 32767, 1);
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kSka));
  EXPECT_EQ(p.Width(), 32767);
}

// Format and marker are right here, so unlike the refused headers above this failure carries a
// text. No palette follows, yet the empty size is what gets reported.
TEST(Ska, WidthZeroFailsInCreation) {
  Picture p;
  EXPECT_FALSE(DecodeFromMemory(p, Header(0, 5), type_id::kSka));
  EXPECT_STREQ(p.LastError(), status::text::kEmptyPicture);
}

TEST(Ska, OneBitPictureIsWrittenAsIndexBytes) {
  Picture p(9, 2, 1, 0);
  p.SetPaletteEntry(0, 0, 0, 0);
  p.SetPaletteEntry(1, 255, 255, 255);
  p.FillPixels(0);
  p.RawPutIndex(8, 1, 1);  // top row, last column
  p.RawPutIndex(0, 0, 1);
  Bytes out;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kSka, out));
  // Header and palette make 9 + 768 = 777 bytes; the 9 x 2 pixels then take a byte each.
  ASSERT_EQ(out.size(), 777u + 18);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), Header(9, 2));
  EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 15), Bytes({0, 0, 0, 255, 255, 255}));
  // The 254 entries a two-colour picture lacks are written as zeros: 254 * 3 = 762 bytes.
  EXPECT_EQ(Bytes(out.begin() + 15, out.begin() + 777), Bytes(762, 0));
  const Bytes pixels(out.begin() + 777, out.end());
  // Top row first: its set pixel in column 8 lands at offset 8, and column 0 of the bottom row
  // follows at offset 9.
  EXPECT_EQ(pixels, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Ska, FourBitPictureKeepsItsIndices) {
  Picture p(3, 1, 4, 0);
  p.SetPaletteEntry(15, 1, 2, 3);
  for (int x = 0; x < 3; ++x) p.RawPutIndex(x, 0, uint8_t(13 + x));
  Bytes out;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kSka, out));
  // Entry 15 starts 15 * 3 = 45 bytes into the palette and is stored red, green, blue.
  EXPECT_EQ(Bytes(out.begin() + 9 + 45, out.begin() + 9 + 48), Bytes({1, 2, 3}));
  EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes({13, 14, 15}));
}

}  // namespace
