#include "shrink/streamed_read.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "codecs/color/icc.h"
#include "codecs/io/orientation.h"
#include "picture/oriented_shrink.h"
#include "picture/size_gate.h"
#include "picture/streamed_scale.h"

namespace {

// Orientations 5 to 8 turn the picture by a quarter: its upright width is the stored height.
bool TurnsQuarter(int32_t orientation) { return orientation >= 5 && orientation <= 8; }
bool Turns(int32_t orientation) { return orientation >= 2 && orientation <= 8; }

PictureSize Upright(PictureSize stored, int32_t orientation) {
  return TurnsQuarter(orientation) ? PictureSize{stored.height, stored.width} : stored;
}

// The largest reduction the decoder offers that leaves at least twice the target on both
// sides; 1 when none does.
unsigned FastDenominator(const RowReader& reader, PictureSize target) {
  for (unsigned denominator : {8u, 4u, 2u}) {
    const std::optional<PictureSize> reduced = reader.ReducedSize(denominator);
    if (reduced && int64_t(reduced->width) >= 2 * int64_t(target.width) &&
        int64_t(reduced->height) >= 2 * int64_t(target.height))
      return denominator;
  }
  return 1;
}

// What the turned shrink holds besides the copy: maps of both axes, its two lines of sums and
// its column sums.
uint64_t OrientedShrinkBytes(int64_t storedWidth, int64_t storedHeight, int64_t newWidth, int64_t newHeight) {
  return 16 * uint64_t(storedWidth + storedHeight) + 14 * uint64_t(storedWidth) +
         48 * uint64_t(std::max(newWidth, newHeight) + 2) + 3 * uint64_t(newWidth) * uint64_t(newHeight) + 64 * 1024;
}

StreamedOutcome Outcome(StreamedResult result) { return StreamedOutcome{result, {}, false, std::nullopt}; }

StreamedOutcome FromAnswer(const RowAnswer& answer, const RowRequest& request) {
  if (request.Stopped()) return Outcome(StreamedResult::Stopped);
  if (answer.step == RowStep::Failed)
    return StreamedOutcome{StreamedResult::Failed, answer.error, errno == ENOMEM, std::nullopt};
  return Outcome(answer.IsReady() ? StreamedResult::Read : StreamedResult::NotThisWay);
}

// The rows into the copy: the streamed resample for upright rows, the turned area shrink for
// colour rows that still need their orientation. Between rows it looks for a stop.
class ShrinkSink final : public RowSink {
 public:
  ShrinkSink(const RowRequest& request, const Picture& layout, const RowFacts& facts, PictureSize target,
             PictureSize uprightTarget)
      : request_(request), layout_(layout), facts_(facts), target_(target), uprightTarget_(uprightTarget) {}

  bool Start() {
    if (!Turns(facts_.orientation)) {
      scale_ = std::make_unique<StreamedScale>(layout_, int32_t(facts_.height), target_.width, target_.height);
      return scale_->Start();
    }
    // The copy a whole read's picture, turned upright, would give: its resolutions turned too.
    Picture settings;
    settings.CopySettings(layout_);
    TurnResolution(settings, facts_.orientation);
    turned_.CopySettings(settings);
    if (!turned_.Create(uint32_t(uprightTarget_.width), uint32_t(uprightTarget_.height), 24, layout_.TypeId()))
      return false;
    oriented_ = std::make_unique<OrientedAreaShrink>(int32_t(facts_.width), int32_t(facts_.height),
                                                     facts_.orientation, turned_);
    return oriented_->Start();
  }

  bool Row(const uint8_t* pixels, const uint8_t* alpha) override {
    if (request_.Stopped()) return false;
    if (scale_) {
      scale_->AddRow(pixels, alpha);
    } else {
      oriented_->AddRow(pixels);
    }
    return true;
  }

  Picture& Finish() {
    if (scale_) {
      scale_->Finish();
      return scale_->Copy();
    }
    oriented_->Finish();
    return turned_;
  }

