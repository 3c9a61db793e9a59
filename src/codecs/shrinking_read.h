// A format's way of reading a file straight into its shrunk copy, so that the full picture is
// never held: the entry's `shrinkingRead` in the format table, null for formats read whole.
#pragma once

#include <functional>

#include "codecs/io/byte_stream.h"
#include "codecs/jpeg/jpeg_shrink.h"
#include "picture/picture.h"

struct ShrinkingRead {
  // Leaves in `picture` what reading the file whole and resampling it to
  // `targetFor(upright size)` would leave; false, with `picture` untouched, when this way does
  // not apply (the caller then reads the file the ordinary way).
  bool (*read)(Picture& picture, ByteStream& file, const std::function<PictureSize(PictureSize)>& targetFor,
               JpegShrinkMode mode);
};

// The formats' shrinking reads besides JPEG's (jpeg_shrink.h). Each reads the rows in order
// into a StreamedScale and leaves the bytes ScaleTo makes of the whole picture; `mode` is
// JPEG's alone.
