#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/io/orientation.h"
#include "picture/picture.h"
#include "picture/oriented_shrink.h"
#include "picture/top_down_shrink.h"

namespace {

// ---------------------------------------------------------------- the plain per-pixel form
// ScaleTo written the slow, obvious way, one pixel at a time through the checked Picture
// operations. The fast code must give the same bytes.

float AsFloat(double v) { return static_cast<float>(v); }

// Averages the source pixels under each destination pixel, with weights in thousandths. acc sums
// the destination row being filled and carry the one after it, three channels per column. A source
// pixel inside a cell counts fully; one that crosses a cell's end is split between neighbours.
// Both buffers have one column to spare, because closing the last column still writes the share of
// the next. The caller must make both sides smaller, so that a source pixel never spans more than
// two cells in either direction.
void PlainAreaShrink(Picture& src, Picture& dst, float xScale, float yScale) {
  const int w = src.Width(), h = src.Height(), nw = dst.Width(), nh = dst.Height();
  std::vector<int64_t> first(3 * size_t(nw) + 3), second(3 * size_t(nw) + 3);
  int64_t* acc = first.data();
  int64_t* carry = second.data();
  // The weight of a full cell, by which each sum is divided. For 3 to 2 in both directions it is
  // 1.5 * 1000 * 1.5 = 2250.
  const int64_t nScale = int64_t((double(xScale) * 1000.0) * double(yScale));
  // Cell ends are worked out in double and rounded to float at each step. That rounding decides
  // which pixel closes a cell, so the bytes match only if it is repeated exactly.
  float fEndY = AsFloat(double(yScale) - 1.0);
  int v = 0;
  uint8_t* cursor = dst.RowStart(0);
  for (int y = 0; y < h; ++y) {
    src.Settings().progress = 100 * y / h;
    if (src.Settings().cancelRequest) break;
    const uint8_t* s = src.RowStart(y);
    int i = 0, u = 0;
    float fEndX = AsFloat(double(xScale) - 1.0);
    if (float(y) < fEndY) {
      for (int x = 0; x < w; ++x, s += 3) {
        if (float(x) < fEndX) {
          for (int j = 0; j < 3; ++j) acc[i + j] += s[j] * 1000;
        } else {
          // This pixel crosses the column's end, and wX thousandths of it belong to the next
          // column. At scale 1.5 the first end is 0.5, so pixel 1 is split 500 to 500; the end
          // then moves to 2.0, where pixel 2 closes the column with wX = 0.
          const int64_t wX = int64_t((double(x) - double(fEndX)) * 1000.0);
          for (int j = 0; j < 3; ++j) {
            acc[i + j] += (1000 - wX) * s[j];
            acc[i + 3 + j] += wX * s[j];
          }
          i += 3;
          fEndX = AsFloat(double(fEndX) + double(xScale));
        }
      }
      continue;
    }
    // This source row closes a destination row: wY thousandths of it go to the next one through
    // carry, the rest completes acc.
    const int64_t wY = int64_t((double(y) - double(fEndY)) * 1000.0);
    for (int x = 0; x < w; ++x, s += 3) {
      if (float(x) < fEndX) {
        for (int j = 0; j < 3; ++j) {
          acc[i + j] += (1000 - wY) * s[j];
          carry[i + j] += wY * s[j];
        }
        continue;
      }
      const int64_t wX = int64_t((double(x) - double(fEndX)) * 1000.0);
      // The pixel that closes a column is split four ways, by wX and wY. acc[i] must get its share
      // before the division, as the finished byte is written here. i moves on one channel at a
      // time, so i + 3 is the same channel of the next column.
      for (int j = 0; j < 3; ++j) {
        acc[i] += (s[j] * (1000 - wY) * (1000 - wX)) / 1000;
        *cursor++ = uint8_t(acc[i] / nScale);
        carry[i] += (s[j] * wY * (1000 - wX)) / 1000;
        acc[i + 3] += (s[j] * (1000 - wY) * wX) / 1000;
        // Assigned, not added: this is the first write to the next column's carry in this row, and
        // it replaces sums the swap left there from an earlier destination row. Column 0 has no
        // such write, hence the clearing after the swap.
        carry[i + 3] = (s[j] * wY * wX) / 1000;
        i += 1;
      }
      fEndX = AsFloat(double(fEndX) + double(xScale));
      u += 1;
    }
    // Rounding can push the last column's end past the last source pixel, so that the column never
    // closes in the loop. Its sums are written out here.
    if (u < nw) {
      for (int j = 0; j < 3; ++j) *cursor++ = uint8_t(acc[i + j] / nScale);
    }
    std::swap(acc, carry);
    carry[0] = carry[1] = carry[2] = 0;
    v += 1;
    cursor = dst.RowStart(v);
    fEndY = AsFloat(double(fEndY) + double(yScale));
  }
  // The last row's end can drift past the last source row in the same way. A cancel can also lead
  // here, and then writes what acc has gathered, which is zeros before the first row.
  if (v < nh) {
    uint8_t* row = dst.RowStart(v);
    for (int k = 0; k < 3 * nw; ++k) row[k] = uint8_t(acc[k] / nScale);
  }
}

RgbQuad PlainSourceColor(const Picture& src, int x, int y) {
  if (src.IsPaletted()) return src.PaletteEntry(src.IndexAt(x, y));
  const uint8_t* p = src.RowStart(y) + 3 * x;
  return RgbQuad{p[0], p[1], p[2], 0};
}

// c1 and c2 are the left and right samples of one row, c3 and c4 those of the next. Each side is
// blended by dy and rounded to float, then the two are blended by dx and truncated. In
// BilinearEnlarge, 0 and 100 at dx 0.667 give 66.67, so 66.
uint8_t PlainChannel(int c1, int c2, int c3, int c4, float dx, float dy) {
  const float left = AsFloat(c1 + (c3 - c1) * double(dy));
  const float right = AsFloat(c2 + (c4 - c2) * double(dy));
  return uint8_t(int(double(left) + (double(right) - double(left)) * double(dx)));
}

// A paletted entry is see-through when it is the transparent index or its own alpha is not 255.
bool PlainSeeThrough(const Picture& p, uint8_t index) {
  // A transparent index of -1 matches no entry, since index is unsigned.
  return index == p.Settings().transparentIndex ||
         (p.Settings().paletteAlphaOn && index < p.ColorsUsed() && p.PaletteEntry(index).reserved != 255);
}

// The nearest opaque entry, first of equals; any entry when none is opaque.
uint8_t PlainClosestOpaque(const Picture& p, RgbQuad c) {
  int best = -1, bestIndex = 0;
  // best stays -1 until an entry is accepted, so the second pass, which skips nothing, runs only
  // if the first found no opaque entry. The strict comparison keeps the lower index on a tie.
  for (int pass = 0; pass < 2 && best < 0; ++pass)
    for (uint32_t i = 0; i < p.ColorsUsed(); ++i) {
      if (pass == 0 && PlainSeeThrough(p, uint8_t(i))) continue;
      const RgbQuad e = p.PaletteEntry(uint8_t(i));
      const int d = (e.red - c.red) * (e.red - c.red) + (e.green - c.green) * (e.green - c.green) +
                    (e.blue - c.blue) * (e.blue - c.blue);
      if (best < 0 || d < best) best = d, bestIndex = int(i);
    }
  return uint8_t(bestIndex);
}

// Maps each destination pixel to x * xScale, y * yScale, without centring, and blends the four
// samples around that point. Neighbours are held at the last column and row, so the edge blends
// with itself. Progress counts destination rows here, but source rows in PlainAreaShrink.
void PlainBilinear(Picture& src, Picture& dst, float xScale, float yScale) {
  const int xmax = src.Width() - 1, ymax = src.Height() - 1;
  for (int y = 0; y < dst.Height(); ++y) {
    src.Settings().progress = 100 * y / dst.Height();
    if (src.Settings().cancelRequest) break;
    const float fY = AsFloat(y * double(yScale));
    const int iy = int(fY);
    const int iy1 = iy + 1 > ymax ? ymax : iy + 1;
    const float dy = AsFloat(fY - iy);
    for (int x = 0; x < dst.Width(); ++x) {
      const float fX = AsFloat(x * double(xScale));
      const int ix = int(fX);
      const int ix1 = ix + 1 > xmax ? xmax : ix + 1;
      const float dx = AsFloat(fX - ix);
      const RgbQuad c1 = PlainSourceColor(src, ix, iy), c2 = PlainSourceColor(src, ix1, iy);
      const RgbQuad c3 = PlainSourceColor(src, ix, iy1), c4 = PlainSourceColor(src, ix1, iy1);
      const uint32_t red = PlainChannel(c1.red, c2.red, c3.red, c4.red, dx, dy);
      const uint32_t green = PlainChannel(c1.green, c2.green, c3.green, c4.green, dx, dy);
      const uint32_t blue = PlainChannel(c1.blue, c2.blue, c3.blue, c4.blue, dx, dy);
      dst.PutColorRef(x, y, red + 256 * green + 65536 * blue);
      if (!src.IsPaletted()) continue;
      // a paletted copy's transparency is that of the nearest sample
      const uint8_t sampled = src.IndexAt(ix, iy);
      // The blended colour has already been matched to the palette. A see-through nearest sample
      // replaces that match with its own index; otherwise an opaque colour that matched a
      // see-through entry is moved to the nearest opaque one.
      if (PlainSeeThrough(src, sampled)) {
        dst.PutIndex(x, y, sampled);
      } else if (PlainSeeThrough(src, dst.IndexAt(x, y))) {
        dst.PutIndex(x, y, PlainClosestOpaque(src, RgbQuad{uint8_t(blue), uint8_t(green), uint8_t(red), 0}));
      }
    }
  }
}

bool PlainAllOpaque(const Picture& src) {
  for (int y = 0; y < src.Height(); ++y)
    for (int x = 0; x < src.Width(); ++x)
      if (src.AlphaAt(x, y) != 255) return false;
  return true;
}

// Each colour multiplied by its opacity, the products and the opacity averaged alike, the
// averaged colour divided by the averaged opacity.
void PlainWeightedAreaShrink(Picture& src, Picture& dst, float xScale, float yScale) {
  const int w = src.Width(), h = src.Height(), nw = dst.Width(), nh = dst.Height();
  Picture weighted(uint32_t(w), uint32_t(h), 24, src.TypeId()), opacity(uint32_t(w), uint32_t(h), 24, src.TypeId());
  Picture opacityShrunk(uint32_t(nw), uint32_t(nh), 24, src.TypeId());
  std::memset(opacityShrunk.Pixels(), 0, opacityShrunk.Header().biSizeImage);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int a = src.AlphaAt(x, y);
      for (int j = 0; j < 3; ++j) {
        weighted.RowStart(y)[3 * x + j] = uint8_t((src.RowStart(y)[3 * x + j] * a + 127) / 255);
        opacity.RowStart(y)[3 * x + j] = uint8_t(a);
      }
    }
  PlainAreaShrink(weighted, dst, xScale, yScale);
  PlainAreaShrink(opacity, opacityShrunk, xScale, yScale);
  dst.EnsureAlphaPlane();
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      const int a = opacityShrunk.RowStart(y)[3 * x];
      dst.PutAlpha(x, y, uint8_t(a));
      for (int j = 0; j < 3; ++j) {
        uint8_t& c = dst.RowStart(y)[3 * x + j];
        c = a == 0 ? 0 : uint8_t(std::min(255, (c * 255 + a / 2) / a));
      }
    }
}

