// Buffered byte reading for the readers that decode their files themselves (TGA, PCX, WBMP,
// PNM, PGX, Sun raster). Reading through a buffer of our own keeps "no bytes left" the same
// question for every kind of stream: a C stream only reports its end after a read has run
// into it, a memory stream as soon as the position reaches it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/io/byte_stream.h"

// Bytes between the stream's position and its end, when the stream knows its size. Readers
// compare it with the least a header's picture needs before they allocate anything.
inline std::optional<uint64_t> BytesLeft(ByteStream& file) {
  const int32_t size = file.Size();
  const int32_t position = file.Tell();
  if (size < 0 || position < 0) return std::nullopt;
  return size > position ? uint64_t(size - position) : 0;
}

class BufferedReader {
 public:
  explicit BufferedReader(ByteStream& file, size_t chunk = 65536) : file_(file), buffer_(chunk) {}

  // The next byte, or -1 when none is left.
  int Next() { return Available() ? buffer_[pos_++] : -1; }

  // Copies up to n bytes into out; returns how many there were.
  size_t Take(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && Available()) {
      const size_t part = std::min(n - done, end_ - pos_);
      std::memcpy(out + done, buffer_.data() + pos_, part);
      pos_ += part;
      done += part;
    }
    return done;
  }

  // Copies n bytes; false when the file ends first.
  bool Read(uint8_t* out, size_t n) { return Take(out, n) == n; }

  bool AtEnd() { return !Available(); }

  // Bytes left after what was consumed, the buffered ones included; nothing when the stream
  // cannot tell. Lets a reader refuse a header that promises more than the file holds before
  // it creates the Picture.
  std::optional<uint64_t> BytesLeft() {
    const std::optional<uint64_t> inFile = ::BytesLeft(file_);
    if (!inFile) return std::nullopt;
    return *inFile + (end_ - pos_);
  }

 private:
  bool Available() {
    if (pos_ < end_) return true;
    if (exhausted_) return false;
    pos_ = 0;
    end_ = file_.Read(buffer_.data(), 1, buffer_.size());
    exhausted_ = end_ == 0;
    return end_ > 0;
  }

  ByteStream& file_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool exhausted_ = false;
};
