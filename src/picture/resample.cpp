// ScaleTo: resizes a Picture by bilinear interpolation, or by area averaging when a true-colour
// picture shrinks in both directions.
//
// Results must not depend on how fast the code is: every value that is rounded to a 32-bit float
// is rounded at the same point as in the plain per-pixel form, and the area sums are formed from
// the same integer terms (only the order of exact integer additions differs). The plain form lives
// in tests/picture/resample_test.cpp, which checks this code against it byte for byte.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "picture/area_average.h"
#include "picture/picture.h"


namespace {

using area_average::Array;
using area_average::TryAllocateArray;

float StoreAsFloat(double value) { return static_cast<float>(value); }

void ReportProgress(Picture& source, int64_t done, int64_t total) {
  source.Settings().progress = int32_t(100 * done / total);
}

bool CancelRequested(const Picture& source) { return source.Settings().cancelRequest != 0; }

// ---------------------------------------------------------------- area averaging

using area_average::kAccuracy;
using area_average::SplitPlan;
using area_average::SumPixels;

class AreaShrink {
 public:
  AreaShrink(Picture& source, Picture& scaled, float xScale, float yScale)
      : source_(source),
        scaled_(scaled),
        width_(source.Width()),
        height_(source.Height()),
        newWidth_(scaled.Width()),
        newHeight_(scaled.Height()),
        xScale_(xScale),
        yScale_(yScale),
        quotient_(area_average::TotalWeight(xScale, yScale)) {}

  // False only when the working memory cannot be had; nothing has been touched then.
  bool Run();

 private:
  bool Allocate();
  void FlushColumnSums();
  void SplitRow(const uint8_t* row, int64_t wY, uint8_t* out);
  void FinishRowFromAcc(uint8_t* out) const;

  Picture& source_;
  Picture& scaled_;
  const int64_t width_, height_, newWidth_, newHeight_;
  const float xScale_, yScale_;
  const area_average::Divider quotient_;
  SplitPlan columns_, rows_;
  Array<int64_t> acc_, carry_;
  Array<uint16_t> columnSums_;
  int pendingRows_ = 0;
};

bool AreaShrink::Allocate() {
  const size_t accEntries = 3 * size_t(newWidth_) + 3;
  acc_ = TryAllocateArray<int64_t>(accEntries);
  carry_ = TryAllocateArray<int64_t>(accEntries);
  columnSums_ = TryAllocateArray<uint16_t>(3 * size_t(width_));
  return acc_ && carry_ && columnSums_ && area_average::MakeSplitPlan(columns_, width_, newWidth_, xScale_) &&
         area_average::MakeSplitPlan(rows_, height_, newHeight_, yScale_);
}

bool AreaShrink::Run() {
  if (!Allocate()) return false;
  int64_t v = 0;  // destination row being built; also the number of split rows passed
  for (int64_t y = 0; y < height_; ++y) {
    ReportProgress(source_, y, height_);
    if (CancelRequested(source_)) break;
    if (v >= newHeight_) continue;  // every destination row is written: the rest has nowhere to go
    const uint8_t* row = source_.RowStart(int32_t(y));
    if (v < rows_.count && y == rows_.at[v]) {
      FlushColumnSums();
      SplitRow(row, rows_.weight[v], scaled_.RowStart(int32_t(v)));
      std::swap(acc_, carry_);
      carry_[0] = carry_[1] = carry_[2] = 0;
      ++v;
    } else {
      area_average::AddRowToColumnSums(columnSums_.get(), row, 3 * size_t(width_));
      if (++pendingRows_ == area_average::kRowsPerColumnSum) FlushColumnSums();
    }
  }
  FlushColumnSums();
  if (v < newHeight_) FinishRowFromAcc(scaled_.RowStart(int32_t(v)));
  return true;
}

void AreaShrink::FlushColumnSums() {
  if (pendingRows_ == 0) return;
  area_average::AddColumnSums(columnSums_.get(), width_, columns_, acc_.get());
  std::memset(columnSums_.get(), 0, 3 * size_t(width_) * sizeof(uint16_t));
  pendingRows_ = 0;
}

// A row that straddles destination rows v and v + 1: its share goes to acc (row v) and carry
// (row v + 1), and every destination pixel of row v is finished at its closing column.
void AreaShrink::SplitRow(const uint8_t* row, int64_t wY, uint8_t* out) {
  int64_t* acc = acc_.get();
  int64_t* carry = carry_.get();
  const int64_t keepY = kAccuracy - wY;
  int64_t from = 0, inside[3];
  int64_t k = 0;
  for (; k < columns_.count; ++k, acc += 3, carry += 3, out += 3) {
    const int64_t at = columns_.at[k], wX = columns_.weight[k];
    const int64_t keepX = kAccuracy - wX;
    SumPixels(row, from, at, inside);
    const uint8_t* s = row + 3 * at;
    for (int j = 0; j < 3; ++j) {
      acc[j] += keepY * inside[j] + (s[j] * keepY * keepX) / kAccuracy;
      out[j] = quotient_(acc[j]);
      carry[j] += wY * inside[j] + (s[j] * wY * keepX) / kAccuracy;
      acc[3 + j] += (s[j] * keepY * wX) / kAccuracy;
      carry[3 + j] = (s[j] * wY * wX) / kAccuracy;  // starts the next cell's share of row v + 1
    }
    from = at + 1;
  }
  SumPixels(row, from, width_, inside);
  for (int j = 0; j < 3; ++j) {
    acc[j] += keepY * inside[j];
    carry[j] += wY * inside[j];
  }
  if (k < newWidth_) {  // the last cell was not closed by a column: it ends with the row
    for (int j = 0; j < 3; ++j) out[j] = quotient_(acc[j]);
  }
}

void AreaShrink::FinishRowFromAcc(uint8_t* out) const {
  const int64_t* acc = acc_.get();
  for (int64_t k = 0; k < 3 * newWidth_; ++k) out[k] = quotient_(acc[k]);
}

// ---------------------------------------------------------------- bilinear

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

// Position of a destination column or row in the source: the float sample point, its whole
// part and the float fraction, as the per-pixel form computes them.
struct SamplePoint {
  int64_t low, high;
  float fraction;
};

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

class BilinearScale {
 public:
  BilinearScale(Picture& source, Picture& scaled, float xScale, float yScale)
      : source_(source),
        scaled_(scaled),
        width_(source.Width()),
        height_(source.Height()),
        newWidth_(scaled.Width()),
        newHeight_(scaled.Height()),
        xScale_(xScale),
        yScale_(yScale) {}

