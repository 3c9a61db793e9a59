// Not built yet: until this format lands its reader fails every read (recognition passes
// over it) and its writer fails every write, as for an id without a format.
#include "codecs/byte_stream.h"
#include "codecs/formats.h"

bool ReadGif(Picture& handler, ByteStream&, int32_t) {
  handler.SetLastError("Decode: Unknown or wrong format");
  return false;
}

bool WriteGif(Picture& view, ByteStream&, int32_t) {
  view.SetLastError("Encode: Unknown format");
  return false;
}