std::unique_ptr<Picture> PlainScale(Picture& src, int nw, int nh) {
  const float xScale = AsFloat(double(src.Width()) / nw), yScale = AsFloat(double(src.Height()) / nh);
  auto dst = std::make_unique<Picture>(0);
  dst->CopySettings(src);
  if (!dst->Create(uint32_t(nw), uint32_t(nh), src.BitCount(), src.TypeId())) return nullptr;
  dst->LoadPalette(src.Palette(), 256);
  std::memset(dst->Pixels(), 0, dst->Header().biSizeImage);
  const bool areas = src.Width() > nw && src.Height() > nh && src.BitCount() == 24;
  if (areas && src.HasAlphaPlane() && !PlainAllOpaque(src)) {
    PlainWeightedAreaShrink(src, *dst, xScale, yScale);
    return dst;
  }
  if (areas) {
    PlainAreaShrink(src, *dst, xScale, yScale);
  } else {
    PlainBilinear(src, *dst, xScale, yScale);
  }
  if (src.HasAlphaPlane()) {
    dst->EnsureAlphaPlane();
    for (int y = 0; y < nh; ++y)
      for (int x = 0; x < nw; ++x)
        dst->PutAlpha(x, y, src.AlphaAt(int(AsFloat(x * double(xScale))), int(AsFloat(y * double(yScale)))));
  }
  return dst;
}

