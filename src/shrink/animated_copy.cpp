/*
 * Turns an animation into a smaller animation, or into its first frame alone, holding one
 * composited canvas at a time. The reader pushes a frame's rows into the sink, which stores them
 * as a picture and makes a resized duplicate; that goes to the frame writer or into the caller's
 * picture. Both ways share the same preparation, which settles the target size, checks the memory
 * and starts the reader before any frame is asked for. The public functions run their work behind
 * the codec boundary, so thrown exceptions come back as failed outcomes. The stop flag is looked
 * at for each row and again after each frame.
 */
#include "shrink/animated_copy.h"

#include <cerrno>
#include <cstring>

#include "codecs/frame_writer.h"
#include "codecs/library_boundary.h"
#include "picture/alpha_weighted_scale.h"
#include "picture/size_gate.h"

namespace {

constexpr const char* kNoMemory = "not enough memory for the animation's frames";
constexpr const char* kNoWriter = "the copy's format cannot write an animation of this size";

// A null `stop` means the request cannot be stopped. Relaxed order is enough, as no other data is
// read on the strength of the flag.
bool Stopped(const AnimationRequest& request) { return request.stop && request.stop->load(std::memory_order_relaxed); }

// Takes a composited frame's rows into one whole-canvas picture, which is then resized: the
// frame is weighted by its opacity as it shrinks (picture/alpha_weighted_scale.h), which the
// row-by-row shrink of still pictures does not do.
class FrameSink final : public RowSink {
 public:
  explicit FrameSink(const AnimationRequest& request) : request_(request) {}

  bool Start(const RowFacts& facts, int32_t typeId) {
    if (!frame_.Create(uint32_t(facts.width), uint32_t(facts.height), 24, typeId)) return false;
    alpha_ = facts.alpha;
    return !alpha_ || frame_.EnsureAlphaPlane();
  }
  // Needed before each further frame: after a full one y_ equals the height, and Row would refuse
  // the next row.
  void Rewind() { y_ = 0; }

  // False asks the reader to end early, for a stop or for a row beyond the canvas height;
  // FromAnswer then tells a stop from a failure.
  bool Row(const uint8_t* pixels, const uint8_t* alpha) override {
    if (Stopped(request_) || y_ >= frame_.Height()) return false;
    // Rows arrive top first but are stored bottom first: with a height of 100, the first goes to
    // stored row 99 and the last to row 0.
    const int32_t stored = frame_.Height() - 1 - y_++;
    std::memcpy(frame_.RowStart(stored), pixels, 3 * size_t(frame_.Width()));
    if (alpha_) std::memcpy(frame_.AlphaPointer(0, stored), alpha, size_t(frame_.Width()));
    return true;
  }

  // The frame resized into `copy` (the frame itself is kept for the next one's rows).
  bool Resize(PictureSize target, Picture& copy) {
    // The scaling changes `copy` alone, so frame_ keeps the canvas size that Row counts and copies
    // by.
    copy.Duplicate(frame_, true, false, true);
    if (!copy.HasPixels()) return false;
    return ScaleWeightedByAlpha(copy, target.width, target.height);
  }

