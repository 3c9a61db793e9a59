// The one driver of the shrinking reads: a format's row reader (codecs/row_reader.h) feeds the
// shrink one row at a time, so that a picture made smaller on both sides is never held whole.
// The policy lives here, not in the codecs: the copy's size from the upright size, the
// reduction --fast lets the decoder make, the shrink that fits the rows, the memory budget,
// stops between rows, and the profile and metadata the copy takes along.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/row_reader.h"
#include "picture/picture.h"

enum class ShrinkMode {
  // The same bytes as reading the whole picture (turned upright as its orientation says) and
  // ScaleTo(target, mode 4).
  Exact,
  // Decoded at the largest reduction the decoder offers (libjpeg's 1/2, 1/4, 1/8) that leaves
  // at least twice the target on both sides, then area-averaged to the target. Not the exact
  // bytes, but the same size, resolution and settings.
  Fast,
};

struct StreamedRequest {
  // The copy's size for the picture's upright size.
  std::function<PictureSize(PictureSize)> targetFor;
  ShrinkMode mode = ShrinkMode::Exact;
  // Set by another thread to stop: seen between rows (and inside a long library step).
  const std::atomic<bool>* stop = nullptr;
};

enum class StreamedResult {
  Read,        // the copy is in the picture
  NotThisWay,  // the caller reads the file whole, which gives it the outcome it always had
  Failed,      // the file is refused as the format's whole read refuses it: `error`
  Stopped,     // a stop came: nothing is left in the picture
};

struct StreamedOutcome {
  StreamedResult result = StreamedResult::NotThisWay;
  PictureError error;          // Failed: what the whole read says
  bool shortOfMemory = false;  // Failed: the system had no memory to give
  // NotThisWay because the read would hold more than the memory limit: how much. A size
  // refusal of the whole read names it.
  std::optional<uint64_t> refusedBytes;
};

// Reads the file at the stream's position as `format` (`id` the id asked for) into its copy,
// leaving in `picture` what reading it whole and resampling it to `targetFor(upright size)`
// leaves (in Exact mode). `picture` is untouched unless the answer is Read. The copy takes the
// file's ICC profile, and its EXIF and XMP blocks when the picture's settings ask for them.
StreamedOutcome ReadStreamed(Picture& picture, ByteStream& file, const FormatEntry& format, int32_t id,
                             const StreamedRequest& request);
