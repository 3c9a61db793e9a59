// The PCX reader and writer, with files drawn byte by byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "support/damaged_files.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using support::Bytes;
using support::Concat;
using support::RefusedFile;
using support::PutLe16;

// Tests fill this with designated initialisers, which C++20 takes only in declaration order, so
// moving a field breaks the callers. The order here is not the file's: HeaderBytes sets that. The
// defaults describe an 8-bit single-plane file; a field without a default becomes 0 when an
// initialiser list leaves it out.
struct Header {
  uint16_t xMax, yMax;
  uint8_t bits = 8;
  uint8_t planes = 1;
  uint16_t bytesPerLine;
  uint16_t xMin = 0, yMin = 0;
  uint16_t dpiX = 0, dpiY = 0;
  uint8_t manufacturer = 10;
  uint8_t encoding = 1;
};

// Header colour map entry i: red 16 i, green 255 - 16 i, blue 8 i.
RgbQuad MapColor(int i) { return RgbQuad{uint8_t(8 * i), uint8_t(255 - 16 * i), uint8_t(16 * i), 0}; }

// Lays the fields out at their file offsets: four single bytes, six 16-bit values at 4 to 15, the
// 48-byte colour map at 16 to 63, a zero at 64, the plane count at 65 and the line length at 66.
// No value is checked, so the failure cases can build headers that contradict themselves.
Bytes HeaderBytes(const Header& h) {
  Bytes b = {h.manufacturer, 5, h.encoding, h.bits};
  for (uint16_t v : {h.xMin, h.yMin, h.xMax, h.yMax, h.dpiX, h.dpiY}) PutLe16(b, v);
  for (int i = 0; i < 16; ++i) {
    const RgbQuad c = MapColor(i);
    b.insert(b.end(), {c.red, c.green, c.blue});
  }
  b.push_back(0);
  b.push_back(h.planes);
  PutLe16(b, h.bytesPerLine);
  // Zero fill up to the fixed header size, so whatever is appended next starts at offset 128.
  b.resize(128, 0);
  return b;
}

// Codes bytes without runs: only bytes that look like a count need the run-of-one form.
Bytes Literal(const Bytes& data) {
  Bytes out;
  for (uint8_t v : data) {
    // A byte with both top bits set is read as a count in its low six bits. So 0xC4 has to go out
    // as 0xC1 0xC4, a run of one, while 0xBF can stand for itself.
    if (v >= 0xC0) out.push_back(0xC1);
    out.push_back(v);
  }
  return out;
}

// The 256-entry palette that follows 8-bit single-plane data: entry i is (i, 255 - i, 2 i).
Bytes Palette256() {
  // The signature byte 12 comes before the 768 colour bytes, which makes 769 in total. The casts
  // wrap, so entry 200 has blue 400 - 256 = 144.
  Bytes out = {12};
  for (int i = 0; i < 256; ++i) out.insert(out.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(2 * i)});
  return out;
}

// The same colour as entry i of Palette256, but RgbQuad starts with blue where the file starts
// with red. The two formulas must change together.
RgbQuad Palette256Color(int i) { return RgbQuad{uint8_t(2 * i), uint8_t(255 - i), uint8_t(i), 0}; }

// ---- reading ----

struct ReadCase {
  std::string name;
  Bytes file;
  uint32_t bits;
  int32_t width, height;
  std::vector<RgbQuad> colors;  // display order, top row first; the reserved byte is the opacity
  // Whether the decoded picture must have an alpha plane. When false, the reserved bytes in colors
  // are expected to be 0.
  bool alpha = false;
};

