/*
 * Shrinks source rows into destination rows by gathering bytes first and weighing them late. Whole
 * rows pile up in 16-bit column sums and a split row's bytes wait in a buffer, until a flush
 * weighs them together and adds them to the cells. Start must succeed before a row is given, and
 * two accumulator rows trade places at each split row.
 */
#include "picture/row_sums.h"

#include <cstring>
#include <utility>

#include "picture/area_kernels.h"

namespace area_average {

// The split plan is held by reference, so the caller must keep it alive as long as this object.
RowSums::RowSums(int64_t width, const SplitPlan& columns, int64_t cells, bool mirrored)
    : width_(width), cells_(cells), columns_(columns), mirrored_(mirrored) {}

bool RowSums::Start() {
  const int64_t count = columns_.count;
  const size_t entries = 3 * size_t(cells_ + 2);
  boundaries_ = TryAllocateArray<int64_t>(size_t(count));
  straddleOffset_ = TryAllocateArray<int64_t>(size_t(count));
  const size_t lanes = 3 * size_t(count) + 3;
  keep_ = TryAllocateArray<double>(lanes);
  give_ = TryAllocateArray<double>(lanes);
  straddleBytes_ = TryAllocateArray<uint8_t>(lanes + 3);
  straddleSums_ = TryAllocateArray<uint16_t>(lanes + 3);
  building_ = TryAllocateArray<int64_t>(entries);
  other_ = TryAllocateArray<int64_t>(entries);
  columnSums_ = TryAllocateArray<uint16_t>(3 * size_t(width_) + 1);  // one spare for the straddle kernel
  weighed_ = TryAllocateArray<uint32_t>(3 * size_t(width_) + 1);  // one spare for the 4-lane loads
  opening_ = TryAllocateArray<uint8_t>(3 * size_t(width_));
  if (!boundaries_ || !straddleOffset_ || !keep_ || !give_ || !straddleBytes_ || !straddleSums_ || !building_ || !other_ || !columnSums_ || !weighed_ ||
      !opening_) {
    return false;
  }
  for (int64_t k = 0; k < count; ++k) {
    // Boundaries must rise along the source, while the offsets stay in cell order. With width 10
    // and splits at 3 and 6, mirroring gives offsets for columns 6 and 3 but boundaries 3, 6.
    const int64_t column = mirrored_ ? width_ - 1 - columns_.at[k] : columns_.at[k];
    boundaries_[mirrored_ ? count - 1 - k : k] = column;
    straddleOffset_[k] = 3 * column;
    for (int64_t j = 0; j < 3; ++j) {
      keep_[3 * k + j] = double(kAccuracy - columns_.weight[k]);
      // Shifted one cell on: a weight of 300 at k = 0 keeps 700 in cell 0 and gives 300 to cell 1.
      give_[3 * k + 3 + j] = double(columns_.weight[k]);
    }
  }
  hasOpening_ = false;
  pendingRows_ = 0;
  return true;
}

void RowSums::Reset() {
  const size_t entries = 3 * size_t(cells_ + 2);
  std::memset(building_.get(), 0, entries * sizeof(int64_t));
  std::memset(other_.get(), 0, entries * sizeof(int64_t));
  // Clearing the flag and the count is enough to disown the old opening row and column sums.
  hasOpening_ = false;
  pendingRows_ = 0;
}

void RowSums::AddWholeRow(const uint8_t* row) {
  if (pendingRows_ == 0) {
    StartColumnSums(columnSums_.get(), row, 3 * size_t(width_));
  } else {
    AddRowToColumnSums(columnSums_.get(), row, 3 * size_t(width_));
  }
  // A 16-bit sum holds at most 257 bytes of 255, so a tall destination row is flushed in several
  // parts.
  if (++pendingRows_ == kRowsPerColumnSum) Flush(nullptr, 0);
}

// The other row's sums past the cell after the last closed one are never reached and stay 0;
// the straddle kernel sets the others, so the row needs no clearing.
const int64_t* RowSums::AddSplitRow(const uint8_t* row, int64_t finishing) {
  Flush(row, uint32_t(finishing));
  std::swap(building_, other_);
  // Only now may the opening row be overwritten, as the flush above still weighs the previous one.
  std::memcpy(opening_.get(), row, 3 * size_t(width_));
  openingWeight_ = uint32_t(kAccuracy - finishing);
  hasOpening_ = openingWeight_ != 0;
  return other_.get();
}

const int64_t* RowSums::Finish() {
  Flush(nullptr, 0);
  // A second call adds nothing, because the flush leaves no rows pending.
  return building_.get();
}

// Everything kept back for the row being built, with `splitRow`'s share when one closes it: the
// runs of inside pixels summed per cell, then the straddling columns.
void RowSums::Flush(const uint8_t* splitRow, uint32_t finishing) {
  const bool whole = pendingRows_ > 0;
  // With nothing to finish, the split row adds no inside pixels here, but its straddling columns
  // must still reach the row it opens.
  const uint8_t* closing = finishing != 0 ? splitRow : nullptr;
  int64_t* acc = building_.get();
  if (whole || hasOpening_ || closing) {
    WeighColumns(weighed_.get(), whole ? columnSums_.get() : nullptr, hasOpening_ ? opening_.get() : nullptr,
                 openingWeight_, closing, finishing, 3 * size_t(width_));
    const int64_t count = columns_.count;
    if (mirrored_) {
      // Mirrored runs start at the last cell and step back.
      AddRunSums(weighed_.get(), width_, boundaries_.get(), count, acc + 3 * count, -3);
    } else {
      AddRunSums(weighed_.get(), width_, boundaries_.get(), count, acc, 3);
    }
  }
  // An opening row alone needs no straddle pass: its shares went in when it was split.
  if (whole || splitRow) {
    const StraddleLanes lanes{straddleOffset_.get(), keep_.get(),           give_.get(),
                              3 * size_t(columns_.count), 3 * width_ - 1, straddleBytes_.get(),
                              straddleSums_.get()};
    AddStraddles(lanes, whole ? columnSums_.get() : nullptr, splitRow, finishing, acc, other_.get());
  }
  pendingRows_ = 0;
  hasOpening_ = false;
}

}  // namespace area_average
