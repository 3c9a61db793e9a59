// Shrinking while decoding: every format whose table entry can shrink while it decodes gives
// the copy that reading the whole picture and resampling it gives, byte for byte; a picture
// larger than a whole read may hold is shrunk within the memory limit; a header that claims
// a huge picture without the data behind it is refused as a whole read refuses it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "codecs/shrinking_read.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using support::Bytes;

std::vector<const FormatEntry*> StreamedFormats() {
  std::vector<const FormatEntry*> formats;
  for (const FormatEntry& format : Formats()) {
    if (format.shrinkingRead) formats.push_back(&format);
  }
  return formats;
}

std::function<PictureSize(PictureSize)> LongerSideTo(int32_t size) {
  return [size](PictureSize full) {
    const TargetSize target = ComputeTargetSize(full.width, full.height, size);
    return PictureSize{target.width, target.height};
  };
}

bool ReadWholeAndScale(Picture& picture, const Bytes& bytes, int32_t id, int32_t size) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  if (!Decode(picture, &in, id)) return false;
  const PictureSize target = LongerSideTo(size)({picture.Width(), picture.Height()});
  return picture.ScaleTo(target.width, target.height);
}

bool ReadStreamed(Picture& picture, const Bytes& bytes, const FormatEntry& format, int32_t size) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  return format.shrinkingRead->read(picture, in, LongerSideTo(size), JpegShrinkMode::Exact);
}

// The layouts a reader hands over: true colour, grey, palettes of each depth, with and
// without opacity.
struct Layout {
  const char* name;
  void (*draw)(Picture& picture, uint32_t width, uint32_t height);
};

const Layout kLayouts[] = {
    {"Rgb", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 24); }},
    {"RgbAlpha", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 24, true); }},
    {"Grey",
     [](Picture& p, uint32_t w, uint32_t h) {
       support::DrawGrey(p, w, h, [](uint32_t x, uint32_t y) { return uint8_t(x * 7 + y * 3 + (x * y) % 11); });
     }},
    {"GreyAlpha",
     [](Picture& p, uint32_t w, uint32_t h) {
       support::DrawGrey(p, w, h, [](uint32_t x, uint32_t y) { return uint8_t(x * 5 + y); });
       p.EnsureAlphaPlane();
       for (int32_t y = 0; y < p.Height(); ++y)
         for (int32_t x = 0; x < p.Width(); ++x) p.PutAlpha(x, y, uint8_t(x * 13 + y * 29));
     }},
    {"Palette8", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 8); }},
    {"Palette4", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 4); }},
    {"Palette1", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 1); }},
    {"PaletteTransparentEntry",
     [](Picture& p, uint32_t w, uint32_t h) {
       support::DrawPattern(p, w, h, 8);
       p.SetTransparentIndex(3);
     }},
};

struct Shape {
  const char* name;
  uint32_t width, height;
  int32_t size;
};

// Sides that split source pixels between copy pixels, whole factors, a thin strip and a
// one-pixel copy.
const Shape kShapes[] = {
    {"Landscape", 301, 199, 97}, {"Portrait", 120, 333, 100}, {"WholeFactor", 64, 48, 16},
    {"Strip", 400, 9, 120},      {"OnePixel", 17, 13, 1},
};

TEST(StreamedRead, GivesTheCopyOfTheWholeReadForEveryLayoutAndShape) {
  for (const FormatEntry* format : StreamedFormats()) {
    for (const Layout& layout : kLayouts) {
      for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(format->name) + " " + layout.name + " " + shape.name);
        Picture drawn;
        layout.draw(drawn, shape.width, shape.height);
        Bytes bytes;
        if (!support::EncodeToMemory(drawn, format->id, bytes)) continue;  // a layout the format cannot store
        Picture whole, streamed;
        ASSERT_TRUE(ReadWholeAndScale(whole, bytes, format->id, shape.size)) << whole.LastError();
        ASSERT_TRUE(ReadStreamed(streamed, bytes, *format, shape.size)) << "declined";
        support::ExpectSameCopy(streamed, whole);
      }
    }
  }
}

// Files made by the formats' own tools: deeper samples, and a turn the reader applies.
TEST(StreamedRead, GivesTheCopyOfTheWholeReadForToolFiles) {
  const struct {
    const char* path;
    int32_t id;
  } files[] = {
      {"heic/turned-irot.heic", type_id::kHeic},
      {"heic/deep10.heic", type_id::kHeic},
      {"avif/deep10.avif", type_id::kAvif},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const Bytes bytes = support::ReadFileBytes(support::FixturePath(file.path));
    ASSERT_FALSE(bytes.empty());
    Picture whole, streamed;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, file.id, 7)) << whole.LastError();
    ASSERT_TRUE(ReadStreamed(streamed, bytes, *FormatForId(file.id), 7)) << "declined";
    support::ExpectSameCopy(streamed, whole);
  }
}

