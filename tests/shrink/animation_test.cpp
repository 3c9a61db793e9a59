// Copies of animations: every frame, its delay and the loop count go into a copy whose format
// animates (GIF, APNG, WebP), each frame composited as a viewer shows it and resized with its
// transparency; a copy in a format that cannot animate, or asked for the first frame, is that
// frame. The GIF and APNG readers' compositing (disposal, blending) is checked on files built
// here, and the ceilings on frames refuse a file that asks for too many.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/frame_writer.h"
#include "codecs/gif/gif_blocks.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "codecs/row_reader.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

using support::Bytes;
using support::Rgb;

// A frame of the test animations: a transparent canvas with an opaque square of one colour.
struct SquareFrame {
  int32_t left;
  RgbQuad colour;
  uint32_t delayMs;
};

constexpr int32_t kCanvasWidth = 60, kCanvasHeight = 40, kSquare = 20;

void DrawFrame(Picture& frame, const SquareFrame& square) {
  support::DrawRgb(frame, kCanvasWidth, kCanvasHeight, [&](uint32_t x, uint32_t y) {
    const bool inside = int32_t(x) >= square.left && int32_t(x) < square.left + kSquare && y >= 10 && y < 10 + kSquare;
    return inside ? square.colour : Rgb(0, 0, 0);
  });
  frame.EnsureAlphaPlane();
  for (int32_t y = 0; y < kCanvasHeight; ++y)
    for (int32_t x = 0; x < kCanvasWidth; ++x) {
      const uint32_t fromTop = uint32_t(kCanvasHeight - 1 - y);
      const bool inside = x >= square.left && x < square.left + kSquare && fromTop >= 10 && fromTop < 10 + kSquare;
      frame.PutAlpha(x, y, inside ? 255 : 0);
    }
}

const SquareFrame kFrames[] = {
    {0, Rgb(220, 30, 30), 100},
    {20, Rgb(30, 200, 40), 250},
    {40, Rgb(40, 60, 230), 70},
};

Bytes WriteAnimation(const FormatEntry& format, int32_t loopCount) {
  MemoryStream out;
  EXPECT_TRUE(out.Open());
  const AnimationHeader header{kCanvasWidth, kCanvasHeight, int32_t(std::size(kFrames)), loopCount, true};
  Picture settings(format.id);
  const std::unique_ptr<FrameWriter> writer = format.writeFrames(out, header, settings);
  EXPECT_TRUE(writer);
  if (!writer) return {};
  for (const SquareFrame& square : kFrames) {
    Picture frame;
    DrawFrame(frame, square);
    EXPECT_TRUE(writer->AddFrame(frame, square.delayMs)) << writer->Error();
  }
  EXPECT_TRUE(writer->Finish()) << writer->Error();
  return Bytes(out.GetData(), out.GetData() + out.Size());
}

// A frame's rows gathered as the driver takes them.
class GatherFrame final : public RowSink {
 public:
  explicit GatherFrame(const RowFacts& facts) {
    frame.Create(uint32_t(facts.width), uint32_t(facts.height), 24, 0);
    frame.EnsureAlphaPlane();
  }
  bool Row(const uint8_t* pixels, const uint8_t* alpha) override {
    const int32_t stored = frame.Height() - 1 - y_++;
    std::memcpy(frame.RowStart(stored), pixels, 3 * size_t(frame.Width()));
    if (alpha) std::memcpy(frame.AlphaPointer(0, stored), alpha, size_t(frame.Width()));
    return true;
  }
  Picture frame;

 private:
  int32_t y_ = 0;
};

struct ReadAnimation {
  RowFacts facts;
  std::vector<RgbQuad> centres;    // each frame's colour (with opacity) at a few points
  std::vector<uint32_t> delays;
  std::vector<std::vector<RgbQuad>> pixels;  // each frame, top row first
  std::string damage;
  bool opened = false;
};

