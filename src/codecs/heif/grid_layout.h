// The layout of a primary picture made of a grid of tiles, as phones store their photos: each
// tile a picture of its own (hidden, referenced by the grid), the canvas cut from them. The
// HEIF reader decodes such a picture one row of tiles at a time instead of whole; this finds,
// without libheif, what that needs: the tiles in order, the canvas and the grid's turn. libheif
// 1.15 decodes top-level pictures only: a tile is handed to it as a file of its own, the
// tile's coded data and properties as they are, in a few boxes written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// A tile of the grid: its coded data and its properties (whole boxes), in the file's bytes.
struct GridTile {
  std::span<const uint8_t> data;
  std::vector<std::span<const uint8_t>> properties;
};

struct GridLayout {
  uint32_t rows = 0, columns = 0;  // tiles
  uint32_t width = 0, height = 0;  // the canvas, cut from the tiles' top left
  std::vector<GridTile> tiles;     // row by row
  std::string_view coding;         // the tiles' item type: hvc1 or av01
  bool monochrome = false;         // every tile coded without colour (grey)
  // The grid's own turn (irot): quarter turns counterclockwise.
  uint32_t quarterTurns = 0;
};

// The grid layout of the file's primary picture (its spans lie in `file`); nothing when the
// primary picture is no grid or its grid is one this way cannot give as libheif would:
// mirrored, cropped, tiles that are not coded pictures of one coding or whose data lies in
// pieces, properties of the grid not understood here.
std::optional<GridLayout> GridOfPrimary(std::span<const uint8_t> file);

// How a coded picture's chroma is sampled, as its coding configuration (hvcC or av1C) says.
enum class CodedChroma { Monochrome, Yuv420, Yuv422, Yuv444 };

// A primary picture that is one coded picture (not a grid or overlay).
struct CodedPicture {
  std::string_view coding;  // hvc1 or av01
  CodedChroma chroma = CodedChroma::Yuv420;
  uint32_t quarterTurns = 0;  // its turn (irot): quarter turns counterclockwise
};

// The file's primary picture when it is one coded picture whose stored rows, turned as it
// says, give the picture as libheif shows it; nothing for grids and overlays, and for
// pictures mirrored, cropped or with properties not understood here.
std::optional<CodedPicture> CodedPrimary(std::span<const uint8_t> file);

// Tile `index` of the grid as a file of its own, the tile its primary picture.
std::vector<uint8_t> TileFile(const GridLayout& grid, size_t index);
