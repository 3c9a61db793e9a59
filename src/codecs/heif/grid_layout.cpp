/*
 * Works out from a HEIF file's boxes how its primary picture is stored and, for a grid, wraps
 * single tiles as files of their own. GridOfPrimary and CodedPrimary both go from the meta box to
 * the primary item's id, then to its type and properties, and give nothing as soon as a step does
 * not fit. The spans in a GridLayout point into the file's bytes, so those must outlive it;
 * TileFile copies what it needs into the vector it returns.
 */
#include "codecs/heif/grid_layout.h"

#include "codecs/heif/iso_boxes.h"

namespace {

using iso::Box;
using iso::Cursor;
using iso::ForEachBox;
using iso::Properties;
using iso::PropertiesIn;
using iso::PropertiesOf;

// Gives an empty view when no entry has this id, which matches none of the types the callers
// accept.
std::string_view ItemType(std::span<const uint8_t> iinf, uint32_t item) {
  std::string_view found;
  iso::ForEachItem(iinf, [&](const iso::ItemEntry& entry) {
    if (entry.id != item) return true;
    found = entry.type;
    return false;
  });
  return found;
}

// The items the `from` item references as `kind` in the iref box, in order.
std::vector<uint32_t> References(std::span<const uint8_t> iref, std::string_view kind, uint32_t from) {
  Cursor c(iref);
  const uint32_t version = uint32_t(c.Read(1));
  c.Read(3);
  const size_t idBytes = version == 0 ? 2 : 4;
  std::vector<uint32_t> to;
  if (c.Failed()) return to;
  ForEachBox(c.Rest(), [&](const Box& box) {
    Cursor r(box.body);
    if (box.type != kind || r.Read(idBytes) != from) return true;
    const uint64_t count = r.Read(2);
    for (uint64_t i = 0; i < count && !r.Failed(); ++i) to.push_back(uint32_t(r.Read(idBytes)));
    // A list cut short is dropped whole, since a partial one would end in an id that was never
    // read. The empty result then fails GridOfPrimary's tile count, which is at least 1.
    if (r.Failed()) to.clear();
    return false;
  });
  return to;
}

// Reads the turn of a picture's properties; false for one that would change the picture in a
// way its stored rows cannot give (a mirror, a crop) or that is not known here. A coded
// picture has its coding configuration besides.
bool TakeTurn(const std::vector<Box>& properties, bool coded, uint32_t& quarterTurns) {
  for (const Box& property : properties) {
    if (property.type == "irot") {
      if (property.body.empty()) return false;
      // The turn is the low two bits, so 3 means 270 degrees counterclockwise. Without an irot the
      // caller's initial 0 stays.
      quarterTurns = property.body[0] & 3u;
    } else if (property.type != "ispe" && property.type != "colr" && property.type != "pixi" &&
               !(coded && (property.type == "hvcC" || property.type == "av1C"))) {
      return false;
    }
  }
  return true;
}

// A grid has no coded data of its own, so with `coded` false an hvcC or av1C among its properties
// refuses it.
bool TakeProperties(const Properties& all, uint32_t primary, GridLayout& grid) {
  const std::optional<std::vector<Box>> properties = PropertiesOf(all, primary);
  return properties && TakeTurn(*properties, false, grid.quarterTurns);
}

// The chroma sampling a coding configuration names: hvcC's chroma_format_idc, av1C's
// monochrome and subsampling bits; nothing without one.
std::optional<CodedChroma> ChromaOf(const std::vector<Box>& properties) {
  for (const Box& property : properties) {
    if (property.type == "hvcC" && property.body.size() > 16) {
      // In the order of chroma_format_idc, the low two bits of byte 16: 0xFD & 3 = 1 gives Yuv420.
      constexpr CodedChroma kFormats[] = {CodedChroma::Monochrome, CodedChroma::Yuv420, CodedChroma::Yuv422,
                                          CodedChroma::Yuv444};
      return kFormats[property.body[16] & 3];
    }
    if (property.type == "av1C" && property.body.size() > 2) {
      const uint8_t bits = property.body[2];
      // Tested before the subsampling bits, because AV1 marks a monochrome picture as halved both
      // ways too and it would pass for 4:2:0. Of the rest, 0x0C gives Yuv420, 0x08 Yuv422 and 0
      // Yuv444.
      if (bits & 0x10) return CodedChroma::Monochrome;
      const bool acrossHalved = (bits & 0x08) != 0, downHalved = (bits & 0x04) != 0;
      if (acrossHalved && downHalved) return CodedChroma::Yuv420;
      if (acrossHalved) return CodedChroma::Yuv422;
      if (!downHalved) return CodedChroma::Yuv444;
      return std::nullopt;  // halved down only: no form of libheif's
    }
  }
  return std::nullopt;
}

// Whether a tile's coding configuration (hvcC or av1C) says it has no colour.
bool CodedWithoutColour(const std::vector<Box>& properties) {
  // A tile without a known configuration gives no chroma, which compares unequal, so it counts as
  // coloured.
  return ChromaOf(properties) == CodedChroma::Monochrome;
}

uint32_t PrimaryItem(const iso::MetaBoxes& meta) {
  Cursor pitm(meta.pitm);
  const uint32_t version = uint32_t(pitm.Read(1));
  pitm.Read(3);
  const uint32_t primary = uint32_t(pitm.Read(version == 0 ? 2 : 4));
  // 0 stands for no primary item, a missing or short pitm box included; both callers test for it
  // before they look up the type.
  return pitm.Failed() ? 0 : primary;
}

bool TakeGridData(std::span<const uint8_t> data, GridLayout& grid) {
  Cursor c(data);
  c.Read(1);  // version
  const bool large = (c.Read(1) & 1) != 0;
  // Stored less one, so each count is 1 to 256 and a grid has at least one tile.
  grid.rows = uint32_t(c.Read(1)) + 1;
  grid.columns = uint32_t(c.Read(1)) + 1;
  grid.width = uint32_t(c.Read(large ? 4 : 2));
  grid.height = uint32_t(c.Read(large ? 4 : 2));
  return !c.Failed() && grid.width > 0 && grid.height > 0;
}

}  // namespace

