// GIF animations: every image of the file composited onto the logical screen as a viewer
// shows it (each image's graphic control gives its delay, its transparent index and what
// becomes of it before the next one: left, cleared to transparent, or the screen brought back
// as it was), and the writer of animated (and true-colour) GIFs: each frame the whole screen,
// quantised to a palette of its own.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/frame_writer.h"
#include "codecs/gif/gif_blocks.h"
#include "codecs/gif/gif_frames.h"
#include "codecs/gif/quantise.h"
#include "codecs/io/frame_canvas.h"
#include "codecs/animation_limits.h"

namespace {

using namespace gif;

constexpr const char* kNoMemory = "GIF: not enough memory for the animation's screen";

constexpr uint8_t kDisposeToBackground = 2;
constexpr uint8_t kDisposeToPrevious = 3;

class GifFrameReader final : public CanvasFrameReader {
 public:
  explicit GifFrameReader(ByteStream& file) : CanvasFrameReader(type_id::kGif, kNoMemory), file_(file) {}

  RowAnswer Open() {
    if (!ReadScreen(file_, screen_)) return RowAnswer::NotThisWay();  // the still read says why
    const ImageScan scan = ScanImages(file_, screen_);
    if (scan.count < 2 || screen_.width == 0 || screen_.height == 0) return RowAnswer::NotThisWay();
    // A file of small images each with a table of its own is one true-colour picture, which
    // the still read puts together (as it decides: no global table, a first image smaller
    // than the screen).
    if (!screen_.hasGlobalTable && (scan.first.width != screen_.width || scan.first.height != screen_.height))
      return RowAnswer::NotThisWay();
    const std::string refusal = AnimationRefusal("GIF", scan.count, screen_.width, screen_.height);
    if (!refusal.empty()) return RowAnswer::Failed(refusal.c_str());
    facts_.width = screen_.width;
    facts_.height = screen_.height;
    facts_.alpha = scan.transparent;
    facts_.frameCount = scan.count;
    facts_.loopCount = scan.plays;
    return RowAnswer::Ready();
  }

  bool NextFrame(FrameInfo& frame) override;

 private:
  bool DrawImage(const ImageDescriptor& image, const GraphicControl& control);
  void DisposePrevious();

  ByteStream& file_;
  Screen screen_;
  int32_t given_ = 0;
  // What the frame before this one leaves behind it.
  uint8_t previousDisposal_ = 0;
  ImageDescriptor previous_;
  bool ended_ = false;
};

void GifFrameReader::DisposePrevious() {
  if (given_ == 0) return;
  if (previousDisposal_ == kDisposeToBackground) {
    canvas_.Clear(previous_.left, previous_.top, previous_.width, previous_.height);
  } else if (previousDisposal_ == kDisposeToPrevious) {
    canvas_.Restore();
  }
}

bool GifFrameReader::DrawImage(const ImageDescriptor& image, const GraphicControl& control) {
  Palette256 table{};
  int colors = 0;
  if (image.HasLocalTable()) {
    if (!ReadColorTable(file_, image.packed, table, colors)) return false;
  } else if (screen_.hasGlobalTable) {
    table = screen_.globalTable;
    colors = screen_.globalCount;
  }
  DisposePrevious();
  if (control.disposal == kDisposeToPrevious && !canvas_.Save()) {
    failed_ = kNoMemory;
    return false;
  }
  const uint32_t visibleWidth = image.VisibleWidth(uint32_t(canvas_.Width()));
  const ImageDataRead read = DecodeImageRows(file_, image, [&](uint32_t y, const uint8_t* row) {
    const uint64_t canvasY = uint64_t(image.top) + y;
    if (canvasY >= uint64_t(canvas_.Height())) return;
    uint8_t* colour = canvas_.Colour(int32_t(canvasY)) + 3 * size_t(image.left);
    uint8_t* alpha = canvas_.Alpha(int32_t(canvasY)) + image.left;
    for (uint32_t x = 0; x < visibleWidth; ++x) {
      if (row[x] == control.transparentIndex) continue;
      const RgbQuad c = row[x] < colors ? table[row[x]] : RgbQuad{};
      colour[3 * x] = c.blue;
      colour[3 * x + 1] = c.green;
      colour[3 * x + 2] = c.red;
      alpha[x] = 255;
    }
  });
  if (read.damage) Damaged(read.damage);
  previousDisposal_ = control.disposal;
  previous_ = image;
  return true;
}

bool GifFrameReader::NextFrame(FrameInfo& frame) {
  if (ended_ || failed_ || given_ >= facts_.frameCount) return false;
  GraphicControl control;
  int32_t plays = 0;
  bool drawn = false;
  WalkBlocks(
      file_, [&] { return ReadExtension(file_, control, plays); },
      [&](const ImageDescriptor& image) {
        if (image.HasPixels()) {
          drawn = DrawImage(image, control);
          return false;  // one frame at a time
        }
        control = GraphicControl{};
        if (!SkipLocalTable(file_, image)) return false;
        SkipImageData(file_);
        return true;
      });
  if (drawn) {
    frame = FrameInfo{given_++, uint32_t(control.delay) * 10};
    return true;
  }
  ended_ = true;
  // The scan counted more frames than could be read: the file ends early.
  if (!failed_ && given_ < facts_.frameCount) Damaged("GIF: the file ends before its last frame");
  return false;
}

// ---------------------------------------------------------------- writing

// The number of bits a colour table of `colors` entries takes: 1 to 8.
int TableBits(uint32_t colors) {
  int bits = 1;
  while ((1u << bits) < colors && bits < 8) ++bits;
  return bits;
}

// A frame as GIF can show it, top row first: each pixel red, green, blue and 255, or 0 for a
// pixel not shown (less than half opaque).
using ShownPixels = std::vector<uint32_t>;

ShownPixels ShownOf(const Picture& frame) {
  const int32_t width = frame.Width(), height = frame.Height();
  ShownPixels pixels(size_t(width) * size_t(height));
  const bool alpha = frame.HasAlphaPlane();
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = frame.RowStart(height - 1 - y);
    const uint8_t* opacity = alpha ? frame.AlphaPointer(0, height - 1 - y) : nullptr;
    uint32_t* out = pixels.data() + size_t(y) * size_t(width);
    for (int32_t x = 0; x < width; ++x)
      out[x] = opacity && opacity[x] < 128 ? 0 : uint32_t(row[3 * x + 2]) << 24 | uint32_t(row[3 * x + 1]) << 16 |
                                                      uint32_t(row[3 * x]) << 8 | 255u;
  }
  return pixels;
}

