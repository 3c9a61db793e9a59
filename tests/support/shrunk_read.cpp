/*
 * Hands shrinking reads to ReadStreamed under the format's own id, with the size callback, mode
 * and stop flag packed into one request. A format qualifies when its entry has an openRows
 * function.
 */
#include "support/shrunk_read.h"


namespace support {

bool ShrinksWhileDecoding(const FormatEntry& format) { return format.openRows != nullptr; }

StreamedOutcome ShrinkWhileDecoding(Picture& picture, ByteStream& file, const FormatEntry& format,
                                    const std::function<PictureSize(PictureSize)>& targetFor, ShrinkMode mode,
                                    const std::atomic<bool>* stop) {
  return ReadStreamed(picture, file, format, format.id, StreamedRequest{targetFor, mode, stop});
}

bool ReadShrunk(Picture& picture, ByteStream& file, const FormatEntry& format,
                const std::function<PictureSize(PictureSize)>& targetFor, ShrinkMode mode) {
  // Runs without a stop flag; every outcome but Read becomes false.
  return ShrinkWhileDecoding(picture, file, format, targetFor, mode).result == StreamedResult::Read;
}

}  // namespace support
