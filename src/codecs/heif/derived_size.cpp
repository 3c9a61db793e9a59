#include "codecs/heif/derived_size.h"

#include <string_view>
#include <vector>

namespace {

// A bounded big-endian reader over part of the file; reading past its end marks it failed.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t Read(size_t size) {
    if (size > 8 || bytes_.size() - at_ < size) {
      failed_ = true;
      at_ = bytes_.size();
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes_[at_ + i];
    at_ += size;
    return value;
  }
  std::string_view FourCc() {
    if (bytes_.size() - at_ < 4) {
      failed_ = true;
      return {};
    }
    const std::string_view code(reinterpret_cast<const char*>(bytes_.data() + at_), 4);
    at_ += 4;
    return code;
  }
  bool Failed() const { return failed_; }
  size_t Position() const { return at_; }
  std::span<const uint8_t> Rest() const { return bytes_.subspan(at_); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool failed_ = false;
};

struct Box {
  std::string_view type;
  std::span<const uint8_t> body;  // after the size and type
};

// The boxes one after another in `bytes`, until `visit` answers false; stops at the first box
// that does not fit.
template <typename Visit>
void ForEachBox(std::span<const uint8_t> bytes, Visit visit) {
  while (!bytes.empty()) {
    Cursor cursor(bytes);
    uint64_t size = cursor.Read(4);
    const std::string_view type = cursor.FourCc();
    if (size == 1) {
      size = cursor.Read(8);
    } else if (size == 0) {
      size = bytes.size();  // to the end
    }
    const size_t header = cursor.Position();
    if (cursor.Failed() || size < header || size > bytes.size()) return;
    if (!visit(Box{type, bytes.subspan(header, size_t(size) - header)})) return;
    bytes = bytes.subspan(size_t(size));
  }
}

struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t construction = 0;  // 0: in the file, 1: in the idat box
  bool found = false;
};

// The first extent of `item` in an iloc box (versions 0 to 2).
Extent FindExtent(std::span<const uint8_t> iloc, uint32_t item) {
  Cursor c(iloc);
  const uint32_t version = uint32_t(c.Read(1));
  c.Read(3);
  const uint32_t sizes = uint32_t(c.Read(1));
  const uint32_t moreSizes = uint32_t(c.Read(1));
  const size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = moreSizes >> 4;
  const size_t indexSize = version == 1 || version == 2 ? moreSizes & 15 : 0;
  if (version > 2) return {};
  const uint64_t count = c.Read(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && !c.Failed(); ++i) {
    const uint64_t id = c.Read(version < 2 ? 2 : 4);
    const uint32_t construction = version == 0 ? 0 : uint32_t(c.Read(2) & 15);
    c.Read(2);  // data_reference_index
    const uint64_t base = c.Read(baseSize);
    const uint64_t extents = c.Read(2);
    for (uint64_t e = 0; e < extents && !c.Failed(); ++e) {
      c.Read(indexSize);
      const uint64_t offset = c.Read(offsetSize);
      const uint64_t length = c.Read(lengthSize);
      if (id == item && e == 0 && !c.Failed()) return Extent{base + offset, length, construction, true};
    }
  }
  return {};
}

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

// The canvas an item's data names; nothing when its data cannot be found or is cut short.
std::optional<CanvasSize> CanvasOfItem(std::span<const uint8_t> file, std::span<const uint8_t> iloc,
                                       std::optional<size_t> idatStart, const Item& item) {
  const Extent extent = FindExtent(iloc, item.id);
  if (!extent.found || extent.construction > 1 || (extent.construction == 1 && !idatStart)) return std::nullopt;
  const uint64_t start = extent.construction == 0 ? 0 : *idatStart;
  if (extent.offset >= file.size() - start) return std::nullopt;
  std::span<const uint8_t> data = file.subspan(size_t(start + extent.offset));
  if (extent.length != 0 && extent.length < data.size()) data = data.first(size_t(extent.length));
  return CanvasOf(item.type, data);
}

}  // namespace

DerivedCanvases CanvasesOf(std::span<const uint8_t> file) {
  std::span<const uint8_t> meta;
  ForEachBox(file, [&](const Box& box) {
    if (box.type != "meta") return true;
    meta = box.body.size() >= 4 ? box.body.subspan(4) : std::span<const uint8_t>();
    return false;
  });
  std::optional<size_t> idatStart;
  std::span<const uint8_t> iinf, iloc;
  ForEachBox(meta, [&](const Box& box) {
    if (box.type == "iinf") {
      iinf = box.body;
    } else if (box.type == "iloc") {
      iloc = box.body;
    } else if (box.type == "idat") {
      idatStart = size_t(box.body.data() - file.data());
    }
    return true;
  });
  DerivedCanvases canvases;
  if (iinf.empty()) return canvases;
  for (const Item& item : DerivedItems(iinf)) {
    const std::optional<CanvasSize> size = CanvasOfItem(file, iloc, idatStart, item);
    if (size) {
      canvases.sizes.push_back(*size);
    } else {
      canvases.someUnknown = true;
    }
  }
  return canvases;
}
