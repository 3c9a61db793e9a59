// The TGA reader and writer, with files drawn byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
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

// RgbQuad lists blue first, so red is the third value. The low three bits of each channel in these
// colours are 0, which lets Word16 shift them out without loss.
constexpr RgbQuad kRed{0, 0, 0xF8, 0};
constexpr RgbQuad kGreen{0, 0xF8, 0, 0};
constexpr RgbQuad kBlue{0xF8, 0, 0, 0};
constexpr RgbQuad kWhite{0xF8, 0xF8, 0xF8, 0};
constexpr RgbQuad kBlack{0, 0, 0, 0};
constexpr RgbQuad kGrey{0x80, 0x80, 0x80, 0};

// The picture most cases hold, 3 x 2, in colours that 15-bit pixels can carry exactly.
const std::vector<RgbQuad> kTop = {kRed, kGreen, kBlue};
const std::vector<RgbQuad> kBottom = {kWhite, kBlack, kGrey};
// The top row's colours followed by the bottom row's, so indices 0, 1, 2 draw kTop and 3, 4, 5
// draw kBottom.
const std::vector<RgbQuad> kPalette = {kRed, kGreen, kBlue, kWhite, kBlack, kGrey};

// Colours as 5-bit channels give them: the top bits repeated below, 0xF8 reading as 0xFF.
std::vector<RgbQuad> FromFiveBits(std::vector<RgbQuad> colors) {
  for (RgbQuad& c : colors) {
    // The shift binds tighter than the or: 0xF8 | 0x07 gives 0xFF, and 0x80 | 0x04 gives 0x84. The
    // reserved byte is left alone.
    for (uint8_t* v : {&c.blue, &c.green, &c.red}) *v = uint8_t(*v | *v >> 5);
  }
  return colors;
}

// Expected colours are listed top row first, whatever order the file stores its rows in; cases for
// bottom-up files therefore name the rows in the opposite order in their file bytes.
std::vector<RgbQuad> Display(std::vector<RgbQuad> top, const std::vector<RgbQuad>& bottom) {
  top.insert(top.end(), bottom.begin(), bottom.end());
  return top;
}

// Fields stand in an order that suits designated initializers, which must follow the declaration,
// and not in file order; HeaderBytes does the arranging. Everything after the depth defaults to 0,
// which means no colour map, no id field, and rows from the bottom up, left to right.
struct Header {
  uint8_t type;
  uint16_t width, height;
  uint8_t depth;
  uint8_t descriptor = 0;
  uint8_t mapType = 0;
  uint16_t mapFirst = 0, mapLength = 0;
  uint8_t mapBits = 0;
  uint8_t idLength = 0;
};

// Builds the 18 header bytes. Useful offsets for the tests below: 2 is the image type, 7 the bits
// per colour map entry, 12 to 15 the width and height, 16 the depth and 17 the descriptor.
Bytes HeaderBytes(const Header& h) {
  Bytes b = {h.idLength, h.mapType, h.type};
  PutLe16(b, h.mapFirst);
  PutLe16(b, h.mapLength);
  b.push_back(h.mapBits);
  // These two words are the image's x and y origin, left at 0.
  PutLe16(b, 0);
  PutLe16(b, 0);
  PutLe16(b, h.width);
  PutLe16(b, h.height);
  b.push_back(h.depth);
  b.push_back(h.descriptor);
  return b;
}

uint16_t Word16(const RgbQuad& c) {
  // Five bits each for red, green and blue from the top down: kRed gives 0x8000 | 31 << 10 =
  // 0xFC00. The top bit is set in each word, yet the 16-bit cases expect no alpha plane.
  return uint16_t(0x8000 | (c.red >> 3) << 10 | (c.green >> 3) << 5 | c.blue >> 3);  // top bit unused
}

// One file pixel of the colour at the given depth (32 bits carry `alpha`).
void PutPixel(Bytes& out, const RgbQuad& c, uint8_t depth, uint8_t alpha = 0) {
  // Depths 15 and 16 share one two-byte layout, so `alpha` counts for nothing there.
  if (depth == 15 || depth == 16) return PutLe16(out, Word16(c));
  out.insert(out.end(), {c.blue, c.green, c.red});
  if (depth == 32) out.push_back(alpha);
}

