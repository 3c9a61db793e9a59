// The canvas size of a grid or overlay picture, found in the file before libheif allocates it.
#include <gtest/gtest.h>

#include <string>

#include "codecs/heif/derived_size.h"
#include "support/bytes.h"

namespace {

using support::ByteWriter;
using support::Bytes;

Bytes Box(const char* type, const Bytes& body) {
  ByteWriter box;
  box.Be32(uint32_t(8 + body.size())).Text(type).Raw(body);
  return box.data;
}

Bytes FullBox(const char* type, uint32_t version, const Bytes& body) {
  ByteWriter head;
  head.U8(version).Fill(3).Raw(body);
  return Box(type, head.data);
}

struct Item {
  uint32_t id;
  const char* type;
};

// ftyp, then meta with the primary item, the items' types, one extent for the primary item
// (construction 1: in idat; 0: at an offset in the file) and idat.
Bytes HeifFile(uint32_t primary, std::initializer_list<Item> items, uint32_t construction, const Bytes& itemData) {
  Bytes infes;
  for (const Item& item : items) {
    ByteWriter infe;
    infe.Be16(item.id).Be16(0).Text(item.type).U8(0);
    infes = support::Concat({infes, FullBox("infe", 2, infe.data)});
  }
  ByteWriter iinf;
  iinf.Be16(uint32_t(items.size())).Raw(infes);
  const Bytes ftyp = Box("ftyp", ByteWriter().Text("heic").Be32(0).Text("mif1").Text("heic").data);
  const auto metaWith = [&](uint32_t offset) {
    ByteWriter iloc;
    iloc.U8(0x44).U8(0x00).Be16(1);  // offsets and lengths of 4 bytes, no base offset; one item
    iloc.Be16(primary).Be16(construction).Be16(0).Be16(1).Be32(offset).Be32(uint32_t(itemData.size()));
    return FullBox("meta", 0,
                   support::Concat({FullBox("pitm", 0, ByteWriter().Be16(primary).data), FullBox("iinf", 0, iinf.data),
                                    FullBox("iloc", 1, iloc.data), Box("idat", construction == 1 ? itemData : Bytes())}));
  };
  // In the file, the data follows the meta box, whose size does not depend on the offset.
  const uint32_t offset = construction == 1 ? 0 : uint32_t(ftyp.size() + metaWith(0).size());
  return support::Concat({ftyp, metaWith(offset), construction == 1 ? Bytes() : itemData});
}

Bytes Grid16(uint32_t width, uint32_t height) { return ByteWriter().U8(0).U8(0).U8(1).U8(2).Be16(width).Be16(height).data; }
Bytes Grid32(uint32_t width, uint32_t height) { return ByteWriter().U8(0).U8(1).U8(0).U8(0).Be32(width).Be32(height).data; }
Bytes Overlay16(uint32_t width, uint32_t height) {
  return ByteWriter().U8(0).U8(0).Fill(8).Be16(width).Be16(height).data;
}

TEST(PrimaryCanvasSize, IsReadFromGridAndOverlayData) {
  const struct {
    const char* name;
    Bytes file;
    uint32_t width, height;
  } cases[] = {
      {"GridInIdat", HeifFile(2, {{1, "hvc1"}, {2, "grid"}}, 1, Grid16(640, 480)), 640, 480},
      {"GridInTheFileWide", HeifFile(5, {{5, "grid"}}, 0, Grid32(70000, 3)), 70000, 3},
      {"Overlay", HeifFile(3, {{3, "iovl"}}, 1, Overlay16(300, 200)), 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrimaryCanvas canvas = PrimaryCanvasOf(c.file);
    EXPECT_TRUE(canvas.derived);
    ASSERT_TRUE(canvas.size.has_value());
    EXPECT_EQ(canvas.size->width, c.width);
    EXPECT_EQ(canvas.size->height, c.height);
  }
}

// A coded picture names no canvas. A grid whose data is cut short or lies outside the file
// is known as one without a canvas size, which the reader refuses.
TEST(PrimaryCanvasSize, IsNothingWithoutACanvasOrItsData) {
  Bytes cut = HeifFile(2, {{2, "grid"}}, 0, Grid16(640, 480));
  cut.resize(cut.size() - 3);
  Bytes outside = HeifFile(2, {{2, "grid"}}, 0, Grid16(640, 480));
  outside.resize(outside.size() - 8);
  const struct {
    const char* name;
    Bytes file;
    bool derived;
  } cases[] = {
      {"CodedPicture", HeifFile(1, {{1, "hvc1"}}, 0, Bytes(20, 0)), false},
      {"PrimaryNotListed", HeifFile(9, {{1, "grid"}}, 1, Grid16(640, 480)), false},
      {"NoMeta", Box("ftyp", ByteWriter().Text("heic").Be32(0).data), false},
      {"Empty", Bytes(), false},
      {"GridDataCutShort", cut, true},
      {"GridDataOutsideTheFile", outside, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrimaryCanvas canvas = PrimaryCanvasOf(c.file);
    EXPECT_EQ(canvas.derived, c.derived);
    EXPECT_FALSE(canvas.size.has_value());
  }
}

}  // namespace
