// ScaleTo: resizes a Picture by bilinear interpolation, or by area averaging when a true-colour
// picture shrinks in both directions (its colours weighted by their opacity when it has an
// alpha plane that is not all opaque, opacity_weights.h).
//
// Results must not depend on how fast the code is: every value that is rounded to a 32-bit float
// is rounded at the same point as in the plain per-pixel form, and the area sums are formed from
// the same integer terms (only the order of exact integer additions differs). The plain form lives
// in tests/picture/resample_test.cpp, which checks this code against it byte for byte.
#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "picture/area_average.h"
#include "picture/bilinear_scale.h"
#include "picture/opacity_weights.h"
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

// Source row y (bottom-up) as the shrink averages it: the picture's own row, or one made from
// it (its colours weighted by opacity, its opacity) in a buffer the caller keeps.
using RowOf = std::function<const uint8_t*(int32_t y)>;

class AreaShrink {
 public:
  AreaShrink(Picture& source, Picture& scaled, float xScale, float yScale, RowOf rowOf)
      : source_(source),
        scaled_(scaled),
        width_(source.Width()),
        height_(source.Height()),
        newWidth_(scaled.Width()),
        newHeight_(scaled.Height()),
        xScale_(xScale),
        yScale_(yScale),
        quotient_(area_average::TotalWeight(xScale, yScale)),
        sums_(width_, columns_, newWidth_, false),
        rowOf_(std::move(rowOf)) {}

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
  const RowOf rowOf_;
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
    const uint8_t* row = rowOf_(int32_t(y));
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

bool RunAreaShrink(Picture& source, Picture& scaled, float xScale, float yScale) {
  return AreaShrink(source, scaled, xScale, yScale, [&source](int32_t y) { return source.RowStart(y); }).Run();
}

// The area average of a picture with an alpha plane (opacity_weights.h): the weighted colours
// into `scaled`, the opacity into a picture of its own, then the colours divided by it. The
// source is only read.
bool RunWeightedAreaShrink(Picture& source, Picture& scaled, float xScale, float yScale) {
  const size_t width = size_t(source.Width());
  const area_average::Array<uint8_t> row = area_average::TryAllocateArray<uint8_t>(3 * width);
  Picture opacity(0);
  if (!row || !opacity.Create(uint32_t(scaled.Width()), uint32_t(scaled.Height()), 24, source.TypeId()) ||
      !scaled.EnsureAlphaPlane()) {
    return false;
  }
  std::memset(opacity.Pixels(), 0, opacity.Header().biSizeImage);
  const auto weighed = [&](int32_t y) {
    opacity_weights::WeighRow(source.RowStart(y), source.AlphaPointer(0, y), width, row.get());
    return static_cast<const uint8_t*>(row.get());
  };
  const auto spread = [&](int32_t y) {
    opacity_weights::SpreadOpacity(source.AlphaPointer(0, y), width, row.get());
    return static_cast<const uint8_t*>(row.get());
  };
  if (!AreaShrink(source, scaled, xScale, yScale, weighed).Run() ||
      !AreaShrink(source, opacity, xScale, yScale, spread).Run()) {
    return false;
  }
  opacity_weights::Unweigh(scaled, opacity);
  return true;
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

// Opacity is not interpolated in a bilinear resample: each destination pixel takes the source
// pixel at its sample point (outside the source: transparent, as AlphaAt answers).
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

  // A shrink that averages areas weighs each colour by its opacity, unless all is opaque.
  const bool areas = opacity_weights::AveragesAreas(*this, newWidth, newHeight);
  const bool weighted = areas && HasAlphaPlane() && !opacity_weights::AllOpaque(*this);
  const bool computed = weighted ? RunWeightedAreaShrink(*this, scaled, xScale, yScale)
                        : areas  ? RunAreaShrink(*this, scaled, xScale, yScale)
                                 : RunBilinear(*this, scaled, xScale, yScale);
  if (!computed) return false;  // out of memory for the working rows: this Picture is unchanged

  if (!weighted) ResampleAlpha(*this, scaled, xScale, yScale);
  // A view cannot take the result; the call still counts as done.
  (destination ? destination : this)->TakeOver(scaled, true);
  return true;
}
