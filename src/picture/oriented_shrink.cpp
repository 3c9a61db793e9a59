#include "picture/oriented_shrink.h"

#include <algorithm>
#include <cstring>

using area_average::kAccuracy;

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

}  // namespace

OrientedAreaShrink::OrientedAreaShrink(int32_t storedWidth, int32_t storedHeight, int32_t orientation, Picture& scaled)
    : scaled_(scaled),
      storedWidth_(storedWidth),
      storedHeight_(storedHeight),
      orientation_(orientation),
      quarterTurn_(TurnsQuarter(orientation)),
      columnCells_(quarterTurn_ ? scaled.Height() : scaled.Width()),
      rowCells_(quarterTurn_ ? scaled.Width() : scaled.Height()),
      quotient_(area_average::TotalWeight(
          ScaleFactor(quarterTurn_ ? storedHeight : storedWidth, scaled.Width()),
          ScaleFactor(quarterTurn_ ? storedWidth : storedHeight, scaled.Height()))) {}

bool OrientedAreaShrink::MakeAxisMap(AxisMap& map, int64_t sourceCount, int64_t destCount, float scale) {
  area_average::SplitPlan plan;
  map.cell = area_average::TryAllocateArray<int32_t>(size_t(sourceCount));
  map.next = area_average::TryAllocateArray<int32_t>(size_t(sourceCount));
  if (!map.cell || !map.next || !area_average::MakeSplitPlan(plan, sourceCount, destCount, scale)) return false;
  int64_t k = 0;
  for (int64_t i = 0; i < sourceCount; ++i) {
    map.cell[i] = int32_t(k);
    if (k < plan.count && i == plan.at[k]) map.next[i] = int32_t(plan.weight[k++]);
  }
  return true;
}

bool OrientedAreaShrink::Start() {
  const int64_t uprightWidth = quarterTurn_ ? storedHeight_ : storedWidth_;
  const int64_t uprightHeight = quarterTurn_ ? storedWidth_ : storedHeight_;
  AxisMap xMap, yMap;
  if (!MakeAxisMap(xMap, uprightWidth, scaled_.Width(), ScaleFactor(uprightWidth, scaled_.Width())) ||
      !MakeAxisMap(yMap, uprightHeight, scaled_.Height(), ScaleFactor(uprightHeight, scaled_.Height())))
    return false;
  AxisMap& columnMap = quarterTurn_ ? yMap : xMap;
  rowMap_ = std::move(quarterTurn_ ? xMap : yMap);
  columnCell_ = area_average::TryAllocateArray<int32_t>(size_t(storedWidth_));
  columnNext_ = area_average::TryAllocateArray<int32_t>(size_t(storedWidth_));
  columnSums_ = area_average::TryAllocateArray<uint16_t>(3 * size_t(storedWidth_));
  if (!columnCell_ || !columnNext_ || !columnSums_) return false;
  for (int64_t c = 0; c < storedWidth_; ++c) {
    const int64_t i = UprightIndexOfColumn(orientation_, c, storedWidth_);
    columnCell_[c] = columnMap.cell[i];
    columnNext_[c] = columnMap.next[i];
  }
  for (Line& line : lines_) {
    line.sums = area_average::TryAllocateArray<int64_t>(3 * size_t(columnCells_ + 2));
    if (!line.sums) return false;
  }
  // As in ScaleTo, a destination pixel that nothing reaches stays black.
  std::memset(scaled_.Pixels(), 0, scaled_.Header().biSizeImage);
  return true;
}

void OrientedAreaShrink::AddRow(const uint8_t* row) {
  const int64_t r = nextRow_++;
  if (r >= storedHeight_) return;
  const int64_t i = UprightIndexOfRow(orientation_, r, storedHeight_);
  const int64_t cell = rowMap_.cell[i], toNext = rowMap_.next[i];
  if (toNext != 0) {
    SplitRow(row, cell, toNext);
    return;
  }
  if (cell >= rowCells_) return;  // past the last destination row: ScaleTo drops these too
  if (pendingRows_ > 0 && pendingCell_ != cell) FlushColumnSums();
  pendingCell_ = cell;
  area_average::AddRowToColumnSums(columnSums_.get(), row, 3 * size_t(storedWidth_));
  if (++pendingRows_ == area_average::kRowsPerColumnSum) FlushColumnSums();
}

