// The component formats' shared reader and writer: finding the kind, the grey/RGB rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/formats.h"
#include "codecs/components/component_test_support.h"

namespace {

using namespace test_support;

const int32_t kFamily[] = {type_id::kJp2, type_id::kJpc, type_id::kPgx, type_id::kPnm, type_id::kRas};

TEST(ComponentImageWriter, RefusesPalettesOtherThanIdentityGrey) {
  Picture oneBit(4, 4, 1, 0);
  Picture fourBit(4, 4, 4, 0);
  fourBit.FillGrayRamp();
  Picture tinted(4, 4, 8, 0);
  tinted.FillGrayRamp();
  tinted.SetPaletteEntry(3, 3, 3, 4);
  // Palettes that hold levels 0, 1, ... but pack several pixels into a byte.
  Picture oneBitLevels(37, 3, 1, 0);
  oneBitLevels.SetPaletteEntry(1, 1, 1, 1);
  Picture fourBitLevels(37, 3, 4, 0);
  for (uint8_t i = 0; i < 16; ++i) fourBitLevels.SetPaletteEntry(i, i, i, i);
  for (Picture* p : {&oneBit, &fourBit, &tinted, &oneBitLevels, &fourBitLevels}) {
    for (int32_t id : kFamily) {
      Bytes file;
      EXPECT_FALSE(WriteToMemory(*p, id, file)) << id;
      EXPECT_STREQ(p->LastError(), "JAS can save only RGB or GrayScale images") << id;
      EXPECT_TRUE(file.empty()) << id;
    }
  }
}

TEST(ComponentImageWriter, EveryKindReadsBackAsItsOwnType) {
  Picture grey;
  DrawGrey(grey, 9, 5, [](uint32_t x, uint32_t y) { return uint8_t(x * 20 + y); });
  grey.Settings().jpegQuality = 100;
  for (int32_t id : kFamily) {
    Bytes file;
    ASSERT_TRUE(WriteToMemory(grey, id, file)) << id << ": " << grey.LastError();
    Picture back;
    ASSERT_TRUE(ReadFromMemory(file, id, back)) << id << ": " << back.LastError();
    EXPECT_EQ(back.TypeId(), id);
    EXPECT_TRUE(back.IsIdentityGray()) << id;
    for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(back.RawIndexAt(x, 2), grey.RawIndexAt(x, 2)) << id;
  }
}

TEST(ComponentImageReader, UnknownContentIsRefused) {
  for (const Bytes& file : {Bytes{}, ToBytes("P7 1 1 255\n"), ToBytes("GIF89a"), Bytes{0x59, 0xA6}}) {
    Picture p;
    EXPECT_FALSE(ReadFromMemory(file, type_id::kPnm, p));
    EXPECT_STREQ(p.LastError(), "error: unknowm format");
  }
}

TEST(ComponentImageReader, OneComponentHasNoOtherFrame) {
  Picture p;
  p.Settings().frameIndex = 1;
  EXPECT_FALSE(ReadFromMemory(ToBytes("P2 1 1 255 7"), type_id::kPnm, p));
  EXPECT_STREQ(p.LastError(), "wrong frame!");
}

TEST(ComponentImageReader, ReadsFromTheStreamsPosition) {
  Picture grey;
  DrawGrey(grey, 3, 3, [](uint32_t x, uint32_t) { return uint8_t(x); });
  for (int32_t id : kFamily) {
    Bytes file(5, 0xEE);  // bytes of something else before the picture
    Bytes picture;
    ASSERT_TRUE(WriteToMemory(grey, id, picture));
    file.insert(file.end(), picture.begin(), picture.end());
    MemoryStream stream = ReadOnlyMemory(file.data(), file.size());
    stream.Seek(5, SEEK_SET);
    Picture back;
    EXPECT_TRUE(Decode(back, &stream, id)) << id << ": " << back.LastError();
  }
}

// Files that once were, or could be, trouble: each is refused cleanly, read as the format its
// extension names and by recognition.
TEST(ComponentImageAndMngReaders, RegressionCorpusIsRefused) {
  int files = 0;
  for (const char* folder : {"jp2", "pgx", "pnm", "ras", "mng"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(PIXTRIM_TEST_DATA) + "/" + folder + "/bad")) {
      const std::string name = std::string(folder) + "/bad/" + entry.path().filename().string();
      const Bytes file = Fixture(name);
      const int32_t id = TypeIdFromExtension(entry.path().extension().string().substr(1));
      for (int32_t asked : {id, type_id::kNone}) {
        Picture p;
        EXPECT_FALSE(ReadFromMemory(file, asked, p)) << name << " as " << asked;
        EXPECT_STRNE(p.LastError(), "") << name;
      }
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
