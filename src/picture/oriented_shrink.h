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
  // Per source index along one upright axis: its destination cell, and the thousandths it
  // gives to the next cell (0 for a pixel wholly inside its cell).
  struct AxisMap {
    area_average::Array<int32_t> cell;
    area_average::Array<int32_t> next;
  };
  struct Line {
    area_average::Array<int64_t> sums;  // 3 per cell along the stored columns, plus a spare cell
    int64_t cell = -1;                  // destination cell along the stored rows; -1 when free
  };

  bool MakeAxisMap(AxisMap& map, int64_t sourceCount, int64_t destCount, float scale);
  int64_t* LineFor(int64_t cell);
  void RetireLinesOutside(int64_t first, int64_t last);
  void FlushColumnSums();
  void SplitRow(const uint8_t* row, int64_t cell, int64_t toNext);
  void EmitLine(Line& line);

  Picture& scaled_;
  const int64_t storedWidth_, storedHeight_;
  const int32_t orientation_;
  const bool quarterTurn_;  // stored columns run along the upright picture's rows
  const int64_t columnCells_, rowCells_;
  const area_average::Divider quotient_;
  area_average::Array<int32_t> columnCell_, columnNext_;  // per stored column
  AxisMap rowMap_;                                        // per upright index along the stored rows
  Line lines_[2];
  area_average::Array<uint16_t> columnSums_;
  int pendingRows_ = 0;
  int64_t pendingCell_ = -1;
  int64_t nextRow_ = 0;
};
