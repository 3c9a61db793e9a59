/*
 * Checks the Picture class by itself, with no codec involved: how Create sizes, limits and clears
 * the pixel block, how density, palette and index access behave at their edges, and how pixels,
 * alpha and settings move between pictures. A table of CreateCase rows drives CreateTest, where
 * one body checks both accepted and refused sizes through the getters. The other tests build their
 * own pictures, set a known state and read it back through the accessors or the raw row bytes. No
 * state is shared between tests, so their order does not matter.
 */
#include "picture/picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The first three fields are the request, the rest is the expected result. bitCount may differ
// from bits: 2 is stored as 4, and 32 as 24. For a refused size only ok and error are compared,
// for an accepted one error is not looked at, so those columns hold zeros or nullptr.
struct CreateCase {
  uint32_t width, height, bits;
  bool ok;
  uint32_t bitCount, colors, stride;
  const char* error;
};

class CreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, LimitsStrideAndTexts) {
  const CreateCase& c = GetParam();
  Picture p(7);
  // A successful Create must leave this older text alone, while a refused one must replace it with
  // its own reason.
  p.SetLastError("before");
  const bool ok = p.Create(c.width, c.height, c.bits, 3) != nullptr;
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(p.BitCount(), c.bitCount);
    EXPECT_EQ(p.ColorsUsed(), c.colors);
    EXPECT_EQ(p.Stride(), c.stride);
    // The image size counts whole padded rows: 3 x 2 at 24 bits has 9 pixel bytes per row, padded
    // to 12, which makes 24 bytes and not 18.
    EXPECT_EQ(p.Header().biSizeImage, c.stride * c.height);
    EXPECT_STREQ(p.LastError(), "before");
    EXPECT_EQ(p.TypeId(), 3);
    for (uint32_t i = 0; i < c.colors; ++i) EXPECT_EQ(p.PaletteEntry(uint8_t(i)), RgbQuad{});
  } else {
    EXPECT_FALSE(p.HasPixels());
    EXPECT_STREQ(p.LastError(), c.error);
  }
}

constexpr const char* kZero = status::text::kEmptyPicture;
constexpr const char* kLimit = status::text::kPictureTooLarge;

// Rows round up to a multiple of 4 bytes, so 33 pixels at 1 bit need 5 bytes and take 8. The limit
// applies to the padded size: 16385 x 16384 at 8 bits has a stride of 16388 and comes to 268500992
// bytes, above the 268435456 allowed.
INSTANTIATE_TEST_SUITE_P(Picture, CreateTest,
                         ::testing::Values(CreateCase{0, 5, 24, false, 0, 0, 0, kZero},
                                           CreateCase{5, 0, 8, false, 0, 0, 0, kZero},
                                           CreateCase{5, 5, 2, true, 4, 16, 4, nullptr},
                                           CreateCase{1, 1, 24, true, 24, 0, 4, nullptr},
                                           CreateCase{3, 2, 24, true, 24, 0, 12, nullptr},
                                           CreateCase{5, 1, 1, true, 1, 2, 4, nullptr},
                                           CreateCase{33, 1, 1, true, 1, 2, 8, nullptr},
                                           CreateCase{7, 1, 4, true, 4, 16, 4, nullptr},
                                           CreateCase{2, 2, 32, true, 24, 0, 8, nullptr},
                                           CreateCase{16385, 16384, 8, false, 0, 0, 0, kLimit},
                                           CreateCase{10000, 10000, 24, false, 0, 0, 0, kLimit},
                                           CreateCase{0xFFFFFFFFu, 0xFFFFFFFFu, 24, false, 0, 0, 0, kLimit},
                                           // fits the memory limit but not the header's signed width
                                           CreateCase{0x80000000u, 1, 1, false, 0, 0, 0, kLimit},
                                           // 1 bit per pixel but 4 bytes per padded row
                                           CreateCase{1, 0x7FFFFFFFu, 1, false, 0, 0, 0, kLimit}));

TEST(Picture, CreateAcceptsExactlyTheLimit) {
  // 16384 is already a multiple of 4, so the rows have no padding and the block is exactly 2^28
  // bytes: the limit itself is still accepted.
  Picture p;
  ASSERT_NE(p.Create(16384, 16384, 8, 1), nullptr);
  EXPECT_EQ(p.Header().biSizeImage, 268435456u);
}

