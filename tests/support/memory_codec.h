// Readers and writers run on bytes in memory, through the same Decode and Encode the program
// uses for files.
#pragma once

#include <atomic>

#include <cstdint>

#include "codecs/io/byte_stream.h"
#include "picture/picture.h"
#include "support/bytes.h"

namespace support {

bool DecodeFromMemory(Picture& picture, const Bytes& file, int32_t id);

// Writes the picture as `id`; `out` gets whatever the writer put out, also when it failed.
bool EncodeToMemory(Picture& picture, int32_t id, Bytes& out);

// The file the writer makes of the picture; a failed write fails the test.
Bytes Encoded(Picture& picture, int32_t id);

// A stream that cannot tell its size, as a pipe: readers must then stay safe without the
// size checks they make up front.
class UnsizedStream : public MemoryStream {
 public:
  explicit UnsizedStream(const Bytes& bytes);
  int32_t Size() override { return -1; }
};

// A memory stream that takes `room` bytes and refuses everything after them, as a full disk
// or a broken pipe would; once it refused, its error state says so.
class FullStream : public MemoryStream {
 public:
  explicit FullStream(int32_t room);
  size_t Write(const void* buffer, size_t size, size_t count) override;
  bool PutC(uint8_t byte) override { return Write(&byte, 1, 1) == 1; }
  int32_t Error() override { return refused_ ? 1 : MemoryStream::Error(); }

 private:
  int32_t room_;
  bool refused_ = false;
};

// A memory stream that asks for a stop once it has handed out half its bytes: the stop comes
// while the file is decoded, as one from another thread would.
class StopHalfWay : public MemoryStream {
 public:
  StopHalfWay(const Bytes& bytes, std::atomic<bool>& stop);
  size_t Read(void* buffer, size_t size, size_t count) override;
  int32_t GetC() override;
  // How far the reader came.
  int32_t Furthest() const { return furthest_; }

 private:
  void Note();
  const int32_t half_;
  std::atomic<bool>& stop_;
  int32_t furthest_ = 0;
};

}  // namespace support
