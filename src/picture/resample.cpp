// ScaleTo: resizes a Picture by bilinear interpolation, or by area averaging when a true-colour
// picture shrinks in both directions.
//
// Results must not depend on how fast the code is: every value that is rounded to a 32-bit float
// is rounded at the same point as in the plain per-pixel form, and the area sums are formed from
// the same integer terms (only the order of exact integer additions differs). The plain form lives
// in tests/picture/resample_test.cpp, which checks this code against it byte for byte.
#include <algorithm>
#include <cstring>

#include "picture/area_average.h"
#include "picture/bilinear_scale.h"
#include "picture/picture.h"
#include "picture/row_sums.h"

namespace {

float StoreAsFloat(double value) { return static_cast<float>(value); }

void ReportProgress(Picture& source, int64_t done, int64_t total) {
  source.Settings().progress = int32_t(100 * done / total);
}

bool CancelRequested(const Picture& source) { return source.Settings().cancelRequest != 0; }

// ---------------------------------------------------------------- area averaging

using area_average::SplitPlan;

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
        quotient_(area_average::TotalWeight(xScale, yScale)),
        sums_(width_, columns_, newWidth_, false) {}

  // False only when the working memory cannot be had; nothing has been touched then.
  bool Run();

 private:
  void WriteRow(uint8_t* out, const int64_t* sums, int64_t cells) const;

  Picture& source_;
  Picture& scaled_;
  const int64_t width_, height_, newWidth_, newHeight_;
  const float xScale_, yScale_;
  const area_average::Divider quotient_;
  SplitPlan columns_, rows_;
  area_average::RowSums sums_;
};

// A split row keeps its lower share (1000 less the plan's weight) in destination row v, which
// it completes: every cell up to the one after the last closing column. The row after the last
// split row ends with the picture and is written in full.
bool AreaShrink::Run() {
  if (!area_average::MakeSplitPlan(columns_, width_, newWidth_, xScale_) ||
      !area_average::MakeSplitPlan(rows_, height_, newHeight_, yScale_) || !sums_.Start()) {
    return false;
  }
  int64_t v = 0;  // destination row being built; also the number of split rows passed
  for (int64_t y = 0; y < height_; ++y) {
    ReportProgress(source_, y, height_);
    if (CancelRequested(source_)) break;
    if (v >= newHeight_) continue;  // every destination row is written: the rest has nowhere to go
    const uint8_t* row = source_.RowStart(int32_t(y));
    if (v < rows_.count && y == rows_.at[v]) {
      const int64_t* done = sums_.AddSplitRow(row, area_average::kAccuracy - rows_.weight[v]);
      WriteRow(scaled_.RowStart(int32_t(v)), done, std::min(columns_.count + 1, newWidth_));
      ++v;
    } else {
      sums_.AddWholeRow(row);
    }
  }
  const int64_t* rest = sums_.Finish();
  if (v < newHeight_) WriteRow(scaled_.RowStart(int32_t(v)), rest, newWidth_);
  return true;
}

void AreaShrink::WriteRow(uint8_t* out, const int64_t* sums, int64_t cells) const {
  quotient_.Divide(sums, 3 * size_t(cells), out);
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
    Refuse(status::kPictureTooLarge);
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