// ---------------------------------------------------------------- helpers

// A 24-bit picture whose three colour bytes equal the given grey level, rows listed bottom-up.
std::unique_ptr<Picture> GreyPicture(int w, int h, const std::vector<int>& levels) {
  auto owned = std::make_unique<Picture>(uint32_t(w), uint32_t(h), 24, 1);
  Picture& p = *owned;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memset(p.RowStart(y) + 3 * x, levels[size_t(y * w + x)], 3);
  return owned;
}

std::unique_ptr<Picture> UniformPicture(int w, int h, uint8_t level) {
  auto p = std::make_unique<Picture>(uint32_t(w), uint32_t(h), 24, 1);
  p->FillPixels(level);
  return p;
}

std::vector<int> GreyLevels(const Picture& p) {
  std::vector<int> out;
  for (int y = 0; y < p.Height(); ++y)
    for (int x = 0; x < p.Width(); ++x) {
      const RgbQuad c = p.ColorAt(x, y, false);
      EXPECT_TRUE(c.blue == c.green && c.green == c.red) << "pixel " << x << "," << y;
      out.push_back(c.red);
    }
  return out;
}

// Covers biSizeImage bytes, row padding included, so two pictures compare equal only if their
// padding agrees too.
std::vector<uint8_t> PixelArea(const Picture& p) {
  return std::vector<uint8_t>(p.Pixels(), p.Pixels() + p.Header().biSizeImage);
}

// The caller's seed starts the generator, so a failing case can be run again. Random bytes also go
// into the row padding, where a kernel that reads past the last pixel would pick them up and
// differ.
std::unique_ptr<Picture> RandomPicture(int w, int h, uint32_t bits, bool withAlpha, uint32_t seed) {
  std::mt19937 rng(seed);
  auto owned = std::make_unique<Picture>(uint32_t(w), uint32_t(h), bits, 4);
  Picture& p = *owned;
  for (uint32_t i = 0; i < p.ColorsUsed(); ++i)
    p.SetPaletteEntry(uint8_t(i), uint8_t(rng()), uint8_t(rng()), uint8_t(rng()));
  for (uint32_t i = 0; i < p.Header().biSizeImage; ++i) p.Pixels()[i] = uint8_t(rng());
  if (withAlpha) {
    p.EnsureAlphaPlane();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.PutAlpha(x, y, uint8_t(rng()));
  }
  return owned;
}

// ---------------------------------------------------------------- worked examples

struct ExampleCase {
  const char* name;
  int width, height;
  std::vector<int> levels;  // bottom row first
  int newWidth, newHeight;
  std::vector<int> expected;
};

class WorkedExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(WorkedExample, GivesTheKnownLevels) {
  const ExampleCase& c = GetParam();
  auto pOwned = GreyPicture(c.width, c.height, c.levels);
  Picture& p = *pOwned;
  ASSERT_TRUE(p.ScaleTo(c.newWidth, c.newHeight));
  ASSERT_EQ(p.Width(), c.newWidth);
  ASSERT_EQ(p.Height(), c.newHeight);
  EXPECT_EQ(GreyLevels(p), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ScaleTo, WorkedExample,
    ::testing::Values(
        // area averaging: exact averages 23.33, 36.67 / 63.33, 76.67, truncated
        ExampleCase{"AreaThreeToTwo", 3, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90}, 2, 2, {23, 36, 63, 76}},
        // yScale = 1.3333333731, nScale = 3333
        ExampleCase{
            "AreaFiveByFourToTwoByThree",
            5,
            4,
            {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200},
            2,
            3,
            {30, 54, 93, 117, 155, 179}},
        // whole 2 x 2 blocks, sum / 4 truncated
        ExampleCase{"AreaIntegerFactor",
                    6,
                    6,
                    {0,   37,  74, 111, 148, 185, 53,  101, 149, 197, 245, 42,  106, 165, 224, 32, 91,  150,
                     159, 229, 48, 118, 188, 7,   212, 42,  123, 204, 34,  115, 14,  106, 198, 39, 131, 223},
                    3,
                    3,
                    {47, 132, 155, 164, 105, 109, 93, 141, 125}},
        // the float scale 2/3 makes 200 + (50 - 200) * 0.6666666865 = 99.99999..., truncated to 99
        ExampleCase{"BilinearEnlarge", 2, 2, {0, 100, 200, 50}, 3, 3, {0, 66, 100, 133, 88, 66, 200, 99, 50}},
        // one side unchanged: bilinear even though it shrinks
        ExampleCase{"BilinearOneDirection", 4, 1, {10, 20, 30, 40}, 3, 1, {10, 23, 36}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleTo, OneBitSourceGoesThroughPaletteAndClosestIndex) {
  Picture p(2, 1, 1, 1);
  p.SetPaletteEntry(0, 0, 0, 0);
  p.SetPaletteEntry(1, 255, 255, 255);
  p.PutIndex(0, 0, 0);
  p.PutIndex(1, 0, 1);
  ASSERT_TRUE(p.ScaleTo(3, 1));
  EXPECT_EQ(p.BitCount(), 1u);
  EXPECT_EQ(p.PaletteEntry(1), (RgbQuad{255, 255, 255, 0}));
  // the middle pixel interpolates to grey 170, nearer to white
  EXPECT_EQ(p.IndexAt(0, 0), 0);
  EXPECT_EQ(p.IndexAt(1, 0), 1);
  EXPECT_EQ(p.IndexAt(2, 0), 1);
}

// ---------------------------------------------------------------- same bytes as the plain form

struct EquivalenceCase {
  int width, height;
  uint32_t bits;
  int newWidth, newHeight;
  bool withAlpha;
};

class MatchesPlainForm : public ::testing::TestWithParam<EquivalenceCase> {};

TEST_P(MatchesPlainForm, ByteForByte) {
  const EquivalenceCase& c = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    auto sourceOwned = RandomPicture(c.width, c.height, c.bits, c.withAlpha, seed);
    Picture& source = *sourceOwned;
    // ScaleTo replaces the picture it is called on, so it works on a copy, and source stays
    // available for the plain form and the palette check.
    Picture fast(source, true, false, true);
    std::unique_ptr<Picture> plain = PlainScale(source, c.newWidth, c.newHeight);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(fast.ScaleTo(c.newWidth, c.newHeight));
    ASSERT_EQ(fast.Width(), c.newWidth);
    ASSERT_EQ(fast.Height(), c.newHeight);
    ASSERT_EQ(fast.BitCount(), c.bits);
    EXPECT_EQ(PixelArea(fast), PixelArea(*plain)) << "seed " << seed;
    ASSERT_EQ(fast.HasAlphaPlane(), c.withAlpha);
    if (c.withAlpha) {
      const size_t plane = size_t(c.newWidth) * size_t(c.newHeight);
      EXPECT_EQ(0, std::memcmp(fast.AlphaPointer(), plain->AlphaPointer(), plane)) << "seed " << seed;
    }
    for (uint32_t i = 0; i < fast.ColorsUsed(); ++i)
      EXPECT_EQ(fast.PaletteEntry(uint8_t(i)), source.PaletteEntry(uint8_t(i)));
    // the palette memo ends on the same search
    EXPECT_EQ(fast.Settings().matchValid, plain->Settings().matchValid);
    EXPECT_EQ(fast.Settings().matchColor, plain->Settings().matchColor);
    EXPECT_EQ(fast.Settings().matchIndex, plain->Settings().matchIndex);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ScaleTo, MatchesPlainForm,
    ::testing::Values(
        // area averaging: integer, non-integer, near 1, large factors, 1-pixel results
        EquivalenceCase{12, 9, 24, 4, 3, false}, EquivalenceCase{7, 5, 24, 3, 2, true},
        EquivalenceCase{100, 80, 24, 33, 17, false}, EquivalenceCase{301, 199, 24, 97, 61, true},
        EquivalenceCase{1000, 3, 24, 999, 2, false}, EquivalenceCase{9, 9, 24, 1, 1, false},
        EquivalenceCase{2, 2, 24, 1, 1, false}, EquivalenceCase{515, 7, 24, 2, 3, false},
        EquivalenceCase{40, 700, 24, 39, 3, false}, EquivalenceCase{333, 271, 24, 160, 120, false},
        // bilinear, true colour: enlarging, one-direction shrinks, mixed, 1-pixel sides
        EquivalenceCase{64, 48, 24, 80, 60, true}, EquivalenceCase{17, 13, 24, 17, 5, false},
        EquivalenceCase{17, 13, 24, 4, 13, false}, EquivalenceCase{4, 7, 24, 9, 2, false},
        EquivalenceCase{1, 1, 24, 5, 3, true}, EquivalenceCase{1, 9, 24, 3, 4, false},
        EquivalenceCase{9, 1, 24, 4, 1, false}, EquivalenceCase{5, 5, 24, 1, 7, false},
        // paletted: every bit count, shrinking and enlarging
        EquivalenceCase{13, 11, 8, 5, 4, true}, EquivalenceCase{40, 30, 8, 17, 45, false},
        EquivalenceCase{13, 11, 4, 5, 4, false}, EquivalenceCase{3, 2, 4, 7, 9, false},
        EquivalenceCase{37, 5, 1, 11, 8, false}, EquivalenceCase{1, 5, 1, 3, 2, true}),
    [](const auto& info) {
      const EquivalenceCase& c = info.param;
      return std::to_string(c.bits) + "bit_" + std::to_string(c.width) + "x" + std::to_string(c.height) +
             "_to_" + std::to_string(c.newWidth) + "x" + std::to_string(c.newHeight) +
             (c.withAlpha ? "_alpha" : "");
    });

// Thousands of random sizes and scales, small enough to be quick: every kernel against the
// plain form. Sides are skewed towards the small numbers where edge cells and rounding of the
// float cell ends matter most; a few reach a few hundred pixels.
int RandomSide(std::mt19937& rng) {
  // About three sides in ten come out as 4 or less, since the wider ranges can draw small numbers
  // too.
  switch (rng() % 4) {
    case 0: return 1 + int(rng() % 4);
    case 1: return 1 + int(rng() % 24);
    case 2: return 1 + int(rng() % 120);
    default: return 1 + int(rng() % 400);
  }
}

// The top-down shrink given the source's rows top first, as a decoder would.
std::unique_ptr<Picture> TopDownScale(const Picture& src, int nw, int nh) {
  // Shows the order of calls: the destination is created first at its final size, Start must
  // succeed, each source row goes in once, and Finish comes after the last. Rows are stored
  // bottom-up, so the top one is Height() - 1. The result is always 24-bit, so only 24-bit sources
  // fit.
  auto dst = std::make_unique<Picture>(0);
  if (!dst->Create(uint32_t(nw), uint32_t(nh), 24, 3)) return nullptr;
  TopDownAreaShrink shrink(src.Width(), src.Height(), *dst);
  if (!shrink.Start()) return nullptr;
  for (int y = src.Height() - 1; y >= 0; --y) shrink.AddRow(src.RowStart(y));
  shrink.Finish();
  return dst;
}

TEST(ScaleTo, RandomCasesMatchThePlainForm) {
  std::mt19937 rng(20240611);
  constexpr uint32_t kBitCounts[] = {24, 24, 24, 8, 4, 1};
  int areaCases = 0;
  for (int n = 0; n < 3000; ++n) {
    const uint32_t bits = kBitCounts[rng() % 6];
    const int w = RandomSide(rng), h = RandomSide(rng);
    // mostly shrinks (the area path), also enlargements and one-direction changes
    const bool shrink = rng() % 4 != 0;
    const int nw = shrink ? 1 + int(rng() % uint32_t(w)) : RandomSide(rng);
    const int nh = shrink ? 1 + int(rng() % uint32_t(h)) : RandomSide(rng);
    auto source = RandomPicture(w, h, bits, rng() % 8 == 0, rng());
    // some paletted sources have a transparent entry, some a few see-through palette alphas
    if (bits != 24 && rng() % 3 == 0) source->SetTransparentIndex(int32_t(rng() % source->ColorsUsed()));
    if (bits == 8 && rng() % 4 == 0) {
      for (uint32_t i = 0; i < 256; ++i) source->Palette()[i].reserved = rng() % 8 == 0 ? uint8_t(rng()) : 255;
      source->Settings().paletteAlphaOn = true;
    }
    Picture fast(*source, true, false, true);
    std::unique_ptr<Picture> plain = PlainScale(*source, nw, nh);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(fast.ScaleTo(nw, nh));
    const std::string name = std::to_string(bits) + "-bit " + std::to_string(w) + "x" + std::to_string(h) + " to " +
                             std::to_string(nw) + "x" + std::to_string(nh);
    if (nw == w && nh == h) continue;  // unchanged: nothing computed
    ASSERT_EQ(PixelArea(fast), PixelArea(*plain)) << name;
    if (bits == 24 && w > nw && h > nh) ++areaCases;
    // The colours alone: one with opacity weighs them first (StreamedScale, checked by the
    // streamed read's tests against this whole form).
    if (bits == 24 && w > nw && h > nh && !source->HasAlphaPlane()) {
      std::unique_ptr<Picture> topDown = TopDownScale(*source, nw, nh);
      ASSERT_TRUE(topDown);
      ASSERT_EQ(PixelArea(*topDown), PixelArea(*plain)) << "top down, " << name;
    }
  }
  EXPECT_GT(areaCases, 500) << "the cases should mostly take the area path";
}

// Camera-like sizes, where the float cell ends have drifted over thousands of cells.
TEST(TopDownAreaShrink, MatchesScaleToOnPhotoSizes) {
  struct Case {
    int w, h, nw, nh;
  };
  // Long in one direction only, so that thousands of cells are crossed while the pictures stay
  // small: 9000 x 5 is 135000 bytes. The short side shrinks as well, or ScaleTo would take the
  // bilinear path.
  for (const Case& c : {Case{4000, 3, 800, 2}, Case{3, 5000, 2, 800}, Case{6028, 7, 800, 1},
                        Case{9000, 5, 8500, 4}, Case{11, 9000, 10, 8999}}) {
    auto source = RandomPicture(c.w, c.h, 24, false, uint32_t(c.w));
    Picture scaled(*source, true, false, false);
    ASSERT_TRUE(scaled.ScaleTo(c.nw, c.nh));
    std::unique_ptr<Picture> topDown = TopDownScale(*source, c.nw, c.nh);
    ASSERT_TRUE(topDown);
    EXPECT_EQ(PixelArea(*topDown), PixelArea(scaled)) << c.w << "x" << c.h << " to " << c.nw << "x" << c.nh;
  }
}

// The oriented shrink must give what the readers' own turns followed by ScaleTo give.
TEST(OrientedAreaShrink, MatchesTurningUprightThenScaleTo) {
  std::mt19937 rng(8);
  for (int n = 0; n < 1600; ++n) {
    // Goes through orientations 1 to 8 in turn, 200 times each. Stored sides are at least 3, so
    // the draws below never take a remainder by zero and give 1 to side - 1, which keeps ScaleTo
    // on the area path. They use the upright size because some orientations swap the sides, while
    // the shrink is told the stored one.
    const int orientation = 1 + n % 8;
    const int w = 2 + RandomSide(rng), h = 2 + RandomSide(rng);
    auto stored = RandomPicture(w, h, 24, false, rng());
    Picture upright(*stored, true, false, false);
    TurnUpright(upright, orientation);
    const int nw = 1 + int(rng() % uint32_t(upright.Width() - 1));
    const int nh = 1 + int(rng() % uint32_t(upright.Height() - 1));
    ASSERT_TRUE(upright.ScaleTo(nw, nh));

    Picture scaled(uint32_t(nw), uint32_t(nh), 24, 3);
    OrientedAreaShrink shrink(w, h, orientation, scaled);
    ASSERT_TRUE(shrink.Start());
    for (int y = h - 1; y >= 0; --y) shrink.AddRow(stored->RowStart(y));
    shrink.Finish();
    ASSERT_EQ(PixelArea(scaled), PixelArea(upright))
        << "orientation " << orientation << ", " << w << "x" << h << " to " << nw << "x" << nh;
  }
}

// ---------------------------------------------------------------- every instruction set

// The shrink's loops are compiled for several instruction sets and the processor's best is
// chosen at run time; each one this processor runs must give the plain form's bytes. The sizes
// are the awkward ones for vectors: rows and cell counts that are no multiple of any vector
// width, a straddling column at a row's very end, cells wider than the 64 pixels summed in 32
// bits, and more than the 257 rows the 16-bit column sums hold, at the top level 255.
struct TargetCase {
  int width, height, newWidth, newHeight;
  int level;  // 0: random bytes
};

class EveryTarget : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_P(EveryTarget, ShrinksGiveThePlainBytes) {
  const TargetCase cases[] = {{10, 9, 5, 3, 0},     {7, 5, 3, 2, 0},       {1000, 3, 999, 2, 0},
                              {515, 7, 2, 3, 0},    {301, 199, 97, 61, 0}, {4001, 13, 3, 5, 0},
                              {200, 600, 2, 2, 255}, {33, 600, 5, 2, 0},   {2, 2, 1, 1, 255}};
  for (const TargetCase& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                             std::to_string(c.newWidth) + "x" + std::to_string(c.newHeight);
    auto source = c.level ? UniformPicture(c.width, c.height, uint8_t(c.level))
                          : RandomPicture(c.width, c.height, 24, false, uint32_t(c.width * 7 + c.height));
    std::unique_ptr<Picture> plain = PlainScale(*source, c.newWidth, c.newHeight);
    ASSERT_TRUE(plain);
    Picture whole(*source, true, false, false);
    ASSERT_TRUE(whole.ScaleTo(c.newWidth, c.newHeight));
    EXPECT_EQ(PixelArea(whole), PixelArea(*plain)) << "ScaleTo, " << name;
    std::unique_ptr<Picture> topDown = TopDownScale(*source, c.newWidth, c.newHeight);
    ASSERT_TRUE(topDown);
    EXPECT_EQ(PixelArea(*topDown), PixelArea(*plain)) << "top down, " << name;
    for (int orientation = 2; orientation <= 8; ++orientation) {
      Picture upright(*source, true, false, false);
      TurnUpright(upright, orientation);
      const int nw = orientation >= 5 ? c.newHeight : c.newWidth, nh = orientation >= 5 ? c.newWidth : c.newHeight;
      std::unique_ptr<Picture> expected = PlainScale(upright, nw, nh);
      ASSERT_TRUE(expected);
      Picture scaled(uint32_t(nw), uint32_t(nh), 24, 3);
      OrientedAreaShrink shrink(c.width, c.height, orientation, scaled);
      ASSERT_TRUE(shrink.Start());
      for (int y = c.height - 1; y >= 0; --y) shrink.AddRow(source->RowStart(y));
      shrink.Finish();
      EXPECT_EQ(PixelArea(scaled), PixelArea(*expected)) << "orientation " << orientation << ", " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AreaShrink, EveryTarget, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const auto& info) { return std::string(hwy::TargetName(info.param)); });

// ---------------------------------------------------------------- the frame

TEST(ScaleTo, ZeroSideIsRefusedWithoutText) {
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}}) {
    auto pOwned = UniformPicture(4, 4, 9);
    Picture& p = *pOwned;
    p.SetLastError("earlier");
    EXPECT_FALSE(p.ScaleTo(w, h));
    EXPECT_EQ(p.Width(), 4);
    EXPECT_STREQ(p.LastError(), "earlier");
  }
}