struct Rect {
  int32_t left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;  // right and bottom inclusive
  bool Empty() const { return right < left; }
  void Add(int32_t x, int32_t y) {
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  }
};

// Writes the frames of an animation as a viewer will compose them: each frame only where it
// differs from what is on screen, its unchanged pixels transparent (so the screen shows
// through and the codes run long), and each frame's palette its own. A frame is written when
// the next one has come: a pixel the next frame leaves transparent, but shown now, must be
// cleared after this frame (its disposal to the background), which GIF says with this frame.
class GifFrameWriter final : public FrameWriter {
 public:
  GifFrameWriter(ByteStream& file, const AnimationHeader& header)
      : out_(file), header_(header), screen_(size_t(header.width) * size_t(header.height), 0) {
    out_.Header(uint32_t(header.width), uint32_t(header.height), 0x70);
    if (header.frameCount > 1 && header.loopCount != 1) LoopExtension(header.loopCount);
    // An animation's frames are quantised at a faster setting: hundreds of them go through.
    settings_.dithering = header.frameCount > 1 ? 0.75f : 1.0f;
    settings_.speed = header.frameCount > 1 ? 6 : 4;
  }

  bool AddFrame(Picture& frame, uint32_t delayMs) override {
    ShownPixels next = ShownOf(frame);
    if (havePending_ && !WritePending(&next)) return false;
    pending_ = std::move(next);
    pendingDelay_ = delayMs;
    havePending_ = true;
    return true;
  }

  bool Finish() override {
    if (havePending_ && !WritePending(nullptr)) return false;
    Picture result(type_id::kGif);
    return out_.Finish(result) || Failed(kWriteFailed);
  }

 private:
  bool WritePending(const ShownPixels* next);

  // How often the animation plays: GIF stores the repetitions after the first play.
  void LoopExtension(int32_t plays) {
    const uint16_t repeats = plays == 0 ? 0 : uint16_t(std::min(plays - 1, 65535));
    const uint8_t bytes[19] = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                               3, 1, uint8_t(repeats & 0xFF), uint8_t(repeats >> 8), 0};
    out_.Bytes(bytes, sizeof bytes);
  }

  GifWriter out_;
  const AnimationHeader header_;
  QuantiseSettings settings_;
  ShownPixels screen_;  // what the viewer shows once the frames written so far are disposed of
  ShownPixels pending_;
  uint32_t pendingDelay_ = 0;
  bool havePending_ = false;
  int32_t written_ = 0;
};