std::optional<GridLayout> GridOfPrimary(std::span<const uint8_t> file) {
  const iso::MetaBoxes meta = iso::MetaOf(file);
  const uint32_t primary = PrimaryItem(meta);
  if (primary == 0 || ItemType(meta.iinf, primary) != "grid") return std::nullopt;
  GridLayout grid;
  const Properties properties = PropertiesIn(meta.iprp);
  const std::optional<std::span<const uint8_t>> data = iso::ItemData(file, meta, primary);
  if (!data || !TakeGridData(*data, grid) || !TakeProperties(properties, primary, grid)) return std::nullopt;
  const std::vector<uint32_t> tiles = References(meta.iref, "dimg", primary);
  // A tile's place follows from its position in the list alone, row by row, so the count must
  // match exactly: 6 rows of 8 columns need 48 references.
  if (tiles.size() != size_t(grid.rows) * grid.columns) return std::nullopt;
  // Starts true and is narrowed by each tile: a single coloured one makes it false for good.
  grid.monochrome = true;
  for (const uint32_t id : tiles) {
    // Tiles of one coding, each a coded picture (not a grid or overlay of its own).
    const std::string_view type = ItemType(meta.iinf, id);
    if ((type != "hvc1" && type != "av01") || (!grid.coding.empty() && type != grid.coding)) return std::nullopt;
    grid.coding = type;
    const std::optional<std::span<const uint8_t>> coded = iso::ItemData(file, meta, id, true);
    const std::optional<std::vector<Box>> boxes = PropertiesOf(properties, id);
    // TileFile numbers the properties from 1 in ipma bytes whose top bit is a flag, which leaves
    // seven bits: 127 at most.
    if (!coded || !boxes || boxes->size() > 127) return std::nullopt;
    grid.monochrome = grid.monochrome && CodedWithoutColour(*boxes);
    GridTile tile{*coded, {}};
    // Whole boxes, header included, so that TileFile can copy them into ipco unchanged.
    for (const Box& box : *boxes) tile.properties.push_back(box.whole);
    grid.tiles.push_back(std::move(tile));
  }
  return grid;
}

std::optional<CodedPicture> CodedPrimary(std::span<const uint8_t> file) {
  const iso::MetaBoxes meta = iso::MetaOf(file);
  const uint32_t primary = PrimaryItem(meta);
  CodedPicture picture;
  picture.coding = primary == 0 ? std::string_view() : ItemType(meta.iinf, primary);
  if (picture.coding != "hvc1" && picture.coding != "av01") return std::nullopt;
  const std::optional<std::vector<Box>> properties = PropertiesOf(PropertiesIn(meta.iprp), primary);
  if (!properties || !TakeTurn(*properties, true, picture.quarterTurns)) return std::nullopt;
  const std::optional<CodedChroma> chroma = ChromaOf(*properties);
  if (!chroma) return std::nullopt;
  picture.chroma = *chroma;
  return picture;
}