TEST(ScaleTo, SameSizeChangesNothing) {
  auto pOwned = UniformPicture(4, 3, 9);
  Picture& p = *pOwned;
  p.SetDpiX(300);
  uint8_t* pixels = p.Pixels();
  EXPECT_TRUE(p.ScaleTo(4, 3));
  // The very same block must remain, not an equal copy. The header's 300 dpi stays as well,
  // whereas a real resample puts it back to the default.
  EXPECT_EQ(p.Pixels(), pixels);
  EXPECT_EQ(p.Header().biXPelsPerMeter, 11811);

  Picture copy;
  EXPECT_TRUE(p.ScaleTo(4, 3, 4, &copy));
  EXPECT_EQ(copy.Width(), 4);
  EXPECT_EQ(PixelArea(copy), PixelArea(p));
}

TEST(ScaleTo, FailedCreateLeavesItsTextAndThePicture) {
  // 10000 x 10000 x 3 bytes is above the 256 MiB limit; a negative side counts as beyond it too.
  for (auto [w, h] : {std::pair{10000, 10000}, std::pair{-5, 3}}) {
    auto pOwned = UniformPicture(4, 3, 9);
    Picture& p = *pOwned;
    EXPECT_FALSE(p.ScaleTo(w, h));
    EXPECT_STREQ(p.LastError(), status::text::kPictureTooLarge);
    EXPECT_EQ(p.Width(), 4);
    EXPECT_EQ(p.Pixels()[0], 9);
  }
}

