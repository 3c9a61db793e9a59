#include "shrink/streamed_read.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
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
// sides; 1 when none does. Twice, by what it costs the copy: over the 12 photos of the
// benchmark corpus shrunk to 800 pixels (lossless copies), the mean difference from the
// exact copy is at most 0.83 levels a photo (0.23 over the batch) when twice is kept, while
// keeping 1.5 or 1.25 times lets single photos reach 1.31 levels and the whole size (the
// scale Pillow's draft decodes at) 2.61; one core spends 0.38 s on the batch against 0.34 s.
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

StreamedOutcome Outcome(StreamedResult result) {
  StreamedOutcome outcome;
  outcome.result = result;
  return outcome;
}

StreamedOutcome FromAnswer(const RowAnswer& answer, const RowRequest& request) {
  if (request.Stopped()) return Outcome(StreamedResult::Stopped);
  StreamedOutcome outcome = Outcome(answer.step == RowStep::Failed ? StreamedResult::Failed
                                    : answer.IsReady()             ? StreamedResult::Read
                                                                   : StreamedResult::NotThisWay);
  if (answer.step == RowStep::Failed) {
    outcome.error = answer.error;
    outcome.shortOfMemory = errno == ENOMEM;
  } else if (answer.step == RowStep::NotThisWay) {
    outcome.hindrance = answer.error.text;
    outcome.hindranceIsShortage = answer.shortOfResources;
  }
  return outcome;
}

// The copy's size in the stored orientation, and upright.
struct Targets {
  PictureSize stored, upright;
};

// The rows into one copy: the streamed resample for upright rows, the turned area shrink for
// colour rows that still need their orientation. Everything the driver does for one copy
// lives here; the rows reach every copy of a read through CopiesSink.
class CopyShrink {
 public:
  explicit CopyShrink(const std::function<PictureSize(PictureSize)>& targetFor) : targetFor_(targetFor) {}

  // The copy's size for the header's facts; false when it is not smaller than the picture on
  // both sides (the only copy the shrinking read makes).
  bool Plan(const RowFacts& facts) {
    if (facts.width <= 0 || facts.height <= 0 || facts.width > INT32_MAX || facts.height > INT32_MAX) return false;
    const PictureSize stored{int32_t(facts.width), int32_t(facts.height)};
    const PictureSize upright = targetFor_(Upright(stored, facts.orientation));
    const PictureSize target = Upright(upright, facts.orientation);
    if (target.width <= 0 || target.height <= 0 || target.width >= stored.width || target.height >= stored.height)
      return false;
    targets_ = Targets{target, upright};
    return true;
  }

  PictureSize Target() const { return targets_.stored; }

  // From here on the facts are those of the rows as the decoder gives them (after a reduction).
  bool Handles(const RowFacts& facts) const {
    return StreamedScale::Handles(facts.bitCount, facts.width, facts.height, Target().width, Target().height);
  }

  // What the shrink and its copy hold.
  uint64_t HeldBytes(const RowFacts& facts) const {
    const PictureSize target = Target();
    return Turns(facts.orientation)
               ? OrientedShrinkBytes(facts.width, facts.height, target.width, target.height)
               : StreamedScale::HeldBytes(facts.bitCount, facts.alpha, facts.width, target.width, target.height);
  }

  bool Start(const Picture& layout, const RowFacts& facts) {
    if (!Turns(facts.orientation)) {
      scale_ = std::make_unique<StreamedScale>(layout, int32_t(facts.height), Target().width, Target().height);
      return scale_->Start();
    }
    // The copy a whole read's picture, turned upright, would give: its resolutions turned too.
    Picture settings;
    settings.CopySettings(layout);
    TurnResolution(settings, facts.orientation);
    turned_.CopySettings(settings);
    if (!turned_.Create(uint32_t(targets_.upright.width), uint32_t(targets_.upright.height), 24, layout.TypeId()))
      return false;
    oriented_ = std::make_unique<OrientedAreaShrink>(int32_t(facts.width), int32_t(facts.height), facts.orientation,
                                                     turned_);
    return oriented_->Start();
  }