// The packed cases read from the high bit down: 0x1B is 00 01 10 11, so two-bit pixels 0, 1, 2, 3.
// Where a line is longer than the width needs, the extra bytes are padding and must not show, as
// with the fourth byte of each line in the three-pixel palette case. In RunsCrossLines one run of
// 4 fills two lines of 2 bytes. With two 1-bit planes the second, 0xF0, must be ignored; counting
// it would give indices 3, 2, 3, 2.
std::vector<ReadCase> ReadCases() {
  const RgbQuad black{0, 0, 0, 0}, white{255, 255, 255, 0};
  // Written blue, green, red. The top row's lines are red 1, 0xC4, green 2, 0xC5 and blue 3, 0xC6,
  // so its first pixel is {3, 2, 1}. The values from 0xC4 up also force the run-of-one form
  // through the decoder.
  const RgbQuad rgb1{3, 2, 1, 0}, rgb2{0xC6, 0xC5, 0xC4, 0}, rgb3{9, 8, 7, 0}, rgb4{12, 11, 10, 0};
  return {
      // Lines red, green, blue of the top row, then of the bottom row.
      {"ThreePlanesOf8Bits",
       Concat({HeaderBytes({.xMax = 1, .yMax = 1, .planes = 3, .bytesPerLine = 2}),
               Literal({1, 0xC4, 2, 0xC5, 3, 0xC6, 7, 10, 8, 11, 9, 12})}),
       24, 2, 2, {rgb1, rgb2, rgb3, rgb4}},
      {"FourPlanesCarryOpacity",
       Concat({HeaderBytes({.xMax = 1, .yMax = 1, .planes = 4, .bytesPerLine = 2}),
               Literal({1, 0xC4, 2, 0xC5, 3, 0xC6, 50, 60, 7, 10, 8, 11, 9, 12, 70, 80})}),
       24, 2, 2, {{3, 2, 1, 50}, {0xC6, 0xC5, 0xC4, 60}, {9, 8, 7, 70}, {12, 11, 10, 80}}, true},
      {"OnePlaneOf8BitsWithPalette",
       Concat({HeaderBytes({.xMax = 2, .yMax = 1, .bytesPerLine = 4}), Literal({0, 1, 200, 0, 255, 3, 4, 0}),
               Palette256()}),
       8, 3, 2,
       {Palette256Color(0), Palette256Color(1), Palette256Color(200), Palette256Color(255), Palette256Color(3),
        Palette256Color(4)}},
      {"RunsCrossLines",
       Concat({HeaderBytes({.xMax = 1, .yMax = 1, .bytesPerLine = 2}), Bytes{0xC4, 9}, Palette256()}), 8, 2, 2,
       std::vector<RgbQuad>(4, Palette256Color(9))},
      {"OnePlaneOf1BitIsBlackAndWhite",
       Concat({HeaderBytes({.xMax = 9, .yMax = 0, .bits = 1, .bytesPerLine = 2}), Literal({0xA5, 0x40})}), 1, 10, 1,
       {white, black, white, black, black, white, black, white, black, white}},
      {"OnePlaneOf2Bits",
       Concat({HeaderBytes({.xMax = 4, .yMax = 0, .bits = 2, .bytesPerLine = 2}), Literal({0x1B, 0x80})}), 4, 5, 1,
       {MapColor(0), MapColor(1), MapColor(2), MapColor(3), MapColor(2)}},
      {"OnePlaneOf4Bits",
       Concat({HeaderBytes({.xMax = 2, .yMax = 0, .bits = 4, .bytesPerLine = 2}), Literal({0xF1, 0x70})}), 4, 3, 1,
       {MapColor(15), MapColor(1), MapColor(7)}},
      // Pixel x takes bit x of plane p as bit p of its index.
      {"FourPlanesOf1Bit",
       Concat({HeaderBytes({.xMax = 4, .yMax = 0, .bits = 1, .planes = 4, .bytesPerLine = 2}),
               Literal({0x88, 0, 0x48, 0, 0x28, 0, 0x18, 0})}),
       4, 5, 1, {MapColor(1), MapColor(2), MapColor(4), MapColor(8), MapColor(15)}},
      {"TwoPlanesOf1BitKeepPlaneZero",
       Concat({HeaderBytes({.xMax = 3, .yMax = 0, .bits = 1, .planes = 2, .bytesPerLine = 2}),
               Literal({0xA0, 0, 0xF0, 0})}),
       1, 4, 1, {MapColor(1), MapColor(0), MapColor(1), MapColor(0)}},
      {"SizeFromMinAndMax",
       Concat({HeaderBytes({.xMax = 12, .yMax = 7, .bits = 4, .bytesPerLine = 2, .xMin = 10, .yMin = 7}),
               Literal({0x12, 0x30})}),
       4, 3, 1, {MapColor(1), MapColor(2), MapColor(3)}},
  };
}

