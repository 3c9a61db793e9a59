// The icon and cursor reader and writer, with files drawn byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/bmp/bitmap_fixtures.h"
#include "codecs/formats.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using bitmap_fixtures::ByteWriter;
using bitmap_fixtures::DrawBitmapPattern;
using bitmap_fixtures::InfoHeader;
using support::DecodeFromMemory;
using support::Encoded;
using support::Le16At;
using support::Le32At;
using support::SamePicture;

// Checks the icon and cursor codec in both directions. Files built by hand go through
// DecodeFromMemory and the resulting Picture is compared with its source; pictures go through
// Encoded and the bytes are compared at fixed offsets or read back. The builders nest: MaskRows
// makes the AND mask, BitmapData joins header, palette, colours and mask, and IconFile puts the
// directory in front, with OneEntryIcon as the shortcut for a single image. With one entry the
// directory ends at byte 22 and the data behind the 40-byte header starts at byte 62, which the
// offsets in the tests rely on.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct Entry {
  uint8_t width, height;
  std::vector<uint8_t> data;
};

// Lays out a 6-byte header, one 16-byte record per entry, then the data blocks. Type 1 is an icon,
// 2 a cursor. The bit count in the record is left 0, so the depth stands in the bitmap header
// alone.
std::vector<uint8_t> IconFile(const std::vector<Entry>& entries, uint16_t type = 1) {
  ByteWriter file;
  file.Le16(0).Le16(type).Le16(uint16_t(entries.size()));
  // Offsets count from the start of the file, so the first block follows the whole directory: byte
  // 22 for one entry, 38 for two. The data loop below must keep the order of this one, or the
  // offsets point at the wrong image.
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const Entry& e : entries) {
    file.U8(e.width).U8(e.height).U8(0).U8(0).Le16(1).Le16(0).Le32(uint32_t(e.data.size())).Le32(offset);
    offset += uint32_t(e.data.size());
  }
  for (const Entry& e : entries) file.Raw(e.data);
  return file.data;
}

// Rows of AND-mask bits from the bottom; `masked(x, y)` tells which pixels are transparent.
std::vector<uint8_t> MaskRows(int32_t width, int32_t height, const std::function<bool(int32_t, int32_t)>& masked) {
  // Mask rows are padded to whole 32-bit words: 4 pixels take 4 bytes, 33 take 8.
  const size_t rowBytes = size_t((width + 31) / 32) * 4;
  std::vector<uint8_t> mask(rowBytes * size_t(height), 0);
  // The leftmost pixel is the highest bit of its byte: x = 10 lands in byte 1 as 0x80 >> 2 = 0x20.
  // Row 0 is the bottom row, as in the raw calls of Picture, so one `masked` function serves both.
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      if (masked(x, y)) mask[size_t(y) * rowBytes + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
  return mask;
}

// The bitmap data of an entry: header (height doubled), palette, colour rows as stored, mask.
std::vector<uint8_t> BitmapData(const Picture& p, uint16_t bits, const std::vector<uint8_t>& mask,
                                const std::vector<uint8_t>* colorBytes = nullptr) {
  // Colour rows and mask rows share one bitmap, hence twice the height. The depth is passed apart
  // from the picture's own, so that a 24-bit picture can supply the size of a 32-bit icon.
  ByteWriter b = InfoHeader(40, p.Width(), p.Height() * 2, bits);
  if (p.IsPaletted()) b.Raw(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(p.Palette()),
                                               reinterpret_cast<const uint8_t*>(p.Palette()) + p.PaletteByteCount()));
  // Given bytes replace the picture's rows entirely; they must already be in file order, bottom
  // row first and padded.
  if (colorBytes) {
    b.Raw(*colorBytes);
  } else {
    b.Raw(std::vector<uint8_t>(p.Pixels(), p.Pixels() + size_t(p.Stride()) * p.Height()));
  }
  b.Raw(mask);
  return b.data;
}

// The directory holds each side in one byte, so the casts would turn 256 into 0. Pictures passed
// here have to stay below that.
std::vector<uint8_t> OneEntryIcon(const Picture& p, uint16_t bits, const std::vector<uint8_t>& mask,
                                  const std::vector<uint8_t>* colorBytes = nullptr) {
  return IconFile({{uint8_t(p.Width()), uint8_t(p.Height()), BitmapData(p, bits, mask, colorBytes)}});
}

// ---------------------------------------------------------------- the AND mask

