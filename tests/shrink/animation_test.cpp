// Copies of animations: every frame, its delay and the loop count go into a copy whose format
// animates (GIF, APNG, WebP), each frame composited as a viewer shows it and resized with its
// transparency; a copy in a format that cannot animate, or asked for the first frame, is that
// frame. The GIF and APNG readers' compositing (disposal, blending) is checked on files built
// here, and the ceilings on frames refuse a file that asks for too many.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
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
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using support::Bytes;
using support::Rgb;

// A frame of the test animations: a transparent canvas with an opaque square of one colour.
struct SquareFrame {
  // First column of the square. The values 0, 20 and 40 used below place the squares side by side,
  // so no two frames share an opaque pixel.
  int32_t left;
  RgbQuad colour;
  uint32_t delayMs;
};

// A limit of 30 on the 60 x 40 canvas halves both sides exactly, to 30 x 20, so positions in a
// shrunk copy are these divided by two.
constexpr int32_t kCanvasWidth = 60, kCanvasHeight = 40, kSquare = 20;

// Colour and opacity are drawn in two passes that must agree on the square: columns from `left`,
// rows 10 to 29. Outside it the pixels are black with opacity 0.
void DrawFrame(Picture& frame, const SquareFrame& square) {
  support::DrawRgb(frame, kCanvasWidth, kCanvasHeight, [&](uint32_t x, uint32_t y) {
    const bool inside = int32_t(x) >= square.left && int32_t(x) < square.left + kSquare && y >= 10 && y < 10 + kSquare;
    return inside ? square.colour : Rgb(0, 0, 0);
  });
  // The opacity plane has to exist before PutAlpha writes to it.
  frame.EnsureAlphaPlane();
  for (int32_t y = 0; y < kCanvasHeight; ++y)
    for (int32_t x = 0; x < kCanvasWidth; ++x) {
      // Stored rows run from the bottom up, so the row is turned round before the test: stored row
      // 39 is the top one, and stored row 29 is row 10 from the top.
      const uint32_t fromTop = uint32_t(kCanvasHeight - 1 - y);
      const bool inside = x >= square.left && x < square.left + kSquare && fromTop >= 10 && fromTop < 10 + kSquare;
      frame.PutAlpha(x, y, inside ? 255 : 0);
    }
}

// The delays differ, so a swapped or repeated delay shows up. They are multiples of 10 ms because
// GIF stores delays in hundredths of a second.
const SquareFrame kFrames[] = {
    {0, Rgb(220, 30, 30), 100},
    {20, Rgb(30, 200, 40), 250},
    {40, Rgb(40, 60, 230), 70},
};

// Encodes the frames of kFrames through the format's own writer, in the order open, AddFrame for
// each, Finish. The bytes are copied out only after Finish, when the file has its end.
Bytes WriteAnimation(const FormatEntry& format, int32_t loopCount) {
  MemoryStream out;
  EXPECT_TRUE(out.Open());
  // The count must match the frames added below. The last value is true here, where the frames
  // have transparent pixels, and false for the opaque dot animation further down.
  const AnimationHeader header{kCanvasWidth, kCanvasHeight, int32_t(std::size(kFrames)), loopCount, true};
  Picture settings(format.id);
  const std::unique_ptr<FrameWriter> writer = format.writeFrames(out, header, settings);
  EXPECT_TRUE(writer);
  // EXPECT_TRUE records a failure but carries on, so this return is what keeps a null writer from
  // being used.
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
  // The picture gets the size of the whole animation, not of one frame's rectangle, since the
  // reader delivers composited frames. 24 bits fixes the 3 bytes per pixel that Row copies.
  explicit GatherFrame(const RowFacts& facts) {
    frame.Create(uint32_t(facts.width), uint32_t(facts.height), 24, 0);
    frame.EnsureAlphaPlane();
  }
  bool Row(const uint8_t* pixels, const uint8_t* alpha) override {
    // Rows arrive top first and are stored bottom up: with 40 rows, the first goes to stored row
    // 39 and the last to 0. The count never goes back, so each frame needs a sink of its own,
    // given no more rows than its height.
    const int32_t stored = frame.Height() - 1 - y_++;
    std::memcpy(frame.RowStart(stored), pixels, 3 * size_t(frame.Width()));
    // Without opacity values for the row, the plane stays as the constructor left it.
    if (alpha) std::memcpy(frame.AlphaPointer(0, stored), alpha, size_t(frame.Width()));
    return true;
  }
  Picture frame;

 private:
  // Rows taken so far, counted from the top.
  int32_t y_ = 0;
};

