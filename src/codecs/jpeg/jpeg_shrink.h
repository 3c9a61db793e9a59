// Reading a JPEG photo straight into its shrunk copy. The shrink run's main case (a colour
// JPEG made smaller) then never holds the full picture: rows go from the decoder into the
// area-averaging shrink one at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "codecs/io/byte_stream.h"
#include "codecs/row_reader.h"
#include "picture/picture.h"


enum class JpegShrinkMode {
  // The same bytes as reading the whole picture (turned upright as EXIF says) and
  // ScaleTo(target, mode 4).
  Exact,
  // Decoded at the largest libjpeg scale (1/2, 1/4, 1/8) that leaves at least twice the target
  // on both sides, then area-averaged to the target. Not the exact bytes, but the same size,
  // resolution and settings.
  Fast,
};

// Reads the JPEG at the stream's position and leaves in `picture` what reading it whole and
// resampling it to `targetFor(upright size)` would leave. False when this way does not apply
// or the file cannot be read this way (not a colour JPEG, no shrink in both directions, a
// library error, too large for a Picture, a reduced jpegScale setting in exact mode...): `picture` is then untouched, and the caller
// reads the file the ordinary way, which also finds the ordinary error text.
bool ReadJpegShrunk(Picture& picture, ByteStream& file, const std::function<PictureSize(PictureSize)>& targetFor,
                    JpegShrinkMode mode);
