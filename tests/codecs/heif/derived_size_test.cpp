// The canvas sizes of grid and overlay pictures, found in the file before libheif allocates them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/heif/derived_size.h"
#include "codecs/io/byte_order.h"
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
  Bytes data;  // none: the item has no iloc entry
};

// ftyp, then meta with the items' types, one extent for each item with data and idat; the
// data lies in idat (construction 1) or after meta (construction 0).
Bytes HeifFile(std::initializer_list<Item> items, uint32_t construction) {
  Bytes infes, stored;
  ByteWriter iloc;
  iloc.U8(0x44).U8(0x00).Be16(0);  // offsets and lengths of 4 bytes, no base offset; count below
  uint32_t located = 0;
  std::vector<uint32_t> offsetAt;  // where each extent's offset lies in the iloc body
  for (const Item& item : items) {
    ByteWriter infe;
    infe.Be16(item.id).Be16(0).Text(item.type).U8(0);
    infes = support::Concat({infes, FullBox("infe", 2, infe.data)});
    if (item.data.empty()) continue;
    ++located;
    iloc.Be16(item.id).Be16(construction).Be16(0).Be16(1);
    offsetAt.push_back(uint32_t(iloc.Size()));
    iloc.Be32(uint32_t(stored.size())).Be32(uint32_t(item.data.size()));
    stored = support::Concat({stored, item.data});
  }
  iloc.data[2] = uint8_t(located >> 8);
  iloc.data[3] = uint8_t(located);
  ByteWriter iinf;
  iinf.Be16(uint32_t(items.size())).Raw(infes);
  const Bytes ftyp = Box("ftyp", ByteWriter().Text("heic").Be32(0).Text("mif1").Text("heic").data);
  const auto meta = [&] {
    return FullBox("meta", 0,
                   support::Concat({FullBox("pitm", 0, ByteWriter().Be16(items.begin()->id).data),
                                    FullBox("iinf", 0, iinf.data), FullBox("iloc", 1, iloc.data),
                                    Box("idat", construction == 1 ? stored : Bytes())}));
  };
  if (construction == 1) return support::Concat({ftyp, meta()});
  // After meta, whose size does not depend on the offsets written into it.
  const uint32_t base = uint32_t(ftyp.size() + meta().size());
  for (const uint32_t at : offsetAt) bytes::PutBe32(iloc.data.data() + at, support::Be32At(iloc.data, at) + base);
  return support::Concat({ftyp, meta(), stored});
}

Bytes Grid16(uint32_t width, uint32_t height) { return ByteWriter().U8(0).U8(0).U8(1).U8(2).Be16(width).Be16(height).data; }
Bytes Grid32(uint32_t width, uint32_t height) { return ByteWriter().U8(0).U8(1).U8(0).U8(0).Be32(width).Be32(height).data; }
Bytes Overlay16(uint32_t width, uint32_t height) {
  return ByteWriter().U8(0).U8(0).Fill(8).Be16(width).Be16(height).data;
}

TEST(DerivedCanvases, AreReadFromGridAndOverlayData) {
  const struct {
    const char* name;
    Bytes file;
    std::vector<CanvasSize> sizes;
  } cases[] = {
      {"GridInIdat", HeifFile({{2, "grid", Grid16(640, 480)}, {1, "hvc1", {}}}, 1), {{640, 480}}},
      {"GridInTheFileWide", HeifFile({{5, "grid", Grid32(70000, 3)}}, 0), {{70000, 3}}},
      {"Overlay", HeifFile({{3, "iovl", Overlay16(300, 200)}}, 1), {{300, 200}}},
      // A grid's tile may itself be an overlay, with a canvas of its own.
      {"OverlayUnderAGrid", HeifFile({{2, "grid", Grid16(64, 64)}, {1, "iovl", Overlay16(9000, 9000)}}, 0),
       {{64, 64}, {9000, 9000}}},
      {"CodedPictureOnly", HeifFile({{1, "hvc1", Bytes(20, 1)}}, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DerivedCanvases canvases = CanvasesOf(c.file);
    EXPECT_FALSE(canvases.someUnknown);
    ASSERT_EQ(canvases.sizes.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(canvases.sizes[i].width, c.sizes[i].width);
      EXPECT_EQ(canvases.sizes[i].height, c.sizes[i].height);
    }
  }
}

// A grid whose data is missing, cut short or lies outside the file has no known canvas, which
// the reader refuses; a file without items has none to check.
TEST(DerivedCanvases, UnknownWithoutTheirData) {
  Bytes cut = HeifFile({{2, "grid", Grid16(640, 480)}}, 0);
  cut.resize(cut.size() - 3);
  Bytes outside = HeifFile({{2, "grid", Grid16(640, 480)}}, 0);
  outside.resize(outside.size() - 8);
  const struct {
    const char* name;
    Bytes file;
    bool unknown;
  } cases[] = {
      {"GridDataCutShort", cut, true},
      {"GridDataOutsideTheFile", outside, true},
      {"GridWithoutData", HeifFile({{2, "grid", {}}}, 1), true},
      {"NoMeta", Box("ftyp", ByteWriter().Text("heic").Be32(0).data), false},
      {"Empty", Bytes(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DerivedCanvases canvases = CanvasesOf(c.file);
    EXPECT_EQ(canvases.someUnknown, c.unknown);
    EXPECT_TRUE(canvases.sizes.empty());
  }
}

}  // namespace