TEST(Ico, MaskedBlackPixelsOfATrueColourIconBecomeTheTransparentColour) {
  Picture source(32, 32, 24, 0);
  DrawBitmapPattern(source);
  // The masked area is the left half from row 5 upwards. Pixel (0, 0) lies outside it, which lets
  // the second part of the test turn that pixel black without touching the mask.
  auto masked = [](int32_t x, int32_t y) { return x < 16 && y > 4; };
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x)
      if (masked(x, y)) source.RawPutColor(x, y, RgbQuad{});
  source.RawPutColor(0, 0, RgbQuad{1, 2, 3, 0});  // the only unmasked black pixel of the pattern
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, 24, MaskRows(32, 32, masked)), type_id::kIco)) << p.LastError();
  EXPECT_EQ(p.TypeId(), type_id::kIco);
  EXPECT_EQ(p.BitCount(), 24u);
  // A 24-bit picture has no palette, so index 0 here goes together with transparentColor, while -1
  // below means that the alpha plane carries the transparency instead.
  EXPECT_EQ(p.Settings().transparentIndex, 0);
  EXPECT_EQ(p.Settings().transparentColor, RgbQuad{});
  EXPECT_FALSE(p.HasAlphaPlane());
  EXPECT_TRUE(SamePicture(source, p));

  // An unmasked black pixel is opaque black: one transparent colour cannot say that.
  source.RawPutColor(0, 0, RgbQuad{});
  Picture withBlack;
  ASSERT_TRUE(DecodeFromMemory(withBlack, OneEntryIcon(source, 24, MaskRows(32, 32, masked)), type_id::kIco));
  EXPECT_EQ(withBlack.Settings().transparentIndex, -1);
  ASSERT_TRUE(withBlack.HasAlphaPlane());
  EXPECT_EQ(withBlack.RawAlphaAt(0, 0), 255);
  // Row 5 is the first masked row, so this pixel is as black as (0, 0) but clear.
  EXPECT_EQ(withBlack.RawAlphaAt(0, 5), 0);
}

TEST(Ico, MaskedPixelsOfAPalettedIconTakeTheHighestUnusedIndex) {
  Picture source(4, 2, 4, 0);
  DrawBitmapPattern(source);  // indices (3x + 5y) mod 16: 0 3 6 9 / 5 8 11 14
  // These two pixels hold the indices 3 and 11 in the source. Index 15 occurs nowhere in the
  // pattern, so it can mark them without changing an unmasked pixel.
  auto masked = [](int32_t x, int32_t y) { return (x == 1 && y == 0) || (x == 2 && y == 1); };
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, 4, MaskRows(4, 2, masked)), type_id::kIco)) << p.LastError();
  EXPECT_EQ(p.BitCount(), 4u);
  EXPECT_EQ(p.Settings().transparentIndex, 15);
  EXPECT_FALSE(p.HasAlphaPlane());
  EXPECT_EQ(p.RawIndexAt(1, 0), 15);
  EXPECT_EQ(p.RawIndexAt(2, 1), 15);
  EXPECT_EQ(p.RawIndexAt(0, 0), 0);
  EXPECT_EQ(p.RawIndexAt(3, 1), 14);
  EXPECT_EQ(p.PaletteEntry(6), source.PaletteEntry(6));
}

TEST(Ico, IconUsingEveryIndexKeepsAnAlphaPlane) {
  Picture source(16, 16, 8, 0);
  DrawBitmapPattern(source);
  // Each of the 256 indices occurs exactly once, so no index is free, and 8 bits leave no room for
  // a larger palette. Indices used by masked pixels alone count as used too.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) source.RawPutIndex(x, y, uint8_t(y * 16 + x));
  auto masked = [](int32_t x, int32_t y) { return y == 3 && x < 2; };
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, 8, MaskRows(16, 16, masked)), type_id::kIco));
  ASSERT_TRUE(p.HasAlphaPlane());
  EXPECT_EQ(p.Settings().transparentIndex, -1);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(p.RawAlphaAt(x, y), masked(x, y) ? 0 : 255);
  // With the plane in place a masked pixel keeps its own index: 3 * 16 + 1 = 49.
  EXPECT_EQ(p.RawIndexAt(1, 3), 49);
}