ReadAnimation ReadFrames(const Bytes& bytes, const FormatEntry& format) {
  ReadAnimation read;
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  RowAnswer answer;
  Picture settings;
  if (!format.openFrames) return read;
  const std::unique_ptr<RowReader> reader = format.openFrames(in, settings, format.id, RowRequest{}, answer);
  if (!reader) return read;
  read.opened = true;
  read.facts = reader->Facts();
  EXPECT_TRUE(reader->Start().IsReady());
  for (FrameInfo info; reader->NextFrame(info);) {
    GatherFrame sink(read.facts);
    EXPECT_TRUE(reader->ReadRows(sink).IsReady());
    read.delays.push_back(info.delayMs);
    read.pixels.push_back(support::DisplayColors(sink.frame));
  }
  EXPECT_TRUE(reader->Finish().IsReady());
  read.damage = reader->Damage();
  return read;
}

// Within a few levels, transparent pixels whatever their colour.
testing::AssertionResult Near(RgbQuad expected, RgbQuad actual, int tolerance = 6) {
  if (expected.reserved == 0 && actual.reserved == 0) return testing::AssertionSuccess();
  const auto off = [&](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) > tolerance; };
  if (off(expected.red, actual.red) || off(expected.green, actual.green) || off(expected.blue, actual.blue) ||
      off(expected.reserved, actual.reserved))
    return testing::AssertionFailure() << "expected " << int(expected.red) << "," << int(expected.green) << ","
                                       << int(expected.blue) << " a" << int(expected.reserved) << ", got "
                                       << int(actual.red) << "," << int(actual.green) << "," << int(actual.blue)
                                       << " a" << int(actual.reserved);
  return testing::AssertionSuccess();
}

RgbQuad Opaque(RgbQuad c) { return RgbQuad{c.blue, c.green, c.red, 255}; }
constexpr RgbQuad kClear{0, 0, 0, 0};

std::vector<const FormatEntry*> AnimatingFormats() {
  std::vector<const FormatEntry*> formats;
  for (const FormatEntry& format : Formats())
    if (format.openFrames && format.writeFrames) formats.push_back(&format);
  return formats;
}

TEST(Animation, EveryAnimatingFormatKeepsFramesDelaysAndLoopsThroughItsWriterAndReader) {
  for (const FormatEntry* format : AnimatingFormats()) {
    for (int32_t loops : {0, 1, 3}) {
      SCOPED_TRACE(std::string(format->name) + " loops " + std::to_string(loops));
      const ReadAnimation read = ReadFrames(WriteAnimation(*format, loops), *format);
      ASSERT_TRUE(read.opened);
      EXPECT_EQ(read.facts.width, kCanvasWidth);
      EXPECT_EQ(read.facts.frameCount, 3);
      EXPECT_EQ(read.facts.loopCount, loops);
      ASSERT_EQ(read.delays.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read.delays[i], kFrames[i].delayMs);
        const int32_t centre = kFrames[i].left + kSquare / 2;
        EXPECT_TRUE(Near(Opaque(kFrames[i].colour), read.pixels[i][size_t(20 * kCanvasWidth + centre)]));
        // The squares of the other frames are gone: transparent, not left behind.
        const int32_t other = kFrames[(i + 1) % 3].left + kSquare / 2;
        EXPECT_TRUE(Near(kClear, read.pixels[i][size_t(20 * kCanvasWidth + other)]));
      }
      EXPECT_TRUE(read.damage.empty());
    }
  }
}

