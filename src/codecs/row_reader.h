// A format's rows handed out in order, top row first, so that one driver above the codecs
// (shrink/streamed_read.h) can shrink a picture while it is decoded and never hold it whole.
// A format offers one through its table entry (`openRows`); formats read whole offer none.
//
// A reader knows nothing of copies, sizes asked for, memory budgets or stops: it says what the
// header holds, what its decoder keeps, and gives rows. Its steps, in this order:
//   open on a stream with the caller's settings  -> Ready, NotThisWay or Failed
//   Facts()                  the header's facts: size, bits, alpha, orientation
//   ReducedSize(), Reduce()  a reduction the decoder makes itself (libjpeg's 1/2 to 1/8)
//   HeldBytes()              what the decoder and the reader's rows keep at once
//   Start()                  the layout row and the buffers are made
//   NextFrame(), ReadRows()  each frame's rows, top first (a still picture has one frame)
//   Finish()                 the end of the file, which can still fail
// A frame is always the whole canvas: a reader of animations composites each frame (its
// offset, its blending onto what the frames before left, their disposal) before it hands the
// frame's rows out, so that every frame is the picture a viewer shows at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/metadata_blocks.h"
#include "picture/picture.h"

struct PictureSize {
  int32_t width = 0;
  int32_t height = 0;
};

// What a step answers. NotThisWay: the rows in order cannot give this file's copy (an
// interlaced PNG, an RLE BMP, a file that ends before its last row...): the caller reads it
// whole, which gives the file the outcome it always had. Failed: the file is refused, as the
// format's whole read refuses it for any id asked; `error` is what that read says (its text,
// the shared refusal, the size refused), so that the file is not decoded again only to find it.
enum class RowStep { Ready, NotThisWay, Failed };

struct RowAnswer {
  RowStep step = RowStep::Ready;
  // Failed: what the whole read says. NotThisWay: what outside the file kept the rows from
  // coming (no room for a temporary file), when something did; empty otherwise.
  PictureError error;
  // NotThisWay for want of what the machine may have again when fewer files are in work.
  bool shortOfResources = false;

  static RowAnswer Ready() { return {}; }
  static RowAnswer NotThisWay() { return {RowStep::NotThisWay, {}}; }
  // Not this way, because of `text` (see `error`).
  static RowAnswer Hindered(std::string text, bool shortOfResources) {
    return {RowStep::NotThisWay, PictureError{std::move(text), {}, {}}, shortOfResources};
  }
  // `failed` is the Picture the reader's refusal was written to.
  static RowAnswer Failed(const Picture& failed) { return {RowStep::Failed, failed.Error()}; }
  // A text of the reader's own.
  static RowAnswer Failed(const char* text) { return {RowStep::Failed, PictureError{text, {}, {}}}; }
  bool IsReady() const { return step == RowStep::Ready; }
};

// The header's facts, for the rows as the reader gives them (after a reduction, its size).
struct RowFacts {
  int64_t width = 0;
  int64_t height = 0;
  // The stored bit count of the rows (1, 4, 8 or 24). A reader that can tell only from the
  // pixels whether they are grey gives the most they may take.
  uint32_t bitCount = 24;
  bool alpha = false;
  // The turn the rows still need to stand upright (EXIF and TIFF values 2 to 8); 1 when
  // they are upright as given.
  int32_t orientation = 1;
  // The reduction a whole read makes at the caller's settings (JPEG's jpegScale): an exact
  // copy is one of that picture.
  unsigned wholeReadReduction = 1;
  // 24-bit rows given red first, as the libraries decode them, instead of the picture's blue
  // first: the shrink treats every channel alike, so the copy's pixels are swapped once at
  // the end instead of every source pixel on the way.
  bool redFirst = false;
  // An animation's frames, as its header counts them (1 for a still picture), and how often
  // it plays them: 0 for ever.
  int32_t frameCount = 1;
  int32_t loopCount = 0;
};

// What a frame of an animation says besides its rows: how long it stays on screen. Its
// disposal and blending are the reader's business: the rows are the composited canvas.
struct FrameInfo {
  int32_t index = 0;
  uint32_t delayMs = 0;
};