// GoogleTest finds this by argument lookup and prints the name for a failing case instead of
// dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PcxRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PcxRead, GivesThePicture) {
  const ReadCase& c = GetParam();
  Picture picture;
  ASSERT_TRUE(support::DecodeFromMemory(picture, c.file, type_id::kPcx)) << picture.LastError();
  EXPECT_EQ(picture.TypeId(), type_id::kPcx);
  EXPECT_EQ(picture.BitCount(), c.bits);
  // The size checks are fatal, so a wrong size ends the test before the colour lists are compared.
  ASSERT_EQ(picture.Width(), c.width);
  ASSERT_EQ(picture.Height(), c.height);
  EXPECT_EQ(picture.HasAlphaPlane(), c.alpha);
  EXPECT_EQ(support::DisplayColors(picture), c.colors);
}

// The case name becomes part of the test name, so it must be unique and hold just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Pcx, PcxRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

TEST(PcxRead, TakesTheResolutionFieldsAsTheyAre) {
  for (auto [dpiX, dpiY] : {std::pair<uint16_t, uint16_t>{0, 0}, {300, 150}}) {
    // One 1-bit pixel in a two-byte line: the smallest complete file here, since this depth needs
    // no palette after the data.
    const Bytes file = Concat(
        {HeaderBytes({.xMax = 0, .yMax = 0, .bits = 1, .bytesPerLine = 2, .dpiX = dpiX, .dpiY = dpiY}), Bytes{0, 0}});
    Picture picture;
    ASSERT_TRUE(support::DecodeFromMemory(picture, file, type_id::kPcx)) << picture.LastError();
    EXPECT_EQ(picture.DpiX(), dpiX);
    EXPECT_EQ(picture.DpiY(), dpiY);
    EXPECT_EQ(picture.Header().biXPelsPerMeter, 3780);  // the header's own numbers stay
    EXPECT_EQ(picture.Header().biYPelsPerMeter, 3780);
  }
}