// Writers copy whole padded rows: what lies past the last pixel must not be old heap memory.
// Creating again over a block just filled with ones most likely gets the same memory back.
TEST(Picture, CreateClearsTheBytesPastTheLastPixelOfEachRow) {
  // firstCleared is the first byte of a row that holds no pixel. Nine 1-bit pixels fill byte 0 and
  // the top bit of byte 1, so the mask is 0x7F and clearing starts at byte 2. A mask of 0 means
  // the last pixel byte is full and has no spare bits to check.
  const struct {
    uint32_t width, bits, firstCleared;
    uint8_t lastByteMask;  // bits of the last pixel byte that lie past the row's end
  } cases[] = {{9, 1, 2, 0x7F}, {3, 4, 2, 0x0F}, {5, 8, 5, 0}, {7, 24, 21, 0}, {1, 1, 1, 0x7F}};
  for (const auto& c : cases) {
    Picture p;
    ASSERT_TRUE(p.Create(c.width, 3, c.bits, 1));
    p.FillPixels(0xFF);
    ASSERT_TRUE(p.Create(c.width, 3, c.bits, 1));
    for (int32_t y = 0; y < 3; ++y) {
      const uint8_t* row = p.RowStart(y);
      if (c.lastByteMask) {
        EXPECT_EQ(row[c.firstCleared - 1] & c.lastByteMask, 0) << c.width << "x" << c.bits << " row " << y;
      }
      for (uint32_t i = c.firstCleared; i < p.Stride(); ++i)
        EXPECT_EQ(row[i], 0) << c.width << "x" << c.bits << " row " << y << " byte " << i;
    }
  }
}

// The density is set before there are pixels, so Create has to carry it into the new header. Dots
// per inch become pixels per metre by dividing by 0.0254 and rounding to nearest: 300 gives
// 11811.02, stored as 11811, and 72 gives 2834.65, stored as 2835.
TEST(Picture, CreateKeepsSettingsAndResolution) {
  Picture p;
  p.SetDpiX(300);
  p.SetDpiY(72);
  p.SetTransparentIndex(-1);
  ASSERT_TRUE(p.Create(4, 4, 8, 1));
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.Header().biXPelsPerMeter, 11811);
  EXPECT_EQ(p.Header().biYPelsPerMeter, 2835);
  // The block begins with its own copy of the header, which must agree with what Header() returns.
  BitmapInfoHeader copy;
  std::memcpy(&copy, p.BlockData(), sizeof copy);
  EXPECT_EQ(copy.biYPelsPerMeter, 2835);
  EXPECT_EQ(copy.biWidth, 4);
}

TEST(Picture, DpiBelowOneBecomes96) {
  for (int32_t dpi : {0, -5}) {
    Picture p;
    p.SetDpiX(dpi);
    EXPECT_EQ(p.DpiX(), 96);
    EXPECT_EQ(p.Header().biXPelsPerMeter, 3780);
  }
}

// A BMP may claim 2^31 - 1 pixels per metre: read as 54546094 dots per inch and stored again,
// the count must stay within the header's field.
TEST(Picture, HugeDensityHoldsThePerMetreCountAtItsLargest) {
  // 54546084 / 0.0254 is about 2147483622, which still fits. One dot more gives about 2147483661,
  // past INT32_MAX, so the count is held there while DpiX still returns the value that was set.
  const std::pair<int32_t, int32_t> cases[] = {
      {54546084, 2147483622}, {54546085, INT32_MAX}, {54546094, INT32_MAX}, {INT32_MAX, INT32_MAX}};
  for (const auto& [dpi, pels] : cases) {
    Picture p;
    p.SetDpiX(dpi);
    p.SetDpiY(dpi);
    EXPECT_EQ(p.DpiX(), dpi);
    EXPECT_EQ(p.Header().biXPelsPerMeter, pels) << dpi;
    EXPECT_EQ(p.Header().biYPelsPerMeter, pels) << dpi;
  }
}

TEST(Picture, IndexAccessKeepsNeighbours) {
  Picture p(5, 1, 1, 1);
  std::memset(p.Pixels(), 0, p.Stride());
  // The leftmost pixel is the highest bit of a byte, so x = 1 is 0x40.
  p.PutIndex(1, 0, 1);
  p.PutIndex(9, 0, 3);  // outside a 5-pixel row: ignored
  EXPECT_EQ(p.RowStart(0)[0], 0x40);
  Picture wide(16, 1, 1, 1);
  std::memset(wide.Pixels(), 0, wide.Stride());
  // Only the lowest bit of 3 may be stored. Unmasked, 3 shifted to this place would be 0xC0 and
  // would also set the pixel at x = 8.
  wide.PutIndex(9, 0, 3);
  EXPECT_EQ(wide.RowStart(0)[1], 0x40);
  EXPECT_EQ(wide.IndexAt(9, 0), 1);
  EXPECT_EQ(wide.IndexAt(8, 0), 0);

  Picture four(3, 1, 4, 1);
  std::memset(four.Pixels(), 0, four.Stride());
  // The left pixel takes the high half of the byte, and 0x1A is cut to 0xA. With 5 in the low half
  // the byte reads 0xA5.
  four.PutIndex(0, 0, 0x1A);
  four.PutIndex(1, 0, 0x05);
  EXPECT_EQ(four.RowStart(0)[0], 0xA5);
}