bool GifFrameWriter::WritePending(const ShownPixels* next) {
  const int32_t width = header_.width, height = header_.height;
  Rect rect, clear;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = size_t(y) * size_t(width) + size_t(x);
      if (pending_[at] != screen_[at]) rect.Add(x, y);
      if (next && pending_[at] != 0 && (*next)[at] == 0) clear.Add(x, y);
    }
  // The first frame is the whole screen; pixels to clear after this frame lie in its rectangle.
  if (written_ == 0) rect = Rect{0, 0, width - 1, height - 1};
  if (!clear.Empty()) rect.Add(clear.left, clear.top), rect.Add(clear.right, clear.bottom);
  if (rect.Empty()) rect = Rect{0, 0, 0, 0};  // nothing changed: one transparent pixel holds the delay
  const uint8_t disposal = clear.Empty() ? 1 : 2;

  // The rectangle's pixels that change, as colours; the others show the screen through.
  const int32_t rectWidth = rect.right - rect.left + 1, rectHeight = rect.bottom - rect.top + 1;
  Picture part(type_id::kGif);
  if (!part.Create(uint32_t(rectWidth), uint32_t(rectHeight), 24, type_id::kGif) || !part.EnsureAlphaPlane())
    return Failed(part.LastError());
  for (int32_t y = 0; y < rectHeight; ++y) {
    uint8_t* colour = part.RowStart(rectHeight - 1 - y);
    uint8_t* alpha = part.AlphaPointer(0, rectHeight - 1 - y);
    for (int32_t x = 0; x < rectWidth; ++x) {
      const size_t at = size_t(rect.top + y) * size_t(width) + size_t(rect.left + x);
      const uint32_t pixel = pending_[at];
      colour[3 * x] = uint8_t(pixel >> 8), colour[3 * x + 1] = uint8_t(pixel >> 16), colour[3 * x + 2] = uint8_t(pixel >> 24);
      alpha[x] = pixel != 0 && pixel != screen_[at] ? 255 : 0;
    }
  }
  Picture paletted(type_id::kGif);
  if (!QuantiseToPalette(part, paletted, settings_)) return Failed(paletted.LastError());
  const int bits = TableBits(paletted.ColorsImportant());
  const int32_t transparent = paletted.Settings().transparentIndex;
  if (header_.frameCount > 1 || transparent >= 0)
    out_.GraphicControl(transparent, disposal, std::min<uint32_t>((pendingDelay_ + 5) / 10, 65535));
  out_.Descriptor(uint32_t(rect.left), uint32_t(rect.top), uint32_t(rectWidth), uint32_t(rectHeight),
                  uint8_t(0x80 | (bits - 1)));
  out_.ColorTable(paletted, 1u << bits);
  out_.ImageData(paletted, std::max(bits, 2));

  // The screen as the viewer leaves it after this frame.
  for (int32_t y = rect.top; y <= rect.bottom; ++y)
    for (int32_t x = rect.left; x <= rect.right; ++x) {
      const size_t at = size_t(y) * size_t(width) + size_t(x);
      if (pending_[at] != 0) screen_[at] = pending_[at];
      if (disposal == 2) screen_[at] = 0;
    }
  ++written_;
  return true;
}

}  // namespace

std::unique_ptr<RowReader> OpenGifFrames(ByteStream& file, const Picture&, int32_t, const RowRequest&,
                                         RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<GifFrameReader>(file), answer,
                      [](GifFrameReader& reader) { return reader.Open(); });
}

std::unique_ptr<FrameWriter> OpenGifFrameWriter(ByteStream& file, const AnimationHeader& header, const Picture&) {
  if (uint32_t(header.width) > kMaxSide || uint32_t(header.height) > kMaxSide || header.width <= 0 ||
      header.height <= 0)
    return nullptr;
  return std::make_unique<GifFrameWriter>(file, header);
}

bool WriteTrueColourGif(Picture& view, ByteStream& file) {
  // A colour key, or a palette with an alpha plane, is said as opacity for the quantiser.
  Picture shown(type_id::kGif);
  Picture* frame = &view;
  if (view.IsPaletted() || view.HasTransparency()) {
    if (!shown.Create(uint32_t(view.Width()), uint32_t(view.Height()), 24, type_id::kGif) || !shown.EnsureAlphaPlane()) {
      view.SetLastError(shown.LastError());
      return false;
    }
    for (int32_t y = 0; y < view.Height(); ++y) ShownRow(view, y, shown.RowStart(y), shown.AlphaPointer(0, y));
    frame = &shown;
  }
  const AnimationHeader header{view.Width(), view.Height(), 1, 1, frame->HasAlphaPlane()};
  GifFrameWriter writer(file, header);
  if (writer.AddFrame(*frame, view.Settings().frameDelay * 10) && writer.Finish()) return true;
  view.SetLastError(writer.Error().c_str());
  return false;
}