std::vector<RefusedFile> FailCases() {
  // A valid 2 by 1 picture with one line of two bytes. Each case starts from it and spoils one
  // thing, so the expected text points at a single check.
  const Header one{.xMax = 1, .yMax = 0, .bytesPerLine = 2};
  // The header is taken by value, so a change made for one case does not reach the next.
  auto with = [](Header h, auto change) {
    change(h);
    return HeaderBytes(h);
  };
  const char* planesText =
      "PCX: planes and bits it cannot show (it takes 1 plane of 1, 2, 4 or 8 bits, 2 to 4 of 1 bit, 3 or 4 of 8 bits)";
  // Cases that are a bare header have no pixel data either, so their texts also fix the order of
  // checks: the header's faults are reported before the missing pixels. ShortHeader is filled with
  // 10, the right manufacturer byte, which leaves its length as the fault. With yMax 3 the picture
  // needs 4 lines of 2, or 8 bytes: DataCutShort brings 6, and RunValueMissing ends on a count
  // whose value never comes. RunSpansEndAfterLiterals codes 1 + 2 bytes where 2 fit.
  return {
      {"ShortHeader", Bytes(127, 10), "PCX: the file ends inside its 128-byte header"},
      {"Manufacturer", with(one, [](Header& h) { h.manufacturer = 11; }), "Error: Not a PCX file"},
      {"Encoding", with(one, [](Header& h) { h.encoding = 0; }), "PCX file has unknown encoding scheme"},
      {"FivePlanes", with(one, [](Header& h) { h.planes = 5; }), "PCX: more than 4 colour planes"},
      {"TwoPlanesOf8Bits", with(one, [](Header& h) { h.planes = 2; }), planesText},
      {"FourPlanesOf2Bits", with(one, [](Header& h) { h.planes = 4, h.bits = 2; }), planesText},
      {"OnePlaneOf3Bits", with(one, [](Header& h) { h.bits = 3; }), planesText},
      {"NoPlanes", with(one, [](Header& h) { h.planes = 0; }), planesText},
      {"XmaxBelowXmin", with(one, [](Header& h) { h.xMin = 2; }), "PCX: the header's window ends before it starts"},
      {"YmaxBelowYmin", with(one, [](Header& h) { h.yMin = 1; }), "PCX: the header's window ends before it starts"},
      {"LinesShorterThanWidth", with(one, [](Header& h) { h.xMax = 2; }), "PCX: the header's lines are shorter than the picture's width"},
      {"RunSpansEnd", Concat({HeaderBytes(one), Bytes{0xC3, 5}}), "PCX: a run of pixels goes past the end of the picture"},
      {"RunSpansEndAfterLiterals", Concat({HeaderBytes(one), Bytes{1, 0xC2, 5}}), "PCX: a run of pixels goes past the end of the picture"},
      {"DataCutShort", Concat({with(one, [](Header& h) { h.yMax = 3; }), Literal({1, 2, 3, 4, 5, 6})}),
       status::text::kEndsBeforeItsPixels},
      {"RunValueMissing", Concat({with(one, [](Header& h) { h.yMax = 3; }), Bytes{1, 2, 3, 4, 5, 6, 0xC2}}),
       status::text::kEndsBeforeItsPixels},
      {"NoPaletteSignature", Concat({HeaderBytes(one), Bytes{1, 2}}), "bad color map signature"},
      {"WrongPaletteSignature", Concat({HeaderBytes(one), Bytes{1, 2, 11}, Bytes(768, 0)}), "bad color map signature"},
      {"HugeSizeTinyFile",
       Concat({with(one, [](Header& h) { h.xMax = 0xFFFE, h.yMax = 0xFFFF, h.bytesPerLine = 0xFFFF, h.planes = 4; }),
               Bytes{0xFF, 1, 0xFF, 2}}),
       status::text::kEndsBeforeItsPixels},
  };
}

class PcxReadFails : public ::testing::TestWithParam<RefusedFile> {};

TEST_P(PcxReadFails, WithItsText) {
  support::ExpectRefused(GetParam(), type_id::kPcx);
}

INSTANTIATE_TEST_SUITE_P(Pcx, PcxReadFails, ::testing::ValuesIn(FailCases()),
                         [](const auto& info) { return info.param.name; });

// Without a size to check up front, the decoder's own end checks and the memory limit hold.
TEST(PcxUnsizedStream, RefusesShortDataAndHugeSizes) {
  struct Case {
    Bytes file;
    const char* error;
  };
  // The width is 65535, not 65536, because a line length field holds at most 0xFFFF and a wider
  // picture would be refused for short lines instead. At three planes the pixels come to about
  // 12.9 billion bytes.
  const Header huge{.xMax = 0xFFFE, .yMax = 0xFFFF, .planes = 3, .bytesPerLine = 0xFFFF};
  // Needs 4 lines of 2 bytes; the case below supplies 3 bytes, so the decoder runs dry in the
  // second line.
  const Header small{.xMax = 1, .yMax = 3, .bytesPerLine = 2};
  for (const Case& c : {Case{Concat({HeaderBytes(huge), Bytes{0xFF, 1}}), status::text::kPictureTooLarge},
                        Case{Concat({HeaderBytes(small), Bytes{1, 2, 3}}), status::text::kEndsBeforeItsPixels}}) {
    support::UnsizedStream file(c.file);
    Picture picture;
    EXPECT_FALSE(Decode(picture, &file, type_id::kPcx));
    EXPECT_STREQ(picture.LastError(), c.error);
  }
}

TEST(PcxRead, SurvivesDamagedFiles) {
  // The depths lead to different layouts: one 1-bit plane, four 1-bit planes, 8 bits with a
  // trailing palette, and, because alpha is asked for at 24, four 8-bit planes.
  for (uint32_t bits : {1u, 4u, 8u, 24u}) {
    Picture picture;
    support::DrawPattern(picture, 5, 4, bits, bits == 24);
    support::SweepDamagedCopies(support::Encoded(picture, type_id::kPcx), type_id::kPcx);
  }
}

