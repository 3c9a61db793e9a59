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
#include "picture/bilinear_scale.h"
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

bool RunBilinear(Picture& source, Picture& scaled, float xScale, float yScale) {
  bilinear::Scale scale(source, source.Width(), source.Height(), scaled, xScale, yScale);
  if (!scale.Start()) return false;
  for (int64_t y = 0; y < scaled.Height(); ++y) {
    ReportProgress(source, y, scaled.Height());
    if (CancelRequested(source)) break;
    const bilinear::SamplePoint p = scale.RowsFor(y);
    scale.WriteRow(y, source.RowStart(int32_t(p.low)), source.RowStart(int32_t(p.high)));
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
                            : RunBilinear(*this, scaled, xScale, yScale);
  if (!computed) return false;  // out of memory for the working rows: this Picture is unchanged

  ResampleAlpha(*this, scaled, xScale, yScale);
  // A view cannot take the result; the call still counts as done.
  (destination ? destination : this)->TakeOver(scaled, true);
  return true;
}