// How a long step inside the library learns of a stop (the rows themselves are stopped by the
// sink). The EXIF and XMP blocks are gathered when the settings ask for them (readMetadata).
struct RowRequest {
  const std::atomic<bool>* stop = nullptr;
  bool Stopped() const { return stop && stop->load(std::memory_order_relaxed); }
};

// Takes the rows of a frame, top first, in the layout's row form: the pixels as the layout
// stores one row, `alpha` width bytes (null without an alpha plane).
class RowSink {
 public:
  // False stops the rows: ReadRows then answers NotThisWay at once.
  virtual bool Row(const uint8_t* pixels, const uint8_t* alpha) = 0;

 protected:
  ~RowSink() = default;
};

class RowReader {
 public:
  virtual ~RowReader() = default;

  virtual const RowFacts& Facts() const = 0;
  // The size the decoder gives at 1/denominator, when it can reduce by that much itself.
  virtual std::optional<PictureSize> ReducedSize(unsigned /*denominator*/) const { return std::nullopt; }
  // Decodes at 1/denominator from here on (a denominator ReducedSize gave a size for).
  virtual RowAnswer Reduce(unsigned /*denominator*/) { return RowAnswer::NotThisWay(); }
  // What the reader keeps while its rows come (the library's buffers, its rows, the layout
  // row), given what the rest of the read keeps beside it: a reader may plan its own memory by
  // that (JPEG keeps a progressive file's coefficients in a temporary file when they would not
  // fit beside it).
  virtual uint64_t HeldBytes(uint64_t otherBytes) = 0;
  // Makes the layout row and the buffers, once the caller has agreed to what they cost.
  virtual RowAnswer Start() = 0;
  // After Start: the picture as a whole read leaves it short of its rows, one row high: its
  // width, bit count, palette, settings (type id, resolution, transparency), an alpha plane
  // when it has one.
  virtual const Picture& Layout() const = 0;
  // The next frame, when one is left; a still picture answers once.
  virtual bool NextFrame(FrameInfo& frame) {
    if (stillGiven_) return false;
    stillGiven_ = true;
    frame = FrameInfo{};
    return true;
  }
  // The frame's rows into `sink`, Facts().height of them.
  virtual RowAnswer ReadRows(RowSink& sink) = 0;
  // After the last frame.
  virtual RowAnswer Finish() { return RowAnswer::Ready(); }
  // After Finish: the alpha plane held no opacity at all, and a whole read leaves none (BMP's
  // fourth byte left at 0 throughout).
  virtual bool OpacityUnused() const { return false; }
  // After Finish: the ICC profile as the file held it (empty for none), and the EXIF and XMP
  // blocks met on the way when the settings asked for them.
  virtual std::vector<uint8_t> TakeIccProfile() { return {}; }
  virtual MetadataBlocks TakeMetadata() { return {}; }
  // After Finish: the first sign of damage in data the rows were decoded through (corrupt
  // data the decoder read past, which a whole read marks the same way), for the copy to carry;
  // empty for a whole file. Data that runs out is not read through: the reader answers
  // NotThisWay there, and the whole read decides. An animation's reader says here what broke
  // off its frames (those given hold what could be read).
  virtual std::string Damage() const { return {}; }

 private:
  bool stillGiven_ = false;
};

// Opens a format's reader with `open` (which answers as the first step does): the reader when
// it is Ready, null otherwise with `answer` saying why.
template <class Reader, class Open>
std::unique_ptr<RowReader> OpenedOrNull(std::unique_ptr<Reader> reader, RowAnswer& answer, Open open) {
  answer = open(*reader);
  if (!answer.IsReady()) return nullptr;
  return reader;
}

// A format's way to its rows: reads the header at the stream's position. `settings` is the
// caller's picture (its settings shape the read as they shape the whole read); `id` the id
// asked for. Null with `answer` saying why when the reader is not Ready.
using OpenRowReader = std::unique_ptr<RowReader> (*)(ByteStream& file, const Picture& settings, int32_t id,
                                                    const RowRequest& request, RowAnswer& answer);