// The AND mask decides transparency: an unmasked pixel showing the masked pixels' colour (the
// black of a 1-bit cursor) stays opaque, in the picture read and in its copy.
struct SharedMaskColourCase {
  const char* name;
  uint32_t bits;
  std::vector<uint8_t> indices;  // one row
  std::vector<bool> masked;
  // The depth after reading exceeds `bits` when no index is free: the palette grows to the next
  // depth, and its last index becomes the transparent one.
  uint32_t bitsRead;
  int32_t transparentIndex;
};

class IcoSharedMaskColour : public ::testing::TestWithParam<SharedMaskColourCase> {};

TEST_P(IcoSharedMaskColour, UnmaskedPixelsOfTheMaskedColourStayOpaque) {
  const SharedMaskColourCase& c = GetParam();
  const int32_t width = int32_t(c.indices.size());
  Picture source(uint32_t(width), 1, c.bits, 0);
  // Gives every entry its own colour, so that the comparison below notices a swapped index. The
  // factor 17 reaches 255 at entry 15, so this suits palettes of up to 16 entries. Entry 0 comes
  // out black and entry 1 is made white afterwards.
  for (uint32_t i = 0; i < source.ColorsUsed(); ++i) source.SetPaletteEntry(uint8_t(i), uint8_t(i * 17), 0, uint8_t(i));
  source.SetPaletteEntry(1, 255, 255, 255);
  for (int32_t x = 0; x < width; ++x) source.RawPutIndex(x, 0, c.indices[size_t(x)]);
  const auto mask = MaskRows(width, 1, [&](int32_t x, int32_t) { return bool(c.masked[size_t(x)]); });
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, uint16_t(c.bits), mask), type_id::kIco)) << p.LastError();
  EXPECT_EQ(p.BitCount(), c.bitsRead);
  EXPECT_EQ(p.Settings().transparentIndex, c.transparentIndex);
  EXPECT_FALSE(p.HasAlphaPlane());
  // Writing and reading again shows that the writer builds its mask from the transparent index and
  // not from the colour black.
  const std::vector<uint8_t> copy = Encoded(p, type_id::kIco);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, copy, type_id::kIco)) << back.LastError();
  for (Picture* read : {&p, &back}) {
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t index = read->RawIndexAt(x, 0);
      // Tests both directions at once: a masked pixel must have the transparent index, and an
      // unmasked one must not, even if it shows the same colour.
      EXPECT_EQ(index == read->Settings().transparentIndex, bool(c.masked[size_t(x)])) << x;
      // The colour of a masked pixel is not compared, since its index has been replaced.
      if (!c.masked[size_t(x)]) {
        EXPECT_EQ(read->PaletteEntry(index), source.PaletteEntry(c.indices[size_t(x)])) << x;
      }
    }
  }
}

// In the first case pixels 0 and 1 are black and masked while pixels 3 and 4 are black and
// visible, so they need different indices; two entries are taken, and 1 bit grows to 4 with index
// 15. The second case has 17 pixels because index 0 appears twice, once masked and once visible; 4
// bits grow to 8 with index 255.
INSTANTIATE_TEST_SUITE_P(
    Ico, IcoSharedMaskColour,
    ::testing::Values(
        // black (entry 0) both under the mask and in the figure; both entries in use
        SharedMaskColourCase{"one_bit_cursor", 1, {0, 0, 1, 0, 0, 1, 1, 0},
                             {true, true, false, false, false, false, true, true}, 4, 15},
        // the same with every one of 16 entries in use
        SharedMaskColourCase{"four_bits_every_entry", 4, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                             {true, false, false, false, false, false, false, false, false, false, false, false,
                              false, false, false, false, false},
                             8, 255}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ico, MaskOfOnlyOnesInvertsTheColours) {
  Picture source(8, 1, 1, 0);
  source.SetPaletteEntry(0, 10, 20, 30);
  source.SetPaletteEntry(1, 200, 210, 220);
  source.FillPixels(0);
  Picture p;
  // One row of 32 bits, all set. MaskRows would leave the 24 padding bits of an 8-pixel row clear.
  std::vector<uint8_t> mask(4, 0xFF);
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, 1, mask), type_id::kIco));
  EXPECT_EQ(p.Settings().transparentIndex, 0);
  // RgbQuad lists blue, green, red, while SetPaletteEntry takes red, green, blue. Entry 0 was red
  // 10, green 20, blue 30, so the inverse reads 225, 235, 245.
  EXPECT_EQ(p.PaletteEntry(0), (RgbQuad{225, 235, 245, 0}));
  EXPECT_EQ(p.PaletteEntry(1), (RgbQuad{35, 45, 55, 0}));
}