TEST(ScaleTo, EmptyPictureIsRefused) {
  Picture p;
  EXPECT_FALSE(p.ScaleTo(5, 5));
  EXPECT_FALSE(p.HasPixels());
}

TEST(ScaleTo, ViewReceiverKeepsItsContentsButTheCallSucceeds) {
  auto ownerOwned = UniformPicture(4, 4, 9);
  Picture& owner = *ownerOwned;
  Picture view;
  view.MakeView(owner);
  // True does not mean that the view was resized: it cannot take over the result, so it goes on
  // showing the owner's 4 x 4 pixels.
  EXPECT_TRUE(view.ScaleTo(2, 2));
  EXPECT_EQ(view.Width(), 4);
  EXPECT_EQ(view.Pixels(), owner.Pixels());
  EXPECT_EQ(owner.Width(), 4);
}

TEST(ScaleTo, DestinationReceivesResultAndSourceKeepsPixels) {
  auto pOwned = UniformPicture(4, 4, 9);
  Picture& p = *pOwned;
  Picture target;
  EXPECT_TRUE(p.ScaleTo(2, 2, 4, &target));
  EXPECT_EQ(p.Width(), 4);
  EXPECT_EQ(target.Width(), 2);
  EXPECT_EQ(GreyLevels(target), (std::vector<int>{9, 9, 9, 9}));
}

TEST(ScaleTo, KeepsSettingsButHeaderResolutionBecomesDefault) {
  auto pOwned = RandomPicture(6, 4, 8, false, 7);
  Picture& p = *pOwned;
  p.SetDpiX(300);
  p.SetDpiY(300);
  p.SetImportantColors(5);
  p.SetTransparentIndex(3);
  p.SetLastError("kept");
  p.Settings().progress = 42;
  p.Settings().codecOptions[4] = 77;
  ASSERT_TRUE(p.ScaleTo(3, 5));
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  // The settings and the header part ways here: DpiX still says 300, but the new header gets the
  // count for 96 dpi, 96 / 0.0254 rounded to 3780. The number of important colours is dropped too.
  EXPECT_EQ(p.Header().biXPelsPerMeter, 3780);
  EXPECT_EQ(p.Header().biYPelsPerMeter, 3780);
  EXPECT_EQ(p.ColorsImportant(), 0u);
  EXPECT_EQ(p.Settings().transparentIndex, 3);
  EXPECT_STREQ(p.LastError(), "kept");
  EXPECT_EQ(p.Settings().progress, 42);
  EXPECT_EQ(p.Settings().codecOptions[4], 77u);
  EXPECT_EQ(p.TypeId(), 4);
  BitmapInfoHeader copy;
  std::memcpy(&copy, p.BlockData(), sizeof copy);
  EXPECT_EQ(copy.biWidth, 3);
  EXPECT_EQ(copy.biXPelsPerMeter, 3780);
}

TEST(ScaleTo, AlphaIsTheNearestSample) {
  auto pOwned = UniformPicture(2, 2, 50);
  Picture& p = *pOwned;
  p.EnsureAlphaPlane();
  p.PutAlpha(0, 0, 1);
  p.PutAlpha(1, 0, 2);
  p.PutAlpha(0, 1, 3);
  p.PutAlpha(1, 1, 4);
  ASSERT_TRUE(p.ScaleTo(4, 3));
  ASSERT_TRUE(p.HasAlphaPlane());
  // xScale 0.5, yScale 0.6666667: source column x / 2, source row trunc(y * 2 / 3)
  const std::vector<uint8_t> expected{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4};
  EXPECT_EQ(std::vector<uint8_t>(p.AlphaPointer(), p.AlphaPointer() + 12), expected);

  auto opaqueOwned = UniformPicture(2, 2, 50);
  Picture& opaque = *opaqueOwned;
  ASSERT_TRUE(opaque.ScaleTo(4, 3));
  EXPECT_FALSE(opaque.HasAlphaPlane());
}

