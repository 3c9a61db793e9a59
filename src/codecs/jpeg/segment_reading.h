// Reading JPEG marker segments by hand, before libjpeg sees the file (EXIF, ICC profiles).
#pragma once

#include <cstdint>

#include "codecs/io/byte_stream.h"

// A segment length or other 16-bit field, big-endian; -1 at the end of the file.
inline int32_t ReadU16BigEndian(ByteStream& file) {
  const int32_t high = file.GetC();
  const int32_t low = file.GetC();
  if (high < 0 || low < 0) return -1;
  return high << 8 | low;
}