// ---- writing ----

Bytes DataAfterHeader(const Bytes& file) { return file.size() < 128 ? Bytes{} : Bytes(file.begin() + 128, file.end()); }

TEST(PcxWrite, CodesRunsOfUpTo63) {
  struct Case {
    uint8_t value;
    Bytes code;
  };
  // 64 equal pixels are one more than a count can hold. 0xFF codes 63 of them; the last goes out
  // alone, as plain 5 or, since 200 is 0xC8 and looks like a count, as 0xC1 0xC8.
  for (const Case& c : {Case{5, {0xFF, 0x05, 0x05}}, Case{200, {0xFF, 0xC8, 0xC1, 0xC8}}}) {
    Picture picture;
    ASSERT_NE(picture.Create(64, 1, 8, 0), nullptr);
    picture.FillPixels(c.value);
    const Bytes data = DataAfterHeader(support::Encoded(picture, type_id::kPcx));
    // The extra 769 bytes are the palette signature and 256 three-byte entries. The check is fatal
    // because the next line slices data by the code's length.
    ASSERT_EQ(data.size(), c.code.size() + 769);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + c.code.size()), c.code);
  }
}

TEST(PcxWrite, EightBitsPadOddLinesAndAppendThePalette) {
  Picture picture;
  ASSERT_NE(picture.Create(5, 2, 8, 0), nullptr);
  for (int x = 0; x < 5; ++x) {
    // Raw row 0 is the bottom one, while the file starts at the top, so row 1 must come out first.
    picture.RawPutIndex(x, 1, uint8_t(x + 1));  // top row
    picture.RawPutIndex(x, 0, 6);
  }
  for (int i = 0; i < 256; ++i) picture.SetPaletteEntry(uint8_t(i), uint8_t(i), uint8_t(i / 2), uint8_t(255 - i));
  const Bytes data = DataAfterHeader(support::Encoded(picture, type_id::kPcx));
  // Five pixels are padded with a 0 to an even six bytes per line. The bottom row becomes a run of
  // five sixes, 0xC5 6, then its own padding, and 12 opens the palette.
  Bytes expected = {1, 2, 3, 4, 5, 0, 0xC5, 6, 0, 12};
  for (int i = 0; i < 256; ++i) expected.insert(expected.end(), {uint8_t(i), uint8_t(i / 2), uint8_t(255 - i)});
  EXPECT_EQ(data, expected);
}

TEST(PcxWrite, FourBitsGoOutAsFourBitPlanes) {
  Picture picture;
  ASSERT_NE(picture.Create(5, 1, 4, 0), nullptr);
  // Each of the first four indices sets one bit and 15 sets all four. Plane 0 therefore has pixels
  // 0 and 4 set, 10001 from the high bit, or 0x88; the other planes shift the first bit along.
  // Each one-byte plane line is padded to two.
  const uint8_t indices[] = {1, 2, 4, 8, 15};
  for (int x = 0; x < 5; ++x) picture.RawPutIndex(x, 0, indices[x]);
  EXPECT_EQ(DataAfterHeader(support::Encoded(picture, type_id::kPcx)),
            (Bytes{0x88, 0, 0x48, 0, 0x28, 0, 0x18, 0}));
}

TEST(PcxWrite, TrueColourLinesAreRedGreenBlueOpacity) {
  Picture picture;
  ASSERT_NE(picture.Create(1, 1, 24, 0), nullptr);
  // Given as blue, green, red, so the file's lines must carry 1, 2, 3, each followed by a padding
  // byte.
  picture.RawPutColor(0, 0, {3, 2, 1, 0});
  EXPECT_EQ(DataAfterHeader(support::Encoded(picture, type_id::kPcx)), (Bytes{1, 0, 2, 0, 3, 0}));
  // Adding the plane alone turns three lines into four. 0xD0 is chosen above 0xBF, so opacity is
  // shown to pass through the run coding too.
  ASSERT_TRUE(picture.EnsureAlphaPlane());
  picture.PutAlpha(0, 0, 0xD0);
  EXPECT_EQ(DataAfterHeader(support::Encoded(picture, type_id::kPcx)),
            (Bytes{1, 0, 2, 0, 3, 0, 0xC1, 0xD0, 0}));
}