// A true-colour picture with opacity shrinks with each colour weighted by its opacity and the
// opacity averaged: the black a transparent background hides never darkens the visible edge,
// and a drawing symmetric about the centre stays so (the nearest sample, the top-left of each
// cell, cut one side hard and left the other out).
struct WeightedShrinkCase {
  const char* name;
  int side, newSide;
  std::function<uint8_t(int x, int y)> alpha;  // over the colour 200, 100, 50; transparent pixels hide black
  int mirrorTolerance;  // the area rule truncates its terms: a non-whole factor may differ by a level
};

TEST(ScaleTo, WeighsColoursByOpacityWhenItShrinks) {
  const auto disc = [](int side) {
    return [side](int x, int y) {
      const double c = (side - 1) / 2.0, dx = x - c, dy = y - c;
      return uint8_t(dx * dx + dy * dy < (side * 0.4) * (side * 0.4) ? 255 : 0);
    };
  };
  const auto framed = [](int side, uint8_t inside) {
    return [side, inside](int x, int y) {
      return uint8_t(x == 0 || y == 0 || x == side - 1 || y == side - 1 ? 0 : inside);
    };
  };
  const WeightedShrinkCase cases[] = {
      {"DiscWholeFactor", 40, 10, disc(40), 0},
      {"DiscSplitPixels", 40, 13, disc(40), 1},
      {"TransparentBorder", 17, 11, framed(17, 255), 1},
      {"HalfTransparentSquare", 24, 8, framed(24, 128), 0},
  };
  for (const WeightedShrinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p(uint32_t(c.side), uint32_t(c.side), 24, 1);
    ASSERT_TRUE(p.EnsureAlphaPlane());
    for (int y = 0; y < c.side; ++y)
      for (int x = 0; x < c.side; ++x) {
        const uint8_t a = c.alpha(x, y);
        p.PutAlpha(x, y, a);
        p.PutColorRef(x, y, a == 0 ? 0 : 200 + 256 * 100 + 65536 * 50);
      }
    ASSERT_TRUE(p.ScaleTo(c.newSide, c.newSide));
    ASSERT_TRUE(p.HasAlphaPlane());
    const int n = c.newSide;
    bool anyPartial = false;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const int a = p.AlphaAt(x, y);
        anyPartial = anyPartial || (a != 0 && a != p.AlphaAt(n / 2, n / 2));
        EXPECT_LE(std::abs(a - p.AlphaAt(n - 1 - x, y)), c.mirrorTolerance) << x << "," << y;
        EXPECT_LE(std::abs(a - p.AlphaAt(x, n - 1 - y)), c.mirrorTolerance) << x << "," << y;
        if (a == 0) continue;
        // The colour seen is the colour drawn, to the rounding of colours weighted in 8 bits:
        // a level at most where the copy is half opaque or more, more where it is faint. The
        // colours averaged with the hidden black would be darker by the transparent share.
        const RgbQuad colour = p.ColorAt(x, y, false);
        const int tolerance = std::max(1, 255 / a);
        EXPECT_NEAR(colour.red, 200, tolerance) << x << "," << y;
        EXPECT_NEAR(colour.green, 100, tolerance) << x << "," << y;
        EXPECT_NEAR(colour.blue, 50, tolerance) << x << "," << y;
      }
    EXPECT_TRUE(anyPartial) << "the edge is averaged, not cut";
  }
}

// A paletted picture cannot blend opacity: where the nearest sample is see-through the copy is,
// and an opaque colour is never matched to a see-through entry, even one of the same colour.
struct PaletteTransparencyCase {
  const char* name;
  std::vector<RgbQuad> palette;  // reserved byte: the entry's alpha when paletteAlpha is set
  bool paletteAlpha;
  int32_t transparentIndex;
  std::vector<uint8_t> indices;  // 2 x 2, bottom row first
  std::vector<uint8_t> expected;  // 4 x 2 after ScaleTo(4, 2), bottom row first
};

class PaletteTransparency : public ::testing::TestWithParam<PaletteTransparencyCase> {};

// Width doubles and height stays, so destination columns 0 and 1 take their transparency from
// source column 0, and columns 2 and 3 from source column 1.
TEST_P(PaletteTransparency, FollowsTheNearestSample) {
  const PaletteTransparencyCase& c = GetParam();
  Picture p(2, 2, 8, 3);
  for (size_t i = 0; i < c.palette.size(); ++i) p.SetPaletteEntry(uint8_t(i), c.palette[i]);
  p.SetImportantColors(uint32_t(c.palette.size()));
  p.Settings().paletteAlphaOn = c.paletteAlpha;
  p.SetTransparentIndex(c.transparentIndex);
  for (int i = 0; i < 4; ++i) p.PutIndex(i % 2, i / 2, c.indices[size_t(i)]);
  ASSERT_TRUE(p.ScaleTo(4, 2));
  std::vector<uint8_t> got;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) got.push_back(p.IndexAt(x, y));
  EXPECT_EQ(got, c.expected);
}

const RgbQuad kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kClearWhite{255, 255, 255, 0},
    kClearBlack{0, 0, 0, 0};

