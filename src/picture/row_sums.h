// The sums of the destination row being built, fed the source rows that reach it in the order
// they come. ScaleTo (rows bottom first), TopDownAreaShrink (top first) and OrientedAreaShrink
// (stored rows of a turned picture) all shrink through it.
//
// A source row lies wholly inside one destination row (a whole row: every byte weighs 1000
// thousandths) or is split between two (a split row: `finishing` thousandths to the row it
// closes, the rest to the row it opens). Whole rows are only added up per byte; the bytes of a
// split row that lie inside a destination cell are kept back until the row closes, so that each
// destination row costs one pass along its source columns however its rows were split: the
// whole rows, the split row that opened it and the one that closes it are weighed together per
// byte and summed per cell at once. Only a byte in a straddling column of a split row is split
// along both axes; each of its four shares is truncated on its own, as ScaleTo's terms are.
#pragma once

#include <cstdint>

#include "picture/area_average.h"

namespace area_average {

class RowSums {
 public:
  // `width` source pixels of 3 bytes to `cells` destination cells as `columns` splits them;
  // `mirrored` when the source columns run against the cells (the last cell's pixels first).
  RowSums(int64_t width, const SplitPlan& columns, int64_t cells, bool mirrored);

  // Makes the working rows, all sums zero; false when memory runs out.
  bool Start();
  // All sums zero again, as Start leaves them, with the rows Start made.
  void Reset();
  void AddWholeRow(const uint8_t* row);
  // Completes the row being built with `finishing` thousandths of `row` and returns its sums
  // (3 per cell; valid until the next call), then starts the next row with the rest.
  const int64_t* AddSplitRow(const uint8_t* row, int64_t finishing);
  // The sums of the row being built, with everything given so far.
  const int64_t* Finish();

 private:
  void Flush(const uint8_t* splitRow, uint32_t finishing);

  const int64_t width_, cells_;
  const SplitPlan& columns_;
  const bool mirrored_;
  Array<int64_t> boundaries_;  // the straddling columns in rising order, for the runs between them
  Array<int64_t> straddleOffset_;  // per closed cell k: the first byte of the pixel split with cell k + 1
  // Per cell and channel: the thousandths of the cell's closing column that stay in it, and of
  // the previous cell's closing column that come to it.
  Array<double> keep_, give_;
  Array<uint8_t> straddleBytes_;   // the straddle kernel's scratch
  Array<uint16_t> straddleSums_;
  // The row being built, and the other: the row a split row just finished, or opens.
  Array<int64_t> building_, other_;
  Array<uint16_t> columnSums_;
  Array<uint32_t> weighed_;
  Array<uint8_t> opening_;  // the split row that opened the row being built
  uint32_t openingWeight_ = 0;
  bool hasOpening_ = false;
  int pendingRows_ = 0;
};

}  // namespace area_average
