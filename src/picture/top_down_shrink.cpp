#include "picture/top_down_shrink.h"

#include <algorithm>
#include <cstring>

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
      quotient_(area_average::TotalWeight(xScale_, yScale_)),
      sums_(width_, columns_, newWidth_, false) {}

bool TopDownAreaShrink::Start() {
  if (!area_average::MakeSplitPlan(columns_, width_, newWidth_, xScale_) ||
      !area_average::MakeSplitPlan(rows_, height_, newHeight_, yScale_) || !sums_.Start()) {
    return false;
  }
  Restart();
  return true;
}

void TopDownAreaShrink::Restart() {
  sums_.Reset();
  // As in ScaleTo, a destination row that no source row closes stays black.
  std::memset(scaled_.Pixels(), 0, scaled_.Header().biSizeImage);
  nextY_ = height_ - 1;
  nextSplit_ = rows_.count - 1;
  v_ = rows_.count;  // rows above the last split belong to the row after it, when there is one
}

// A split row gives its upper share (the plan's weight) to destination row v_, which it
// completes, and the rest to the row below it.
void TopDownAreaShrink::AddRow(const uint8_t* row) {
  const int64_t y = nextY_--;
  if (y < 0) return;
  if (nextSplit_ >= 0 && y == rows_.at[nextSplit_]) {
    const int64_t* done = sums_.AddSplitRow(row, rows_.weight[nextSplit_]);
    if (v_ < newHeight_) EmitRow(v_, done);
    v_ = nextSplit_--;
    return;
  }
  if (v_ >= newHeight_) return;  // above the last destination row: ScaleTo ignores these too
  sums_.AddWholeRow(row);
}

void TopDownAreaShrink::Finish() {
  const int64_t* done = sums_.Finish();
  if (v_ < newHeight_) EmitRow(v_, done);
}

// ScaleTo writes a row that a split row closes only up to the cell after the last closing
// column, and the row after the last split row in full.
void TopDownAreaShrink::EmitRow(int64_t v, const int64_t* sums) {
  const int64_t cells = v < rows_.count ? std::min(columns_.count + 1, newWidth_) : newWidth_;
  uint8_t* out = scaled_.RowStart(int32_t(v));
  quotient_.Divide(sums, 3 * size_t(cells), out);
}
