/*
 * Builds a HEIF grid picture by hand from tiles that are already coded files. TileOf takes the
 * primary item's data and properties out of each tile file; HeifGrid then numbers them anew, with
 * the grid as item 1 and tile i as item i + 2, and writes the boxes around them. The tiles' data
 * goes last, in mdat, so its offsets are known only after meta has been measured.
 */
#include "support/heif_grid.h"

#include <optional>
#include <span>
#include <string_view>

#include "codecs/heif/iso_boxes.h"

namespace support {
namespace {

Bytes Box(std::string_view type, const Bytes& body) {
  ByteWriter box;
  box.Be32(uint32_t(8 + body.size())).Text(type).Raw(body);
  return box.data;
}

Bytes FullBox(std::string_view type, uint32_t version, uint32_t flags, const Bytes& body) {
  ByteWriter head;
  head.U8(version).U8(flags >> 16).U8(flags >> 8).U8(flags).Raw(body);
  return Box(type, head.data);
}

// A coded picture of a file the writer made: its coded data and its properties as boxes.
struct CodedTile {
  Bytes data;
  std::vector<Bytes> properties;
};

// Lists the boxes in ipco in order, then picks the item's own through ipma, whose indexes count
// from 1. ipma is read after the walk, so it does not matter which of the two boxes comes first.
std::vector<Bytes> PropertiesOf(std::span<const uint8_t> iprp, uint32_t item) {
  std::vector<Bytes> listed, taken;
  std::span<const uint8_t> ipma;
  iso::ForEachBox(iprp, [&](const iso::Box& box) {
    if (box.type == "ipco")
      iso::ForEachBox(box.body, [&](const iso::Box& property) {
        listed.push_back(Box(property.type, Bytes(property.body.begin(), property.body.end())));
        return true;
      });
    if (box.type == "ipma") ipma = box.body;
    return true;
  });
  iso::Cursor c(ipma);
  const uint32_t version = uint32_t(c.Read(1));
  const bool wide = (c.Read(3) & 1) != 0;
  const uint64_t entries = c.Read(4);
  for (uint64_t i = 0; i < entries && !c.Failed(); ++i) {
    const uint64_t id = c.Read(version < 1 ? 2 : 4);
    const uint64_t count = c.Read(1);
    for (uint64_t p = 0; p < count; ++p) {
      // The top bit marks a property as essential and is not part of the index: a wide entry of
      // 0x8003 gives 3.
      const uint64_t index = c.Read(wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F);
      if (id == item && index > 0 && index <= listed.size()) taken.push_back(listed[size_t(index - 1)]);
    }
  }
  return taken;
}

CodedTile TileOf(const Bytes& file) {
  const iso::MetaBoxes meta = iso::MetaOf(file);
  iso::Cursor pitm(meta.pitm);
  const uint32_t version = uint32_t(pitm.Read(1));
  pitm.Read(3);
  const uint32_t primary = uint32_t(pitm.Read(version == 0 ? 2 : 4));
  const std::optional<std::span<const uint8_t>> data = iso::ItemData(file, meta, primary);
  CodedTile tile;
  if (data) tile.data.assign(data->begin(), data->end());
  tile.properties = PropertiesOf(meta.iprp, primary);
  return tile;
}

}  // namespace

Bytes HeifGrid(const GridPlan& plan, const std::vector<Bytes>& tileFiles) {
  const uint32_t count = plan.columns * plan.rows;
  std::vector<CodedTile> coded;
  for (const Bytes& file : tileFiles) coded.push_back(TileOf(file));
  // Fewer files than cells are used in turn: two files in a grid of three give 0, 1, 0. At least
  // one file is needed.
  const auto tileAt = [&](uint32_t i) -> const CodedTile& { return coded[i % coded.size()]; };
  const bool large = plan.width > 0xFFFF || plan.height > 0xFFFF;

  // Properties: those of each tile in turn, then the grid's size and turn.
  Bytes ipco;
  // Slot 0 is the grid, slot i + 1 is tile i. With two tiles of three properties each, the tiles
  // get 1 to 3 and 4 to 6, ispe gets 7 and irot 8.
  std::vector<std::vector<uint32_t>> associations(count + 1);
  uint32_t next = 1;
  for (uint32_t i = 0; i < count; ++i)
    for (const Bytes& property : tileAt(i).properties) {
      ipco = Concat({ipco, property});
      associations[i + 1].push_back(next++);
    }
  ipco = Concat({ipco, FullBox("ispe", 0, 0, ByteWriter().Be32(plan.width).Be32(plan.height).data)});
  associations[0].push_back(next++);
  if (plan.quarterTurns != 0) {
    ipco = Concat({ipco, Box("irot", ByteWriter().U8(plan.quarterTurns).data)});
    associations[0].push_back(next++);
  }
  ByteWriter ipma;
  ipma.Be32(count + 1);
  for (uint32_t item = 0; item <= count; ++item) {
    ipma.Be16(item + 1).U8(uint32_t(associations[item].size()));
    // Entries are 16 bits wide, as ipma's flag 1 below announces, and each is marked essential.
    for (const uint32_t index : associations[item]) ipma.Be16(0x8000 | index);
  }

  ByteWriter infes;
  infes.Be16(count + 1).Raw(FullBox("infe", 2, 0, ByteWriter().Be16(1).Be16(0).Text("grid").U8(0).data));
  const std::string_view coding = plan.avif ? "av01" : "hvc1";
  // Flag 1 hides the tiles, so that they do not count as pictures of their own.
  for (uint32_t i = 0; i < count; ++i)
    infes.Raw(FullBox("infe", 2, 1, ByteWriter().Be16(i + 2).Be16(0).Text(coding).U8(0).data));
  ByteWriter dimg;
  dimg.Be16(1).Be16(count);
  for (uint32_t i = 0; i < count; ++i) dimg.Be16(i + 2);

  ByteWriter gridData;
  // Rows and columns are stored less one in a byte, so each must be 1 to 256.
  gridData.U8(0).U8(large ? 1 : 0).U8(plan.rows - 1).U8(plan.columns - 1);
  if (large) {
    gridData.Be32(plan.width).Be32(plan.height);
  } else {
    gridData.Be16(plan.width).Be16(plan.height);
  }
  // iloc: the grid's data in idat, the tiles' after meta (their offsets filled in below).
  ByteWriter iloc;
  // 0x44 makes offsets and lengths four bytes each; 0x00 leaves out base offsets and extent
  // indexes.
  iloc.U8(0x44).U8(0x00).Be16(count + 1);
  iloc.Be16(1).Be16(1).Be16(0).Be16(1).Be32(0).Be32(uint32_t(gridData.Size()));
  std::vector<size_t> offsetAt;
  Bytes mdat;
  for (uint32_t i = 0; i < count; ++i) {
    iloc.Be16(i + 2).Be16(0).Be16(0).Be16(1);
    offsetAt.push_back(iloc.Size());
    iloc.Be32(uint32_t(mdat.size())).Be32(uint32_t(tileAt(i).data.size()));
    mdat = Concat({mdat, tileAt(i).data});
  }
  const Bytes ftyp =
      Box("ftyp", plan.avif ? ByteWriter().Text("avif").Be32(0).Text("mif1").Text("avif").Text("miaf").data
                            : ByteWriter().Text("heic").Be32(0).Text("mif1").Text("heic").data);
  // Called twice, to measure and then to write. Filling in the offsets between the calls keeps the
  // size, since they take four bytes from the start.
  const auto meta = [&] {
    return FullBox(
        "meta", 0, 0,
        Concat({FullBox("hdlr", 0, 0, ByteWriter().Be32(0).Text("pict").Fill(13).data),
                FullBox("pitm", 0, 0, ByteWriter().Be16(1).data), FullBox("iinf", 0, 0, infes.data),
                FullBox("iref", 0, 0, Box("dimg", dimg.data)),
                Box("iprp", Concat({Box("ipco", ipco), FullBox("ipma", 0, 1, ipma.data)})),
                FullBox("iloc", 1, 0, iloc.data), Box("idat", gridData.data)}));
  };
  // With an ftyp of 24 bytes and a meta of 400, base is 432, and a tile 1000 bytes into mdat's
  // content gets offset 1432.
  const uint32_t base = uint32_t(ftyp.size() + meta().size() + 8);  // the tiles follow mdat's header
  for (const size_t at : offsetAt) {
    const uint32_t offset = Be32At(iloc.data, at) + base;
    for (int b = 0; b < 4; ++b) iloc.data[at + size_t(b)] = uint8_t(offset >> (24 - 8 * b));
  }
  return Concat({ftyp, meta(), Box("mdat", mdat)});
}

}  // namespace support