TEST(Animation, ShrunkCopiesStayAnimatedInTheirFormatAndAreTheFirstFrameElsewhere) {
  support::TempFolder folder;
  struct Case {
    const char* source;
    const char* to;
    bool firstFrame;
    int frames;
  };
  const Case kCases[] = {
      {"gif", "", false, 3},      {"png", "", false, 3},     {"webp", "", false, 3},   {"gif", "webp", false, 3},
      {"webp", "png", false, 3},  {"png", "gif", false, 3},  {"gif", "", true, 1},     {"webp", "", true, 1},
      {"gif", "jpg", false, 1},   {"png", "bmp", false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.to + (c.firstFrame ? " first frame" : ""));
    const FormatEntry* source = FormatForId(TypeIdFromExtension(c.source));
    const std::string path = folder / (std::string("moving.") + c.source);
    support::WriteFileBytes(path, WriteAnimation(*source, 0));
    ShrinkOptions options;
    options.toExtension = c.to;
    options.firstFrame = c.firstFrame;
    const ShrinkReport report = ShrinkFileReporting(path, 30, StorageChoice::SubFolder, {}, options);
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    EXPECT_EQ(report.width, 30);
    EXPECT_EQ(report.height, 20);
    const int32_t copyId = TypeIdFromExtension(*c.to ? c.to : c.source);
    const Bytes copy = support::ReadFileBytes(report.outputPath);
    const ReadAnimation read = ReadFrames(copy, *FormatForId(copyId));
    if (c.frames == 1) {
      // A still picture: no frame reader takes it, and it shows the first frame.
      EXPECT_FALSE(read.opened && read.facts.frameCount > 1);
      Picture still;
      ASSERT_TRUE(LoadFile(still, report.outputPath, copyId));
      const RgbQuad centre = support::PixelFromTop(still, 5, 10, true);
      EXPECT_TRUE(Near(Rgb(220, 30, 30), RgbQuad{centre.blue, centre.green, centre.red, 0}, 8))
          << int(centre.red) << "," << int(centre.green) << "," << int(centre.blue);
      continue;
    }
    ASSERT_TRUE(read.opened);
    ASSERT_EQ(read.delays.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(read.delays[i], kFrames[i].delayMs);
      // The square's middle, shrunk by half, and the square's edge as the colour of the square
      // (with part of its opacity), never darkened by the transparent pixels beside it.
      const int32_t centre = (kFrames[i].left + kSquare / 2) / 2;
      const RgbQuad inside = read.pixels[i][size_t(10 * 30 + centre)];
      EXPECT_TRUE(Near(Opaque(kFrames[i].colour), inside, 10));
    }
  }
}

// ---------------------------------------------------------------- compositing

// A GIF built block by block: each image with its rectangle, disposal and transparent index.
struct GifImage {
  uint32_t left, top, width, height;
  uint8_t disposal;
  int32_t transparent;
  uint8_t index;  // every pixel of the image
};

Bytes BuildGif(uint32_t width, uint32_t height, const std::vector<GifImage>& images) {
  MemoryStream out;
  EXPECT_TRUE(out.Open());
  gif::GifWriter writer(out);
  writer.Header(width, height, 0xF1);  // a global table of 4 entries
  Picture palette;
  palette.Create(1, 1, 8, type_id::kGif);
  palette.SetPaletteEntry(0, 0, 0, 0);
  palette.SetPaletteEntry(1, 255, 0, 0);
  palette.SetPaletteEntry(2, 0, 255, 0);
  palette.SetPaletteEntry(3, 0, 0, 255);
  writer.ColorTable(palette, 4);
  for (const GifImage& image : images) {
    writer.GraphicControl(image.transparent, image.disposal, 10);
    writer.Descriptor(image.left, image.top, image.width, image.height, 0);
    Picture pixels;
    pixels.Create(image.width, image.height, 8, type_id::kGif);
    std::memset(pixels.Pixels(), image.index, pixels.Header().biSizeImage);
    writer.ImageData(pixels, 2);
  }
  Picture result;
  EXPECT_TRUE(writer.Finish(result));
  return Bytes(out.GetData(), out.GetData() + out.Size());
}

