// The PNM reader and writer: plain and raw bitmaps, grey maps and pixmaps.
#include <gtest/gtest.h>

#include <string>

#include "codecs/formats.h"
#include "support/bytes.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using namespace support;

// Raw rows count from the bottom while the files store the top row first, so in a picture two rows
// high yFromTop 0 is raw row 1.
uint8_t IndexAtTop(const Picture& p, int32_t x, int32_t yFromTop) { return p.RawIndexAt(x, p.Height() - 1 - yFromTop); }

struct GreyCase {
  const char* name;
  Bytes file;
  uint32_t bitCount;
  std::vector<uint8_t> indices;  // row by row from the top
};

// Two rows of three pixels each.
std::vector<GreyCase> GreyCases() {
  // In a bitmap 1 is black but index 0 is the black entry, so the bits come back inverted: 0xA0
  // starts with 101 and gives 0 1 0. A maxval that fits no picture depth is scaled with rounding,
  // 50 of 100 to 127.5 and so 128, and a sample above it, 101, is held at white. Larger samples
  // keep their top 8 bits: 0x1234 gives 0x12, and 2048 of 4095 gives 128.
  return {
      {"P1 plain bitmap, 1 is black", ToBytes("P1\n# comment\n3 2\n1 0 1\n001"), 1, {0, 1, 0, 1, 1, 0}},
      {"P4 raw bitmap, rows padded to bytes", Concat("P4 3 2\n", {0xA0, 0x20}), 1, {0, 1, 0, 1, 1, 0}},
      {"P2 plain grey", ToBytes("P2 3 2 255\n0 128 255\n 7 8 9\n"), 8, {0, 128, 255, 7, 8, 9}},
      {"P5 raw grey", Concat("P5\n3 2\n255\n", {0, 128, 255, 7, 8, 9}), 8, {0, 128, 255, 7, 8, 9}},
      {"P5 maxval 15 gives a 4-bit picture", Concat("P5 3 2 15\n", {0, 8, 15, 1, 2, 3}), 4, {0, 8, 15, 1, 2, 3}},
      {"P5 maxval 100 stretched to white", Concat("P5 3 2 100\n", {0, 50, 100, 101, 1, 99}), 8,
       {0, 128, 255, 255, 3, 252}},
      {"P5 16-bit samples shifted to 8 bits", Concat("P5 3 2 65535\n", {0, 0, 0x80, 0x00, 0xFF, 0xFF, 0x12, 0x34, 0, 0xFF, 1, 0}),
       8, {0, 0x80, 0xFF, 0x12, 0, 1}},
      {"P2 12-bit plain", ToBytes("P2 3 2 4095 0 2048 4095 16 32 4080"), 8, {0, 128, 255, 1, 2, 255}},
  };
}

TEST(PnmReader, GreyVariantsGiveGreyPictures) {
  for (const GreyCase& c : GreyCases()) {
    Picture p;
    ASSERT_TRUE(DecodeFromMemory(p, c.file, type_id::kPnm)) << c.name << ": " << p.LastError();
    ASSERT_EQ(p.Width(), 3) << c.name;
    ASSERT_EQ(p.Height(), 2) << c.name;
    EXPECT_EQ(p.BitCount(), c.bitCount) << c.name;
    EXPECT_EQ(p.TypeId(), type_id::kPnm) << c.name;
    EXPECT_EQ(p.Settings().frameCount, 1) << c.name;
    // Turns the flat list into positions, three to a row: entry 4 is x 1 in the second row from
    // the top.
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(IndexAtTop(p, i % 3, i / 3), c.indices[size_t(i)]) << c.name << " pixel " << i;
    // The palette is an even grey ramp.
    const RgbQuad last = p.PaletteEntry(uint8_t(p.ColorsUsed() - 1));
    // White must sit in the last entry whatever the depth: entry 1, 15 or 255.
    EXPECT_EQ(last, (RgbQuad{255, 255, 255, 0})) << c.name;
  }
}

