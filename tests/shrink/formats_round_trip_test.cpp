// Every format with a writer, end to end through the shrink run: a picture drawn here is
// saved, shrunk by ShrinkFile into the size sub-folder, and the copy read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/shrink.h"

namespace {

namespace fs = std::filesystem;

enum class Kind { Colour, Palette, Grey, Mono };

struct FormatCase {
  const char* extension;
  int32_t id;
  Kind kind;
  bool lossless;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.extension; }

// A smooth picture, so that a shrink keeps its mean level and neighbouring colours.
void Draw(Picture& p, Kind kind, int32_t w, int32_t h) {
  const uint32_t bits = kind == Kind::Colour ? 24 : kind == Kind::Mono ? 1 : 8;
  p.Create(uint32_t(w), uint32_t(h), bits, 0);
  if (kind == Kind::Grey) p.FillGrayRamp();
  if (kind == Kind::Palette)
    for (int i = 0; i < 256; ++i) p.SetPaletteEntry(uint8_t(i), uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
  if (kind == Kind::Mono) {
    p.SetPaletteEntry(0, 0, 0, 0);
    p.SetPaletteEntry(1, 255, 255, 255);
  }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t level = uint8_t(4 * x + y);
      if (kind == Kind::Colour) {
        p.PutColor(x, y, RgbQuad{level, uint8_t(255 - level), uint8_t(y * 5), 0});
      } else if (kind == Kind::Mono) {
        p.PutIndex(x, y, uint8_t(x < w / 2));
      } else {
        p.PutIndex(x, y, level);
      }
    }
}

double MeanLevel(const Picture& p) {
  double sum = 0;
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x) {
      const RgbQuad c = p.ColorAt(x, y, false);
      sum += c.red + c.green + c.blue;
    }
  return sum / (3.0 * p.Width() * p.Height());
}

class FormatRoundTrip : public ::testing::TestWithParam<FormatCase> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pixtrim-formats-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string folder_;
};

TEST_P(FormatRoundTrip, ShrunkCopyReadsBackInItsOwnFormat) {
  const FormatCase& c = GetParam();
  Picture source;
  Draw(source, c.kind, 60, 40);
  const std::string path = folder_ + "/picture." + c.extension;
  ASSERT_TRUE(SaveFile(source, path, c.id)) << source.LastError();

  ShrinkFile(path, 30, StorageChoice::SubFolder);

  Picture copy;
  const std::string copyPath = folder_ + "/30/picture." + c.extension;
  ASSERT_TRUE(fs::exists(copyPath));
  ASSERT_TRUE(LoadFile(copy, copyPath, c.id)) << copy.LastError();
  EXPECT_EQ(copy.Width(), 30);
  EXPECT_EQ(copy.Height(), 20);
  EXPECT_EQ(copy.TypeId(), c.id);
  EXPECT_NEAR(MeanLevel(copy), MeanLevel(source), c.lossless ? 6.0 : 12.0);
}

// The same file found by its content alone, as when its extension names another format.
TEST_P(FormatRoundTrip, RecognitionFindsTheFormat) {
  const FormatCase& c = GetParam();
  Picture source;
  Draw(source, c.kind, 60, 40);
  const std::string path = folder_ + "/picture." + c.extension;
  ASSERT_TRUE(SaveFile(source, path, c.id)) << source.LastError();
  Picture read;
  ASSERT_TRUE(LoadFile(read, path, type_id::kNone)) << read.LastError();
  EXPECT_EQ(read.Width(), 60);
  EXPECT_EQ(read.Height(), 40);
  // A grey picture of the JPEG 2000 family keeps the id it was asked for: none, here.
  EXPECT_EQ(read.TypeId(), c.kind == Kind::Grey && c.id >= type_id::kJp2 ? type_id::kNone : c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Shrink, FormatRoundTrip,
    ::testing::Values(FormatCase{"bmp", type_id::kBmp, Kind::Colour, true},
                      FormatCase{"gif", type_id::kGif, Kind::Palette, true},
                      FormatCase{"jpg", type_id::kJpeg, Kind::Colour, false},
                      FormatCase{"png", type_id::kPng, Kind::Colour, true},
                      FormatCase{"ico", type_id::kIco, Kind::Colour, true},
                      FormatCase{"tif", type_id::kTiff, Kind::Colour, true},
                      FormatCase{"tga", type_id::kTga, Kind::Colour, true},
                      FormatCase{"pcx", type_id::kPcx, Kind::Palette, true},
                      FormatCase{"wbmp", type_id::kWbmp, Kind::Mono, true},
                      FormatCase{"jp2", type_id::kJp2, Kind::Colour, false},
                      FormatCase{"j2c", type_id::kJpc, Kind::Colour, false},
                      FormatCase{"pgx", type_id::kPgx, Kind::Grey, true},
                      FormatCase{"ppm", type_id::kPnm, Kind::Colour, true},
                      FormatCase{"ras", type_id::kRas, Kind::Colour, true},
                      FormatCase{"mng", type_id::kMng, Kind::Colour, true},
                      FormatCase{"ska", type_id::kSka, Kind::Palette, true}),
    [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
