// The area-averaging shrink of ScaleTo for rows that arrive top row first, as a JPEG decoder
// delivers them. A photo can then be shrunk while it is decoded, without ever holding it
// whole: the result is byte for byte what ScaleTo's area path makes of the full picture.
#pragma once

#include <cstdint>

#include "picture/area_average.h"
#include "picture/picture.h"
#include "picture/row_sums.h"

class TopDownAreaShrink {
 public:
  // `scaled` is the new picture, already made: 24 bits, narrower and lower than
  // width x height (the case in which ScaleTo averages areas).
  TopDownAreaShrink(int32_t width, int32_t height, Picture& scaled);

  // Clears the new picture and makes the working rows; false when memory runs out.
  bool Start();
  // After Start: clears the new picture again and forgets every row given, to take the rows
  // from the top once more.
  void Restart();
  // The next source row (3 bytes per pixel, blue-green-red), the top row first. Exactly
  // `height` rows are given, then Finish.
  void AddRow(const uint8_t* row);
  void Finish();

 private:
  void EmitRow(int64_t v, const int64_t* sums);

  Picture& scaled_;
  const int64_t width_, height_, newWidth_, newHeight_;
  const float xScale_, yScale_;
  const area_average::Divider quotient_;
  area_average::SplitPlan columns_, rows_;
  area_average::RowSums sums_;
  int64_t nextY_ = 0;      // source row expected next
  int64_t nextSplit_ = 0;  // index in rows_ of the next split row going down
  int64_t v_ = 0;          // destination row that whole source rows belong to now
};