  bool Run();

 private:
  bool PlanColumns();
  void InterpolateRows(const uint8_t* low, const uint8_t* high, float dy);
  void WriteRow(int64_t y, ClosestIndexCache* cache);
  RgbQuad SourceColor(const uint8_t* row, int64_t x) const;
  void KeepTransparencyOfNearestSample(int64_t y);

  Picture& source_;
  Picture& scaled_;
  const int64_t width_, height_, newWidth_, newHeight_;
  const float xScale_, yScale_;
  Array<SamplePoint> columns_;
  Array<int64_t> usedColumns_;  // source columns that some destination column reads
  int64_t usedCount_ = 0;
  Array<float> vertical_;  // per source column and channel: the vertical pass of this row
  std::array<RgbQuad, 256> palette_{};
  std::optional<SeeThroughEntries> seeThrough_;
  Array<RgbQuad> interpolated_;  // this row's colours before the palette match
};

bool BilinearScale::PlanColumns() {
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

RgbQuad BilinearScale::SourceColor(const uint8_t* row, int64_t x) const {
  if (source_.IsPaletted()) return palette_[PackedIndex(row, x, source_.BitCount())];
  return RgbQuad{row[3 * x], row[3 * x + 1], row[3 * x + 2], 0};
}

// The vertical pass, L = c1 + (c3 - c1) * dy rounded to float, depends only on the source
// column, so it is done once per column that any destination pixel reads.
void BilinearScale::InterpolateRows(const uint8_t* low, const uint8_t* high, float dy) {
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

// The horizontal pass in double precision, truncated; the low 8 bits are the byte.
inline uint8_t Horizontal(float left, float right, double dx) {
  return uint8_t(int32_t(double(left) + (double(right) - double(left)) * dx));
}

void BilinearScale::WriteRow(int64_t y, ClosestIndexCache* cache) {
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

// A destination pixel whose nearest source sample shows a see-through entry takes that entry;
// any other pixel keeps its colour, matched among the opaque entries only.
void BilinearScale::KeepTransparencyOfNearestSample(int64_t y) {
  const int64_t sy = std::min(int64_t(StoreAsFloat(double(y) * double(yScale_))), height_ - 1);
  const uint8_t* source = source_.RowStart(int32_t(sy));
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

bool BilinearScale::Run() {
  if (!PlanColumns()) return false;
  std::optional<ClosestIndexCache> cache;
  if (source_.IsPaletted()) {
    for (uint32_t i = 0; i < 256; ++i) palette_[i] = source_.PaletteEntry(uint8_t(i));
    cache.emplace(scaled_);
    SeeThroughEntries entries(source_);
    if (entries.Any()) {
      seeThrough_ = entries;
      interpolated_ = TryAllocateArray<RgbQuad>(size_t(newWidth_));
      if (!interpolated_) return false;
    }
  }
  const int64_t ymax = height_ - 1;
  for (int64_t y = 0; y < newHeight_; ++y) {
    ReportProgress(source_, y, newHeight_);
    if (CancelRequested(source_)) break;
    const SamplePoint p = SampleAt(y, yScale_, ymax);
    InterpolateRows(source_.RowStart(int32_t(p.low)), source_.RowStart(int32_t(p.high)), p.fraction);
    WriteRow(y, cache ? &*cache : nullptr);
    if (seeThrough_) KeepTransparencyOfNearestSample(y);
  }
  return true;
}

// ---------------------------------------------------------------- alpha

// Opacity is not interpolated: each destination pixel takes the source pixel at its sample
// point (outside the source: transparent, as AlphaAt answers).
void ResampleAlpha(const Picture& source, Picture& scaled, float xScale, float yScale) {
  if (!source.HasAlphaPlane() || !scaled.EnsureAlphaPlane()) return;
  const int64_t width = source.Width(), height = source.Height();
  const int64_t newWidth = scaled.Width(), newHeight = scaled.Height();
  const uint8_t* plane = source.AlphaPointer(0, 0);
  uint8_t* out = scaled.AlphaPointer(0, 0);
  for (int64_t y = 0; y < newHeight; ++y) {
    const int64_t sy = int64_t(StoreAsFloat(double(y) * double(yScale)));
    const uint8_t* row = sy < height ? plane + sy * width : nullptr;
    for (int64_t x = 0; x < newWidth; ++x, ++out) {
      const int64_t sx = int64_t(StoreAsFloat(double(x) * double(xScale)));
      *out = row && sx < width ? row[sx] : 0;
    }
  }
}

bool TakesAreaPath(const Picture& source, int32_t newWidth, int32_t newHeight) {
  return source.Width() > newWidth && source.Height() > newHeight && source.BitCount() == 24;
}

}  // namespace

bool Picture::ScaleTo(int32_t newWidth, int32_t newHeight, int32_t /*mode: one resampler for all*/,
                      Picture* destination) {
  if (newWidth == 0 || newHeight == 0) return false;
  if (newWidth == Width() && newHeight == Height()) {
    if (destination) destination->Duplicate(*this, true, true, true);
    return true;
  }
  // A negative side would reach Create as a size beyond its limit; say so without trying.
  if (newWidth < 0 || newHeight < 0) {
    SetLastError("PICTURE_MAX_MEMORY exceeded");
    return false;
  }
  if (!block_) return false;  // nothing to sample from

  const float xScale = float(double(Width()) / double(newWidth));
  const float yScale = float(double(Height()) / double(newHeight));

  Picture scaled(0);
  scaled.CopySettings(*this);
  if (!scaled.Create(uint32_t(newWidth), uint32_t(newHeight), BitCount(), TypeId())) {
    SetLastError(scaled.LastError());
    return false;
  }
  scaled.LoadPalette(Palette(), 256);
  // Rows a cancelled call does not reach come out black rather than as stale memory.
  std::memset(scaled.Pixels(), 0, scaled.Header().biSizeImage);

  const bool computed = TakesAreaPath(*this, newWidth, newHeight)
                            ? AreaShrink(*this, scaled, xScale, yScale).Run()
                            : BilinearScale(*this, scaled, xScale, yScale).Run();
  if (!computed) return false;  // out of memory for the working rows: this Picture is unchanged

  ResampleAlpha(*this, scaled, xScale, yScale);
  // A view cannot take the result; the call still counts as done.
  (destination ? destination : this)->TakeOver(scaled, true);
  return true;
}
