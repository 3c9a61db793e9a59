// The boxes of an ISO media file as the HEIF readers walk them: a bounded big-endian cursor,
// the boxes one after another, and where an item's data lies (iloc).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace iso {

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
  std::span<const uint8_t> body;   // after the size and type
  std::span<const uint8_t> whole;  // the box with its size and type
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
    if (!visit(Box{type, bytes.subspan(header, size_t(size) - header), bytes.first(size_t(size))})) return;
    bytes = bytes.subspan(size_t(size));
  }
}

struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t construction = 0;  // 0: in the file, 1: in the idat box
  bool found = false;
  bool single = false;  // the item's only extent
};

// The first extent of `item` in an iloc box (versions 0 to 2).
inline Extent FindExtent(std::span<const uint8_t> iloc, uint32_t item) {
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
      if (id == item && e == 0 && !c.Failed()) return Extent{base + offset, length, construction, true, extents == 1};
    }
  }
  return {};
}

struct ItemEntry {
  uint32_t id = 0;
  std::string_view type;
};

// The items an iinf box lists (infe versions 2 and 3, which name an item type), in order,
// until `visit` answers false.
template <typename Visit>
void ForEachItem(std::span<const uint8_t> iinf, Visit visit) {
  Cursor c(iinf);
  const uint32_t version = uint32_t(c.Read(1));
  c.Read(3);
  c.Read(version == 0 ? 2 : 4);
  if (c.Failed()) return;
  ForEachBox(c.Rest(), [&](const Box& box) {
    if (box.type != "infe") return true;
    Cursor e(box.body);
    const uint32_t infeVersion = uint32_t(e.Read(1));
    e.Read(3);
    if (infeVersion < 2) return true;
    const uint64_t id = e.Read(infeVersion == 2 ? 2 : 4);
    e.Read(2);  // item_protection_index
    const std::string_view type = e.FourCc();
    return e.Failed() || visit(ItemEntry{uint32_t(id), type});
  });
}

// The boxes of ipco, and the ipma box that associates them with items.
struct Properties {
  std::vector<Box> listed;
  std::span<const uint8_t> ipma;
};

inline Properties PropertiesIn(std::span<const uint8_t> iprp) {
  Properties found;
  ForEachBox(iprp, [&](const Box& box) {
    if (box.type == "ipco") ForEachBox(box.body, [&](const Box& property) {
        found.listed.push_back(property);
        return true;
      });
    if (box.type == "ipma") found.ipma = box.body;
    return true;
  });
  return found;
}

// The properties associated with `item` (ipma), as the boxes of ipco.
inline std::optional<std::vector<Box>> PropertiesOf(const Properties& all, uint32_t item) {
  const std::vector<Box>& listed = all.listed;
  Cursor c(all.ipma);
  const uint32_t version = uint32_t(c.Read(1));
  const uint32_t flags = uint32_t(c.Read(3));
  const uint64_t entries = c.Read(4);
  for (uint64_t i = 0; i < entries && !c.Failed(); ++i) {
    const uint64_t id = c.Read(version < 1 ? 2 : 4);
    const uint64_t count = c.Read(1);
    std::vector<Box> properties;
    for (uint64_t p = 0; p < count && !c.Failed(); ++p) {
      const uint64_t index = c.Read((flags & 1) ? 2 : 1) & ((flags & 1) ? 0x7FFF : 0x7F);
      if (index == 0) continue;  // no property
      if (index > listed.size()) return std::nullopt;
      properties.push_back(listed[size_t(index - 1)]);
    }
    if (id == item && !c.Failed()) return properties;
  }
  return std::nullopt;
}

// The most bits a sample that the item's pixi property names (8 when it names none): libheif
// makes a grid's or overlay's canvas of that depth.
inline uint32_t BitsPerSample(const Properties& all, uint32_t item) {
  uint32_t bits = 8;
  const std::optional<std::vector<Box>> properties = PropertiesOf(all, item);
  if (!properties) return bits;
  for (const Box& property : *properties) {
    if (property.type != "pixi") continue;
    Cursor c(property.body);
    c.Read(4);  // version and flags
    const uint64_t channels = c.Read(1);
    for (uint64_t i = 0; i < channels && !c.Failed(); ++i) bits = std::max(bits, uint32_t(c.Read(1)));
  }
  return bits;
}

// The boxes of the file's meta box that the readers look into (empty when absent), and where
// the body of its idat box starts in the file.
struct MetaBoxes {
  std::span<const uint8_t> pitm, iinf, iloc, iref, iprp;
  std::optional<size_t> idatStart;
};

// How many boxes of `type` the file holds at its top level.
inline int TopLevelBoxes(std::span<const uint8_t> file, std::string_view type) {
  int count = 0;
  ForEachBox(file, [&](const Box& box) {
    count += box.type == type ? 1 : 0;
    return true;
  });
  return count;
}

// The first meta box's boxes. A file with several is refused by the reader: libheif may read
// another one (it read the second of two that a fuzzed file held), whose sizes would then go
// unchecked.
inline MetaBoxes MetaOf(std::span<const uint8_t> file) {
  std::span<const uint8_t> meta;
  ForEachBox(file, [&](const Box& box) {
    if (box.type != "meta") return true;
    meta = box.body.size() >= 4 ? box.body.subspan(4) : std::span<const uint8_t>();
    return false;
  });
  MetaBoxes found;
  ForEachBox(meta, [&](const Box& box) {
    if (box.type == "pitm") found.pitm = box.body;
    if (box.type == "iinf") found.iinf = box.body;
    if (box.type == "iloc") found.iloc = box.body;
    if (box.type == "iref") found.iref = box.body;
    if (box.type == "iprp") found.iprp = box.body;
    if (box.type == "idat") found.idatStart = size_t(box.body.data() - file.data());
    return true;
  });
  return found;
}

// The data of an item (its first extent; with `whole`, its only one, of a stated length), in
// the file or in idat; nothing when it cannot be found. libheif reads idat data from the box's start without holding it to
// the box's end; so is it read here.
inline std::optional<std::span<const uint8_t>> ItemData(std::span<const uint8_t> file, const MetaBoxes& meta,
                                                        uint32_t item, bool whole = false) {
  const Extent extent = FindExtent(meta.iloc, item);
  if (!extent.found || (whole && (!extent.single || extent.length == 0)) || extent.construction > 1 || (extent.construction == 1 && !meta.idatStart)) return std::nullopt;
  const uint64_t start = extent.construction == 0 ? 0 : *meta.idatStart;
  if (extent.offset >= file.size() - start) return std::nullopt;
  std::span<const uint8_t> data = file.subspan(size_t(start + extent.offset));
  if (extent.length != 0 && extent.length < data.size()) data = data.first(size_t(extent.length));
  return data;
}

}  // namespace iso
