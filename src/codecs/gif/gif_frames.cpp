// GIF animations: every image of the file composited onto the logical screen as a viewer
// shows it (each image's graphic control gives its delay, its transparent index and what
// becomes of it before the next one: left, cleared to transparent, or the screen brought back
// as it was), and the writer of animated (and true-colour) GIFs: each frame the whole screen,
// quantised to a palette of its own.
#include <algorithm>
#include <cstring>
#include <string>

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

// What a graphic control extension says of the image that follows it.
struct GraphicControl {
  int32_t transparentIndex = -1;
  uint16_t delay = 0;  // in hundredths of a second
  uint8_t disposal = 0;
};

// The application extension that makes a GIF loop: NETSCAPE2.0 (or ANIMEXTS1.0) with a
// sub-block 1 holding the number of repetitions after the first play.
bool IsLoopExtension(const uint8_t* id) {
  return std::memcmp(id, "NETSCAPE2.0", 11) == 0 || std::memcmp(id, "ANIMEXTS1.0", 11) == 0;
}

// What the scan of the whole file finds before any frame is decoded.
struct AnimationScan {
  int32_t frames = 0;
  int32_t plays = 1;       // a GIF without the loop extension plays once
  bool transparent = false;  // some image has a transparent index, or the first leaves the screen uncovered
};

// Reads an extension after its introducer: the graphic control into `control`, the loop
// count into `scan`; every other one is passed over. False when the file ends inside it.
bool ReadExtension(ByteStream& file, GraphicControl& control, AnimationScan* scan) {
  const int label = file.GetC();
  if (label < 0) return false;
  GifSubBlockReader rest(file);
  uint8_t bytes[255];
  if (label == kGraphicControlLabel) {
    if (file.GetC() != 4 || !ReadExactly(file, bytes, 4)) return false;
    control.transparentIndex = (bytes[0] & 1) ? bytes[3] : -1;
    control.delay = Le16(bytes + 1);
    control.disposal = uint8_t((bytes[0] >> 2) & 7);
  } else if (label == kApplicationLabel) {
    const int length = file.GetC();
    if (length < 0) return false;
    if (length == 0) return true;  // the terminator came at once
    if (!ReadExactly(file, bytes, size_t(length))) return false;
    if (length == 11 && IsLoopExtension(bytes)) {
      const int sub = file.GetC();
      if (sub == 0) return true;
      if (sub < 0 || !ReadExactly(file, bytes, size_t(sub))) return false;
      if (scan && sub >= 3 && bytes[0] == 1) {
        const int32_t repeats = Le16(bytes + 1);
        scan->plays = repeats == 0 ? 0 : std::min<int32_t>(repeats + 1, 65535);
      }
    }
  }
  rest.SkipRest();
  return true;
}

AnimationScan ScanAnimation(ByteStream& file, Screen& screen) {
  AnimationScan scan;
  const int32_t start = file.Tell();
  GraphicControl control;
  bool firstSeen = false;
  for (int byte = file.GetC(); byte >= 0 && byte != kTrailer; byte = file.GetC()) {
    if (byte == 0) continue;
    if (byte == kExtensionIntroducer) {
      if (!ReadExtension(file, control, &scan)) break;
      continue;
    }
    if (byte != kImageSeparator) {
      SkipToZeroByte(file);
      continue;
    }
    ImageDescriptor image;
    if (!ReadDescriptor(file, image)) break;
    if (image.HasLocalTable()) {
      Palette256 table;
      int count;
      if (!ReadColorTable(file, image.packed, table, count)) break;
    }
    if (!firstSeen && screen.width == 0 && screen.height == 0) {
      screen.width = image.width;
      screen.height = image.height;
    }
    if (image.HasPixels()) {
      if (scan.frames == 0 && (image.left > 0 || image.top > 0 || image.left + image.width < screen.width ||
                               image.top + image.height < screen.height))
        scan.transparent = true;
      if (control.transparentIndex >= 0) scan.transparent = true;
      ++scan.frames;
    }
    firstSeen = true;
    control = GraphicControl{};
    SkipImageData(file);
  }
  file.Seek(start, SEEK_SET);
  return scan;
}

class GifFrameReader final : public RowReader {
 public:
  explicit GifFrameReader(ByteStream& file) : file_(file) {}

  RowAnswer Open() {
    if (!ReadScreen(file_, screen_)) return RowAnswer::NotThisWay();  // the still read says why
    const AnimationScan scan = ScanAnimation(file_, screen_);
    if (scan.frames < 2 || screen_.width == 0 || screen_.height == 0) return RowAnswer::NotThisWay();
    // A file of small images each with a table of its own is one true-colour picture, which
    // the still read puts together.
    if (!screen_.hasGlobalTable && LooksLikeMosaic()) return RowAnswer::NotThisWay();
    const std::string refusal = AnimationRefusal("GIF", scan.frames, screen_.width, screen_.height);
    if (!refusal.empty()) return RowAnswer::Failed(refusal.c_str());
    facts_.width = screen_.width;
    facts_.height = screen_.height;
    facts_.alpha = scan.transparent;
    facts_.frameCount = scan.frames;
    facts_.loopCount = scan.plays;
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }
  uint64_t HeldBytes(uint64_t) override { return FrameCanvas::HeldBytes(facts_.width, facts_.height) + 64 * 1024; }
  RowAnswer Start() override {
    if (!canvas_.Allocate(int32_t(facts_.width), int32_t(facts_.height)) ||
        !MakeFrameLayout(layout_, int32_t(facts_.width), facts_.alpha, type_id::kGif))
      return RowAnswer::Failed(kNoMemory);
    return RowAnswer::Ready();
  }
  const Picture& Layout() const override { return layout_; }
  bool NextFrame(FrameInfo& frame) override;
  RowAnswer ReadRows(RowSink& sink) override {
    return canvas_.HandOut(sink, facts_.alpha) ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }
  RowAnswer Finish() override { return failed_ ? RowAnswer::Failed(failed_) : RowAnswer::Ready(); }
  std::string Damage() const override { return damage_ ? damage_ : ""; }