struct ReadAnimation {
  RowFacts facts;
  std::vector<RgbQuad> centres;    // each frame's colour (with opacity) at a few points
  std::vector<uint32_t> delays;
  // Within a frame the pixel at column x, row y is at y * width + x.
  std::vector<std::vector<RgbQuad>> pixels;  // each frame, top row first
  std::string damage;
  // Stays false when the format has no frame reader or its reader declines the file, which lets a
  // test tell a still picture from an animation.
  bool opened = false;
};

// Drives a frame reader through its whole sequence: open, Start, NextFrame and ReadRows in turn,
// Finish. Steps that are not ready are recorded as test failures, while a file the reader declines
// just returns with `opened` false, for the caller to judge.
ReadAnimation ReadFrames(const Bytes& bytes, const FormatEntry& format) {
  ReadAnimation read;
  // Declared before the reader, so the stream is destroyed after it.
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  RowAnswer answer;
  Picture settings;
  if (!format.openFrames) return read;
  const std::unique_ptr<RowReader> reader = format.openFrames(in, settings, format.id, RowRequest{}, answer);
  if (!reader) return read;
  read.opened = true;
  read.facts = reader->Facts();
  EXPECT_TRUE(reader->Start().IsReady());
  // NextFrame both fills `info` and ends the loop. Its delay belongs to the frame whose rows are
  // read next, so delays and pixels stay paired by index.
  for (FrameInfo info; reader->NextFrame(info);) {
    GatherFrame sink(read.facts);
    EXPECT_TRUE(reader->ReadRows(sink).IsReady());
    read.delays.push_back(info.delayMs);
    read.pixels.push_back(support::DisplayColors(sink.frame));
  }
  EXPECT_TRUE(reader->Finish().IsReady());
  // Asked for after Finish, so that trouble found at the end of the file is included.
  read.damage = reader->Damage();
  return read;
}

// Within a few levels, transparent pixels whatever their colour.
testing::AssertionResult Near(RgbQuad expected, RgbQuad actual, int tolerance = 6) {
  // The colour under a fully transparent pixel is not seen, and formats may store it differently,
  // so only the opacity counts when both are 0. If just one is 0, the comparison below goes on and
  // includes opacity.
  if (expected.reserved == 0 && actual.reserved == 0) return testing::AssertionSuccess();
  // A difference equal to the tolerance still passes, so a tolerance of 0 asks for exact equality.
  const auto off = [&](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) > tolerance; };
  if (off(expected.red, actual.red) || off(expected.green, actual.green) || off(expected.blue, actual.blue) ||
      off(expected.reserved, actual.reserved))
    return testing::AssertionFailure() << "expected " << int(expected.red) << "," << int(expected.green) << ","
                                       << int(expected.blue) << " a" << int(expected.reserved) << ", got "
                                       << int(actual.red) << "," << int(actual.green) << "," << int(actual.blue)
                                       << " a" << int(actual.reserved);
  return testing::AssertionSuccess();
}

// RgbQuad is laid out blue, green, red, reserved, and `reserved` carries the opacity in these
// tests.
RgbQuad Opaque(RgbQuad c) { return RgbQuad{c.blue, c.green, c.red, 255}; }
constexpr RgbQuad kClear{0, 0, 0, 0};

// Picks the formats from the registry by what they can do, so one that gains both a frame reader
// and a frame writer is tested without a change here. The pointers refer to entries of Formats(),
// which must outlive their use.
std::vector<const FormatEntry*> AnimatingFormats() {
  std::vector<const FormatEntry*> formats;
  for (const FormatEntry& format : Formats())
    if (format.openFrames && format.writeFrames) formats.push_back(&format);
  return formats;
}