  void Row(const uint8_t* pixels, const uint8_t* alpha) {
    if (scale_) {
      scale_->AddRow(pixels, alpha);
    } else {
      oriented_->AddRow(pixels);
    }
  }

  // `opacityUnused`: the reader found the alpha plane to be no opacity.
  Picture& Finish(bool opacityUnused) {
    if (scale_) {
      scale_->Finish(opacityUnused);
      return scale_->Copy();
    }
    oriented_->Finish();
    return turned_;
  }

 private:
  const std::function<PictureSize(PictureSize)>& targetFor_;
  Targets targets_;
  std::unique_ptr<StreamedScale> scale_;
  Picture turned_{0};
  std::unique_ptr<OrientedAreaShrink> oriented_;
};

// Each row to every copy of the read. Between rows it looks for a stop.
class CopiesSink final : public RowSink {
 public:
  CopiesSink(const RowRequest& request, std::deque<CopyShrink>& copies) : request_(request), copies_(copies) {}

  bool Row(const uint8_t* pixels, const uint8_t* alpha) override {
    if (request_.Stopped()) return false;
    for (CopyShrink& copy : copies_) copy.Row(pixels, alpha);
    return true;
  }

 private:
  const RowRequest& request_;
  std::deque<CopyShrink>& copies_;
};

// The largest reduction the decoder offers that leaves at least twice every target on both
// sides; 1 when none does.
unsigned FastDenominator(const RowReader& reader, const std::deque<CopyShrink>& copies) {
  unsigned common = 8;
  for (const CopyShrink& copy : copies) common = std::min(common, FastDenominator(reader, copy.Target()));
  return common;
}

}  // namespace

StreamedOutcome ReadStreamed(Picture& picture, ByteStream& file, const FormatEntry& format, int32_t id,
                             const StreamedRequest& request) {
  Picture* const copies[] = {&picture};
  return ReadStreamedCopies(copies, file, format, id, std::span(&request.targetFor, 1), request.mode, request.stop);
}