// 0 in the file is the darker colour, whichever palette entry the picture gives it.
TEST(PcxWrite, OneBitPutsTheDarkerColourAtZero) {
  struct Case {
    RgbQuad entry0, entry1;
    uint8_t firstByte;
  };
  const RgbQuad light{200, 200, 200, 0}, dark{10, 20, 30, 0};
  for (const Case& c : {Case{dark, light, 0xA0}, Case{light, dark, 0x50}}) {
    Picture picture;
    ASSERT_NE(picture.Create(4, 1, 1, 0), nullptr);
    picture.SetPaletteEntry(0, c.entry0);
    picture.SetPaletteEntry(1, c.entry1);
    // The indices run 1, 0, 1, 0. With the light colour at entry 1 the bits are 1010, or 0xA0;
    // with the dark one there they must be inverted to 0101, or 0x50.
    for (int x = 0; x < 4; ++x) picture.RawPutIndex(x, 0, uint8_t((x + 1) % 2));
    const Bytes file = support::Encoded(picture, type_id::kPcx);
    const uint8_t blackThenWhite[6] = {0, 0, 0, 255, 255, 255};
    // The map at offset 16 holds pure black and white even though the picture's colours are
    // neither, so the original shades are not kept.
    EXPECT_TRUE(std::equal(blackThenWhite, blackThenWhite + 6, file.begin() + 16));
    const Bytes data = DataAfterHeader(file);
    EXPECT_EQ(data, (Bytes{c.firstByte, 0}));  // bits past the width stay 0
  }
}

// The picture's depth and alpha, then the layout the header must state for them. Four bits become
// 4 planes of 1 bit, and 8 bits with alpha becomes 4 planes of 8, as true colour does.
struct HeaderCase {
  uint32_t bits;
  bool alpha;
  uint8_t bitsPerPlane, planes;
  uint16_t bytesPerLine, paletteInfo;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.bits << (c.alpha ? " bits with alpha" : " bits"); }

class PcxWriteHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PcxWriteHeader, NamesTheLayout) {
  const HeaderCase& c = GetParam();
  Picture picture;
  support::DrawPattern(picture, 21, 3, c.bits, c.alpha);
  picture.Settings().dpiX = 300;
  picture.Settings().dpiY = 72;
  const Bytes file = support::Encoded(picture, type_id::kPcx);
  ASSERT_GE(file.size(), 128u);
  // Starts from zeros and compares the whole header, so any byte not set below must be 0,
  // including the colour map at 8 and 24 bits.
  Bytes expected(128, 0);
  expected[0] = 10;
  expected[1] = 5;
  expected[2] = 1;
  expected[3] = c.bitsPerPlane;
  // The header stores the last coordinate, not the size: 21 columns give 20 and 3 rows give 2.
  expected[8] = 20;  // Xmax
  expected[10] = 2;  // Ymax
  expected[12] = 300 & 0xFF;
  expected[13] = 300 >> 8;
  expected[14] = 72;
  // Map entry 1 is white; entry 0 stays black from the zero fill.
  if (c.bits == 1) std::fill(expected.begin() + 19, expected.begin() + 22, 255);
  if (c.bits == 4) {
    for (uint8_t i = 0; i < 16; ++i) {
      const RgbQuad q = picture.PaletteEntry(i);
      expected[16 + 3 * i] = q.red;
      expected[17 + 3 * i] = q.green;
      expected[18 + 3 * i] = q.blue;
    }
  }
  expected[65] = c.planes;
  // One byte is enough while the cases stay below 256; a longer line would need byte 67 set as
  // well.
  expected[66] = uint8_t(c.bytesPerLine);
  expected[68] = uint8_t(c.paletteInfo);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), expected);
}