 private:
  bool LooksLikeMosaic();
  bool DrawImage(const ImageDescriptor& image, const GraphicControl& control);
  void DisposePrevious();

  ByteStream& file_;
  Screen screen_;
  RowFacts facts_;
  Picture layout_{type_id::kGif};
  FrameCanvas canvas_;
  int32_t given_ = 0;
  // What the frame before this one leaves behind it.
  uint8_t previousDisposal_ = 0;
  ImageDescriptor previous_;
  const char* damage_ = nullptr;
  const char* failed_ = nullptr;
  bool ended_ = false;
};

// As the still read decides: no global table, and a first image smaller than the screen.
bool GifFrameReader::LooksLikeMosaic() {
  const int32_t start = file_.Tell();
  ImageDescriptor first;
  bool found = false;
  GraphicControl control;
  for (int byte = file_.GetC(); byte >= 0 && byte != kTrailer && !found; byte = file_.GetC()) {
    if (byte == kExtensionIntroducer) {
      if (!ReadExtension(file_, control, nullptr)) break;
    } else if (byte == kImageSeparator) {
      if (!ReadDescriptor(file_, first)) break;
      if (first.HasPixels()) {
        found = true;
        break;
      }
      if (first.HasLocalTable()) {
        Palette256 table;
        int count;
        if (!ReadColorTable(file_, first.packed, table, count)) break;
      }
      SkipImageData(file_);
    } else if (byte != 0) {
      SkipToZeroByte(file_);
    }
  }
  file_.Seek(start, SEEK_SET);
  return found && (first.width != screen_.width || first.height != screen_.height);
}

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
  if (read.damage && !damage_) damage_ = read.damage;
  previousDisposal_ = control.disposal;
  previous_ = image;
  return true;
}

bool GifFrameReader::NextFrame(FrameInfo& frame) {
  if (ended_ || failed_ || given_ >= facts_.frameCount) return false;
  GraphicControl control;
  for (int byte = file_.GetC(); byte >= 0 && byte != kTrailer; byte = file_.GetC()) {
    if (byte == 0) continue;
    if (byte == kExtensionIntroducer) {
      if (!ReadExtension(file_, control, nullptr)) break;
      continue;
    }
    if (byte != kImageSeparator) {
      SkipToZeroByte(file_);
      continue;
    }
    ImageDescriptor image;
    if (!ReadDescriptor(file_, image)) break;
    if (!image.HasPixels()) {
      if (image.HasLocalTable()) {
        Palette256 table;
        int count;
        if (!ReadColorTable(file_, image.packed, table, count)) break;
      }
      SkipImageData(file_);
      control = GraphicControl{};
      continue;
    }
    if (!DrawImage(image, control)) break;
    frame = FrameInfo{given_++, uint32_t(control.delay) * 10};
    return true;
  }
  ended_ = true;
  // The scan counted more frames than could be read: the file ends early.
  if (!failed_ && given_ < facts_.frameCount && !damage_) damage_ = "GIF: the file ends before its last frame";
  return false;
}

// ---------------------------------------------------------------- writing

// The number of bits a colour table of `colors` entries takes: 1 to 8.
int TableBits(uint32_t colors) {
  int bits = 1;
  while ((1u << bits) < colors && bits < 8) ++bits;
  return bits;
}

class GifFrameWriter final : public FrameWriter {
 public:
  GifFrameWriter(ByteStream& file, const AnimationHeader& header) : out_(file), header_(header) {
    out_.Header(uint32_t(header.width), uint32_t(header.height), 0x70);
    if (header.frameCount > 1 && header.loopCount != 1) LoopExtension(header.loopCount);
    settings_.dithering = header.frameCount > 1 ? 0.75f : 1.0f;
  }

  bool AddFrame(Picture& frame, uint32_t delayMs) override {
    Picture paletted(type_id::kGif);
    if (!QuantiseToPalette(frame, paletted, settings_)) return Failed(paletted.LastError());
    const int bits = TableBits(paletted.ColorsImportant());
    // Transparent pixels show the frames before unless the frame before is cleared first.
    const uint8_t disposal = header_.alpha ? 2 : 1;
    const int32_t transparent = paletted.Settings().transparentIndex;
    if (header_.frameCount > 1 || transparent >= 0)
      out_.GraphicControl(transparent, disposal, std::min<uint32_t>((delayMs + 5) / 10, 65535));
    out_.Descriptor(0, 0, uint32_t(frame.Width()), uint32_t(frame.Height()), uint8_t(0x80 | (bits - 1)));
    out_.ColorTable(paletted, 1u << bits);
    out_.ImageData(paletted, std::max(bits, 2));
    return true;
  }

  bool Finish() override {
    Picture result(type_id::kGif);
    return out_.Finish(result) || Failed(kWriteFailed);
  }

 private:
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
};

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