TEST(Picture, IndexOutsideGivesTransparentOrFirstByte) {
  Picture p(2, 2, 8, 1);
  p.Pixels()[0] = 42;
  // Until a transparent index is chosen, a position outside falls back to the first pixel byte.
  EXPECT_EQ(p.IndexAt(-1, 0), 42);
  p.SetTransparentIndex(7);
  EXPECT_EQ(p.IndexAt(-1, 0), 7);
  Picture rgb(2, 2, 24, 1);
  // A 24-bit picture stores no indices, so even a position inside it answers 0.
  EXPECT_EQ(rgb.IndexAt(0, 0), 0);
}

TEST(Picture, ClosestIndexTiesAndMemo) {
  Picture p(1, 1, 8, 1);
  p.SetPaletteEntry(3, 10, 10, 10);
  p.SetPaletteEntry(7, 30, 30, 30);
  for (int i = 0; i < 256; ++i)
    if (i != 3 && i != 7) p.SetPaletteEntry(uint8_t(i), 200, 200, 200);
  const RgbQuad grey{20, 20, 20, 0};
  // Entries 3 and 7 are both 10 away in every channel; on a tie the lower index wins.
  EXPECT_EQ(p.ClosestIndex(grey), 3);
  EXPECT_TRUE(p.Settings().matchValid);
  // The memo answers without searching: change the palette behind its back.
  p.Palette()[7] = RgbQuad{20, 20, 20, 0};
  // Entry 7 now equals the colour exactly and a new search would return it, so getting 3 shows
  // that the memo answered.
  EXPECT_EQ(p.ClosestIndex(grey), 3);
  // A different reserved byte misses the memo and searches again.
  EXPECT_EQ(p.ClosestIndex(RgbQuad{20, 20, 20, 9}), 7);
}

TEST(Picture, SetTransparentIndexRules) {
  Picture rgb(1, 1, 24, 1);
  rgb.SetTransparentIndex(5);
  // Without a palette an index of 5 has no meaning and is held at 0, but -1 is kept as given.
  EXPECT_EQ(rgb.Settings().transparentIndex, 0);
  rgb.SetTransparentIndex(-1);
  EXPECT_EQ(rgb.Settings().transparentIndex, -1);
}

TEST(Picture, GrayRamps) {
  Picture four(1, 1, 4, 1);
  four.FillGrayRamp();
  // Sixteen levels spread over 0 to 255 are 17 apart, so entry 1 is 17 and not 1, and the ramp is
  // no identity. With 256 entries the step is 1 and each entry equals its index.
  EXPECT_EQ(four.PaletteEntry(1).red, 17);
  EXPECT_EQ(four.PaletteEntry(15).blue, 255);
  EXPECT_FALSE(four.IsIdentityGray());
  Picture eight(1, 1, 8, 1);
  eight.FillGrayRamp();
  EXPECT_TRUE(eight.IsIdentityGray());
}

TEST(Picture, TakeOverIntoViewRefuses) {
  Picture owner(2, 2, 24, 1);
  Picture view;
  view.MakeView(owner);
  Picture other(3, 3, 8, 2);
  // The refusal has to come before anything moves: other keeps its pixels and the view still shows
  // the owner's picture.
  EXPECT_FALSE(view.TakeOver(other, true));
  EXPECT_TRUE(other.HasPixels());
  EXPECT_EQ(view.Width(), 2);
  EXPECT_FALSE(view.Discard());
}

TEST(Picture, TakeOverMovesAndZeroesSource) {
  Picture src(3, 2, 24, 6);
  src.SetDpiX(200);
  src.EnsureAlphaPlane();
  Picture dst;
  ASSERT_TRUE(dst.TakeOver(src, true));
  EXPECT_EQ(dst.Width(), 3);
  EXPECT_EQ(dst.DpiX(), 200);
  EXPECT_TRUE(dst.HasAlphaPlane());
  EXPECT_FALSE(src.HasPixels());
  // The source's settings are zeroed, not put back to defaults, so its density reads 0 and not 96.
  EXPECT_EQ(src.Settings().transparentIndex, 0);
  EXPECT_EQ(src.DpiX(), 0);
}