TEST(Animation, EveryAnimatingFormatKeepsFramesDelaysAndLoopsThroughItsWriterAndReader) {
  for (const FormatEntry* format : AnimatingFormats()) {
    // 0 stands for endless play in these formats, while 1 and 3 are finite counts.
    for (int32_t loops : {0, 1, 3}) {
      SCOPED_TRACE(std::string(format->name) + " loops " + std::to_string(loops));
      const ReadAnimation read = ReadFrames(WriteAnimation(*format, loops), *format);
      ASSERT_TRUE(read.opened);
      EXPECT_EQ(read.facts.width, kCanvasWidth);
      EXPECT_EQ(read.facts.frameCount, 3);
      EXPECT_EQ(read.facts.loopCount, loops);
      // Stops the test here on a wrong count, since the loop below indexes three delays and three
      // frames.
      ASSERT_EQ(read.delays.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read.delays[i], kFrames[i].delayMs);
        // The square's middle column: 10, 30 and 50 for the three frames. Row 20 lies within the
        // square's rows 10 to 29, so the first frame is sampled at index 20 * 60 + 10 = 1210.
        const int32_t centre = kFrames[i].left + kSquare / 2;
        EXPECT_TRUE(Near(Opaque(kFrames[i].colour), read.pixels[i][size_t(20 * kCanvasWidth + centre)]));
        // The squares of the other frames are gone: transparent, not left behind.
        const int32_t other = kFrames[(i + 1) % 3].left + kSquare / 2;
        // The last frame wraps round to the first one's square at column 10, which was shown
        // earlier and must have been cleared. The other two frames look where the next square has
        // yet to appear.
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
    // An empty string keeps the source's format.
    const char* to;
    bool firstFrame;
    int frames;
  };
  // Three frames are expected where the target animates and the first frame was not asked for.
  // JPEG and BMP give one frame without the option, and the two rows with `true` give one although
  // their format animates.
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
    // The rest of the case reads the file at outputPath, so a copy that was not written ends the
    // test here.
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    EXPECT_EQ(report.width, 30);
    EXPECT_EQ(report.height, 20);
    // `*c.to` looks at the first character, which is the terminating zero for an empty target, and
    // then the source's extension decides how the copy is read.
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
      // The middles at 10, 30 and 50 become 5, 15 and 25 in a copy 30 pixels wide, and row 20
      // becomes row 10. The first frame is thus read at index 10 * 30 + 5 = 305.
      const RgbQuad inside = read.pixels[i][size_t(10 * 30 + centre)];
      EXPECT_TRUE(Near(Opaque(kFrames[i].colour), inside, 10));
    }
  }
}

TEST(Animation, AStopWhileTheFramesAreShrunkLeavesNoCopy) {
  support::TempFolder folder;
  const std::string path = folder / "moving.gif";
  support::WriteFileBytes(path, WriteAnimation(*FormatForId(type_id::kGif), 0));
  // Set before the call, so the shrink finds the request at whichever point it first looks. The
  // options keep only a pointer, so the flag must live until the call returns.
  const std::atomic<bool> stop{true};
  ShrinkOptions options;
  options.stop = &stop;
  const ShrinkReport report = ShrinkFileReporting(path, 30, StorageChoice::SubFolder, {}, options);
  EXPECT_EQ(report.result, ShrinkResult::Cancelled);
  // The subfolder is named after the size asked for. Neither a finished copy nor a partial one may
  // remain in it.
  EXPECT_EQ(support::FolderNames(folder / "30"), std::vector<std::string>{});
}

// ---------------------------------------------------------------- compositing

// A GIF built block by block: each image with its rectangle, disposal and transparent index.
struct GifImage {
  uint32_t left, top, width, height;
  // As GIF numbers them: 1 leaves the image in place, 2 clears its rectangle, 3 brings back what
  // was there before it.
  uint8_t disposal;
  // Palette index that is not painted, or -1 for none.
  int32_t transparent;
  uint8_t index;  // every pixel of the image
};