 private:
  const RowRequest& request_;
  const Picture& layout_;
  const RowFacts& facts_;
  const PictureSize target_, uprightTarget_;
  std::unique_ptr<StreamedScale> scale_;
  Picture turned_{0};
  std::unique_ptr<OrientedAreaShrink> oriented_;
};

// The copy's size in the stored orientation, and upright; nothing when the copy is not
// smaller on both sides (the only case the shrinking read takes).
struct Targets {
  PictureSize stored, upright;
};

std::optional<Targets> TargetsFor(const RowFacts& facts, const StreamedRequest& request) {
  if (facts.width <= 0 || facts.height <= 0 || facts.width > INT32_MAX || facts.height > INT32_MAX) return std::nullopt;
  const PictureSize stored{int32_t(facts.width), int32_t(facts.height)};
  const PictureSize upright = request.targetFor(Upright(stored, facts.orientation));
  const PictureSize target = Upright(upright, facts.orientation);
  if (target.width <= 0 || target.height <= 0 || target.width >= stored.width || target.height >= stored.height)
    return std::nullopt;
  return Targets{target, upright};
}

}  // namespace

StreamedOutcome ReadStreamed(Picture& picture, ByteStream& file, const FormatEntry& format, int32_t id,
                             const StreamedRequest& request) {
  if (!format.openRows) return Outcome(StreamedResult::NotThisWay);
  const RowRequest rows{request.stop};
  RowAnswer answer;
  errno = 0;  // a reader that fails where the system had no memory leaves ENOMEM
  const std::unique_ptr<RowReader> reader = format.openRows(file, picture, id, rows, answer);
  if (!reader) return FromAnswer(answer, rows);

  const RowFacts& facts = reader->Facts();
  // An exact copy is one of the picture a whole read makes, at the scale its settings ask for.
  if (request.mode == ShrinkMode::Exact && facts.wholeReadReduction != 1) return Outcome(StreamedResult::NotThisWay);
  // Grey and palette rows go through ScaleTo's bilinear resample, which rows in order give
  // only upright; the turned shrink is the area average of colour rows.
  if (Turns(facts.orientation) && facts.bitCount != 24) return Outcome(StreamedResult::NotThisWay);
  const std::optional<Targets> targets = TargetsFor(facts, request);
  if (!targets) return Outcome(StreamedResult::NotThisWay);
  const PictureSize target = targets->stored;
  if (request.mode == ShrinkMode::Fast) {
    const unsigned denominator = FastDenominator(*reader, target);
    if (denominator > 1 && !(answer = reader->Reduce(denominator)).IsReady()) return FromAnswer(answer, rows);
  }
  if (!StreamedScale::Handles(facts.bitCount, facts.width, facts.height, target.width, target.height))
    return Outcome(StreamedResult::NotThisWay);

  // The size limit follows what is held, whatever the picture's size: the decoder's buffers and
  // rows, the shrink and its copy.
  const uint64_t shrinkBytes =
      Turns(facts.orientation) ? OrientedShrinkBytes(facts.width, facts.height, target.width, target.height)
                               : StreamedScale::HeldBytes(facts.bitCount, facts.alpha, facts.width, target.width,
                                                          target.height);
  const uint64_t held = reader->HeldBytes(shrinkBytes) + shrinkBytes;
  if (!StreamedMemoryAllowed(held)) {
    StreamedOutcome refused = Outcome(StreamedResult::NotThisWay);
    refused.refusedBytes = held;
    return refused;
  }
  errno = 0;
  if (!(answer = reader->Start()).IsReady()) return FromAnswer(answer, rows);

  ShrinkSink sink(rows, reader->Layout(), facts, target, targets->upright);
  if (!sink.Start()) return FromAnswer(RowAnswer::NotThisWay(), rows);
  // A still picture's one frame. (Frames of an animation, each the whole canvas, will go to a
  // shrink each, for an animated copy.)
  for (FrameInfo frame; reader->NextFrame(frame);) {
    if (!(answer = reader->ReadRows(sink)).IsReady()) return FromAnswer(answer, rows);
  }
  if (!(answer = reader->Finish()).IsReady()) return FromAnswer(answer, rows);
  if (rows.Stopped()) return Outcome(StreamedResult::Stopped);

  Picture& copy = sink.Finish();
  // As in the whole read: an alpha plane without any opacity is none. The colours of the copy
  // do not depend on the opacity, so dropping it afterwards gives the same copy.
  if (reader->OpacityUnused()) copy.DropAlphaPlane();
  icc::AttachProfile(copy, reader->TakeIccProfile());
  if (picture.Settings().readMetadata) copy.SetMetadata(reader->TakeMetadata());
  picture.TakeOver(copy, true);
  return Outcome(StreamedResult::Read);
}
