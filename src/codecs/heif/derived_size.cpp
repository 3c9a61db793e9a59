#include "codecs/heif/derived_size.h"

#include <string_view>
#include <vector>

#include "codecs/heif/iso_boxes.h"

namespace {

using iso::Box;
using iso::Cursor;
using iso::ForEachBox;

struct Item {
  uint32_t id = 0;
  std::string_view type;
};

// The items an iinf box lists that are grids or overlays (infe versions 2 and 3).
std::vector<Item> DerivedItems(std::span<const uint8_t> iinf) {
  Cursor c(iinf);
  const uint32_t version = uint32_t(c.Read(1));
  c.Read(3);
  c.Read(version == 0 ? 2 : 4);
  std::vector<Item> items;
  if (c.Failed()) return items;
  ForEachBox(c.Rest(), [&](const Box& box) {
    if (box.type != "infe") return true;
    Cursor e(box.body);
    const uint32_t infeVersion = uint32_t(e.Read(1));
    e.Read(3);
    if (infeVersion < 2) return true;
    const uint64_t id = e.Read(infeVersion == 2 ? 2 : 4);
    e.Read(2);  // item_protection_index
    const std::string_view type = e.FourCc();
    if (!e.Failed() && (type == "grid" || type == "iovl")) items.push_back(Item{uint32_t(id), type});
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
  for (const Item& item : DerivedItems(meta.iinf)) {
    const std::optional<std::span<const uint8_t>> data = iso::ItemData(file, meta, item.id);
    const std::optional<CanvasSize> size = data ? CanvasOf(item.type, *data) : std::nullopt;
    if (size) {
      canvases.sizes.push_back(*size);
    } else {
      canvases.someUnknown = true;
    }
  }
  return canvases;
}