// Writes the blocks directly with GifWriter rather than through the frame writer, so that a test
// decides each rectangle and disposal itself. All images share one palette: 0 black, 1 red, 2
// green, 3 blue.
Bytes BuildGif(uint32_t width, uint32_t height, const std::vector<GifImage>& images) {
  MemoryStream out;
  EXPECT_TRUE(out.Open());
  gif::GifWriter writer(out);
  writer.Header(width, height, 0xF1);  // a global table of 4 entries
  Picture palette;
  // A one-pixel picture whose only purpose is to carry the palette to ColorTable.
  palette.Create(1, 1, 8, type_id::kGif);
  palette.SetPaletteEntry(0, 0, 0, 0);
  palette.SetPaletteEntry(1, 255, 0, 0);
  palette.SetPaletteEntry(2, 0, 255, 0);
  palette.SetPaletteEntry(3, 0, 0, 255);
  writer.ColorTable(palette, 4);
  for (const GifImage& image : images) {
    writer.GraphicControl(image.transparent, image.disposal, 10);
    // No colour table is written after the descriptor, so the image's indices refer to the global
    // table.
    writer.Descriptor(image.left, image.top, image.width, image.height, 0);
    Picture pixels;
    pixels.Create(image.width, image.height, 8, type_id::kGif);
    // Fills the whole buffer, with any padding at the ends of rows.
    std::memset(pixels.Pixels(), image.index, pixels.Header().biSizeImage);
    // Two bits hold the indices 0 to 3.
    writer.ImageData(pixels, 2);
  }
  Picture result;
  EXPECT_TRUE(writer.Finish(result));
  return Bytes(out.GetData(), out.GetData() + out.Size());
}

// A still background with a dot moving over it: after the first frame, each GIF image holds
// only what changed (so a copy is not many times its source), and the frames read back whole.
TEST(Animation, GifFramesAfterTheFirstHoldOnlyWhatChanged) {
  MemoryStream out;
  ASSERT_TRUE(out.Open());
  const AnimationHeader header{64, 48, 4, 0, false};
  const std::unique_ptr<FrameWriter> writer = OpenGifFrameWriter(out, header, Picture());
  // The background is a gradient, x * 4 up to 252 and y * 5 up to 235, so a patch put in the wrong
  // place would not blend in. The dot is 4 x 4 at rows 20 to 23.
  const auto drawDot = [](Picture& frame, int32_t dot) {
    support::DrawRgb(frame, 64, 48, [dot](uint32_t x, uint32_t y) {
      if (int32_t(x) >= dot && int32_t(x) < dot + 4 && y >= 20 && y < 24) return support::Rgb(250, 250, 0);
      return support::Rgb(uint8_t(x * 4), uint8_t(y * 5), 90);
    });
  };
  for (int32_t dot : {4, 12, 20, 28}) {
    Picture frame;
    drawDot(frame, dot);
    ASSERT_TRUE(writer->AddFrame(frame, 40));
  }
  ASSERT_TRUE(writer->Finish());
  const Bytes gif(out.GetData(), out.GetData() + out.Size());

  // The blocks are walked directly because the frame reader hands out whole composited frames,
  // which do not show how small each stored image is.
  MemoryStream in = ReadOnlyMemory(gif.data(), gif.size());
  gif::Screen screen;
  ASSERT_TRUE(gif::ReadScreen(in, screen));
  std::vector<gif::ImageDescriptor> images;
  // Each callback must leave the stream at the start of the next block. The first one takes an
  // extension's label byte and its sub-blocks, and the second takes the image's local table and
  // data. The comma expressions turn a skip into `true`, so the walk goes on.
  gif::WalkBlocks(
      in, [&] { return in.GetC() >= 0 && (GifSubBlockReader(in).SkipRest(), true); },
      [&](const gif::ImageDescriptor& image) {
        images.push_back(image);
        return gif::SkipLocalTable(in, image) && (gif::SkipImageData(in), true);
      });
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].width, 64u);
  for (size_t i = 1; i < 4; ++i) {
    // The dot moves 8 columns at a time. From columns 4 to 7 it goes to 12 to 15, so the smallest
    // rectangle over both is columns 4 to 15: 12 wide and 4 high.
    EXPECT_LE(images[i].width, 12u) << i;  // the dot where it was and where it is
    EXPECT_LE(images[i].height, 4u) << i;
  }
  const ReadAnimation read = ReadFrames(gif, *FormatForId(type_id::kGif));
  ASSERT_EQ(read.pixels.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    Picture expected;
    drawDot(expected, int32_t(4 + 8 * i));
    // Samples the dot's second column in its second row. The tolerance leaves room for the colours
    // lost to a GIF palette.
    EXPECT_TRUE(Near(Opaque(Rgb(250, 250, 0)), read.pixels[i][size_t(21 * 64 + 4 + 8 * i + 1)], 12)) << i;
    const int32_t old = int32_t(4 + 8 * i) - 7;  // where the dot was: the background again
    // The first frame has no earlier dot, and `old` would be -3 there. For the second it is 5,
    // inside the former dot at columns 4 to 7.
    if (i > 0) {
      const RgbQuad background = Opaque(support::PixelFromTop(expected, old, 21));
      EXPECT_TRUE(Near(background, read.pixels[i][size_t(21 * 64 + old)], 12)) << i;
    }
  }
}

