// The area-averaging shrink of a picture that EXIF turns or mirrors after decoding
// (orientations 2 to 8), done on the rows as the decoder delivers them, top row first. The
// result is byte for byte what turning the whole picture upright and then ScaleTo's area path
// give: every source pixel adds (byte x column weight x row weight) / 1000 to its destination
// cells, a term that does not depend on which axis is which, so the sums can be formed in the
// stored order and the cells placed where the upright picture has them.
#pragma once

#include <cstdint>

#include "picture/area_average.h"
#include "picture/picture.h"
#include "picture/row_sums.h"

class OrientedAreaShrink {
 public:
  // storedWidth x storedHeight is the picture as decoded; `orientation` is the EXIF value (1 to
  // 8, TIFF 6.0 meanings); `scaled` is the new upright picture, already made: 24 bits, narrower
  // and lower than the upright picture.
  OrientedAreaShrink(int32_t storedWidth, int32_t storedHeight, int32_t orientation, Picture& scaled);

  // Clears the new picture and makes the working rows; false when memory runs out.
  bool Start();
  // The next stored row (3 bytes per pixel, blue-green-red), the top row first; exactly
  // storedHeight rows, then Finish.
  void AddRow(const uint8_t* row);
  void Finish();

 private:
  void EmitLine(int64_t cell, const int64_t* sums);

  Picture& scaled_;
  const int64_t storedWidth_, storedHeight_;
  const int32_t orientation_;
  const bool quarterTurn_;  // stored columns run along the upright picture's rows
  const bool rowsRise_;     // going down the stored rows, the upright index along them rises
  const int64_t columnCells_, rowCells_;
  const float columnScale_, rowScale_;
  const area_average::Divider quotient_;
  area_average::SplitPlan columnPlan_, rowPlan_;  // along the stored columns and rows, upright order
  area_average::RowSums sums_;
  area_average::Array<uint8_t> line_;  // a finished line's bytes, turned a quarter
  int64_t nextRow_ = 0;
  int64_t nextSplit_ = 0;  // index in rowPlan_ of the next split row the stored rows meet
  int64_t building_ = 0;   // the destination cell along the stored rows being built
};