struct ThirtyTwoBitCase {
  const char* name;
  std::vector<uint8_t> opacities;  // per pixel of a 4 x 1 icon
  std::vector<bool> masked;
  // If this is false, `expected` may stay empty, because the test indexes it only when the plane
  // is there.
  bool alphaPlane;
  std::vector<uint8_t> expected;  // opacities after reading when the plane stays
  int32_t transparentIndex;
};

// GoogleTest finds this overload by argument lookup and shows the name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const ThirtyTwoBitCase& c, std::ostream* os) { *os << c.name; }

class IcoThirtyTwoBits : public ::testing::TestWithParam<ThirtyTwoBitCase> {};

TEST_P(IcoThirtyTwoBits, OpacityFromTheFourthByteAndTheMask) {
  const ThirtyTwoBitCase& c = GetParam();
  Picture source(4, 1, 24, 0);
  std::vector<uint8_t> colors;
  for (int32_t x = 0; x < 4; ++x) {
    // Masked pixels are black in the source because black is the colour that stands for
    // transparent after reading. Visible ones have a blue of 1 to 4, so they can't be mistaken for
    // it.
    const RgbQuad color = c.masked[size_t(x)] ? RgbQuad{} : RgbQuad{uint8_t(x + 1), 2, 3, 0};
    source.RawPutColor(x, 0, color);
    // The picture has 24 bits, so the four-byte pixels are assembled here as blue, green, red,
    // opacity. Four pixels make 16 bytes, which needs no padding.
    colors.insert(colors.end(), {color.blue, color.green, color.red, c.opacities[size_t(x)]});
  }
  Picture p;
  const auto mask = MaskRows(4, 1, [&](int32_t x, int32_t) { return bool(c.masked[size_t(x)]); });
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, 32, mask, &colors), type_id::kIco));
  // The fourth byte never stays in the pixels: it moves to the alpha plane or is dropped.
  EXPECT_EQ(p.BitCount(), 24u);
  EXPECT_EQ(p.HasAlphaPlane(), c.alphaPlane);
  EXPECT_EQ(p.Settings().transparentIndex, c.transparentIndex);
  for (int32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(p.RawColorAt(x, 0, false), source.RawColorAt(x, 0, false));
    if (c.alphaPlane) {
      EXPECT_EQ(p.RawAlphaAt(x, 0), c.expected[size_t(x)]) << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ico, IcoThirtyTwoBits,
    ::testing::Values(
        // Soft edges cannot be said by one transparent colour: the plane stays.
        ThirtyTwoBitCase{"soft_edges", {0, 128, 255, 0}, {true, false, false, true}, true, {0, 128, 255, 0}, -1},
        // Opacity that says no more than the mask: one transparent colour instead.
        ThirtyTwoBitCase{"opacity_equals_mask", {0, 255, 255, 0}, {true, false, false, true}, false, {}, 0},
        // Fourth bytes never used: the mask alone decides, the icon is not all transparent.
        ThirtyTwoBitCase{"fourth_bytes_unused", {0, 0, 0, 0}, {false, true, false, false}, false, {}, 0},
        ThirtyTwoBitCase{"no_mask_bits", {9, 255, 255, 255}, {false, false, false, false}, true, {9, 255, 255, 255},
                         -1},
        // A real alpha decides alone: mask bits over opaque and half-opaque pixels are ignored.
        ThirtyTwoBitCase{"mask_over_real_alpha", {255, 128, 0, 255}, {true, false, false, true}, true,
                         {255, 128, 0, 255}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ico, MissingMaskLeavesThePictureOpaque) {
  Picture source(2, 2, 24, 0);
  DrawBitmapPattern(source);
  Picture p;
  // Two mask rows would take 8 bytes. Three are too few, and a short mask must not make the read
  // fail.
  ASSERT_TRUE(DecodeFromMemory(p, OneEntryIcon(source, 24, {0, 0, 0}), type_id::kIco));
  EXPECT_FALSE(p.HasAlphaPlane());
  EXPECT_EQ(p.Settings().transparentIndex, -1);
  EXPECT_TRUE(SamePicture(source, p));
}

TEST(Ico, CutColourDataLeavesMissingPixelsBlack) {
  Picture source(2, 2, 24, 0);
  DrawBitmapPattern(source);
  std::vector<uint8_t> file = OneEntryIcon(source, 24, {});
  // A row is 6 bytes padded to 8, and rows start at the bottom, so row 0 survives. The directory
  // still states the full size, so data running past the end is accepted as long as it starts
  // inside the file.
  file.resize(file.size() - 8);  // the top row is gone
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kIco));
  EXPECT_EQ(p.RawColorAt(1, 0, false), source.RawColorAt(1, 0, false));
  EXPECT_EQ(p.RawColorAt(0, 1, false), RgbQuad{});
}

// ---------------------------------------------------------------- the directory

TEST(Ico, FrameIndexChoosesTheEntry) {
  Picture small(2, 2, 24, 0), large(3, 5, 8, 0);
  DrawBitmapPattern(small);
  DrawBitmapPattern(large);
  // Type 2 makes this a cursor file, so choosing an entry is covered for that kind as well.
  const auto file = IconFile({{2, 2, BitmapData(small, 24, MaskRows(2, 2, [](int, int) { return false; }))},
                              {3, 5, BitmapData(large, 8, MaskRows(3, 5, [](int, int) { return false; }))}},
                             2);
  Picture p;
  p.Settings().frameIndex = 1;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kIco));
  EXPECT_EQ(p.Settings().frameCount, 2);
  EXPECT_TRUE(SamePicture(large, p));

  Picture outside;
  // Frames count from 0, so 2 is the first index outside a directory of two. The count is still
  // filled in on failure.
  outside.Settings().frameIndex = 2;
  // An old text is planted to prove that the failed read replaces it.
  outside.SetLastError("before");
  EXPECT_FALSE(DecodeFromMemory(outside, file, type_id::kIco));
  EXPECT_EQ(outside.Settings().frameCount, 2);
  EXPECT_STREQ(outside.LastError(), "ICO: the directory holds no such image");
}

