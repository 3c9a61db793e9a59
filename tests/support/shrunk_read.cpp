#include "support/shrunk_read.h"

#include "codecs/shrinking_read.h"

namespace support {

bool ShrinksWhileDecoding(const FormatEntry& format) { return format.openRows || format.shrinkingRead; }

StreamedOutcome ShrinkWhileDecoding(Picture& picture, ByteStream& file, const FormatEntry& format,
                                    const std::function<PictureSize(PictureSize)>& targetFor, ShrinkMode mode,
                                    const std::atomic<bool>* stop) {
  if (format.openRows) return ReadStreamed(picture, file, format, format.id, StreamedRequest{targetFor, mode, stop});
  StreamedOutcome outcome;
  if (format.shrinkingRead &&
      format.shrinkingRead->read(picture, file, targetFor,
                                 mode == ShrinkMode::Fast ? JpegShrinkMode::Fast : JpegShrinkMode::Exact))
    outcome.result = StreamedResult::Read;
  return outcome;
}

bool ReadShrunk(Picture& picture, ByteStream& file, const FormatEntry& format,
                const std::function<PictureSize(PictureSize)>& targetFor, ShrinkMode mode) {
  return ShrinkWhileDecoding(picture, file, format, targetFor, mode).result == StreamedResult::Read;
}

}  // namespace support
