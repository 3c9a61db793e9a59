// The size of a HEIF picture made of others: a grid of tiles ('grid') or an overlay ('iovl').
// Its item data names the size of the canvas that libheif allocates before it decodes a single
// tile, and libheif 1.15 holds that size only to a limit per side, not to the picture size
// gate: a file of a kilobyte could ask for gigabytes. The reader checks it beforehand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct CanvasSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PrimaryCanvas {
  bool derived = false;  // the primary item is a grid or an overlay
  std::optional<CanvasSize> size;  // its canvas, when its data could be found and read
};

// What the primary item's data says of its canvas. libheif reads the data of an item stored in
// the idat box from the box's start, without holding it to the box's end; so is it read here.
PrimaryCanvas PrimaryCanvasOf(std::span<const uint8_t> file);