// Rows that do not come in order, and copies that are not smaller on both sides, are left to
// the whole read: the picture is untouched.
TEST(StreamedRead, LeavesToTheWholeReadWhatRowsInOrderCannotGive) {
  struct Case {
    const char* name;
    int32_t id;
    uint32_t width, height;
    int32_t size;
    bool interlaced;
  };
  const Case cases[] = {
      {"InterlacedPng", type_id::kPng, 120, 80, 40, true},
      {"EnlargedPng", type_id::kPng, 40, 30, 80, false},
      {"SameSizePng", type_id::kPng, 40, 30, 40, false},
      {"OneSideOnlyPng", type_id::kPng, 100, 2, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture drawn;
    support::DrawPattern(drawn, c.width, c.height, 24);
    drawn.Settings().codecOptions[size_t(c.id)] = c.interlaced ? 1 : 0;
    const Bytes bytes = support::Encoded(drawn, c.id);
    ASSERT_FALSE(bytes.empty());
    Picture picture;
    picture.SetLastError("before");
    EXPECT_FALSE(ReadStreamed(picture, bytes, *FormatForId(c.id), c.size));
    EXPECT_FALSE(picture.HasPixels());
    EXPECT_STREQ(picture.LastError(), "before");
  }
}

// ---------------------------------------------------------------- the memory limit

// Lowers the memory limit for one test, so that a picture of a few thousand pixels stands for
// a panorama beyond the real one.
class MemoryLimit {
 public:
  explicit MemoryLimit(uint64_t bytes) { SetPictureMemoryLimit(bytes); }
  ~MemoryLimit() { SetPictureMemoryLimit(0); }
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;
};

using StreamedPanorama = support::InTempFolder;

constexpr uint64_t kLoweredLimit = 3 * 1024 * 1024;
constexpr uint32_t kPanoramaWidth = 3000, kPanoramaHeight = 1100;  // 9.9 MB of 24-bit pixels

struct PanoramaCase {
  const char* name;
  const char* file;
  bool grey;
};

Bytes PanoramaBytes(const PanoramaCase& c, int32_t id) {
  Picture drawn;
  if (c.grey) {
    support::DrawGrey(drawn, kPanoramaWidth, kPanoramaHeight, [](uint32_t x, uint32_t y) { return uint8_t(x / 7 + y); });
  } else {
    support::DrawRgb(drawn, kPanoramaWidth, kPanoramaHeight,
                     [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x / 5), uint8_t(y / 3), uint8_t(x + y)); });
  }
  return support::Encoded(drawn, id);
}

// Beyond what a whole read may hold, the panorama is still shrunk: only its rows in flight,
// the decoder's buffers and the copy are held. The whole read refuses it as it always did.
TEST_F(StreamedPanorama, IsShrunkWithinTheLimitThatRefusesTheWholeRead) {
  const PanoramaCase cases[] = {
      {"Png", "pano.png", false},
      {"GreyPng", "grey.png", true},
      {"Jpeg", "pano.jpg", false},
      {"GreyJpeg", "grey.jpg", true},
      {"Tiff", "pano.tif", false},
      {"GreyTiff", "grey.tif", true},
  };
  for (const PanoramaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = TypeIdFromExtension(std::string(c.file).substr(std::string(c.file).find('.') + 1));
    const Bytes bytes = PanoramaBytes(c, id);
    ASSERT_FALSE(bytes.empty());
    support::WriteFileBytes(c.file, bytes);
    const MemoryLimit limit(kLoweredLimit);

    Picture whole;
    MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
    EXPECT_FALSE(Decode(whole, &in, id));

    const ShrinkReport report = ShrinkFileReporting(c.file, 800, StorageChoice::SubFolder);
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    EXPECT_TRUE(report.damage.empty());
    Picture copy;
    ASSERT_TRUE(LoadFile(copy, report.outputPath, id));
    EXPECT_EQ(copy.Width(), 800);
    EXPECT_EQ(copy.Height(), 293);
  }
}

// Where even the shrink while decoding would hold more than the limit, the refusal says so.
TEST_F(StreamedPanorama, RefusalBeyondBothLimitsNamesWhatTheShrinkingReadWouldHold) {
  support::WriteFileBytes("pano.png", PanoramaBytes({"Png", "pano.png", false}, type_id::kPng));
  const MemoryLimit limit(512 * 1024);  // less than the 800 x 293 copy alone
  const ShrinkReport report = ShrinkFileReporting("pano.png", 800, StorageChoice::SubFolder);
  EXPECT_EQ(report.result, ShrinkResult::NotRead);
  EXPECT_NE(report.reason.find("the picture is 3000 x 1100 pixels at 24 bits, 9 MiB, more than the 0 MiB"),
            std::string::npos)
      << report.reason;
  EXPECT_NE(report.reason.find(", and shrinking it while decoding would hold 1 MiB"), std::string::npos)
      << report.reason;
}

// A file whose data breaks off is left to the whole read: beyond its limit that read refuses
// the picture for its size, as before, and no copy is written.
TEST_F(StreamedPanorama, CutOffBeyondTheWholeLimitIsRefusedForItsSize) {
  for (const char* file : {"cut.png", "cut.jpg"}) {
    SCOPED_TRACE(file);
    const int32_t id = TypeIdFromExtension(std::string(file).substr(4));
    Bytes bytes = PanoramaBytes({"Cut", file, false}, id);
    bytes.resize(bytes.size() / 2);
    support::WriteFileBytes(file, bytes);
    const MemoryLimit limit(kLoweredLimit);
    const ShrinkReport report = ShrinkFileReporting(file, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, ShrinkResult::NotRead);
    EXPECT_NE(report.reason.find("3000 x 1100 pixels"), std::string::npos) << report.reason;
  }
}

}  // namespace
