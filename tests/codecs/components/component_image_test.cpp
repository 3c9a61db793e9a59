// The component formats' shared reader and writer: every kind reads back as itself, a read
// starts at the stream's position, unknown content is refused.
#include <gtest/gtest.h>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "support/bytes.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using namespace support;

// Encodes small drawn pictures to memory in the kinds listed here and decodes them again, and
// hands the reader content it must turn away. The round trips compare type ids and raw grey
// indices. The refusals compare the exact error text left in the picture. Two tests loop over this
// list, so an id added here is also tried for its round trip and for a read that starts in
// mid-stream.
const int32_t kFamily[] = {type_id::kJp2, type_id::kJpc, type_id::kPgx, type_id::kPnm, type_id::kRas};

TEST(ComponentImageWriter, EveryKindReadsBackAsItsOwnType) {
  Picture grey;
  DrawGrey(grey, 9, 5, [](uint32_t x, uint32_t y) { return uint8_t(x * 20 + y); });
  // The indices are compared exactly below, so the JPEG 2000 kinds must lose nothing.
  grey.Settings().jpegQuality = 100;
  for (int32_t id : kFamily) {
    Bytes file;
    ASSERT_TRUE(EncodeToMemory(grey, id, file)) << id << ": " << grey.LastError();
    Picture back;
    ASSERT_TRUE(DecodeFromMemory(back, file, id)) << id << ": " << back.LastError();
    EXPECT_EQ(back.TypeId(), id);
    EXPECT_TRUE(back.IsIdentityGray()) << id;
    for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(back.RawIndexAt(x, 2), grey.RawIndexAt(x, 2)) << id;
  }
}

TEST(ComponentImageReader, UnknownContentIsRefused) {
  // An empty file, a P number outside P1 to P6, another format's signature, and the first two
  // bytes of the four-byte Sun raster magic.
  for (const Bytes& file : {Bytes{}, ToBytes("P7 1 1 255\n"), ToBytes("GIF89a"), Bytes{0x59, 0xA6}}) {
    Picture p;
    EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kPnm));
    EXPECT_STREQ(p.LastError(), "Not a JPEG 2000, PGX, PNM or Sun raster file");
  }
}

TEST(ComponentImageReader, OneComponentHasNoOtherFrame) {
  Picture p;
  // The index counts from 0, so 1 asks for a second component.
  p.Settings().frameIndex = 1;
  EXPECT_FALSE(DecodeFromMemory(p, ToBytes("P2 1 1 255 7"), type_id::kPnm));
  EXPECT_STREQ(p.LastError(), "the file holds no such component");
}

TEST(ComponentImageReader, ReadsFromTheStreamsPosition) {
  Picture grey;
  DrawGrey(grey, 3, 3, [](uint32_t x, uint32_t) { return uint8_t(x); });
  for (int32_t id : kFamily) {
    Bytes file(5, 0xEE);  // bytes of something else before the picture
    Bytes picture;
    ASSERT_TRUE(EncodeToMemory(grey, id, picture));
    file.insert(file.end(), picture.begin(), picture.end());
    MemoryStream stream = ReadOnlyMemory(file.data(), file.size());
    // Skips the five filler bytes; a reader that went back to offset 0 would meet 0xEE instead of
    // a signature.
    stream.Seek(5, SEEK_SET);
    Picture back;
    EXPECT_TRUE(Decode(back, &stream, id)) << id << ": " << back.LastError();
  }
}

}  // namespace