// The undamaged file is 86 bytes long: 22 of directory, 40 of header, 16 of colour rows and 8 of
// mask. The damage functions further down count on these positions.
std::vector<uint8_t> ValidIcon() {
  Picture source(2, 2, 24, 0);
  DrawBitmapPattern(source);
  return OneEntryIcon(source, 24, MaskRows(2, 2, [](int, int) { return false; }));
}

constexpr const char* kNotIco = "Not an ICO or CUR file";
constexpr const char* kNoSuchImage = "ICO: the directory holds no such image";
constexpr const char* kDirectoryCut = "ICO: the directory is cut short";
constexpr const char* kOutside = "ICO: the image data lies outside the file";
constexpr const char* kBadImage = "ICO: the image data cannot be read";

struct Refusal {
  const char* name;
  // Changes a fresh copy of the valid file in place, so cases can't affect one another.
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* text;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class IcoRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(IcoRefusal, FailsWithItsText) {
  std::vector<uint8_t> file = ValidIcon();
  GetParam().damage(file);
  Picture p;
  p.SetLastError("before");
  EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kIco));
  EXPECT_STREQ(p.LastError(), GetParam().text);
  EXPECT_FALSE(p.HasPixels());
}

// Stores the value with the lowest byte first, as the directory does. The four bytes must already
// exist in `f`.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The positions are those of ValidIcon: bytes 6 and 7 are the size, 18 the data offset, 22 + 14
// the bit count in the bitmap header. Cutting to 20 bytes leaves 14 of the 16 bytes of the record,
// and 200 entries would need 3206 bytes. The offset 0xFFFFFFF0 plus the data size 64 wraps to 0x30
// in 32 bits, so a plain 32-bit sum would seem to lie inside the file.
INSTANTIATE_TEST_SUITE_P(
    Ico, IcoRefusal,
    ::testing::Values(Refusal{"reserved_word_set", [](auto& f) { f[0] = 1; }, kNotIco},
                      Refusal{"type_3", [](auto& f) { f[2] = 3; }, kNotIco},
                      Refusal{"no_entries", [](auto& f) { f[4] = 0; }, kNoSuchImage},
                      Refusal{"header_cut", [](auto& f) { f.resize(5); }, kNotIco},
                      Refusal{"directory_cut", [](auto& f) { f.resize(20); }, kDirectoryCut},
                      Refusal{"more_entries_than_the_file_holds", [](auto& f) { f[4] = 200; }, kDirectoryCut},
                      Refusal{"offset_past_the_end", [](auto& f) { Put32(f, 18, uint32_t(f.size())); }, kOutside},
                      Refusal{"offset_far_past_the_end", [](auto& f) { Put32(f, 18, 0xFFFFFFF0); }, kOutside},
                      Refusal{"width_byte_zero", [](auto& f) { f[6] = 0; }, kBadImage},
                      Refusal{"height_byte_zero", [](auto& f) { f[7] = 0; }, kBadImage},
                      Refusal{"sixteen_bits", [](auto& f) { f[22 + 14] = 16; }, kBadImage},
                      Refusal{"two_bits", [](auto& f) { f[22 + 14] = 2; }, kBadImage},
                      Refusal{"info_header_cut", [](auto& f) { f.resize(22 + 30); }, kBadImage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ico, CursorIsReadLikeAnIcon) {
  std::vector<uint8_t> file = ValidIcon();
  file[2] = 2;
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kIco));
  EXPECT_EQ(p.TypeId(), type_id::kIco);
}

