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
#include <span>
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
  // NotThisWay because something outside the file was wanting (no room in the temporary
  // folder for a progressive panorama's coefficients): why, and whether the machine ran short,
  // so that the file may do with fewer files in work. A size refusal of the whole read gives
  // this reason instead: it is why the file got no copy.
  std::string hindrance;
  bool hindranceIsShortage = false;
};

// Reads the file at the stream's position as `format` (`id` the id asked for) into its copy,
// leaving in `picture` what reading it whole and resampling it to `targetFor(upright size)`
// leaves (in Exact mode). `picture` is untouched unless the answer is Read. The copy takes the
// file's ICC profile, its EXIF and XMP blocks when the picture's settings ask for them, and
// the whole read's mark of damage when the rows were decoded through corrupt data.
StreamedOutcome ReadStreamed(Picture& picture, ByteStream& file, const FormatEntry& format, int32_t id,
                             const StreamedRequest& request);

// Several copies from one pass of the rows: `copies[i]` gets what ReadStreamed with
// `targetsFor[i]` would leave in it, byte for byte in Exact mode. The settings of the read are
// those of `copies[0]`. All or nothing: Read only when every copy can be made this way (each
// smaller than the picture on both sides, all together within the memory limit); otherwise
// no copy is touched. In Fast mode the decoder's reduction is the largest that leaves twice
// every target: a smaller copy may be decoded finer than it would be alone.
StreamedOutcome ReadStreamedCopies(std::span<Picture* const> copies, ByteStream& file, const FormatEntry& format,
                                   int32_t id, std::span<const std::function<PictureSize(PictureSize)>> targetsFor,
                                   ShrinkMode mode, const std::atomic<bool>* stop);

// The upright size a whole read of the file gives, from its header alone (the row reader's
// facts, turned as its orientation says): Read with `size` set; NotThisWay when the format
// has no row reader, or its reader cannot tell without reading on; Failed as ReadStreamed.
StreamedOutcome ReadHeaderSize(ByteStream& file, const FormatEntry& format, int32_t id, const Picture& settings,
                               PictureSize& size);
