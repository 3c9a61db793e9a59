// The size of a HEIF picture made of others: a grid of tiles ('grid') or an overlay ('iovl').
// Its item data names the size of the canvas that libheif allocates before it decodes a single
// tile, and libheif 1.15 holds that size only to a limit per side, not to the picture size
// gate: a file of a kilobyte could ask for gigabytes. The reader checks it beforehand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct CanvasSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t tiles = 0;  // of a grid; 0 for an overlay
  uint32_t bitsPerSample = 8;  // the depth libheif makes the canvas at (the item's pixi)
};

struct DerivedCanvases {
  std::vector<CanvasSize> sizes;  // of every grid and overlay whose data could be read
  bool someUnknown = false;       // a grid or overlay whose data is missing or cut short
};

// The canvases that the file's grids and overlays ask for, the primary picture's and those of
// the pictures it is made of (a grid's tile may be an overlay). libheif reads the data of an
// item stored in the idat box from the box's start, without holding it to the box's end; so
// is it read here.
DerivedCanvases CanvasesOf(std::span<const uint8_t> file);