TEST(Ico, EntryOfZeroSizeThatIsNoPngFails) {
  std::vector<uint8_t> file = ValidIcon();
  // The writer uses size 0 x 0 for PNG data. Here a bitmap header follows instead, so there is no
  // size to fall back on.
  file[6] = file[7] = 0;
  Picture p;
  EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kIco));
  EXPECT_FALSE(p.HasPixels());
}

// ---------------------------------------------------------------- writing

TEST(Ico, SmallIconIsWrittenAsBitmapDataWithAMask) {
  Picture p(200, 150, 24, 0);
  DrawBitmapPattern(p);
  const std::vector<uint8_t> out = Encoded(p, type_id::kIco);
  // A colour row is 200 * 3 = 600 bytes and needs no padding; a mask row is 200 bits rounded up to
  // 7 words, or 28 bytes.
  const uint32_t colorBytes = 600 * 150, maskBytes = 28 * 150;
  ASSERT_EQ(out.size(), 22u + 40u + colorBytes + maskBytes);
  const uint8_t head[] = {0, 0, 1, 0, 1, 0, 200, 150, 0, 0, 0, 0, 24, 0};
  EXPECT_EQ(0, std::memcmp(out.data(), head, sizeof head));
  EXPECT_EQ(Le32At(out, 14), 40u + colorBytes + maskBytes);
  EXPECT_EQ(Le32At(out, 18), 22u);
  // The header is compared as ten 32-bit words, so planes and bit count share the fourth one. The
  // height is doubled to 300, but the image size counts the colour rows without the mask.
  const uint32_t info[] = {40, 200, 300, 1 | 24 << 16, 0, colorBytes, 0, 0, 0, 0};
  for (size_t i = 0; i < std::size(info); ++i) EXPECT_EQ(Le32At(out, 22 + 4 * i), info[i]) << i;
  EXPECT_EQ(0, std::memcmp(out.data() + 62, p.Pixels(), colorBytes));
  for (size_t i = 62 + colorBytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST(Ico, LargeIconIsWrittenAsPngData) {
  Picture p(800, 600, 24, 0);
  DrawBitmapPattern(p);
  const std::vector<uint8_t> out = Encoded(p, type_id::kIco);
  // Stops here if the file is too short, since the checks below read up to byte 30.
  ASSERT_GT(out.size(), 22u + 8u) << p.LastError();
  // 800 and 600 do not fit into a byte, so the directory says 0 and the PNG data carries the size.
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(Le32At(out, 14), out.size() - 22);
  EXPECT_EQ(Le32At(out, 18), 22u);
  EXPECT_EQ(0, std::memcmp(out.data() + 22, kPngSignature, 8));

  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, out, type_id::kIco)) << back.LastError();
  EXPECT_EQ(back.TypeId(), type_id::kIco);
  EXPECT_EQ(back.Settings().frameCount, 1);
  EXPECT_TRUE(SamePicture(p, back));
}