TEST(Picture, TurnsAndMirrors) {
  // 3 x 2, 8-bit: rows bottom-up {0,1,2} / {3,4,5}
  Picture p(3, 2, 8, 1);
  // Each pixel holds y * 3 + x, so a value read after a turn tells where it came from. The alpha
  // of 9 marks pixel 5 at (2, 1) and must travel with it.
  for (int i = 0; i < 6; ++i) p.RawPutIndex(i % 3, i / 3, uint8_t(i));
  p.EnsureAlphaPlane();
  p.PutAlpha(2, 1, 9);

  Picture left(p, true, false, true);
  ASSERT_TRUE(left.TurnLeft());
  ASSERT_EQ(left.Width(), 2);
  ASSERT_EQ(left.Height(), 3);
  // new (x, y) = old (y, h - 1 - x)
  EXPECT_EQ(left.IndexAt(0, 0), 3);
  EXPECT_EQ(left.IndexAt(1, 0), 0);
  // Here x = 0 and y = 2, which reads old (2, 2 - 1 - 0) = (2, 1), the marked pixel.
  EXPECT_EQ(left.IndexAt(0, 2), 5);
  EXPECT_EQ(left.AlphaAt(0, 2), 9);

  Picture right(p, true, false, true);
  ASSERT_TRUE(right.TurnRight());
  // new (x, y) = old (w - 1 - y, x)
  EXPECT_EQ(right.IndexAt(0, 0), 2);
  EXPECT_EQ(right.IndexAt(1, 0), 5);
  EXPECT_EQ(right.AlphaAt(1, 0), 9);

  Picture mirror(p, true, false, true);
  ASSERT_TRUE(mirror.MirrorColumns());
  // Columns swap as x to 2 - x and y stays, so the marked pixel lands at (0, 1).
  EXPECT_EQ(mirror.IndexAt(0, 0), 2);
  EXPECT_EQ(mirror.AlphaAt(0, 1), 9);

  Picture flip(p, true, false, true);
  ASSERT_TRUE(flip.FlipRows());
  // Rows swap as y to 1 - y and x stays, so the marked pixel lands at (2, 0).
  EXPECT_EQ(flip.IndexAt(0, 0), 3);
  EXPECT_EQ(flip.AlphaAt(2, 0), 9);
}

}  // namespace

namespace {

// The ICC profile goes wherever the picture's settings go: whatever makes a new Picture from
// this one (resample, turn, duplicate, view, take-over) keeps the same bytes, and a fresh
// Picture has none.
TEST(Picture, IccProfileTravelsWithTheSettings) {
  const std::vector<uint8_t> profile{1, 2, 3, 4, 5};
  const auto make = [&](uint32_t bits) {
    auto p = std::make_unique<Picture>(40, 30, bits, 0);
    p->SetIccProfile(profile);
    return p;
  };
  const auto same = [&](const Picture& p) {
    return std::vector<uint8_t>(p.IccProfile().begin(), p.IccProfile().end()) == profile;
  };
  // Each case builds its own picture, so none depends on another. The lambdas hold references to
  // the locals above and must run before this test returns.
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"area shrink", [&] { auto p = make(24); return p->ScaleTo(20, 15) && same(*p); }},
      {"bilinear enlarge", [&] { auto p = make(24); return p->ScaleTo(80, 60) && same(*p); }},
      {"palette resample", [&] { auto p = make(8); return p->ScaleTo(20, 15) && same(*p); }},
      {"resample into another", [&] { auto p = make(24); Picture d; return p->ScaleTo(20, 15, 4, &d) && same(d); }},
      {"same size into another", [&] { auto p = make(24); Picture d; return p->ScaleTo(40, 30, 4, &d) && same(d); }},
      {"turn", [&] { auto p = make(24); return p->TurnLeft() && same(*p); }},
      {"duplicate", [&] { auto p = make(24); Picture d(*p, true, true, true); return same(d); }},
      {"view", [&] { auto p = make(24); Picture v; v.MakeView(*p); return same(v); }},
      {"take-over", [&] { auto p = make(24); Picture t; t.TakeOver(*p, true); return same(t) && p->IccProfile().empty(); }},
      {"copied settings", [&] { auto p = make(24); Picture c; c.CopySettings(*p); return same(c); }},
      {"cleared", [&] { auto p = make(24); p->SetIccProfile({}); return p->IccProfile().empty(); }},
      {"fresh", [&] { return Picture(10, 10, 24, 0).IccProfile().empty(); }},
  };
  for (const auto& [name, holds] : cases) EXPECT_TRUE(holds()) << name;
}

}  // namespace
