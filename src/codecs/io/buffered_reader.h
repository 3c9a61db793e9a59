// Reads a ByteStream through a buffer, for the readers that take their files byte by byte.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/io/byte_stream.h"

class BufferedReader {
 public:
  explicit BufferedReader(ByteStream& file) : file_(file), buffer_(65536) {}
  // The next byte, or -1 at the end of the file.
  int Get() {
    if (position_ == filled_ && !Refill()) return -1;
    return buffer_[position_++];
  }
  // Copies n bytes; false when the file ends first.
  bool Read(uint8_t* out, size_t n);
  // Bytes left in the file after what was consumed; -1 when the stream cannot tell. Lets a
  // reader refuse a header that promises more samples than the file holds before creating
  // the Picture.
  int64_t Remaining();

 private:
  bool Refill();
  ByteStream& file_;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
};
