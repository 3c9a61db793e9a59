/*
 * Runs the program's Decode and Encode on byte vectors and provides the streams that make them
 * meet trouble. The helpers wrap the bytes in a memory stream, call the codec chosen by `id` and
 * pass its verdict on. The stream classes override parts of MemoryStream to change what a codec
 * meets.
 */
#include "support/memory_codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/picture_files.h"

namespace support {

bool DecodeFromMemory(Picture& picture, const Bytes& file, int32_t id) {
  MemoryStream stream = ReadOnlyMemory(file.data(), file.size());
  return Decode(picture, &stream, id);
}

bool EncodeToMemory(Picture& picture, int32_t id, Bytes& out) {
  out.clear();
  MemoryStream stream;
  if (!stream.Open()) return false;
  const bool written = Encode(picture, &stream, id);
  if (stream.GetData() && stream.Size() > 0) out.assign(stream.GetData(), stream.GetData() + stream.Size());
  return written;
}

Bytes Encoded(Picture& picture, int32_t id) {
  Bytes out;
  EXPECT_TRUE(EncodeToMemory(picture, id, out)) << picture.LastError();
  return out;
}

UnsizedStream::UnsizedStream(const Bytes& bytes)
    : MemoryStream(const_cast<uint8_t*>(bytes.data()), int32_t(bytes.size())) {}

FullStream::FullStream(int32_t room) : room_(room) { Open(); }

size_t FullStream::Write(const void* buffer, size_t size, size_t count) {
  if (size == 0 || count == 0) return 0;
  const int64_t wanted = int64_t(size) * int64_t(count);
  if (Tell() + wanted <= room_) return MemoryStream::Write(buffer, size, count);
  // Only whole items go in. With room 10, position 4 and two items of 4 bytes, 12 exceeds 10 and 6
  // / 4 lets one item through. A position past the room counts as no room left.
  const size_t fits = size_t(std::max<int64_t>(0, room_ - Tell())) / size;
  if (fits) MemoryStream::Write(buffer, size, fits);
  refused_ = true;
  return fits;
}

StopHalfWay::StopHalfWay(const Bytes& bytes, std::atomic<bool>& stop)
    : MemoryStream(const_cast<uint8_t*>(bytes.data()), int32_t(bytes.size())), half_(int32_t(bytes.size() / 2)),
      stop_(stop) {}

void StopHalfWay::Note() {
  // A reader may seek back, so the furthest position counts, not the latest.
  furthest_ = std::max(furthest_, Tell());
  if (furthest_ >= half_) stop_ = true;
}

size_t StopHalfWay::Read(void* buffer, size_t size, size_t count) {
  const size_t got = MemoryStream::Read(buffer, size, count);
  Note();
  return got;
}

int32_t StopHalfWay::GetC() {
  const int32_t c = MemoryStream::GetC();
  Note();
  return c;
}

}  // namespace support