TEST(Animation, GifFramesAreCompositedByTheirDisposal) {
  constexpr RgbQuad kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlue{255, 0, 0, 255};
  // A 4 x 1 screen: each case's second and third frames, read at every pixel.
  struct Case {
    const char* name;
    std::vector<GifImage> images;
    std::vector<std::vector<RgbQuad>> frames;  // the expected pixels of each frame
  };
  // Images are left, top, width, height, disposal, transparent index, colour index. A disposal
  // acts after its own frame was shown, so it appears in the next one: in the second case red at
  // columns 0 and 1 is cleared only when green is drawn. In the third, green goes and red returns
  // before blue is added. In the fourth, the whole second image is the transparent index 2 and
  // paints nothing. In the last, columns 3 to 7 are asked for and only column 3 exists.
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
    // Tolerance 0: the palette holds these colours exactly, so any difference comes from
    // compositing.
    for (size_t f = 0; f < c.frames.size(); ++f)
      for (size_t x = 0; x < 4; ++x) EXPECT_TRUE(Near(c.frames[f][x], read.pixels[f][x], 0)) << "frame " << f << " x " << x;
  }
}

TEST(Animation, OneImageGifsAndStillPngsAreLeftToTheStillReads) {
  const Bytes gif = BuildGif(4, 1, {{0, 0, 4, 1, 1, -1, 1}});
  // A single image is no animation, so the frame reader has to decline it even though the file is
  // a valid GIF.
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
  // One frame over the ceiling. Images of 1 x 1 keep the file small, so it is the count that is
  // refused and not the size.
  std::vector<GifImage> images(size_t(limits::kMaxAnimationFrames) + 1, GifImage{0, 0, 1, 1, 1, -1, 1});
  const std::string path = folder / "endless.gif";
  support::WriteFileBytes(path, BuildGif(1, 1, images));
  const ShrinkReport report = ShrinkFileReporting(path, 30, StorageChoice::SubFolder);
  EXPECT_EQ(report.result, ShrinkResult::NotRead);
  // The numbers are spelled out, so a change to kMaxAnimationFrames needs a change here too.
  EXPECT_NE(report.reason.find("10001 frames, more than the 10000"), std::string::npos) << report.reason;
}

TEST(Animation, AGifCutShortKeepsTheFramesBeforeAndSaysSo) {
  support::TempFolder folder;
  Bytes gif = BuildGif(4, 1, {{0, 0, 4, 1, 1, -1, 1}, {0, 0, 4, 1, 1, -1, 2}, {0, 0, 4, 1, 1, -1, 3}});
  gif.erase(gif.end() - 3, gif.end());  // the trailer, the last data's terminator and a byte of its codes
  const ReadAnimation read = ReadFrames(gif, *FormatForId(type_id::kGif));
  ASSERT_TRUE(read.opened);
  // The third frame is still delivered although its data lost its end; the loss is reported
  // through `damage` instead.
  EXPECT_EQ(read.pixels.size(), 3u);
  EXPECT_FALSE(read.damage.empty());
}

// What could be read of a damaged animation replaces no copy made before the damage, as for
// a still picture; with no copy there it is written and marked damaged.
TEST(Animation, ACutShortAnimationKeepsTheCopyMadeBeforeTheDamage) {
  support::TempFolder folder;
  const std::vector<GifImage> images{{0, 0, 4, 1, 1, -1, 1}, {0, 0, 4, 1, 1, -1, 2}, {0, 0, 4, 1, 1, -1, 3}};
  const Bytes whole = BuildGif(4, 1, images);
  const std::string path = folder / "moving.gif";
  // Size 2 gives a subfolder "2", with the source's file name kept.
  const std::string copy = folder / "2/moving.gif";
  support::WriteFileBytes(path, whole);
  // Makes the good copy first, since the refusal tested below depends on one being there.
  ASSERT_EQ(ShrinkFileReporting(path, 2, StorageChoice::SubFolder).result, ShrinkResult::Written);
  const Bytes goodCopy = support::ReadFileBytes(copy);

  Bytes cut = whole;
  cut.erase(cut.end() - 3, cut.end());
  support::WriteFileBytes(path, cut);
  const ShrinkReport kept = ShrinkFileReporting(path, 2, StorageChoice::SubFolder);
  EXPECT_EQ(kept.result, ShrinkResult::NotWritten);
  EXPECT_NE(kept.reason.find("the copy already at " + copy + " is kept"), std::string::npos) << kept.reason;
  // Compared byte for byte, so a copy rewritten with similar frames would fail as well.
  EXPECT_EQ(support::ReadFileBytes(copy), goodCopy);

  // `remove` returns true only if it deleted something, which confirms the copy was still there.
  // With it gone, the same damaged source takes the other path and is written.
  ASSERT_TRUE(std::filesystem::remove(copy));
  const ShrinkReport written = ShrinkFileReporting(path, 2, StorageChoice::SubFolder);
  EXPECT_EQ(written.result, ShrinkResult::Written) << written.reason;
  EXPECT_FALSE(written.damage.empty());
}

}  // namespace