// At 21 pixels wide, a 1-bit line needs 3 bytes and is padded to 4, and an 8-bit line goes from 21
// to 22.
INSTANTIATE_TEST_SUITE_P(Pcx, PcxWriteHeader,
                         ::testing::Values(HeaderCase{1, false, 1, 1, 4, 0}, HeaderCase{4, false, 1, 4, 4, 0},
                                           HeaderCase{8, false, 8, 1, 22, 0}, HeaderCase{8, true, 8, 4, 22, 1},
                                           HeaderCase{24, false, 8, 3, 22, 1}, HeaderCase{24, true, 8, 4, 22, 1}),
                         [](const auto& info) {
                           return "Bits" + std::to_string(info.param.bits) + (info.param.alpha ? "WithAlpha" : "");
                         });

struct RoundTripCase {
  uint32_t width, height, bits;
  bool alpha;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " at " << c.bits << (c.alpha ? " bits with alpha" : " bits");
}

class PcxRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PcxRoundTrip, KeepsEveryColour) {
  const RoundTripCase& c = GetParam();
  Picture picture;
  support::DrawPattern(picture, c.width, c.height, c.bits, c.alpha);
  if (c.bits == 1) {  // the file's palette is black and white; odd widths try it the other way round
    // Colours other than black and white could not survive at 1 bit. Width 16 puts black at entry
    // 0 and width 13 puts white there, which makes the writer invert the bits.
    const uint8_t first = c.width % 2 ? 255 : 0;
    picture.SetPaletteEntry(0, first, first, first);
    picture.SetPaletteEntry(1, uint8_t(255 - first), uint8_t(255 - first), uint8_t(255 - first));
  }
  const Bytes file = support::Encoded(picture, type_id::kPcx);
  Picture back;
  ASSERT_TRUE(support::DecodeFromMemory(back, file, type_id::kPcx)) << back.LastError();
  // Opacity per pixel rides only with true colour: a paletted picture with it comes back so.
  EXPECT_EQ(back.BitCount(), c.alpha ? 24u : c.bits);
  EXPECT_TRUE(support::SamePixels(picture, back));
}

// Width 130 exceeds two full runs of 63, width 16 fills its two 1-bit bytes exactly, and the odd
// widths at 8 and 24 bits need line padding.
INSTANTIATE_TEST_SUITE_P(Pcx, PcxRoundTrip,
                         ::testing::Values(RoundTripCase{13, 5, 1, false}, RoundTripCase{16, 2, 1, false},
                                           RoundTripCase{9, 4, 4, false}, RoundTripCase{5, 3, 8, false},
                                           RoundTripCase{130, 3, 8, true}, RoundTripCase{7, 3, 24, false},
                                           RoundTripCase{6, 5, 24, true}, RoundTripCase{1, 1, 24, false}),
                         [](const auto& info) {
                           const RoundTripCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "Bits" +
                                  std::to_string(c.bits) + (c.alpha ? "WithAlpha" : "");
                         });

TEST(PcxWrite, RefusesSizesItsFieldsCannotHold) {
  struct Case {
    uint32_t width, height, bits;
    bool ok;
  };
  // At 8 bits a width of 65535 pads to 65536 bytes per line, one more than a 16-bit field holds,
  // while 65534 fits. At 1 bit the line is short and the last coordinate sets the limit: 65536
  // pixels end at 65535, but 65537 would end at 65536. The same limit applies to the height.
  for (const Case& c : {Case{65535, 1, 8, false}, Case{65534, 1, 8, true}, Case{65536, 1, 1, true},
                        Case{65537, 1, 1, false}, Case{1, 65537, 1, false}}) {
    Picture picture;
    ASSERT_NE(picture.Create(c.width, c.height, c.bits, 0), nullptr);
    picture.FillPixels(0);
    Bytes file;
    EXPECT_EQ(support::EncodeToMemory(picture, type_id::kPcx, file), c.ok) << c.width << "x" << c.height;
    if (!c.ok) {
      EXPECT_STREQ(picture.LastError(), "Image too large for PCX");
      // A refusal must come before the first byte is written, so no partial header is left behind.
      EXPECT_TRUE(file.empty());
    }
  }
}

}  // namespace