 private:
  const AnimationRequest& request_;
  Picture frame_{0};
  bool alpha_ = false;
  int32_t y_ = 0;
};

AnimationOutcome FailedWith(std::string text, bool shortOfMemory = false) {
  AnimationOutcome outcome;
  outcome.result = AnimationResult::Failed;
  outcome.error = std::move(text);
  outcome.shortOfMemory = shortOfMemory;
  return outcome;
}

// The stop is tested first, because a read that Row cut short may itself come back as failed. An
// answer that is neither stopped nor failed leaves the default, NotAnimated.
AnimationOutcome FromAnswer(const RowAnswer& answer, const AnimationRequest& request) {
  AnimationOutcome outcome;
  if (Stopped(request)) {
    outcome.result = AnimationResult::Stopped;
  } else if (answer.step == RowStep::Failed) {
    outcome = FailedWith(answer.error.text, errno == ENOMEM);
  }
  return outcome;
}

// The copy's size, checked against the memory the frames take, and the reader started: the
// size, or the outcome that ends the copy here (NotAnimated: the still read goes on).
std::optional<PictureSize> Prepare(RowReader& reader, FrameSink& sink, const AnimationRequest& request,
                                   AnimationOutcome& refusal) {
  const RowFacts& facts = reader.Facts();
  const PictureSize target = request.targetFor(PictureSize{int32_t(facts.width), int32_t(facts.height)});
  if (target.width <= 0 || target.height <= 0) {
    refusal = FailedWith("the copy of " + std::to_string(facts.width) + " x " + std::to_string(facts.height) +
                         " would have no pixels");
    return std::nullopt;
  }
  // The reader's canvas, the frame picture, its resized copy and the opacity resized beside it.
  const uint64_t canvas = uint64_t(facts.width) * uint64_t(facts.height);
  const uint64_t copy = uint64_t(target.width) * uint64_t(target.height);
  // A canvas of 1000 x 500 with a copy of 200 x 100 counts 3,500,000 + 160,000 bytes on top of
  // what the reader holds. The factors are widened to 64 bits before they are multiplied, so large
  // canvases do not overflow.
  if (!StreamedMemoryAllowed(reader.HeldBytes(0) + 7 * canvas + 8 * copy)) {
    refusal = AnimationOutcome{};
    return std::nullopt;
  }
  // Cleared so that an ENOMEM found after a failure comes from this start and not from an earlier
  // call.
  errno = 0;
  const RowAnswer started = reader.Start();
  if (!started.IsReady()) {
    refusal = FromAnswer(started, request);
    // NotAnimated would send the caller to the still read; from here that is kept for the memory
    // limit above.
    if (refusal.result == AnimationResult::NotAnimated) refusal = FailedWith(kNoMemory, true);
    return std::nullopt;
  }
  if (!sink.Start(facts, reader.Layout().TypeId())) {
    refusal = FailedWith(kNoMemory, true);
    return std::nullopt;
  }
  return target;
}

// `step` behind the codec boundary: an exception a library (or a vector short of memory)
// throws ends the step as a failure, for lack of memory where it was one.
template <class Step>
AnimationOutcome Guarded(Step&& step) {
  // The step hands its own failures over in `outcome`; `failure` only receives the text of a step
  // that did not run to its end.
  AnimationOutcome outcome;
  Picture failure;
  if (CallCodec(failure, [&] {
        outcome = step();
        return true;
      }))
    return outcome;
  return FailedWith(failure.LastError(), errno == ENOMEM);
}

AnimationOutcome WriteFrames(RowReader& reader, const FormatEntry& format, ByteStream& copy, int quality,
                             const AnimationRequest& request);
AnimationOutcome FirstFrame(RowReader& reader, Picture& picture, const AnimationRequest& request);

}  // namespace

std::unique_ptr<RowReader> OpenAnimation(ByteStream& file, const FormatEntry& format, int32_t id,
                                         const Picture& settings, const AnimationRequest& request,
                                         AnimationOutcome& outcome) {
  outcome = AnimationOutcome{};
  if (!format.openFrames) return nullptr;
  std::unique_ptr<RowReader> reader;
  outcome = Guarded([&] {
    RowAnswer answer;
    errno = 0;
    reader = format.openFrames(file, settings, id, RowRequest{request.stop}, answer);
    return reader ? AnimationOutcome{} : FromAnswer(answer, request);
  });
  // Success also leaves NotAnimated here, so the pointer is what tells an opened animation from a
  // still picture. With a failure or a stop no reader is handed out.
  if (outcome.result != AnimationResult::NotAnimated) reader.reset();
  return reader;
}

AnimationOutcome WriteAnimatedCopy(RowReader& reader, const FormatEntry& format, ByteStream& copy, int quality,
                                   const AnimationRequest& request) {
  return Guarded([&] { return WriteFrames(reader, format, copy, quality, request); });
}