StreamedOutcome ReadStreamedCopies(std::span<Picture* const> copies, ByteStream& file, const FormatEntry& format,
                                   int32_t id, std::span<const std::function<PictureSize(PictureSize)>> targetsFor,
                                   ShrinkMode mode, const std::atomic<bool>* stop) {
  if (!format.openRows || copies.empty() || copies.size() != targetsFor.size()) return Outcome(StreamedResult::NotThisWay);
  Picture& settings = *copies[0];
  const RowRequest rows{stop};
  RowAnswer answer;
  errno = 0;  // a reader that fails where the system had no memory leaves ENOMEM
  const std::unique_ptr<RowReader> reader = format.openRows(file, settings, id, rows, answer);
  if (!reader) return FromAnswer(answer, rows);

  const RowFacts& facts = reader->Facts();
  // An exact copy is one of the picture a whole read makes, at the scale its settings ask for.
  if (mode == ShrinkMode::Exact && facts.wholeReadReduction != 1) return Outcome(StreamedResult::NotThisWay);
  // Grey and palette rows go through ScaleTo's bilinear resample, which rows in order give
  // only upright; the turned shrink is the area average of colour rows.
  if (Turns(facts.orientation) && facts.bitCount != 24) return Outcome(StreamedResult::NotThisWay);
  std::deque<CopyShrink> shrinks;
  for (const auto& targetFor : targetsFor) {
    shrinks.emplace_back(targetFor);
    if (!shrinks.back().Plan(facts)) return Outcome(StreamedResult::NotThisWay);
  }
  if (mode == ShrinkMode::Fast) {
    const unsigned denominator = FastDenominator(*reader, shrinks);
    if (denominator > 1 && !(answer = reader->Reduce(denominator)).IsReady()) return FromAnswer(answer, rows);
  }
  // The size limit follows what is held, whatever the picture's size: the decoder's buffers and
  // rows, the shrinks and their copies.
  uint64_t shrinkBytes = 0;
  for (const CopyShrink& shrink : shrinks) {
    if (!shrink.Handles(facts)) return Outcome(StreamedResult::NotThisWay);
    shrinkBytes += shrink.HeldBytes(facts);
  }
  const uint64_t held = reader->HeldBytes(shrinkBytes) + shrinkBytes;
  if (!StreamedMemoryAllowed(held)) {
    StreamedOutcome refused = Outcome(StreamedResult::NotThisWay);
    refused.refusedBytes = held;
    return refused;
  }
  errno = 0;
  if (!(answer = reader->Start()).IsReady()) return FromAnswer(answer, rows);

  // A colour key becomes opacity before the shrink, which the whole read does (the rows would
  // average the key's colour into the edges it borders).
  const Picture& layout = reader->Layout();
  if (layout.BitCount() == 24 && !layout.IsPaletted() && layout.HasTransparency())
    return Outcome(StreamedResult::NotThisWay);
  for (CopyShrink& shrink : shrinks)
    if (!shrink.Start(layout, facts)) return FromAnswer(RowAnswer::NotThisWay(), rows);
  CopiesSink sink(rows, shrinks);
  // A still picture's one frame. (The frames of an animation, each the whole canvas, go to
  // shrink/animated_copy.cpp instead, a frame at a time.)
  for (FrameInfo frame; reader->NextFrame(frame);) {
    if (!(answer = reader->ReadRows(sink)).IsReady()) return FromAnswer(answer, rows);
  }
  if (!(answer = reader->Finish()).IsReady()) return FromAnswer(answer, rows);
  if (rows.Stopped()) return Outcome(StreamedResult::Stopped);

  // As in the whole read: an alpha plane without any opacity is none. The shrink is told, so
  // that it leaves the colours unweighted by it, as the whole read resizes them.
  const bool opacityUnused = reader->OpacityUnused();
  // Corrupt data the rows were decoded through: the whole read marks its picture so too.
  const std::string damage = reader->Damage();
  const std::vector<uint8_t> profile = reader->TakeIccProfile();
  const bool withMetadata = settings.Settings().readMetadata;
  const MetadataBlocks metadata = withMetadata ? reader->TakeMetadata() : MetadataBlocks{};
  for (size_t i = 0; i < copies.size(); ++i) {
    Picture& copy = shrinks[i].Finish(opacityUnused);
    if (facts.redFirst && copy.BitCount() == 24) copy.SwapRedBlueAll();
    if (opacityUnused) copy.DropAlphaPlane();
    if (!damage.empty()) copy.MarkDamaged(damage);
    icc::AttachProfile(copy, profile);
    if (withMetadata) copy.SetMetadata(metadata);
    copies[i]->TakeOver(copy, true);
  }
  return Outcome(StreamedResult::Read);
}

StreamedOutcome ReadHeaderSize(ByteStream& file, const FormatEntry& format, int32_t id, const Picture& settings,
                               PictureSize& size) {
  if (!format.openRows) return Outcome(StreamedResult::NotThisWay);
  const RowRequest rows{};
  RowAnswer answer;
  errno = 0;
  const std::unique_ptr<RowReader> reader = format.openRows(file, settings, id, rows, answer);
  if (!reader) return FromAnswer(answer, rows);
  const RowFacts& facts = reader->Facts();
  if (facts.wholeReadReduction != 1 || facts.width <= 0 || facts.height <= 0 || facts.width > INT32_MAX ||
      facts.height > INT32_MAX)
    return Outcome(StreamedResult::NotThisWay);
  size = Upright(PictureSize{int32_t(facts.width), int32_t(facts.height)}, facts.orientation);
  return Outcome(StreamedResult::Read);
}
