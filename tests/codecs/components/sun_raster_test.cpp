/*
 * Builds Sun raster files byte by byte, decodes them in memory and compares pixels, then encodes
 * drawn pictures and checks the header fields and row padding. Raster assembles the files for the
 * reader tests, so the header layout is spelled out in one place. Colour variants share one
 * expected picture, which lets a single loop check them all. Malformed files must be refused with
 * a text and without pixels.
 */
#include <gtest/gtest.h>

#include "codecs/formats.h"
#include "codecs/components/component_test_support.h"

namespace {

using namespace test_support;

// Unscoped and 32 bits wide, so the values go straight into the type word of the header.
enum : uint32_t { kStandard = 1, kByteEncoded = 2, kRgbFormat = 3 };

// Writes eight big-endian words, 32 bytes, followed by the map and the data. The two length words
// come from the sizes passed in, not from width, height and depth, so a case can give less data
// than its picture needs.
Bytes Raster(uint32_t width, uint32_t height, uint32_t depth, uint32_t type, const Bytes& map, const Bytes& data) {
  Bytes out;
  for (uint32_t v : {0x59A66A95u, width, height, depth, uint32_t(data.size()), type, map.empty() ? 0u : 1u,
                     uint32_t(map.size())}) {
    PutBigEndian32(out, v);
  }
  out.insert(out.end(), map.begin(), map.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Takes the channels in reading order and stores them blue first, as RgbQuad keeps them.
RgbQuad Rgb(uint8_t r, uint8_t g, uint8_t b) { return RgbQuad{b, g, r, 0}; }

// Red, green, blue as the three entries of a colour map.
const Bytes kMap{255, 0, 0, /*green*/ 0, 255, 0, /*blue*/ 0, 0, 255};

struct ColourCase {
  const char* name;
  Bytes file;
};

// Every case is 3 x 2 pixels: red, green, blue on the top row, blue, green, red below.
std::vector<ColourCase> ColourCases() {
  // Rows are padded to 16 bits: three 8-bit pixels take 4 bytes, and three 24-bit pixels take 9
  // and are padded to 10. The 9s in the 32-bit case are pad bytes that must not reach a colour. In
  // the encoded case 0x80 0x02 2 stands for three 2s, since the count is one less than the run.
  return {
      {"8 bits with colour map", Raster(3, 2, 8, kStandard, kMap, {0, 1, 2, 0, /**/ 2, 1, 0, 0})},
      {"24 bits standard, blue first", Raster(3, 2, 24, kStandard, {},
                                              {0, 0, 255, 0, 255, 0, 255, 0, 0, 0,  //
                                               255, 0, 0, 0, 255, 0, 0, 0, 255, 0})},
      {"24 bits RGB type, red first", Raster(3, 2, 24, kRgbFormat, {},
                                             {255, 0, 0, 0, 255, 0, 0, 0, 255, 0,  //
                                              0, 0, 255, 0, 255, 0, 255, 0, 0, 0})},
      {"32 bits, pad byte first", Raster(3, 2, 32, kStandard, {},
                                         {9, 0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0,  //
                                          9, 255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255})},
      {"8 bits byte-encoded, a run across rows", Raster(3, 2, 8, kByteEncoded, kMap, {0, 1, 0x80, 0x02, 2, 1, 0, 0})},
  };
}

TEST(SunRasterReader, ColourVariantsGiveTwentyFourBits) {
  // The byte-encoded case decodes to rows 0 1 2 (pad 2) / 2 1 0 (pad 0): the run of three 2s
  // covers the end of the first row, its padding and the start of the second.
  for (const ColourCase& c : ColourCases()) {
    Picture p;
    ASSERT_TRUE(ReadFromMemory(c.file, type_id::kRas, p)) << c.name << ": " << p.LastError();
    ASSERT_EQ(p.Width(), 3) << c.name;
    EXPECT_EQ(p.BitCount(), 24u) << c.name;
    EXPECT_EQ(p.TypeId(), type_id::kRas) << c.name;
    EXPECT_EQ(At(p, 0, 0), Rgb(255, 0, 0)) << c.name;
    EXPECT_EQ(At(p, 1, 0), Rgb(0, 255, 0)) << c.name;
    EXPECT_EQ(At(p, 2, 0), Rgb(0, 0, 255)) << c.name;
    EXPECT_EQ(At(p, 0, 1), Rgb(0, 0, 255)) << c.name;
    EXPECT_EQ(At(p, 2, 1), Rgb(255, 0, 0)) << c.name;
  }
}

TEST(SunRasterReader, EscapedLiteralIsOneByte) {
  // 0x80 0x00 is a single 0x80; with a grey file that is the level 128.
  Picture p;
  // Three encoded bytes give a row of two: the escape pair makes the first pixel and 7 stands for
  // itself.
  ASSERT_TRUE(ReadFromMemory(Raster(2, 1, 8, kByteEncoded, {}, {0x80, 0x00, 7}), type_id::kRas, p)) << p.LastError();
  EXPECT_EQ(p.RawIndexAt(0, 0), 128);
  EXPECT_EQ(p.RawIndexAt(1, 0), 7);
}

TEST(SunRasterReader, OneBitWithoutMapHasOneAsBlack) {
  // 10 pixels: two bytes of bits, padded to 16 bits.
  Picture p;
  ASSERT_TRUE(ReadFromMemory(Raster(10, 1, 1, kStandard, {}, {0xF0, 0x40}), type_id::kRas, p)) << p.LastError();
  EXPECT_EQ(p.BitCount(), 1u);
  // The first ten bits are 1111000001. Each is inverted because index 0 is black, and the last six
  // bits are padding.
  const uint8_t expected[10] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 0};
  for (int32_t x = 0; x < 10; ++x) EXPECT_EQ(p.RawIndexAt(x, 0), expected[x]) << x;
}

TEST(SunRasterReader, OneBitWithMapUsesTheMap) {
  Picture p;
  // The map holds all reds, then all greens, then all blues, so entry 0 is (10, 20, 30). The bits
  // of 0x40 start with 0 1 and are used as map indices without inversion.
  ASSERT_TRUE(ReadFromMemory(Raster(2, 1, 1, kStandard, {10, 200, 20, 210, 30, 220}, {0x40, 0}), type_id::kRas, p));
  EXPECT_EQ(p.BitCount(), 24u);
  EXPECT_EQ(At(p, 0, 0), Rgb(10, 20, 30));
  EXPECT_EQ(At(p, 1, 0), Rgb(200, 210, 220));
}

TEST(SunRasterWriter, GreyAndColourRoundTrips) {
  Picture grey;
  DrawGrey(grey, 5, 3, [](uint32_t x, uint32_t y) { return uint8_t(50 * x + y); });
  Picture colour;
  DrawRgb(colour, 5, 3, [](uint32_t x, uint32_t y) { return Rgb(uint8_t(50 * x), uint8_t(y), 77); });
  for (Picture* p : {&grey, &colour}) {
    Bytes written;
    ASSERT_TRUE(WriteToMemory(*p, type_id::kRas, written)) << p->LastError();
    const uint32_t depth = p->BitCount();
    // Five grey pixels take 5 bytes, padded to 6; five colour pixels take 15, padded to 16. With
    // the header the files are 50 and 80 bytes long.
    const size_t rowBytes = (5 * depth / 8 + 1) / 2 * 2;  // 16-bit padding
    ASSERT_EQ(written.size(), 32 + 3 * rowBytes) << depth;
    // Header words are big-endian, so the last byte of each holds a small value.
    EXPECT_EQ(written[15], depth);   // depth field
    EXPECT_EQ(written[23], 1);       // standard type
    EXPECT_EQ(written[27], 0);       // no colour map
    Picture back;
    ASSERT_TRUE(ReadFromMemory(written, type_id::kRas, back)) << back.LastError();
    EXPECT_EQ(back.BitCount(), depth);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(At(back, x, y), At(*p, x, y)) << depth;
  }
}

TEST(SunRasterReader, RefusesMalformedFiles) {
  // Encoded data can fail while it is being expanded: 0x80 5 1 yields six of the 16 bytes needed,
  // and a final 0x80 has no count after it. The 60000 x 60000 pixels would need 10.8 thousand
  // million bytes, more than 32 bits can count.
  const std::pair<const char*, Bytes> cases[] = {
      {"depth 7", Raster(1, 1, 7, kStandard, {}, {0, 0})},
      {"unknown type", Raster(1, 1, 8, 5, {}, {0, 0})},
      {"zero width", Raster(0, 1, 8, kStandard, {}, {0, 0})},
      {"header cut short", Bytes{0x59, 0xA6, 0x6A, 0x95, 0, 0, 0, 1}},
      {"rows cut short", Raster(4, 4, 8, kStandard, {}, {1, 2, 3, 4, 5})},
      {"run data ends early", Raster(4, 4, 8, kByteEncoded, {}, {0x80, 5, 1})},
      {"escape at the end", Raster(4, 1, 8, kByteEncoded, {}, {1, 0x80})},
      {"map not three equal parts", Raster(1, 1, 8, kStandard, {1, 2, 3, 4}, {0, 0})},
      {"map longer than the file", Raster(1, 1, 8, kStandard, {}, {0, 0, 0, 0}) /* patched below */},
      {"size far beyond the file", Raster(60000, 60000, 24, kStandard, {}, {1, 2, 3})},
      {"encoded size far beyond the file", Raster(60000, 60000, 24, kByteEncoded, {}, {0x80, 0xFF, 0})},
  };
  // Taken by value, because one case changes its file before decoding.
  for (auto [name, file] : cases) {
    if (std::string(name) == "map longer than the file") {
      // Raster derives the map length from the map it is given, so a false one has to be set
      // afterwards. Bytes 27 and 31 are the low bytes of the map type and map length; only 4 bytes
      // follow the header.
      file[27] = 1;            // RGB map
      file[31] = 0x30;         // of 48 bytes
    }
    Picture p;
    EXPECT_FALSE(ReadFromMemory(file, type_id::kRas, p)) << name;
    EXPECT_STRNE(p.LastError(), "") << name;
    // Rows decoded before the data ran out must not remain as a partial picture.
    EXPECT_FALSE(p.HasPixels()) << name;
  }
}

}  // namespace