AnimationOutcome ReadFirstFrame(RowReader& reader, Picture& picture, const AnimationRequest& request) {
  return Guarded([&] { return FirstFrame(reader, picture, request); });
}

namespace {

AnimationOutcome WriteFrames(RowReader& reader, const FormatEntry& format, ByteStream& copy, int quality,
                             const AnimationRequest& request) {
  FrameSink sink(request);
  AnimationOutcome refusal;
  const std::optional<PictureSize> target = Prepare(reader, sink, request, refusal);
  if (!target) return refusal;
  const RowFacts& facts = reader.Facts();
  const AnimationHeader header{target->width, target->height, facts.frameCount, facts.loopCount, facts.alpha};
  Picture settings(format.id);
  settings.CopySettings(reader.Layout());
  // A quality of 0 keeps the value copied from the reader's layout.
  if (quality > 0) settings.Settings().jpegQuality = float(quality);
  const std::unique_ptr<FrameWriter> writer = format.writeFrames(copy, header, settings);
  if (!writer) return FailedWith(kNoWriter);
  AnimationOutcome outcome;
  Picture frame(0);
  for (FrameInfo info; reader.NextFrame(info);) {
    sink.Rewind();
    const RowAnswer rows = reader.ReadRows(sink);
    // Also catches a stop set after the last row, when the rows themselves are ready.
    if (Stopped(request)) return FromAnswer(rows, request);
    if (!rows.IsReady()) return FromAnswer(rows, request);
    errno = 0;
    if (!sink.Resize(*target, frame)) return FailedWith(kNoMemory, true);
    if (!writer->AddFrame(frame, info.delayMs)) return FailedWith(writer->Error());
    ++outcome.frames;
  }
  // NextFrame's false does not say why the frames ended; Finish does. The writer is finished only
  // after this, so a failed, stopped or empty read never completes the copy.
  const RowAnswer finished = reader.Finish();
  if (!finished.IsReady()) return FromAnswer(finished, request);
  if (Stopped(request)) return FromAnswer(RowAnswer::Ready(), request);
  if (outcome.frames == 0) return FailedWith(reader.Damage().empty() ? "the animation has no frame" : reader.Damage());
  if (!writer->Finish()) return FailedWith(writer->Error());
  outcome.result = AnimationResult::Written;
  // Damage after at least one good frame does not fail the copy: it is written with the frames
  // read, and the text is passed on.
  outcome.damage = reader.Damage();
  outcome.width = target->width;
  outcome.height = target->height;
  return outcome;
}

AnimationOutcome FirstFrame(RowReader& reader, Picture& picture, const AnimationRequest& request) {
  FrameSink sink(request);
  AnimationOutcome refusal;
  const std::optional<PictureSize> target = Prepare(reader, sink, request, refusal);
  if (!target) return refusal;
  FrameInfo info;
  if (!reader.NextFrame(info)) {
    // Reached only without a first frame, to learn the reason; otherwise the reader is left after
    // one frame.
    const RowAnswer finished = reader.Finish();
    if (!finished.IsReady()) return FromAnswer(finished, request);
    return FailedWith(reader.Damage().empty() ? "the animation has no frame" : reader.Damage());
  }
  const RowAnswer rows = reader.ReadRows(sink);
  if (Stopped(request) || !rows.IsReady()) return FromAnswer(rows, request);
  Picture copy(0);
  errno = 0;
  if (!sink.Resize(*target, copy)) return FailedWith(kNoMemory, true);
  copy.SetIccProfile(reader.TakeIccProfile());
  picture.TakeOver(copy, true);
  picture.Settings().frameCount = reader.Facts().frameCount;
  // Milliseconds to hundredths of a second, rounded to the nearest: 44 gives 4, 45 gives 5, and
  // below 5 gives 0.
  picture.Settings().frameDelay = (info.delayMs + 5) / 10;
  AnimationOutcome outcome;
  outcome.result = AnimationResult::Written;
  outcome.damage = reader.Damage();
  outcome.width = picture.Width();
  outcome.height = picture.Height();
  outcome.frames = 1;
  return outcome;
}

}  // namespace
