// The WBMP reader and writer, with files drawn byte by byte.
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

constexpr RgbQuad kBlack{0, 0, 0, 0};
constexpr RgbQuad kWhite{255, 255, 255, 0};

struct ReadCase {
  std::string name;
  Bytes file;
  int32_t width, height;
  std::vector<RgbQuad> colors;  // display order, top row first
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReadCase> ReadCases() {
  const RgbQuad b = kBlack, w = kWhite;
  std::vector<RgbQuad> wide(200, b);
  wide[0] = wide[199] = w;
  Bytes wideRow(25, 0);
  wideRow[0] = 0x80;
  wideRow[24] = 0x01;
  return {
      // Rows from the top, the first pixel in the top bit; bits past the width are padding.
      {"TwoRows", Bytes{0, 0, 10, 2, 0xA5, 0x7F, 0x01, 0x80}, 10, 2,
       {w, b, w, b, b, w, b, w, b, w, b, b, b, b, b, b, b, w, w, b}},
      {"MultiByteWidth", Concat({Bytes{0, 0, 0x81, 0x48, 1}, wideRow}), 200, 1, wide},
      {"LongZeroTypeAndFixedHeader", Bytes{0x80, 0x00, 0x81, 0x00, 3, 1, 0x40}, 3, 1, {b, w, b}},
      {"ShortFileLeavesZeros", Bytes{0, 0, 8, 3, 0xFF}, 8, 3,
       {w, w, w, w, w, w, w, w, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}},
  };
}

class WbmpRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WbmpRead, GivesThePicture) {
  const ReadCase& c = GetParam();
  Picture picture;
  ASSERT_TRUE(support::DecodeFromMemory(picture, c.file, type_id::kWbmp)) << picture.LastError();
  EXPECT_EQ(picture.TypeId(), type_id::kWbmp);
  EXPECT_EQ(picture.BitCount(), 1u);
  ASSERT_EQ(picture.Width(), c.width);
  ASSERT_EQ(picture.Height(), c.height);
  EXPECT_EQ(support::DisplayColors(picture), c.colors);
  EXPECT_EQ(picture.DpiX(), 96);
}

INSTANTIATE_TEST_SUITE_P(Wbmp, WbmpRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

class WbmpReadFails : public ::testing::TestWithParam<RefusedFile> {};

TEST_P(WbmpReadFails, WithItsText) {
  support::ExpectRefused(GetParam(), type_id::kWbmp);
}

constexpr const char* kBadSize = "WBMP: the header's width or height is 0 or beyond 31 bits";

INSTANTIATE_TEST_SUITE_P(
    Wbmp, WbmpReadFails,
    ::testing::Values(RefusedFile{"Empty", {}, "Not a WBMP"}, RefusedFile{"HeaderCutShort", {0, 0, 0x81}, "Not a WBMP"},
                      RefusedFile{"NothingAfterHeader", {0, 0, 4, 4}, "Not a WBMP"},
                      RefusedFile{"Type1", {1, 0, 4, 4, 0}, "Unsupported WBMP type"},
                      RefusedFile{"TypeOverflows", {0x90, 0x80, 0x80, 0x80, 0x80, 0, 0, 4, 4, 0}, "Unsupported WBMP type"},
                      RefusedFile{"Text", {'h', 'e', 'l', 'l', 'o'}, "Unsupported WBMP type"},
                      RefusedFile{"ZeroWidth", {0, 0, 0, 4, 0}, kBadSize},
                      RefusedFile{"ZeroHeight", {0, 0, 4, 0, 0}, kBadSize},
                      // 2^31: past what a signed size holds.
                      RefusedFile{"WidthPastInt32", {0, 0, 0x88, 0x80, 0x80, 0x80, 0x00, 1, 0}, kBadSize},
                      // 2^32 + 1 would wrap to 1 in 32 bits.
                      RefusedFile{"WidthWrapsTo1", {0, 0, 0x90, 0x80, 0x80, 0x80, 0x01, 1, 0}, kBadSize},
                      RefusedFile{"TooLargeToCreate", {0, 0, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0},
                               status::text::kPictureTooLarge}),
    [](const auto& info) { return info.param.name; });

TEST(WbmpRead, SurvivesDamagedFiles) {
  Picture picture;
  support::DrawPattern(picture, 13, 4, 1);
  // A damaged size can promise up to the memory limit, which a short file is allowed to leave
  // 0; the header's own cases are in the table above, so only the rows are damaged here.
  support::SweepDamagedCopies(support::Encoded(picture, type_id::kWbmp), type_id::kWbmp, 4);
}

TEST(WbmpWrite, WritesTheHeaderAsMultiByteIntegers) {
  struct Case {
    uint32_t width, height;
    Bytes header;
  };
  for (const Case& c : {Case{200, 1, {0, 0, 0x81, 0x48, 0x01}}, Case{127, 128, {0, 0, 0x7F, 0x81, 0x00}},
                        Case{16384, 1, {0, 0, 0x81, 0x80, 0x00, 0x01}}}) {
    Picture picture;
    ASSERT_NE(picture.Create(c.width, c.height, 1, 0), nullptr);
    picture.FillPixels(0);
    const Bytes file = support::Encoded(picture, type_id::kWbmp);
    ASSERT_EQ(file.size(), c.header.size() + (c.width + 7) / 8 * c.height);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + c.header.size()), c.header);
  }
}

// The index bits go out as they are: index 1 is white in the file whatever the palette says.
TEST(WbmpWrite, WritesIndexBitsTopRowFirst) {
  Picture picture;
  ASSERT_NE(picture.Create(10, 2, 1, 0), nullptr);
  picture.SetPaletteEntry(0, 255, 255, 255);
  picture.SetPaletteEntry(1, 0, 0, 0);
  picture.FillPixels(1);  // the padding bits are 1 too; they must not reach the file
  picture.RawPutIndex(0, 1, 0);
  picture.RawPutIndex(9, 0, 0);
  EXPECT_EQ(support::Encoded(picture, type_id::kWbmp), (Bytes{0, 0, 10, 2, 0x7F, 0xC0, 0xFF, 0x80}));
}

TEST(WbmpWrite, RoundTripKeepsEveryIndex) {
  for (uint32_t width : {1u, 8u, 13u, 200u}) {
    Picture picture;
    support::DrawPattern(picture, width, 5, 1);
    picture.SetPaletteEntry(0, 0, 0, 0);
    picture.SetPaletteEntry(1, 255, 255, 255);
    Picture back;
    ASSERT_TRUE(support::DecodeFromMemory(back, support::Encoded(picture, type_id::kWbmp), type_id::kWbmp));
    EXPECT_TRUE(support::SamePixels(picture, back));
  }
}

}  // namespace
