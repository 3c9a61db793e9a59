// HEIF files laid out as phones write their photos: the picture a grid of tiles, each tile a
// hidden picture of its own, coded on its own, referenced by the grid (dimg). The tiles are
// coded by the program's own HEIF writer; the grid's boxes are written here.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bytes.h"

namespace support {

struct GridPlan {
  uint32_t columns = 1, rows = 1;
  uint32_t width = 0, height = 0;  // the canvas, cut from the tiles' top left
  uint32_t quarterTurns = 0;       // the grid's irot (counterclockwise); 0 for none
  bool avif = false;               // AV1 tiles and AVIF brands
};

// The grid file of `tiles` (files written by the HEIF writer, one per tile, row by row; a
// shorter list is repeated).
Bytes HeifGrid(const GridPlan& plan, const std::vector<Bytes>& tiles);

}  // namespace support
