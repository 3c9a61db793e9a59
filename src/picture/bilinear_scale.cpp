#include "picture/bilinear_scale.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace bilinear {

using area_average::TryAllocateArray;

namespace {

float StoreAsFloat(double value) { return static_cast<float>(value); }

}  // namespace

// The palette search keeps a one-entry memo; a photo-like paletted picture rarely repeats the
// previous colour, so a small direct-mapped cache sits in front of it. It holds only answers
// the search gave, so the indices are the same.
class ClosestIndexCache {
 public:
  explicit ClosestIndexCache(Picture& scaled) : scaled_(scaled) { keys_.fill(kEmpty); }
  ~ClosestIndexCache() {
    // Leave the picture's own memo as the last search of the plain per-pixel form leaves it.
    if (used_) scaled_.ClosestIndex(last_);
  }
  ClosestIndexCache(const ClosestIndexCache&) = delete;
  ClosestIndexCache& operator=(const ClosestIndexCache&) = delete;

  uint8_t Find(RgbQuad color) {
    const uint32_t key = color.AsU32();
    const uint32_t slot = (key * 2654435761u) >> (32 - kBits);
    last_ = color;
    used_ = true;
    if (keys_[slot] != key) {
      keys_[slot] = key;
      indices_[slot] = scaled_.ClosestIndex(color);
    }
    return indices_[slot];
  }

 private:
  static constexpr int kBits = 12;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // reserved byte 255: never asked for here
  Picture& scaled_;
  std::array<uint32_t, 1 << kBits> keys_;
  std::array<uint8_t, 1 << kBits> indices_{};
  RgbQuad last_{};
  bool used_ = false;
};

// Which palette entries show see-through pixels: the transparent index, or every entry whose own
// alpha is below opaque. A paletted copy cannot blend opacity, so its transparency follows the
// same nearest-sample rule as the alpha plane, and the colour match of an opaque pixel is kept
// off these entries (else a transparent entry sharing an opaque one's colour swallows it, or an
// opaque colour turns see-through).
class SeeThroughEntries {
 public:
  explicit SeeThroughEntries(const Picture& source) {
    const int32_t transparent = source.Settings().transparentIndex;
    if (transparent >= 0 && uint32_t(transparent) < source.ColorsUsed()) {
      marked_[size_t(transparent)] = any_ = true;
    }
    if (source.Settings().paletteAlphaOn) {
      for (uint32_t i = 0; i < source.ColorsUsed(); ++i) {
        if (source.PaletteEntry(uint8_t(i)).reserved != 255) marked_[i] = any_ = true;
      }
    }
  }
  bool Any() const { return any_; }
  bool Has(uint8_t index) const { return marked_[index]; }

 private:
  std::array<bool, 256> marked_{};
  bool any_ = false;
};

