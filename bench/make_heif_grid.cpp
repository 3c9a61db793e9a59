// Makes a HEIC or AVIF laid out as phones write their photos, for the memory and time figures
// of large grids: the tiles are cut from a photo (repeated where the canvas is larger) and
// coded by the program's writer, the grid's boxes written around them.
//   make_heif_grid SOURCE.jpg OUT.heic WIDTH HEIGHT [TILE [avif]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "support/heif_grid.h"
#include "support/memory_codec.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SOURCE OUT WIDTH HEIGHT [TILE [avif]]\n", argv[0]);
    return 2;
  }
  support::GridPlan plan;
  plan.width = uint32_t(std::strtoul(argv[3], nullptr, 10));
  plan.height = uint32_t(std::strtoul(argv[4], nullptr, 10));
  const uint32_t tile = argc > 5 ? uint32_t(std::strtoul(argv[5], nullptr, 10)) : 512;
  plan.avif = argc > 6 && std::strcmp(argv[6], "avif") == 0;
  plan.columns = (plan.width + tile - 1) / tile;
  plan.rows = (plan.height + tile - 1) / tile;
  Picture source;
  if (!LoadFile(source, argv[1], type_id::kNone) || source.BitCount() != 24) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // The tiles the source holds, row by row; the grid repeats them.
  const uint32_t across = uint32_t(source.Width()) / tile, down = uint32_t(source.Height()) / tile;
  std::vector<support::Bytes> tiles;
  for (uint32_t row = 0; row < plan.rows; ++row)
    for (uint32_t column = 0; column < plan.columns; ++column) {
      if (tiles.size() >= size_t(across) * down) break;
      Picture part;
      if (!part.Create(tile, tile, 24, type_id::kHeic)) return 1;
      const size_t left = (column % across) * tile, top = (row % down) * tile;
      for (uint32_t y = 0; y < tile; ++y)
        std::memcpy(part.RowStart(int32_t(y)), source.RowStart(int32_t(top + y)) + 3 * left, 3 * size_t(tile));
      tiles.push_back(support::Encoded(part, plan.avif ? type_id::kAvif : type_id::kHeic));
    }
  const support::Bytes file = support::HeifGrid(plan, tiles);
  FILE* out = std::fopen(argv[2], "wb");
  if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) return 1;
  return 0;
}