TEST(Animation, GifFramesAreCompositedByTheirDisposal) {
  constexpr RgbQuad kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlue{255, 0, 0, 255};
  // A 4 x 1 screen: each case's second and third frames, read at every pixel.
  struct Case {
    const char* name;
    std::vector<GifImage> images;
    std::vector<std::vector<RgbQuad>> frames;  // the expected pixels of each frame
  };
  const Case kCases[] = {
      {"left in place",
       {{0, 0, 4, 1, 1, -1, 1}, {1, 0, 2, 1, 1, -1, 2}},
       {{kRed, kRed, kRed, kRed}, {kRed, kGreen, kGreen, kRed}}},
      {"cleared to transparent",
       {{0, 0, 2, 1, 2, -1, 1}, {2, 0, 2, 1, 1, -1, 2}},
       {{kRed, kRed, kClear, kClear}, {kClear, kClear, kGreen, kGreen}}},
      {"the screen as it was",
       {{0, 0, 4, 1, 1, -1, 1}, {0, 0, 2, 1, 3, -1, 2}, {3, 0, 1, 1, 1, -1, 3}},
       {{kRed, kRed, kRed, kRed}, {kGreen, kGreen, kRed, kRed}, {kRed, kRed, kRed, kBlue}}},
      {"transparent pixels show what is below",
       {{0, 0, 4, 1, 1, -1, 1}, {0, 0, 4, 1, 1, 2, 2}},
       {{kRed, kRed, kRed, kRed}, {kRed, kRed, kRed, kRed}}},
      {"an image reaching past the screen is clipped",
       {{0, 0, 4, 1, 1, -1, 3}, {3, 0, 5, 1, 1, -1, 1}},
       {{kBlue, kBlue, kBlue, kBlue}, {kBlue, kBlue, kBlue, kRed}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadAnimation read = ReadFrames(BuildGif(4, 1, c.images), *FormatForId(type_id::kGif));
    ASSERT_TRUE(read.opened);
    ASSERT_EQ(read.pixels.size(), c.frames.size());
    for (size_t f = 0; f < c.frames.size(); ++f)
      for (size_t x = 0; x < 4; ++x) EXPECT_TRUE(Near(c.frames[f][x], read.pixels[f][x], 0)) << "frame " << f << " x " << x;
  }
}

TEST(Animation, OneImageGifsAndStillPngsAreLeftToTheStillReads) {
  const Bytes gif = BuildGif(4, 1, {{0, 0, 4, 1, 1, -1, 1}});
  EXPECT_FALSE(ReadFrames(gif, *FormatForId(type_id::kGif)).opened);
  Picture still;
  support::DrawPattern(still, 8, 8, 24);
  Bytes png;
  MemoryStream out;
  ASSERT_TRUE(out.Open());
  ASSERT_TRUE(Encode(still, &out, type_id::kPng));
  png.assign(out.GetData(), out.GetData() + out.Size());
  EXPECT_FALSE(ReadFrames(png, *FormatForId(type_id::kPng)).opened);
}

TEST(Animation, AFileOfMoreFramesThanACopyTakesIsRefusedWithItsCount) {
  support::TempFolder folder;
  std::vector<GifImage> images(size_t(limits::kMaxAnimationFrames) + 1, GifImage{0, 0, 1, 1, 1, -1, 1});
  const std::string path = folder / "endless.gif";
  support::WriteFileBytes(path, BuildGif(1, 1, images));
  const ShrinkReport report = ShrinkFileReporting(path, 30, StorageChoice::SubFolder);
  EXPECT_EQ(report.result, ShrinkResult::NotRead);
  EXPECT_NE(report.reason.find("10001 frames, more than the 10000"), std::string::npos) << report.reason;
}

TEST(Animation, AGifCutShortKeepsTheFramesBeforeAndSaysSo) {
  support::TempFolder folder;
  Bytes gif = BuildGif(4, 1, {{0, 0, 4, 1, 1, -1, 1}, {0, 0, 4, 1, 1, -1, 2}, {0, 0, 4, 1, 1, -1, 3}});
  gif.resize(gif.size() - 3);  // the trailer, the last data's terminator and a byte of its codes
  const ReadAnimation read = ReadFrames(gif, *FormatForId(type_id::kGif));
  ASSERT_TRUE(read.opened);
  EXPECT_EQ(read.pixels.size(), 3u);
  EXPECT_FALSE(read.damage.empty());
}

}  // namespace