namespace {

// The palette entry nearest to `color` among the opaque ones, by the distance ClosestIndex
// uses; every entry when none is opaque.
uint8_t ClosestOpaqueIndex(const Picture& picture, const SeeThroughEntries& seeThrough, RgbQuad color) {
  const RgbQuad* pal = picture.Palette();
  const uint32_t n = picture.ColorsImportant() ? std::min(picture.ColorsImportant(), picture.ColorsUsed())
                                               : picture.ColorsUsed();
  int64_t best = -1;
  uint32_t bestIndex = 0;
  for (int pass = 0; pass < 2 && best < 0; ++pass) {
    for (uint32_t i = 0; i < n; ++i) {
      if (pass == 0 && seeThrough.Has(uint8_t(i))) continue;
      const int64_t db = int64_t(pal[i].blue) - color.blue;
      const int64_t dg = int64_t(pal[i].green) - color.green;
      const int64_t dr = int64_t(pal[i].red) - color.red;
      const int64_t d = db * db + dg * dg + dr * dr;
      if (best < 0 || d < best) {
        best = d;
        bestIndex = i;
      }
    }
  }
  return uint8_t(bestIndex);
}

uint8_t PackedIndex(const uint8_t* row, int64_t x, uint32_t bitCount) {
  switch (bitCount) {
    case 8:
      return row[x];
    case 4:
      return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
    default:
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
}

void PutPackedIndex(uint8_t* row, int64_t x, uint32_t bitCount, uint8_t index) {
  switch (bitCount) {
    case 8:
      row[x] = index;
      break;
    case 4: {
      uint8_t& b = row[x >> 1];
      b = (x & 1) ? uint8_t((b & 0xF0) | (index & 0x0F)) : uint8_t((b & 0x0F) | ((index & 0x0F) << 4));
      break;
    }
    default: {
      uint8_t& b = row[x >> 3];
      const uint8_t mask = uint8_t(0x80 >> (x & 7));
      b = (index & 1) ? uint8_t(b | mask) : uint8_t(b & ~mask);
      break;
    }
  }
}

// The horizontal pass in double precision, truncated; the low 8 bits are the byte.
inline uint8_t Horizontal(float left, float right, double dx) {
  return uint8_t(int32_t(double(left) + (double(right) - double(left)) * dx));
}

}  // namespace

SamplePoint SampleAt(int64_t destIndex, float scale, int64_t last) {
  const float f = StoreAsFloat(double(destIndex) * double(scale));
  const int64_t whole = int64_t(f);
  SamplePoint p;
  p.fraction = StoreAsFloat(double(f) - double(whole));
  // f never passes the last source index for a picture that Create accepts, except when a tiny
  // picture is enlarged to millions of pixels; then the edge pixel is taken.
  p.low = std::min(whole, last);
  p.high = p.low + 1 > last ? last : p.low + 1;
  return p;
}

Scale::Scale(const Picture& source, int64_t width, int64_t height, Picture& scaled, float xScale, float yScale)
    : source_(source),
      scaled_(scaled),
      width_(width),
      height_(height),
      newWidth_(scaled.Width()),
      newHeight_(scaled.Height()),
      xScale_(xScale),
      yScale_(yScale) {}

Scale::~Scale() = default;

bool Scale::PlanColumns() {
  columns_ = TryAllocateArray<SamplePoint>(size_t(newWidth_));
  usedColumns_ = TryAllocateArray<int64_t>(size_t(std::min(width_, 2 * newWidth_)));
  vertical_ = TryAllocateArray<float>(3 * size_t(width_));
  if (!columns_ || !usedColumns_ || !vertical_) return false;
  const int64_t xmax = width_ - 1;
  int64_t lastUsed = -1;
  for (int64_t x = 0; x < newWidth_; ++x) {
    columns_[x] = SampleAt(x, xScale_, xmax);
    for (int64_t c : {columns_[x].low, columns_[x].high}) {
      if (c > lastUsed) usedColumns_[usedCount_++] = lastUsed = c;  // sample points never go back
    }
  }
  return true;
}

RgbQuad Scale::SourceColor(const uint8_t* row, int64_t x) const {
  if (source_.IsPaletted()) return palette_[PackedIndex(row, x, source_.BitCount())];
  return RgbQuad{row[3 * x], row[3 * x + 1], row[3 * x + 2], 0};
}

// The vertical pass, L = c1 + (c3 - c1) * dy rounded to float, depends only on the source
// column, so it is done once per column that any destination pixel reads.
void Scale::InterpolateRows(const uint8_t* low, const uint8_t* high, float dy) {
  const double d = dy;
  float* out = vertical_.get();
  for (int64_t i = 0; i < usedCount_; ++i) {
    const int64_t c = usedColumns_[i];
    const RgbQuad a = SourceColor(low, c), b = SourceColor(high, c);
    out[3 * c] = StoreAsFloat(double(int(b.blue) - int(a.blue)) * d + double(a.blue));
    out[3 * c + 1] = StoreAsFloat(double(int(b.green) - int(a.green)) * d + double(a.green));
    out[3 * c + 2] = StoreAsFloat(double(int(b.red) - int(a.red)) * d + double(a.red));
  }
}

void Scale::WriteColours(int64_t y) {
  ClosestIndexCache* cache = cache_.get();
  uint8_t* out = scaled_.RowStart(int32_t(y));
  const float* v = vertical_.get();
  for (int64_t x = 0; x < newWidth_; ++x) {
    const SamplePoint& p = columns_[x];
    const float* l = v + 3 * p.low;
    const float* r = v + 3 * p.high;
    const double dx = p.fraction;
    const uint8_t blue = Horizontal(l[0], r[0], dx);
    const uint8_t green = Horizontal(l[1], r[1], dx);
    const uint8_t red = Horizontal(l[2], r[2], dx);
    if (cache) {
      if (interpolated_) interpolated_[size_t(x)] = RgbQuad{blue, green, red, 0};
      PutPackedIndex(out, x, scaled_.BitCount(), cache->Find(RgbQuad{blue, green, red, 0}));
    } else {
      out[3 * x] = blue;
      out[3 * x + 1] = green;
      out[3 * x + 2] = red;
    }
  }
}

// `source` is the row of the nearest sample, RowsFor(y).low. A destination pixel whose nearest source sample shows a see-through entry takes that entry;
// any other pixel keeps its colour, matched among the opaque entries only.
void Scale::KeepTransparencyOfNearestSample(int64_t y, const uint8_t* source) {
  uint8_t* out = scaled_.RowStart(int32_t(y));
  const uint32_t bits = source_.BitCount();
  for (int64_t x = 0; x < newWidth_; ++x) {
    const int64_t sx = std::min(int64_t(StoreAsFloat(double(x) * double(xScale_))), width_ - 1);
    const uint8_t sampled = PackedIndex(source, sx, bits);
    const uint8_t matched = PackedIndex(out, x, bits);
    if (seeThrough_->Has(sampled)) {
      PutPackedIndex(out, x, bits, sampled);
    } else if (seeThrough_->Has(matched)) {
      // Find the interpolated colour again, away from the see-through entries.
      PutPackedIndex(out, x, bits, ClosestOpaqueIndex(scaled_, *seeThrough_, interpolated_[size_t(x)]));
    }
  }
}

bool Scale::Start() {
  if (!PlanColumns()) return false;
  if (source_.IsPaletted()) {
    for (uint32_t i = 0; i < 256; ++i) palette_[i] = source_.PaletteEntry(uint8_t(i));
    cache_ = std::make_unique<ClosestIndexCache>(scaled_);
    SeeThroughEntries entries(source_);
    if (entries.Any()) {
      seeThrough_ = std::make_unique<SeeThroughEntries>(entries);
      interpolated_ = TryAllocateArray<RgbQuad>(size_t(newWidth_));
      if (!interpolated_) return false;
    }
  }
  return true;
}

void Scale::WriteRow(int64_t y, const uint8_t* low, const uint8_t* high) {
  InterpolateRows(low, high, RowsFor(y).fraction);
  WriteColours(y);
  if (seeThrough_) KeepTransparencyOfNearestSample(y, low);
}

}  // namespace bilinear
