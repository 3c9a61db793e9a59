// The shrinking read as the shrink run drives it (shrink/streamed_read.h), for tests of the
// formats' row readers.
#pragma once

#include <functional>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "picture/picture.h"
#include "shrink/streamed_read.h"

namespace support {

// Whether the format's rows can be shrunk while they are decoded.
bool ShrinksWhileDecoding(const FormatEntry& format);

// The copy the driver makes of the file: what the whole read and ScaleTo to
// targetFor(upright size) would make; the full outcome for tests of the answers.
StreamedOutcome ShrinkWhileDecoding(Picture& picture, ByteStream& file, const FormatEntry& format,
                                    const std::function<PictureSize(PictureSize)>& targetFor,
                                    ShrinkMode mode = ShrinkMode::Exact, const std::atomic<bool>* stop = nullptr);
// True when the copy was made.
bool ReadShrunk(Picture& picture, ByteStream& file, const FormatEntry& format,
                const std::function<PictureSize(PictureSize)>& targetFor, ShrinkMode mode = ShrinkMode::Exact);

}  // namespace support
