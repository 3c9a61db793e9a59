#include "picture/top_down_shrink.h"

#include <algorithm>
#include <cstring>
#include <utility>

using area_average::kAccuracy;

namespace {

float ScaleFactor(int64_t from, int64_t to) { return float(double(from) / double(to)); }

}  // namespace

TopDownAreaShrink::TopDownAreaShrink(int32_t width, int32_t height, Picture& scaled)
    : scaled_(scaled),
      width_(width),
      height_(height),
      newWidth_(scaled.Width()),
      newHeight_(scaled.Height()),
      xScale_(ScaleFactor(width, scaled.Width())),
      yScale_(ScaleFactor(height, scaled.Height())),
      quotient_(area_average::TotalWeight(xScale_, yScale_)) {}

bool TopDownAreaShrink::Start() {
  const size_t accEntries = 3 * size_t(newWidth_) + 3;
  upper_ = area_average::TryAllocateArray<int64_t>(accEntries);
  lower_ = area_average::TryAllocateArray<int64_t>(accEntries);
  columnSums_ = area_average::TryAllocateArray<uint16_t>(3 * size_t(width_));
  if (!upper_ || !lower_ || !columnSums_ || !area_average::MakeSplitPlan(columns_, width_, newWidth_, xScale_) ||
      !area_average::MakeSplitPlan(rows_, height_, newHeight_, yScale_)) {
    return false;
  }
  // As in ScaleTo, a destination row that no source row closes stays black.
  std::memset(scaled_.Pixels(), 0, scaled_.Header().biSizeImage);
  nextY_ = height_ - 1;
  nextSplit_ = rows_.count - 1;
  v_ = rows_.count;  // rows above the last split belong to the row after it, when there is one
  pendingRows_ = 0;
  return true;
}

void TopDownAreaShrink::AddRow(const uint8_t* row) {
  const int64_t y = nextY_--;
  if (y < 0) return;
  if (nextSplit_ >= 0 && y == rows_.at[nextSplit_]) {
    FlushColumnSums();
    std::fill_n(lower_.get(), 3 * size_t(newWidth_) + 3, 0);
    SplitRow(row, rows_.weight[nextSplit_]);
    // Nothing lies between this split row and the one above: the upper row is complete.
    if (v_ < newHeight_) EmitRow(v_, upper_.get());
    std::swap(upper_, lower_);
    v_ = nextSplit_--;
    return;
  }
  if (v_ >= newHeight_) return;  // above the last destination row: ScaleTo ignores these too
  if (pendingRows_ == 0) {
    area_average::StartColumnSums(columnSums_.get(), row, 3 * size_t(width_));
  } else {
    area_average::AddRowToColumnSums(columnSums_.get(), row, 3 * size_t(width_));
  }
  if (++pendingRows_ == area_average::kRowsPerColumnSum) FlushColumnSums();
}

void TopDownAreaShrink::Finish() {
  FlushColumnSums();
  if (v_ < newHeight_) EmitRow(v_, upper_.get());
}

void TopDownAreaShrink::FlushColumnSums() {
  if (pendingRows_ == 0) return;
  area_average::AddColumnSums(columnSums_.get(), width_, columns_, upper_.get());
  pendingRows_ = 0;
}

// The same terms as ScaleTo's split row, truncated alike: the upper share (wY) completes
// destination row v_, the lower share (1000 - wY) starts row v_ - 1. A straddling byte times
// two weights is at most 255 * 1000 * 1000, so its terms are formed and truncated in 32 bits,
// which is the same integer as in 64 and several times cheaper per split column.
void TopDownAreaShrink::SplitRow(const uint8_t* row, int64_t wY) {
  int64_t* lower = lower_.get();
  int64_t* upper = upper_.get();
  const uint32_t upperY = uint32_t(wY), lowerY = uint32_t(kAccuracy - wY);
  int64_t from = 0, inside[3];
  for (int64_t k = 0; k < columns_.count; ++k, lower += 3, upper += 3) {
    const int64_t at = columns_.at[k];
    const uint32_t wX = uint32_t(columns_.weight[k]), keepX = uint32_t(kAccuracy) - wX;
    const uint32_t lowerKeep = lowerY * keepX, upperKeep = upperY * keepX;
    const uint32_t lowerNext = lowerY * wX, upperNext = upperY * wX;
    area_average::SumPixels(row, from, at, inside);
    const uint8_t* s = row + 3 * at;
    for (int j = 0; j < 3; ++j) {
      const uint32_t byte = s[j];
      lower[j] += int64_t(lowerY) * inside[j] + (byte * lowerKeep) / uint32_t(kAccuracy);
      upper[j] += int64_t(upperY) * inside[j] + (byte * upperKeep) / uint32_t(kAccuracy);
      lower[3 + j] += (byte * lowerNext) / uint32_t(kAccuracy);
      upper[3 + j] += (byte * upperNext) / uint32_t(kAccuracy);
    }
    from = at + 1;
  }
  area_average::SumPixels(row, from, width_, inside);
  for (int j = 0; j < 3; ++j) {
    lower[j] += int64_t(lowerY) * inside[j];
    upper[j] += int64_t(upperY) * inside[j];
  }
}

// ScaleTo writes a row that a split row closes only up to the cell after the last closing
// column, and the row after the last split row in full.
void TopDownAreaShrink::EmitRow(int64_t v, const int64_t* sums) {
  const int64_t cells = v < rows_.count ? std::min(columns_.count + 1, newWidth_) : newWidth_;
  uint8_t* out = scaled_.RowStart(int32_t(v));
  for (int64_t k = 0; k < 3 * cells; ++k) out[k] = quotient_(sums[k]);
}