namespace {

// Appends big-endian fields and boxes.
struct Writer {
  std::vector<uint8_t> bytes;
  Writer& U8(uint32_t v) {
    bytes.push_back(uint8_t(v));
    return *this;
  }
  // U8 keeps only the low byte, so the higher bits need no masking: U32(0x01020304) appends 1, 2,
  // 3, 4.
  Writer& U16(uint32_t v) { return U8(v >> 8).U8(v); }
  Writer& U32(uint32_t v) { return U16(v >> 16).U16(v); }
  Writer& Text(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Writer& Raw(std::span<const uint8_t> raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  // A box of `type` around what `body` writes; `version` >= 0 makes it a full box (flags 0).
  template <typename Body>
  Writer& Add(std::string_view type, int version, Body body) {
    // The size is known only once `body` has run, so four zero bytes hold its place and are
    // overwritten afterwards. An index is kept, not a pointer, since appending may move the
    // storage. Nested boxes are finished first and so count in the outer size. The pitm box below
    // comes to 4 + 4 + 4 + 2 = 14 bytes.
    const size_t start = bytes.size();
    U32(0).Text(type);
    if (version >= 0) U8(uint32_t(version)).U8(0).U16(0);
    body(*this);
    const uint32_t size = uint32_t(bytes.size() - start);
    for (int b = 0; b < 4; ++b) bytes[start + size_t(b)] = uint8_t(size >> (24 - 8 * b));
    return *this;
  }
};

}  // namespace

// ftyp, then meta naming the tile item 1 the primary picture with the tile's properties, its
// data located right after meta, in mdat.
std::vector<uint8_t> TileFile(const GridLayout& grid, size_t index) {
  // `index` must be below grid.tiles.size(); it is not checked here.
  const GridTile& tile = grid.tiles[index];
  const bool avif = grid.coding == "av01";
  Writer file;
  file.Add("ftyp", -1, [&](Writer& w) {
    w.Text(avif ? "avif" : "heic").U32(0).Text("mif1").Text(avif ? "avif" : "heic");
  });
  size_t offsetAt = 0;
  file.Add("meta", 0, [&](Writer& meta) {
    meta.Add("hdlr", 0, [](Writer& w) { w.U32(0).Text("pict").U32(0).U32(0).U32(0).U8(0); });
    meta.Add("pitm", 0, [](Writer& w) { w.U16(1); });
    meta.Add("iinf", 0, [&](Writer& w) {
      w.U16(1).Add("infe", 2, [&](Writer& e) { e.U16(1).U16(0).Text(grid.coding).U8(0); });
    });
    meta.Add("iprp", -1, [&](Writer& w) {
      w.Add("ipco", -1, [&](Writer& c) {
        for (const std::span<const uint8_t> property : tile.properties) c.Raw(property);
      });
      w.Add("ipma", 0, [&](Writer& m) {
        m.U32(1).U16(1).U8(uint32_t(tile.properties.size()));
        // ipma counts the boxes of ipco from 1, in the order they were written above; 0 would mean
        // no property.
        for (size_t p = 0; p < tile.properties.size(); ++p) m.U8(uint32_t(p + 1));
      });
    });
    meta.Add("iloc", 0, [&](Writer& w) {
      // 0x44 makes the offset and length fields four bytes each, and the 0 after it leaves out the
      // base offset. Then come one item, its id 1, data reference 0 (this same file) and one
      // extent.
      w.U8(0x44).U8(0).U16(1).U16(1).U16(0).U16(1);
      // All nested writers are the one `file`, so this is a position from the file's start.
      offsetAt = w.bytes.size();
      w.U32(0).U32(uint32_t(tile.data.size()));
    });
  });
  // Can be worked out only now that meta has its final length; the 8 is mdat's own header. With
  // 300 bytes so far, the tile's data starts at 308. Overwriting the four bytes in place shifts
  // nothing.
  const uint32_t offset = uint32_t(file.bytes.size() + 8);
  for (int b = 0; b < 4; ++b) file.bytes[offsetAt + size_t(b)] = uint8_t(offset >> (24 - 8 * b));
  file.Add("mdat", -1, [&](Writer& w) { w.Raw(tile.data); });
  return file.bytes;
}