// The row is taken by value, so reversing it for right-to-left files leaves the shared constants
// as they are.
Bytes Pixels(std::vector<RgbQuad> row, uint8_t depth, bool rightToLeft = false) {
  if (rightToLeft) std::reverse(row.begin(), row.end());
  Bytes out;
  for (const RgbQuad& c : row) PutPixel(out, c, depth);
  return out;
}

// ---- reading ----

struct ReadCase {
  std::string name;
  Bytes file;
  std::vector<RgbQuad> colors;  // display order, top row first
  uint32_t bits;
  std::vector<uint8_t> alpha = {};  // display order; empty when no alpha plane is expected
};

// Each case pairs a complete file with the picture it must give. They all show a 3 x 2 picture,
// which TgaRead relies on when it checks the size.
std::vector<ReadCase> ReadCases() {
  const Header rgb{.type = 2, .width = 3, .height = 2, .depth = 24};
  // The header comes in by value, so a change made for one case does not leak into the next.
  auto with = [](Header h, auto change) {
    change(h);
    return HeaderBytes(h);
  };
  const Bytes map24 = Concat({Pixels(kPalette, 24)});
  Bytes map32, map16;
  for (const RgbQuad& c : kPalette) {
    // The opacity 0x77 belongs to the palette entry. The 32-bit map case still expects no alpha
    // plane, and TgaMapOpacity checks the palette side.
    PutPixel(map32, c, 32, 0x77);
    PutPixel(map16, c, 16);
  }
  const Header mapped{.type = 1, .width = 3, .height = 2, .depth = 8, .mapType = 1, .mapLength = 6, .mapBits = 24};
  const Bytes indices = {3, 4, 5, 0, 1, 2};  // bottom row, then top row
  const std::vector<RgbQuad> all = Display(kTop, kBottom);
  Bytes alphaPixels;
  // Opacities 1 to 3 go to the bottom row, which comes first in the file, and 4 to 6 to the top
  // row; in display order that reads 4, 5, 6, 1, 2, 3.
  for (size_t i = 0; i < 3; ++i) PutPixel(alphaPixels, kBottom[i], 32, uint8_t(1 + i));
  for (size_t i = 0; i < 3; ++i) PutPixel(alphaPixels, kTop[i], 32, uint8_t(4 + i));

  // Run-length picture whose repeated grey runs from the bottom row into the top row.
  const std::vector<RgbQuad> runTop = {kGrey, kRed, kRed}, runBottom = {kWhite, kGrey, kGrey};
  // A packet's low seven bits are its pixel count less one, and the high bit marks a run. 0x00 is
  // one raw pixel, 0x82 a run of three and 0x81 a run of two, six pixels in total. The grey run
  // fills columns 1 and 2 of the bottom row and column 0 of the top row.
  Bytes runs = {0x00};
  PutPixel(runs, kWhite, 24);
  runs.push_back(0x82);
  PutPixel(runs, kGrey, 24);
  runs.push_back(0x81);
  PutPixel(runs, kRed, 24);
  // From the top row down: a grey run that crosses from the top row into the bottom row.
  const std::vector<RgbQuad> downTop = {kRed, kGrey, kGrey}, downBottom = {kGrey, kWhite, kWhite};
  Bytes runsTopFirst = {0x00};
  PutPixel(runsTopFirst, kRed, 24);
  runsTopFirst.push_back(0x82);
  PutPixel(runsTopFirst, kGrey, 24);
  runsTopFirst.push_back(0x81);
  PutPixel(runsTopFirst, kWhite, 24);

  // Some cases traced: with mapFirst 4 the first stored entry answers to index 4, so pixel 7 picks
  // kPalette[3], white. The raw packet 0x03 holds the indices 3, 4, 5, 0 and so spills one pixel
  // into the top row. Of the 128 pixels that 0xFF announces, the six that fit are used and the
  // rest ignored. A last row that has begun is enough for success: after one red pixel its other
  // two stay zero, while a last row with no bytes is refused, as FailCases shows.
  return {
      {"BottomOrigin24", Concat({HeaderBytes(rgb), Pixels(kBottom, 24), Pixels(kTop, 24)}), all, 24},
      {"TopOrigin24", Concat({with(rgb, [](Header& h) { h.descriptor = 0x20; }), Pixels(kTop, 24), Pixels(kBottom, 24)}),
       all, 24},
      {"RightToLeft24",
       Concat({with(rgb, [](Header& h) { h.descriptor = 0x10; }), Pixels(kBottom, 24, true), Pixels(kTop, 24, true)}),
       all, 24},
      {"TopRightToLeft24",
       Concat({with(rgb, [](Header& h) { h.descriptor = 0x30; }), Pixels(kTop, 24, true), Pixels(kBottom, 24, true)}),
       all, 24},
      {"Depth16", Concat({with(rgb, [](Header& h) { h.depth = 16; }), Pixels(kBottom, 16), Pixels(kTop, 16)}),
       FromFiveBits(all), 24},
      {"Depth15", Concat({with(rgb, [](Header& h) { h.depth = 15; }), Pixels(kBottom, 15), Pixels(kTop, 15)}),
       FromFiveBits(all), 24},
      {"Depth32KeepsOpacity", Concat({with(rgb, [](Header& h) { h.depth = 32; }), alphaPixels}), all, 24,
       {4, 5, 6, 1, 2, 3}},
      {"TrueColourDropsColourMap",
       Concat({with(rgb, [](Header& h) { h.mapType = 1, h.mapLength = 6, h.mapBits = 24; }), map24, Pixels(kBottom, 24),
               Pixels(kTop, 24)}),
       all, 24},
      {"ColourMapped24BitMap", Concat({HeaderBytes(mapped), map24, indices}), all, 8},
      {"ColourMapped32BitMap", Concat({with(mapped, [](Header& h) { h.mapBits = 32; }), map32, indices}), all, 8},
      {"ColourMapped16BitMap", Concat({with(mapped, [](Header& h) { h.mapBits = 16; }), map16, indices}),
       FromFiveBits(all), 8},
      {"ColourMapStartsAtFirstIndex",
       Concat({with(mapped, [](Header& h) { h.mapFirst = 4; }), map24, Bytes{7, 8, 9, 4, 5, 6}}), all, 8},
      {"SkipsIdField", Concat({with(mapped, [](Header& h) { h.idLength = 5; }), Bytes(5, 0xEE), map24, indices}), all, 8},
      {"Grey", Concat({with(rgb, [](Header& h) { h.type = 3, h.depth = 8; }), Bytes{0, 128, 255, 10, 20, 30}}),
       {{10, 10, 10, 0}, {20, 20, 20, 0}, {30, 30, 30, 0}, kBlack, {128, 128, 128, 0}, {255, 255, 255, 0}}, 8},
      // 16-bit grey pixels are a grey byte and an opacity byte
      {"GreyWithAlpha16", Concat({with(rgb, [](Header& h) { h.type = 3, h.depth = 16; }),
                                  Bytes{0, 1, 128, 2, 255, 3, 10, 4, 20, 5, 30, 6}}),
       {{10, 10, 10, 0}, {20, 20, 20, 0}, {30, 30, 30, 0}, kBlack, {128, 128, 128, 0}, {255, 255, 255, 0}}, 8,
       {4, 5, 6, 1, 2, 3}},
      {"GreyWithAlpha16Runs", Concat({with(rgb, [](Header& h) { h.type = 11, h.depth = 16; }), Bytes{0x85, 200, 9}}),
       std::vector<RgbQuad>(6, RgbQuad{200, 200, 200, 0}), 8, std::vector<uint8_t>(6, 9)},
      {"RunCrossesRow", Concat({with(rgb, [](Header& h) { h.type = 10; }), runs}), Display(runTop, runBottom), 24},
      {"RunCrossesRowTopOrigin", Concat({with(rgb, [](Header& h) { h.type = 10, h.descriptor = 0x20; }), runsTopFirst}),
       Display(downTop, downBottom), 24},
      {"RawPacketCrossesRow",
       Concat({with(mapped, [](Header& h) { h.type = 9; }), map24, Bytes{0x03, 3, 4, 5, 0, 0x01, 1, 2}}), all, 8},
      {"GreyRuns", Concat({with(rgb, [](Header& h) { h.type = 11, h.depth = 8; }), Bytes{0x84, 200, 0x00, 7}}),
       {{200, 200, 200, 0}, {200, 200, 200, 0}, {7, 7, 7, 0}, {200, 200, 200, 0}, {200, 200, 200, 0},
        {200, 200, 200, 0}},
       8},
      {"RunLongerThanPicture", Concat({with(rgb, [](Header& h) { h.type = 10; }), Bytes{0xFF, 0, 0, 0xF8}}),
       std::vector<RgbQuad>(6, kRed), 24},
      {"ShortLastRowLeavesZeros", Concat({HeaderBytes(rgb), Pixels(kBottom, 24), Pixels({kRed}, 24)}),
       Display({kRed, kBlack, kBlack}, kBottom), 24},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TgaRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TgaRead, GivesThePicture) {
  const ReadCase& c = GetParam();
  Picture picture;
  ASSERT_TRUE(support::DecodeFromMemory(picture, c.file, type_id::kTga)) << picture.LastError();
  EXPECT_EQ(picture.TypeId(), type_id::kTga);
  EXPECT_EQ(picture.BitCount(), c.bits);
  // A wrong size ends the test here, before the pixel lists are compared.
  ASSERT_EQ(picture.Width(), 3);
  ASSERT_EQ(picture.Height(), 2);
  std::vector<RgbQuad> colors = support::DisplayColors(picture);
  std::vector<uint8_t> alpha;
  // Moves the opacity out of each colour and leaves 0 behind, so that colours and opacities are
  // compared separately and a wrong one shows which of the two failed.
  for (RgbQuad& q : colors) alpha.push_back(std::exchange(q.reserved, 0));
  EXPECT_EQ(colors, c.colors);
  EXPECT_EQ(picture.HasAlphaPlane(), !c.alpha.empty());
  if (!c.alpha.empty()) {
    EXPECT_EQ(alpha, c.alpha);
  }
  // The resolution is not the file's business: what the caller had stays.
  EXPECT_EQ(picture.DpiX(), 96);
  // 96 dots per inch are 96 / 0.0254 = 3779.5 pixels per metre, rounded to 3780.
  EXPECT_EQ(picture.Header().biXPelsPerMeter, 3780);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tga, TgaRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

// One text serves two causes, which the cases Depth12 and ColourMapOf257 reach separately.
constexpr const char* kBadHeader = "TGA: a colour map of more than 256 entries, or a depth other than 8, 15, 16, 24 or 32 bits";

// Files the reader must refuse, each with its exact text. ShortHeader is one byte below the 18 a
// header takes. Both cases without a map carry complete pixel data, so the missing map is the
// reason. RunsEndInsideFirstRow supplies one pixel of three, and RawPacketCutShort promises six
// pixels but holds one. The huge sizes must come back as a file that ends early: 65535 x 65535
// pixels at 4 bytes would be about 17 GB.
std::vector<RefusedFile> FailCases() {
  const Header rgb{.type = 2, .width = 3, .height = 2, .depth = 24};
  auto with = [](Header h, auto change) {
    change(h);
    return HeaderBytes(h);
  };
  const Bytes bottom = Pixels(kBottom, 24);
  return {
      {"ShortHeader", Bytes(17, 0), "Not a TGA"},
      {"Type0", with(rgb, [](Header& h) { h.type = 0; }), "Unknown TGA image type"},
      {"Type4", with(rgb, [](Header& h) { h.type = 4; }), "Unknown TGA image type"},
      {"ZeroWidth", with(rgb, [](Header& h) { h.width = 0; }), status::text::kEmptyPicture},
      {"ZeroHeight", with(rgb, [](Header& h) { h.height = 0; }), status::text::kEmptyPicture},
      {"Depth12", with(rgb, [](Header& h) { h.depth = 12; }), kBadHeader},
      {"ColourMapOf257", with(rgb, [](Header& h) { h.mapType = 1, h.mapLength = 257, h.mapBits = 24; }),
       kBadHeader},
      {"ColourMappedWithoutMap", Concat({with(rgb, [](Header& h) { h.type = 1, h.depth = 8; }), Bytes(6, 1)}),
       "colour-mapped TGA without a colour map"},
      {"RunLengthColourMappedWithoutMap", Concat({with(rgb, [](Header& h) { h.type = 9, h.depth = 8; }), Bytes{0x85, 1}}),
       "colour-mapped TGA without a colour map"},
      {"HeaderOnly", HeaderBytes(rgb), status::text::kEndsBeforeItsPixels},
      {"LastRowMissing", Concat({HeaderBytes(rgb), bottom}), status::text::kEndsBeforeItsPixels},
      {"RunsEndInsideFirstRow", Concat({with(rgb, [](Header& h) { h.type = 10; }), Bytes{0x80, 1, 2, 3}}),
       status::text::kEndsBeforeItsPixels},
      {"RawPacketCutShort", Concat({with(rgb, [](Header& h) { h.type = 10; }), Bytes{0x05, 1, 2, 3}}),
       status::text::kEndsBeforeItsPixels},
      {"HugeSizeTinyFile", Concat({with(rgb, [](Header& h) { h.width = h.height = 0xFFFF, h.depth = 32; }), bottom}),
       status::text::kEndsBeforeItsPixels},
      {"HugeRunLengthTinyFile",
       Concat({with(rgb, [](Header& h) { h.type = 10, h.width = h.height = 0xFFFF; }), Bytes{0xFF, 1, 2, 3}}),
       status::text::kEndsBeforeItsPixels},
  };
}

class TgaReadFails : public ::testing::TestWithParam<RefusedFile> {};

TEST_P(TgaReadFails, WithItsText) {
  support::ExpectRefused(GetParam(), type_id::kTga);
}

INSTANTIATE_TEST_SUITE_P(Tga, TgaReadFails, ::testing::ValuesIn(FailCases()),
                         [](const auto& info) { return info.param.name; });

// A 32-bit colour map gives each entry its opacity, kept in the palette and in a copy; a map
// whose fourth bytes are all 0 never used them and stays opaque.
struct MapOpacityCase {
  const char* name;
  // In the order of kPalette.
  std::vector<uint8_t> opacities;  // of the six entries
  // Whether the reader should switch palette opacity on; this also decides if the written map has
  // 32 or 24 bits per entry.
  bool paletteAlpha;
};

class TgaMapOpacity : public ::testing::TestWithParam<MapOpacityCase> {};

// Reads a file, writes the picture and reads that copy again, then holds both pictures to the same
// expectations, so a loss in either direction shows up.
TEST_P(TgaMapOpacity, IsKeptAndWritten) {
  const MapOpacityCase& c = GetParam();
  Bytes map;
  for (size_t i = 0; i < kPalette.size(); ++i) PutPixel(map, kPalette[i], 32, c.opacities[i]);
  const Header mapped{.type = 1, .width = 3, .height = 2, .depth = 8, .mapType = 1, .mapLength = 6, .mapBits = 32};
  Picture picture;
  ASSERT_TRUE(support::DecodeFromMemory(picture, Concat({HeaderBytes(mapped), map, Bytes{3, 4, 5, 0, 1, 2}}),
                                        type_id::kTga))
      << picture.LastError();
  EXPECT_EQ(picture.Settings().paletteAlphaOn, c.paletteAlpha);
  const Bytes copy = support::Encoded(picture, type_id::kTga);
  Picture back;
  ASSERT_TRUE(support::DecodeFromMemory(back, copy, type_id::kTga)) << back.LastError();
  // Byte 7 of the header is the size of a map entry: the fourth byte is written when the palette
  // has opacity and left out otherwise.
  EXPECT_EQ(copy[7], c.paletteAlpha ? 32 : 24);
  for (const Picture* p : {&picture, &back}) {
    for (size_t i = 0; i < kPalette.size(); ++i) {
      const RgbQuad entry = p->PaletteEntry(uint8_t(i));
      // With palette opacity on, an entry of 0 is a real value and must survive, as the first
      // three of HalfSeeThrough do; with it off, the reserved byte must read 0.
      EXPECT_EQ(entry.reserved, c.paletteAlpha ? c.opacities[i] : 0) << i;
      EXPECT_EQ((RgbQuad{entry.blue, entry.green, entry.red, 0}), kPalette[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tga, TgaMapOpacity,
                         ::testing::Values(MapOpacityCase{"HalfSeeThrough", {0, 0, 0, 255, 255, 255}, true},
                                           MapOpacityCase{"AllSemiOpaque", {0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, true},
                                           MapOpacityCase{"FourthBytesUnused", {0, 0, 0, 0, 0, 0}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a size to check up front, the row-by-row end check and the memory limit still hold.
TEST(TgaUnsizedStream, RefusesMissingRowsAndHugeSizes) {
  struct Case {
    Bytes file;
    const char* error;
  };
  // The same size with a known file length fails as a file that ends early (HugeSizeTinyFile).
  // Here no length can rule it out, so the refusal must come from the limit on the picture's size.
  Header huge{.type = 10, .width = 0xFFFF, .height = 0xFFFF, .depth = 32};
  Header rgb{.type = 2, .width = 3, .height = 2, .depth = 24};
  for (const Case& c : {Case{Concat({HeaderBytes(rgb), Pixels(kBottom, 24)}), status::text::kEndsBeforeItsPixels},
                        Case{Concat({HeaderBytes(huge), Bytes{0xFF, 1, 2, 3, 4}}), status::text::kPictureTooLarge}}) {
    support::UnsizedStream file(c.file);
    // A fresh picture for each case, so that a text left by the previous one cannot satisfy the
    // check.
    Picture picture;
    EXPECT_FALSE(Decode(picture, &file, type_id::kTga));
    EXPECT_STREQ(picture.LastError(), c.error);
  }
}

TEST(TgaRead, SurvivesDamagedFiles) {
  for (uint32_t bits : {8u, 24u}) {
    Picture picture;
    // The 24-bit picture gets an alpha plane and is thus written with 32-bit pixels; the 8-bit one
    // goes out colour-mapped. The two sweeps start from different layouts.
    support::DrawPattern(picture, 5, 4, bits, bits == 24);
    Bytes file = support::Encoded(picture, type_id::kTga);
    support::SweepDamagedCopies(file, type_id::kTga);
    // Byte 2 is the image type. It is changed after the first sweep, so the uncompressed path has
    // been covered by then, and pixel bytes now serve as packet headers with arbitrary counts.
    file[2] = 10;  // the same bytes taken as run-length packets
    support::SweepDamagedCopies(file, type_id::kTga);
  }
}

// ---- writing ----

struct HeaderCase {
  uint32_t bits;
  bool alpha;
  Bytes header;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.bits << (c.alpha ? " bits with alpha" : " bits"); }

class TgaWriteHeader : public ::testing::TestWithParam<HeaderCase> {};

// The width 300 is 0x012C, so its bytes 0x2C, 1 would expose swapped byte order or a width cut to
// one byte.
TEST_P(TgaWriteHeader, NamesTheLayout) {
  const HeaderCase& c = GetParam();
  Picture picture;
  support::DrawPattern(picture, 300, 2, c.bits, c.alpha);
  const Bytes file = support::Encoded(picture, type_id::kTga);
  // Must hold before the next line takes the first 18 bytes, which would otherwise run past the
  // end.
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), c.header);
  const bool mapped = c.bits == 8 && !c.alpha;
  const size_t pixelBytes = mapped ? 1 : (c.alpha ? 4 : 3);
  // An exact size, so nothing may follow the pixels: 18 + 768 + 600 = 1386 bytes for the
  // colour-mapped file, 18 + 1800 = 1818 for 24 bits and 18 + 2400 = 2418 with alpha.
  EXPECT_EQ(file.size(), 18 + (mapped ? 768 : 0) + 300 * 2 * pixelBytes);
}

// In the colour-mapped header the bytes 0, 1 after the first index are the map length 256, low
// byte first, followed by 24 bits per entry. The true-colour headers leave all map fields at 0.
INSTANTIATE_TEST_SUITE_P(
    Tga, TgaWriteHeader,
    ::testing::Values(HeaderCase{8, false, {0, 1, 1, 0, 0, 0, 1, 24, 0, 0, 0, 0, 0x2C, 1, 2, 0, 8, 0}},
                      // opacity per pixel needs true colour
                      HeaderCase{8, true, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 32, 0}},
                      HeaderCase{24, false, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 24, 0}},
                      HeaderCase{24, true, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 1, 2, 0, 32, 0}}),
    [](const auto& info) {
      return "Bits" + std::to_string(info.param.bits) + (info.param.alpha ? "WithAlpha" : "");
    });

// Two 24-bit pixels make a 6-byte row, which would show two extra bytes if rows were padded to a
// multiple of four. Raw y 0 is the bottom row and comes first; each pixel goes out blue, green,
// red, the order of RgbQuad.
TEST(TgaWrite, RowsGoBottomUpWithoutPadding) {
  Picture picture;
  ASSERT_NE(picture.Create(2, 2, 24, 0), nullptr);
  picture.RawPutColor(0, 0, {1, 2, 3, 0});
  picture.RawPutColor(1, 0, {4, 5, 6, 0});
  picture.RawPutColor(0, 1, {7, 8, 9, 0});
  picture.RawPutColor(1, 1, {10, 11, 12, 0});
  const Bytes file = support::Encoded(picture, type_id::kTga);
  EXPECT_EQ(Bytes(file.begin() + 18, file.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

struct RoundTripCase {
  uint32_t width, height, bits;
  bool alpha;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " at " << c.bits << (c.alpha ? " bits with alpha" : " bits");
}

class TgaRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes a drawn pattern and reads it back, so that reader and writer must agree with each other;
// the layout itself is pinned by the header and row tests above.
TEST_P(TgaRoundTrip, KeepsEveryPixel) {
  const RoundTripCase& c = GetParam();
  Picture picture;
  support::DrawPattern(picture, c.width, c.height, c.bits, c.alpha);
  const Bytes file = support::Encoded(picture, type_id::kTga);
  Picture back;
  ASSERT_TRUE(support::DecodeFromMemory(back, file, type_id::kTga)) << back.LastError();
  // A paletted picture with opacity per pixel goes out in true colour, its alpha kept.
  EXPECT_EQ(back.BitCount(), c.bits == 8 && c.alpha ? 24u : c.bits);
  EXPECT_EQ(back.HasAlphaPlane(), c.alpha);
  if (c.bits == 8 && !c.alpha) {
    // The whole palette is compared, since the few pixels of these pictures need not use each
    // entry.
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(back.PaletteEntry(uint8_t(i)), picture.PaletteEntry(uint8_t(i)));
  }
  EXPECT_TRUE(support::SamePixels(picture, back));
}

// The odd widths give rows whose byte count is not a multiple of four, such as 257 * 3 = 771,
// where stray padding would shift the later rows. 257 also needs both bytes of the width field.
INSTANTIATE_TEST_SUITE_P(Tga, TgaRoundTrip,
                         ::testing::Values(RoundTripCase{5, 3, 8, false}, RoundTripCase{7, 2, 8, true},
                                           RoundTripCase{5, 3, 24, false}, RoundTripCase{1, 1, 24, false},
                                           RoundTripCase{6, 4, 24, true}, RoundTripCase{257, 3, 24, false}),
                         [](const auto& info) {
                           const RoundTripCase& c = info.param;
                           // Gives names such as 7x2Bits8WithAlpha; size, depth and alpha together
                           // keep them distinct.
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "Bits" +
                                  std::to_string(c.bits) + (c.alpha ? "WithAlpha" : "");
                         });

}  // namespace