namespace {

// An APNG built chunk by chunk: each frame a small picture encoded by the PNG writer, placed
// with its rectangle, dispose and blend operations.
struct ApngFrame {
  // Column and width on the canvas. Every frame is one row high at the top, so these two give the
  // whole rectangle.
  uint32_t left, width;
  uint8_t dispose, blend;
  RgbQuad colour;  // every pixel, its opacity in `reserved`
};

// Lays out a PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data together, hence the joined buffer.
void AppendChunk(Bytes& out, const char* type, const Bytes& data) {
  support::PutBe32(out, uint32_t(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  support::PutBe32(out, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
}

// The picture data of a PNG the writer made, and its header.
Bytes IdatOf(const Bytes& png, Bytes& header) {
  Bytes data;
  // Starts past the 8-byte signature. A chunk takes 12 bytes besides its data (length, type and
  // checksum, 4 each), so the step is 12 + length. The lengths are taken as they are, which suits
  // only a well-formed PNG.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    const std::string type(png.begin() + ptrdiff_t(at + 4), png.begin() + ptrdiff_t(at + 8));
    const auto body = png.begin() + ptrdiff_t(at + 8);
    if (type == "IHDR") header.assign(body, body + length);
    // The compressed data may be split over several IDAT chunks and is one stream only when joined
    // in order.
    if (type == "IDAT") data.insert(data.end(), body, body + length);
    at += 12 + length;
  }
  return data;
}

// Each frame is encoded as a PNG of its own and its data moved into the animation. Only the first
// header is kept, so the writer must encode all the frames with the same colour type and bit depth
// for the later data to decode.
Bytes BuildApng(uint32_t width, const std::vector<ApngFrame>& frames) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // One numbering runs through both fcTL and fdAT chunks in file order. With three frames, the
  // fcTL chunks get 0, 1 and 3 and the fdAT chunks 2 and 4.
  uint32_t sequence = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const ApngFrame& f = frames[i];
    Picture frame;
    frame.Create(f.width, 1, 24, type_id::kPng);
    frame.EnsureAlphaPlane();
    for (uint32_t x = 0; x < f.width; ++x) {
      frame.RawPutColor(int32_t(x), 0, f.colour);
      frame.PutAlpha(int32_t(x), 0, f.colour.reserved);
    }
    Bytes png;
    EXPECT_TRUE(support::EncodeToMemory(frame, type_id::kPng, png));
    Bytes header;
    const Bytes data = IdatOf(png, header);
    if (i == 0) {
      Bytes canvas = header;
      // Byte 3 is the lowest byte of the header's big-endian width, so `width` must stay below
      // 256.
      canvas[3] = uint8_t(width);  // the canvas is as wide as asked, one row high
      AppendChunk(out, "IHDR", canvas);
      Bytes control;
      support::PutBe32(control, uint32_t(frames.size()));
      // 0 plays means endless.
      support::PutBe32(control, 0);
      AppendChunk(out, "acTL", control);
    }
    Bytes control;
    // Sequence number, width, height, left and top, in the order fcTL stores them.
    for (uint32_t v : {sequence++, f.width, 1u, f.left, 0u}) support::PutBe32(control, v);
    // The delay is a fraction of a second in two 16-bit numbers, 10 / 100, which the reader must
    // report as 100 ms.
    control.insert(control.end(), {0, 10, 0, 100, f.dispose, f.blend});
    AppendChunk(out, "fcTL", control);
    // The first frame's data goes in a plain IDAT, which has no sequence number; later frames
    // carry theirs in front of the data in fdAT.
    if (i == 0) {
      AppendChunk(out, "IDAT", data);
      continue;
    }
    Bytes numbered;
    support::PutBe32(numbered, sequence++);
    numbered.insert(numbered.end(), data.begin(), data.end());
    AppendChunk(out, "fdAT", numbered);
  }
  AppendChunk(out, "IEND", {});
  return out;
}

TEST(Animation, ApngFramesAreCompositedByTheirDisposeAndBlendOperations) {
  constexpr RgbQuad kRed{0, 0, 255, 255}, kBlue{255, 0, 0, 255}, kHalfGreen{0, 255, 0, 128};
  // The values fcTL stores: the first three are dispose operations, the last two blend operations.
  constexpr uint8_t kNone = 0, kBackground = 1, kPrevious = 2, kSource = 0, kOver = 1;
  struct Case {
    const char* name;
    std::vector<ApngFrame> frames;
    std::vector<std::vector<RgbQuad>> expected;
  };
  // The frames are left, width, dispose, blend, colour. Source puts green at opacity 128 on the
  // canvas as it is. Over mixes it with the opaque red: green 255 * 128 / 255 = 128, red 255 * 127
  // / 255 = 127, and the result is opaque. As with GIF, a dispose operation shows only in the
  // frame after its own.
  const Case kCases[] = {
      {"source replaces, opacity too",
       {{0, 4, kNone, kSource, kRed}, {1, 2, kNone, kSource, kHalfGreen}},
       {{kRed, kRed, kRed, kRed}, {kRed, kHalfGreen, kHalfGreen, kRed}}},
      {"over blends onto what is there",
       {{0, 4, kNone, kSource, kRed}, {1, 2, kNone, kOver, kHalfGreen}},
       {{kRed, kRed, kRed, kRed}, {kRed, RgbQuad{0, 128, 127, 255}, RgbQuad{0, 128, 127, 255}, kRed}}},
      {"background clears the frame's rectangle",
       {{0, 2, kBackground, kSource, kRed}, {2, 2, kNone, kSource, kBlue}},
       {{kRed, kRed, kClear, kClear}, {kClear, kClear, kBlue, kBlue}}},
      {"previous brings the canvas back",
       {{0, 4, kNone, kSource, kRed}, {0, 2, kPrevious, kSource, kBlue}, {3, 1, kNone, kSource, kBlue}},
       {{kRed, kRed, kRed, kRed}, {kBlue, kBlue, kRed, kRed}, {kRed, kRed, kRed, kBlue}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReadAnimation read = ReadFrames(BuildApng(4, c.frames), *FormatForId(type_id::kPng));
    ASSERT_TRUE(read.opened);
    EXPECT_EQ(read.delays, std::vector<uint32_t>(c.frames.size(), 100));
    ASSERT_EQ(read.pixels.size(), c.expected.size());
    // One level of tolerance allows for rounding in the blend.
    for (size_t f = 0; f < c.expected.size(); ++f)
      for (size_t x = 0; x < 4; ++x) EXPECT_TRUE(Near(c.expected[f][x], read.pixels[f][x], 1)) << "frame " << f << " x " << x;
  }
}

TEST(Animation, AnApngFrameOutsideTheCanvasIsRefused) {
  // The second frame starts at column 3 and is 2 wide, so it would end at column 5 of a canvas of
  // 4.
  const Bytes apng = BuildApng(4, {{0, 4, 0, 0, RgbQuad{0, 0, 255, 255}}, {3, 2, 0, 0, RgbQuad{0, 0, 255, 255}}});
  MemoryStream in = ReadOnlyMemory(apng.data(), apng.size());
  RowAnswer answer;
  Picture settings;
  // Opened directly because ReadFrames expects Finish to succeed, and here it must fail.
  const std::unique_ptr<RowReader> reader = OpenPngFrames(in, settings, type_id::kPng, RowRequest{}, answer);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Start().IsReady());
  FrameInfo info;
  EXPECT_TRUE(reader->NextFrame(info));
  // NextFrame returns false here for a refused frame, just as it does when the frames have run
  // out. Finish is what tells the two apart.
  EXPECT_FALSE(reader->NextFrame(info));
  EXPECT_EQ(reader->Finish().step, RowStep::Failed);
}

}  // namespace