void OrientedAreaShrink::Finish() {
  FlushColumnSums();
  for (Line& line : lines_) {
    if (line.cell >= 0) EmitLine(line);
  }
}

// Cells are met in stored order without ever coming back, so a line whose cell the current
// row does not touch is complete.
void OrientedAreaShrink::RetireLinesOutside(int64_t first, int64_t last) {
  for (Line& line : lines_) {
    if (line.cell >= 0 && (line.cell < first || line.cell > last)) EmitLine(line);
  }
}

int64_t* OrientedAreaShrink::LineFor(int64_t cell) {
  if (cell >= rowCells_) return nullptr;
  for (Line& line : lines_) {
    if (line.cell == cell) return line.sums.get();
  }
  for (Line& line : lines_) {
    if (line.cell < 0) {
      std::fill_n(line.sums.get(), 3 * size_t(columnCells_ + 2), 0);
      line.cell = cell;
      return line.sums.get();
    }
  }
  return nullptr;  // not reached: a row touches at most two cells and the others are retired
}

// Whole rows: 1000 thousandths per row, so the weighted sum is the column weight times the
// summed bytes, the same integers as weighting every row.
void OrientedAreaShrink::FlushColumnSums() {
  if (pendingRows_ == 0) return;
  RetireLinesOutside(pendingCell_, pendingCell_);
  int64_t* sums = LineFor(pendingCell_);
  const uint16_t* column = columnSums_.get();
  for (int64_t c = 0; c < storedWidth_; ++c, column += 3) {
    const int64_t toNext = columnNext_[c], keep = kAccuracy - toNext;
    int64_t* cell = sums + 3 * int64_t(columnCell_[c]);
    for (int j = 0; j < 3; ++j) {
      cell[j] += keep * column[j];
      cell[3 + j] += toNext * column[j];
    }
  }
  std::memset(columnSums_.get(), 0, 3 * size_t(storedWidth_) * sizeof(uint16_t));
  pendingRows_ = 0;
}

// A row split between destination cells `cell` and `cell + 1` along the stored rows. Where a
// pixel is split along both axes each quarter is truncated on its own, as ScaleTo does.
void OrientedAreaShrink::SplitRow(const uint8_t* row, int64_t cell, int64_t toNext) {
  FlushColumnSums();
  RetireLinesOutside(cell, cell + 1);
  int64_t* here = LineFor(cell);
  int64_t* next = LineFor(cell + 1);
  const int64_t keepY = kAccuracy - toNext, wY = toNext;
  for (int64_t c = 0; c < storedWidth_; ++c, row += 3) {
    const int64_t k = 3 * int64_t(columnCell_[c]);
    const int64_t wX = columnNext_[c], keepX = kAccuracy - wX;
    for (int j = 0; j < 3; ++j) {
      const int64_t s = row[j];
      if (wX == 0) {
        if (here) here[k + j] += s * keepY;
        if (next) next[k + j] += s * wY;
        continue;
      }
      if (here) {
        here[k + j] += (s * keepY * keepX) / kAccuracy;
        here[k + 3 + j] += (s * keepY * wX) / kAccuracy;
      }
      if (next) {
        next[k + j] += (s * wY * keepX) / kAccuracy;
        next[k + 3 + j] += (s * wY * wX) / kAccuracy;
      }
    }
  }
}

void OrientedAreaShrink::EmitLine(Line& line) {
  const int64_t* sums = line.sums.get();
  for (int64_t k = 0; k < columnCells_; ++k) {
    const int64_t x = quarterTurn_ ? line.cell : k, y = quarterTurn_ ? k : line.cell;
    uint8_t* out = scaled_.RowStart(int32_t(y)) + 3 * x;
    for (int j = 0; j < 3; ++j) out[j] = quotient_(sums[3 * k + j]);
  }
  line.cell = -1;
}
