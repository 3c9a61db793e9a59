/*
 * Reads a stream's remainder in one exact read when its size is known, otherwise in steps until a
 * short read.
 */
#include "codecs/io/whole_stream.h"

#include <algorithm>

#include "codecs/io/byte_stream.h"

bool ReadRestOfStream(ByteStream& file, uint64_t maxBytes, std::vector<uint8_t>& bytes) {
  bytes.clear();
  const int32_t start = file.Tell();
  const int32_t size = file.Size();
  if (start >= 0 && size >= start) {
    const uint64_t rest = uint64_t(size - start);
    if (rest == 0 || rest > maxBytes) return false;
    bytes.resize(size_t(rest));
    return file.Read(bytes.data(), 1, bytes.size()) == bytes.size();
  }
  // A stream without a size: read in growing steps, never more than the ceiling allows.
  constexpr size_t kStep = size_t(1) << 16;
  for (;;) {
    const size_t have = bytes.size();
    // Checked before growing, so the buffer exceeds `maxBytes` by at most one step of 65536 bytes;
    // the final test catches an excess from the last read.
    if (have > maxBytes) return false;
    bytes.resize(have + kStep);
    const size_t got = file.Read(bytes.data() + have, 1, kStep);
    bytes.resize(have + got);
    if (got < kStep) break;
  }
  return !bytes.empty() && bytes.size() <= maxBytes;
}

bool WriteAll(ByteStream& file, const uint8_t* data, size_t size) {
  return file.Write(data, 1, size) == size;
}
