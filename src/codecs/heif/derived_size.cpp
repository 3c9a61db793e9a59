/*
 * Lists, from a HEIF file's bytes alone, the canvases its grid and overlay items ask for.
 * CanvasesOf takes the items from the iinf box, fetches the data of each and has CanvasOf read the
 * size at its start, then adds the sample depth from the item's properties. An item that yields no
 * size is not listed and sets someUnknown instead, so a caller has to look at both.
 */
#include "codecs/heif/derived_size.h"

#include <string_view>
#include <vector>

#include "codecs/heif/iso_boxes.h"

namespace {

using iso::Cursor;
using iso::ItemEntry;

// The items an iinf box lists that are grids or overlays.
std::vector<ItemEntry> DerivedItems(std::span<const uint8_t> iinf) {
  std::vector<ItemEntry> items;
  iso::ForEachItem(iinf, [&](const ItemEntry& item) {
    if (item.type == "grid" || item.type == "iovl") items.push_back(item);
    return true;
  });
  return items;
}

// The canvas size at the start of grid or overlay data.
std::optional<CanvasSize> CanvasOf(std::string_view type, std::span<const uint8_t> data) {
  Cursor c(data);
  c.Read(1);  // version
  const bool large = (c.Read(1) & 1) != 0;
  uint32_t tiles = 0;
  if (type == "grid") {
    // Rows are read in a statement of their own, as C++ does not fix which operand of a product is
    // evaluated first. Stored bytes 1 and 2 give 2 x 3 = 6 tiles.
    const uint64_t rows = c.Read(1) + 1;  // both stored less one
    tiles = uint32_t(rows * (c.Read(1) + 1));
  } else {
    c.Read(8);  // the fill colour
  }
  const uint64_t width = c.Read(large ? 4 : 2);
  const uint64_t height = c.Read(large ? 4 : 2);
  if (c.Failed()) return std::nullopt;
  return CanvasSize{uint32_t(width), uint32_t(height), tiles};
}

}  // namespace

DerivedCanvases CanvasesOf(std::span<const uint8_t> file) {
  const iso::MetaBoxes meta = iso::MetaOf(file);
  DerivedCanvases canvases;
  if (meta.iinf.empty()) return canvases;
  const iso::Properties properties = iso::PropertiesIn(meta.iprp);
  for (const ItemEntry& item : DerivedItems(meta.iinf)) {
    const std::optional<std::span<const uint8_t>> data = iso::ItemData(file, meta, item.id);
    std::optional<CanvasSize> size = data ? CanvasOf(item.type, *data) : std::nullopt;
    if (size) {
      size->bitsPerSample = iso::BitsPerSample(properties, item.id);
      canvases.sizes.push_back(*size);
    } else {
      canvases.someUnknown = true;
    }
  }
  return canvases;
}
