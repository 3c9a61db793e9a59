// The byte stream every format reader and writer sees a file through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  virtual bool Close() = 0;
  // Reads up to count items of size bytes; returns the number of whole items read.
  virtual size_t Read(void* buffer, size_t size, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t size, size_t count) = 0;
  // origin: SEEK_SET (0), SEEK_CUR (1), SEEK_END (2).
  virtual bool Seek(int32_t offset, int origin) = 0;
  virtual int32_t Tell() = 0;
  virtual int32_t Size() = 0;
  // The same for files beyond 2 GiB, which the calls above cannot place: a TIFF scan can be
  // that large. A stream that holds no such file answers through the calls above.
  virtual bool Seek64(int64_t offset, int origin);
  virtual int64_t Tell64() { return Tell(); }
  virtual int64_t Size64() { return Size(); }
  virtual bool Flush() = 0;
  virtual bool Eof() = 0;
  virtual int32_t Error() = 0;
  virtual bool PutC(uint8_t byte);
  virtual int32_t GetC() = 0;
  virtual char* GetS(char* text, int32_t capacity) = 0;
  // Reads one value by a scanf format into output; -1 without a stream.
  virtual int32_t Scanf(const char* format, void* output) = 0;
};

// A stream over a C runtime FILE. Closes the FILE only when it opened it itself.
class StdioStream : public ByteStream {
 public:
  explicit StdioStream(FILE* file = nullptr) : file_(file), owns_(file == nullptr) {}
  ~StdioStream() override;

  bool Open(const char* path, const char* mode);
  FILE* Handle() const { return file_; }
  // The system's error number of the first read or write that failed (ENOSPC for a full
  // disk), 0 when none did: the writers' own texts do not tell a full disk from other faults.
  int SystemError() const { return systemError_; }

  bool Close() override;
  size_t Read(void* buffer, size_t size, size_t count) override;
  size_t Write(const void* buffer, size_t size, size_t count) override;
  bool Seek(int32_t offset, int origin) override;
  int32_t Tell() override;
  int32_t Size() override;
  bool Seek64(int64_t offset, int origin) override;
  int64_t Tell64() override;
  int64_t Size64() override;
  bool Flush() override;
  bool Eof() override;
  int32_t Error() override;
  bool PutC(uint8_t byte) override;
  int32_t GetC() override;
  char* GetS(char* text, int32_t capacity) override;
  int32_t Scanf(const char* format, void* output) override;

 private:
  void NoteSystemError();

  FILE* file_;
  bool owns_;
  int systemError_ = 0;
};

// A stream over a memory block that grows in 64 KiB steps when written past its capacity.
class MemoryStream : public ByteStream {
 public:
  // Reads from (or writes into) the given bytes, which stay the caller's; with no buffer
  // the stream owns whatever it allocates.
  explicit MemoryStream(uint8_t* buffer = nullptr, int32_t size = 0);
  ~MemoryStream() override;

  bool Open();
  uint8_t* GetData(bool detach = false);
  int32_t Capacity() const { return capacity_; }

  bool Close() override;
  size_t Read(void* buffer, size_t size, size_t count) override;
  size_t Write(const void* buffer, size_t size, size_t count) override;
  bool Seek(int32_t offset, int origin) override;
  int32_t Tell() override;
  int32_t Size() override;
  bool Flush() override;
  bool Eof() override;
  int32_t Error() override;
  bool PutC(uint8_t byte) override;
  int32_t GetC() override;
  char* GetS(char* text, int32_t capacity) override;
  int32_t Scanf(const char* format, void* output) override;

 private:
  bool Grow(uint64_t needed);
  void Release();
  void ZeroGapBeforePosition();

  uint8_t* buffer_ = nullptr;
  int32_t size_ = 0;
  bool owns_ = false;
  int32_t position_ = 0;
  int32_t capacity_ = 0;
};

// Reads from a read-only memory block (fuzzers, tests): a MemoryStream that never writes.
inline MemoryStream ReadOnlyMemory(const uint8_t* data, size_t size) {
  return MemoryStream(const_cast<uint8_t*>(data), int32_t(size > INT32_MAX ? INT32_MAX : size));
}