TEST(PnmReader, ColourVariantsGiveTwentyFourBits) {
  // All three spell the same two pixels, pure red and (1, 2, 3). The 16-bit samples are big-endian
  // and only the high byte survives, so 1, 0 reads as 1.
  const std::pair<const char*, Bytes> cases[] = {
      {"P3 plain", ToBytes("P3 2 1 255\n255 0 0  1 2 3\n")},
      {"P6 raw", Concat("P6 2 1 255\n", {255, 0, 0, 1, 2, 3})},
      {"P6 16-bit", Concat("P6 2 1 65535\n", {0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0})},
  };
  for (const auto& [name, file] : cases) {
    Picture p;
    ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kPnm)) << name << ": " << p.LastError();
    EXPECT_EQ(p.BitCount(), 24u) << name;
    // RgbQuad lists blue first, so the file's 255 0 0 is expected as 0, 0, 255.
    EXPECT_EQ(PixelFromTop(p, 0, 0), (RgbQuad{0, 0, 255, 0})) << name;
    EXPECT_EQ(PixelFromTop(p, 1, 0), (RgbQuad{3, 2, 1, 0})) << name;
  }
}

TEST(PnmWriter, PgmReadsAsIdentityGreyAndWritesBackTheSameFile) {
  // The header has exactly the line breaks the writer puts out. One spelled "P5 3 2 255" would
  // decode alike but not come back byte for byte.
  const Bytes pgm = Concat("P5\n3 2\n255\n", {0, 128, 255, 7, 8, 9});
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, pgm, type_id::kPnm));
  EXPECT_TRUE(p.IsIdentityGray());
  Bytes written;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kPnm, written)) << p.LastError();
  EXPECT_EQ(written, pgm);
}

TEST(PnmWriter, ColourRoundTripThroughP6) {
  Picture p;
  // Each channel varies differently, so swapped channels, columns or rows would show up in the
  // comparison.
  DrawRgb(p, 5, 3, [](uint32_t x, uint32_t y) { return RgbQuad{uint8_t(x), uint8_t(40 * y), uint8_t(200 + x), 0}; });
  Bytes written;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kPnm, written));
  EXPECT_EQ(std::string(written.begin(), written.begin() + 11), "P6\n5 3\n255\n");
  // The header takes 3 + 4 + 4 = 11 bytes, and the 15 pixels follow at three bytes each without
  // row padding.
  EXPECT_EQ(written.size(), 11u + 5 * 3 * 3);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, written, type_id::kPnm));
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(PixelFromTop(back, x, y), PixelFromTop(p, x, y));
}

TEST(PnmWriter, PbmPictureIsWrittenAsTheGreyItShows) {
  Picture p;
  // Plain bitmap digits need no spaces between them; these give the indices 0 1 0 and 1 1 0.
  ASSERT_TRUE(DecodeFromMemory(p, ToBytes("P1 3 2 101 001"), type_id::kPnm));
  ASSERT_EQ(p.BitCount(), 1u);
  Bytes written;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kPnm, written)) << p.LastError();
  const std::string header = "P5\n3 2\n255\n";
  ASSERT_EQ(written.size(), header.size() + 6);
  EXPECT_EQ(std::string(written.begin(), written.begin() + long(header.size())), header);
  // The indices are written as the levels of their palette entries, so index 1 becomes 255 and not
  // 1.
  EXPECT_EQ(Bytes(written.begin() + long(header.size()), written.end()), (Bytes{0, 255, 0, 255, 255, 0}));
}

TEST(PnmReader, RefusesMalformedFiles) {
  // Most cases sit just past a limit: 65536 is one above the largest maxval, and the cut-short
  // colour file has 7 of its 12 bytes. The two sides of 2000000000 each fit in 32 bits but their
  // product does not, while 99999999999 fails as a single number.
  const std::pair<const char*, Bytes> cases[] = {
      {"no size", ToBytes("P5\n")},
      {"maxval 0", Concat("P5 1 1 0\n", {0})},
      {"maxval above 65535", Concat("P5 1 1 65536\n", {0, 0})},
      {"letters in the size", ToBytes("P2 3x 2 255 0 0 0 0 0 0")},
      {"raw samples cut short", Concat("P6 2 2 255\n", {1, 2, 3, 4, 5, 6, 7})},
      {"plain samples cut short", ToBytes("P2 2 2 255 1 2 3")},
      {"plain bitmap with other digits", ToBytes("P1 2 1 12")},
      {"size far beyond the file", Concat("P5 2000000000 2000000000 255\n", {1, 2, 3})},
      {"size beyond 32 bits", ToBytes("P5 99999999999 1 255\n")},
      {"zero width", ToBytes("P5 0 1 255\n")},
  };
  for (const auto& [name, file] : cases) {
    Picture p;
    EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kPnm)) << name;
    // The wording may differ from case to case, but a refusal must leave some text.
    EXPECT_STRNE(p.LastError(), "") << name;
  }
}

}  // namespace
