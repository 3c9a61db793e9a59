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

// The canvas size that the primary item's data asks for, when the primary item is a grid or an
// overlay and its data can be found; nothing otherwise (libheif then judges the file itself).
std::optional<CanvasSize> PrimaryCanvasSize(std::span<const uint8_t> file);