// In the first case entries 0 and 1 are both white and 0 is transparent. Columns 2 and 3 sample
// entry 1, whose colour would match entry 0 first, so the result must be moved to 1. In the last
// case the top row starts with opaque black, 3, which must not become the clear black listed
// before it, 2.
INSTANTIATE_TEST_SUITE_P(
    ScaleTo, PaletteTransparency,
    ::testing::Values(
        // the transparent entry has the colour of an opaque one listed after it
        PaletteTransparencyCase{"TransparentTwinOfAnOpaqueEntry", {kWhite, kWhite, kBlack}, false, 0,
                                {0, 1, 0, 1}, {0, 0, 1, 1, 0, 0, 1, 1}},
        // a transparent black background whose colour an earlier opaque entry also has
        PaletteTransparencyCase{"TransparentBackgroundAfterOpaqueTwin", {kBlack, kWhite, kBlack}, false, 2,
                                {2, 1, 2, 2}, {2, 2, 1, 1, 2, 2, 2, 2}},
        // opaque white must not land on the first, see-through white entry
        PaletteTransparencyCase{"SeeThroughPaletteAlpha", {kClearWhite, kWhite, kClearBlack, kBlack}, true, -1,
                                {1, 1, 3, 2}, {1, 1, 1, 1, 3, 3, 2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleTo, CancelBeforeTheFirstRowGivesBlackRowsAndRestoresProgress) {
  struct Case {
    int newWidth, newHeight;  // both paths
  };
  // 6 x 4 to 3 x 2 takes the area path, 9 x 8 the bilinear one. A cancel is not a failure: ScaleTo
  // returns true with a picture of the new size, so a caller has to look at cancelRequest, which
  // stays set.
  for (Case c : {Case{3, 2}, Case{9, 8}}) {
    auto pOwned = UniformPicture(6, 4, 200);
    Picture& p = *pOwned;
    p.EnsureAlphaPlane();
    p.Settings().progress = 7;
    p.SetCancelRequest(1);
    ASSERT_TRUE(p.ScaleTo(c.newWidth, c.newHeight));
    EXPECT_EQ(p.Width(), c.newWidth);
    EXPECT_EQ(PixelArea(p), std::vector<uint8_t>(p.Header().biSizeImage, 0));
    EXPECT_EQ(p.AlphaAt(0, 0), 255);  // the alpha stage still runs
    EXPECT_EQ(p.Settings().progress, 7);
    EXPECT_EQ(p.Settings().cancelRequest, 1);
  }
}

TEST(ScaleTo, ProgressCountsRowsOfTheSourceBeingRead) {
  auto areaOwned = UniformPicture(10, 10, 1);
  Picture& area = *areaOwned;
  Picture target;
  // With a separate destination the source keeps the last progress value written. Scaling in place
  // puts the earlier value back, as the tests above show.
  ASSERT_TRUE(area.ScaleTo(5, 5, 4, &target));
  EXPECT_EQ(area.Settings().progress, 90);  // source rows: 100 * 9 / 10
  auto bilinearOwned = UniformPicture(10, 10, 1);
  Picture& bilinear = *bilinearOwned;
  ASSERT_TRUE(bilinear.ScaleTo(20, 4, 4, &target));
  EXPECT_EQ(bilinear.Settings().progress, 75);  // destination rows: 100 * 3 / 4
}

// ---------------------------------------------------------------- large shrinks and large sides

struct UniformCase {
  int width, height, newWidth, newHeight;
  uint8_t level;
  // The lower bound is one below the level, because the divisions truncate and the weights are
  // rounded down.
  int low, high;  // every output byte lies in [low, high]
};

class UniformStaysUniform : public ::testing::TestWithParam<UniformCase> {};

TEST_P(UniformStaysUniform, AllBytesNearTheLevel) {
  const UniformCase& c = GetParam();
  auto pOwned = UniformPicture(c.width, c.height, c.level);
  Picture& p = *pOwned;
  ASSERT_TRUE(p.ScaleTo(c.newWidth, c.newHeight));
  for (int y = 0; y < p.Height(); ++y) {
    const uint8_t* row = p.RowStart(y);
    for (int k = 0; k < 3 * p.Width(); ++k) {
      ASSERT_GE(row[k], c.low) << "byte " << k << " of row " << y;
      ASSERT_LE(row[k], c.high) << "byte " << k << " of row " << y;
    }
  }
}

// For 200 x 200 to 2 x 2 a cell holds 10000 pixels, and 10000 * 255 * 1000 is 2550000000, past the
// largest signed 32-bit number. The long cases come in both directions because columns and rows
// are closed by separate code in an area shrink.
INSTANTIATE_TEST_SUITE_P(
    ScaleTo, UniformStaysUniform,
    ::testing::Values(
        // 100 x 100 and 400 x 300 source pixels per destination pixel: far beyond 32-bit sums
        UniformCase{200, 200, 2, 2, 255, 254, 255}, UniformCase{800, 600, 2, 2, 255, 254, 255},
        // 3 000 000 source pixels in one: the total weight itself passes 2^31
        UniformCase{3000, 1000, 1, 1, 255, 254, 255}, UniformCase{7, 5, 3, 2, 255, 254, 255},
        // sides where the float cell ends drift by more than a pixel: columns or rows
        // would be closed once too often (8652) or too seldom (8861)
        UniformCase{12000, 2, 8652, 1, 100, 99, 100}, UniformCase{12000, 2, 8861, 1, 100, 99, 100},
        UniformCase{2, 12000, 1, 8652, 100, 99, 100}, UniformCase{2, 12000, 1, 8861, 100, 99, 100}),
    [](const auto& info) {
      const UniformCase& c = info.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) + "_to_" + std::to_string(c.newWidth) +
             "x" + std::to_string(c.newHeight);
    });

// ---------------------------------------------------------------- out of memory

// Run in a child process: the address-space limit must not reach the other tests.
[[noreturn]] void ShrinkWithTooLittleAddressSpace() {
  constexpr int kWidth = 4'000'000;  // the working rows need about 200 MB, the pictures 36 MB
  // Allocated before the address space is measured, so the source's 24 MB are already part of the
  // figure the limit is built on.
  auto pOwned = UniformPicture(kWidth, 2, 77);
  Picture& p = *pOwned;
  p.SetLastError("before");
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // Leaves 64 MiB beyond what is mapped now: room for the 12 MB result but not for two working
  // rows of 4000000 * 3 * 8 bytes, 96 MB each. The page count is taken as 4096 bytes per page.
  const rlim_t limit = rlim_t(pages) * 4096 + (64u << 20);
  const rlimit r{limit, limit};
  // Exit code 2 means the limit could not be set up, 1 that ScaleTo misbehaved. Either one fails
  // the test, which accepts only 0.
  if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) std::exit(2);
  const bool scaled = p.ScaleTo(kWidth - 1, 1);
  // The last byte of the last row is checked as well as the size, and the old text must still be
  // there: running out of working memory reports false and sets no message.
  const bool unchanged = p.Width() == kWidth && p.Height() == 2 && p.RowStart(1)[3 * kWidth - 1] == 77 &&
                         std::strcmp(p.LastError(), "before") == 0;
  std::exit(!scaled && unchanged ? 0 : 1);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ScaleToDeathTest, OutOfMemoryForWorkingRowsFailsCleanly) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  // The threadsafe style runs the test program again for the child, so the child does not start as
  // a bare fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ShrinkWithTooLittleAddressSpace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
