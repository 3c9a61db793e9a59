/*
 * Serves byte requests of any length from a chunk that Refill loads; the fill count and position
 * mark what is still unread.
 */
#include "codecs/io/buffered_reader.h"

#include <algorithm>
#include <cstring>

bool BufferedReader::Refill() {
  filled_ = file_.Read(buffer_.data(), 1, buffer_.size());
  position_ = 0;
  return filled_ > 0;
}

bool BufferedReader::Read(uint8_t* out, size_t n) {
  while (n > 0) {
    if (position_ == filled_ && !Refill()) return false;
    const size_t take = std::min(n, filled_ - position_);
    std::memcpy(out, buffer_.data() + position_, take);
    position_ += take;
    out += take;
    n -= take;
  }
  return true;
}

int64_t BufferedReader::Remaining() {
  const int64_t size = file_.Size();
  const int64_t at = file_.Tell();
  if (size < 0 || at < 0) return -1;
  // The stream stands past the buffered bytes: size 100, position 64 and 10 unread give 46.
  return std::max<int64_t>(0, size - at) + int64_t(filled_ - position_);
}