TEST(Ico, AlphaPlaneIsWrittenAsThirtyTwoBitsWithTheMaskOfClearPixels) {
  Picture p(3, 2, 24, 0);
  DrawBitmapPattern(p);
  ASSERT_TRUE(p.EnsureAlphaPlane());
  p.PutAlpha(0, 0, 0);
  // An opacity of 1 is nearly clear but not clear, so it must not set a mask bit.
  p.PutAlpha(1, 0, 1);
  p.PutAlpha(2, 1, 0);
  const std::vector<uint8_t> out = Encoded(p, type_id::kIco);
  // Two rows of 3 four-byte pixels give 24 bytes, and two mask rows of 4 bytes give 8, so the mask
  // starts at 62 + 24 = 86.
  ASSERT_EQ(out.size(), 22u + 40u + 24u + 8u);
  EXPECT_EQ(Le16At(out, 12), 32u);
  EXPECT_EQ(Le16At(out, 22 + 14), 32u);
  EXPECT_EQ(Le32At(out, 22 + 20), 24u);
  EXPECT_EQ(out[62 + 3], 0);
  EXPECT_EQ(out[62 + 7], 1);
  EXPECT_EQ(out[62 + 8 + 3], 255);
  EXPECT_EQ(out[86], 0x80);  // bottom row: only the first pixel
  EXPECT_EQ(out[90], 0x20);  // top row: only the third
}

TEST(Ico, TransparentIndexIsWrittenAsABlackEntryAndMaskBits) {
  Picture p(4, 1, 4, 0);
  DrawBitmapPattern(p);
  p.SetPaletteEntry(2, 40, 50, 60);
  const uint8_t indices[] = {1, 2, 3, 2};
  for (int32_t x = 0; x < 4; ++x) p.RawPutIndex(x, 0, indices[x]);
  p.SetTransparentIndex(2);
  const std::vector<uint8_t> out = Encoded(p, type_id::kIco);
  // Sixteen palette entries take 64 bytes; the colour row of 2 bytes and the mask row of 1 are
  // each padded to 4. The mask therefore starts at 62 + 64 + 4 = 130.
  ASSERT_EQ(out.size(), 22u + 40u + 64u + 4u + 4u);
  EXPECT_EQ(out[8], 16);  // colour count
  EXPECT_EQ(Le32At(out, 62 + 8), 0u);
  EXPECT_EQ(Le32At(out, 62 + 4), p.PaletteEntry(1).AsU32());
  // The black entry belongs to the file alone: writing must leave the palette of the picture as it
  // was.
  EXPECT_EQ(p.PaletteEntry(2), (RgbQuad{60, 50, 40, 0}));
  EXPECT_EQ(out[130], 0x50);  // second and fourth pixel

  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, out, type_id::kIco));
  // The file stores the mask but no transparent index, so the reader picks the highest unused one,
  // 15, and not the 2 that was set.
  EXPECT_EQ(back.Settings().transparentIndex, 15);
  EXPECT_EQ(back.RawIndexAt(3, 0), 15);
  EXPECT_EQ(back.RawIndexAt(2, 0), 3);
}

struct RoundTrip {
  int32_t width, height;
  uint32_t bits;
  bool alpha;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " " << c.bits << (c.alpha ? " bits with alpha" : " bits");
}

class IcoRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(IcoRoundTrip, ReadsBackWhatWasWritten) {
  const RoundTrip& c = GetParam();
  Picture p(uint32_t(c.width), uint32_t(c.height), c.bits, 0);
  DrawBitmapPattern(p);
  if (c.alpha) {
    ASSERT_TRUE(p.EnsureAlphaPlane());
    // Only the bottom row gets new opacities. They wrap beyond 255: x = 6 gives 300, stored as 44.
    for (int32_t x = 0; x < c.width; ++x) p.PutAlpha(x, 0, uint8_t(x * 50));
  }
  const std::vector<uint8_t> out = Encoded(p, type_id::kIco);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, out, type_id::kIco)) << back.LastError();
  EXPECT_TRUE(SamePicture(p, back));
}

// The sizes cover row padding, such as 33 one-bit pixels in 8 bytes, and widths of 256 and 300
// that a directory byte cannot hold.
INSTANTIATE_TEST_SUITE_P(Ico, IcoRoundTrip,
                         ::testing::Values(RoundTrip{33, 7, 1, false}, RoundTrip{16, 16, 4, false},
                                           RoundTrip{48, 48, 8, false}, RoundTrip{5, 3, 24, false},
                                           RoundTrip{6, 4, 24, true}, RoundTrip{300, 20, 24, false},
                                           RoundTrip{256, 2, 24, true}),
                         [](const auto& info) {
                           const RoundTrip& c = info.param;
                           // GoogleTest allows letters, digits and underscores in these names and
                           // needs each to be unique, as in 6x4_24_alpha.
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                  std::to_string(c.bits) + (c.alpha ? "_alpha" : "");
                         });

}  // namespace
