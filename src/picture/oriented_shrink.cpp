#include "picture/oriented_shrink.h"

#include <cstring>

namespace {

bool TurnsQuarter(int32_t orientation) { return orientation >= 5 && orientation <= 8; }

float ScaleFactor(int64_t from, int64_t to) { return float(double(from) / double(to)); }

// Where stored column c and stored row r (counted from the top) land in the upright picture,
// whose row 0 is the bottom one, as the turns and mirrors of the JPEG reader place them.
int64_t UprightIndexOfColumn(int32_t orientation, int64_t c, int64_t width) {
  switch (orientation) {
    case 2: case 3: case 5: case 6: return width - 1 - c;
    default: return c;  // 1, 4: x = c; 7, 8: y = c
  }
}

int64_t UprightIndexOfRow(int32_t orientation, int64_t r, int64_t height) {
  switch (orientation) {
    case 3: case 4: case 5: case 8: return r;
    default: return height - 1 - r;  // 1, 2: y; 6, 7: x
  }
}

bool MirrorsColumns(int32_t orientation) {
  return UprightIndexOfColumn(orientation, 0, 2) == 1;
}

bool RowsRise(int32_t orientation) { return UprightIndexOfRow(orientation, 0, 2) == 0; }

}  // namespace

OrientedAreaShrink::OrientedAreaShrink(int32_t storedWidth, int32_t storedHeight, int32_t orientation, Picture& scaled)
    : scaled_(scaled),
      storedWidth_(storedWidth),
      storedHeight_(storedHeight),
      orientation_(orientation),
      quarterTurn_(TurnsQuarter(orientation)),
      rowsRise_(RowsRise(orientation)),
      columnCells_(quarterTurn_ ? scaled.Height() : scaled.Width()),
      rowCells_(quarterTurn_ ? scaled.Width() : scaled.Height()),
      columnScale_(ScaleFactor(storedWidth, columnCells_)),
      rowScale_(ScaleFactor(storedHeight, rowCells_)),
      quotient_(area_average::TotalWeight(quarterTurn_ ? rowScale_ : columnScale_,
                                          quarterTurn_ ? columnScale_ : rowScale_)),
      sums_(storedWidth_, columnPlan_, columnCells_, MirrorsColumns(orientation)) {}

bool OrientedAreaShrink::Start() {
  if (!area_average::MakeSplitPlan(columnPlan_, storedWidth_, columnCells_, columnScale_) ||
      !area_average::MakeSplitPlan(rowPlan_, storedHeight_, rowCells_, rowScale_) || !sums_.Start()) {
    return false;
  }
  line_ = area_average::TryAllocateArray<uint8_t>(3 * size_t(columnCells_));
  if (!line_) return false;
  // As in ScaleTo, a destination pixel that nothing reaches stays black.
  std::memset(scaled_.Pixels(), 0, scaled_.Header().biSizeImage);
  // Rising, the stored rows start in cell 0; falling, in the cell after the last split row.
  nextSplit_ = rowsRise_ ? 0 : rowPlan_.count - 1;
  building_ = rowsRise_ ? 0 : rowPlan_.count;
  return true;
}

// A split row at upright index at[k] gives 1000 - weight[k] to cell k and weight[k] to cell
// k + 1; whichever the stored rows met first is the one it completes.
void OrientedAreaShrink::AddRow(const uint8_t* row) {
  const int64_t r = nextRow_++;
  if (r >= storedHeight_) return;
  const int64_t i = UprightIndexOfRow(orientation_, r, storedHeight_);
  if (nextSplit_ >= 0 && nextSplit_ < rowPlan_.count && i == rowPlan_.at[nextSplit_]) {
    const int64_t k = nextSplit_, toNext = rowPlan_.weight[k];
    const int64_t* done = sums_.AddSplitRow(row, rowsRise_ ? area_average::kAccuracy - toNext : toNext);
    if (building_ < rowCells_) EmitLine(building_, done);
    building_ = rowsRise_ ? k + 1 : k;
    nextSplit_ += rowsRise_ ? 1 : -1;
    return;
  }
  if (building_ >= rowCells_) return;  // past the last destination row: ScaleTo drops these too
  sums_.AddWholeRow(row);
}

void OrientedAreaShrink::Finish() {
  const int64_t* done = sums_.Finish();
  if (building_ < rowCells_) EmitLine(building_, done);
}

// Upright, a line is a row of the copy; turned a quarter, a column, written a pixel at a time.
void OrientedAreaShrink::EmitLine(int64_t cell, const int64_t* sums) {
  if (!quarterTurn_) {
    quotient_.Divide(sums, 3 * size_t(columnCells_), scaled_.RowStart(int32_t(cell)));
    return;
  }
  quotient_.Divide(sums, 3 * size_t(columnCells_), line_.get());
  for (int64_t k = 0; k < columnCells_; ++k) std::memcpy(scaled_.RowStart(int32_t(k)) + 3 * cell, &line_[3 * k], 3);
}
