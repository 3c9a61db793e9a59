/*
 * Moves bytes to and from a C FILE or a block of memory behind one interface. The base class
 * builds PutC on Write and passes Seek64 on to Seek when the offset fits 32 bits. In the FILE
 * stream, a short Read or Write goes to NoteSystemError, which keeps the first error number. In
 * the memory stream, a write first calls Grow, then ZeroGapBeforePosition, then copies; a null
 * buffer marks that stream as closed, and Read and Write then move nothing.
 */
#include "codecs/io/byte_stream.h"

#include <stdio_ext.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

bool ByteStream::PutC(uint8_t byte) { return Write(&byte, 1, 1) == 1; }

bool ByteStream::Seek64(int64_t offset, int origin) {
  // An offset outside 32 bits is refused, as the cast would otherwise send it to a different
  // place.
  return offset >= INT32_MIN && offset <= INT32_MAX && Seek(int32_t(offset), origin);
}

// ---------------------------------------------------------------- StdioStream

StdioStream::~StdioStream() { Close(); }

bool StdioStream::Open(const char* path, const char* mode) {
  if (file_) return false;
  FILE* opened = std::fopen(path, mode);
  if (!opened) return false;
  // A folder opens like a file here but reads as nothing; it is no file, as elsewhere.
  struct stat info {};
  if (::fstat(::fileno(opened), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(opened);
    return false;
  }
  file_ = opened;
  owns_ = true;
  return true;
}

bool StdioStream::Close() {
  // A FILE handed in by the caller stays open and attached; closing twice is harmless, since the
  // first close clears the pointer.
  if (!file_ || !owns_) return true;
  // fclose writes out what is still buffered, so a full disk may show only here.
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

void StdioStream::NoteSystemError() {
  // ferror tells a real fault from a plain end of file, which also gives a short count. errno must
  // be read before another library call changes it.
  if (systemError_ == 0 && file_ && std::ferror(file_)) systemError_ = errno;
}

size_t StdioStream::Read(void* buffer, size_t size, size_t count) {
  if (!file_) return 0;
  const size_t read = std::fread(buffer, size, count, file_);
  if (read < count) NoteSystemError();
  return read;
}

size_t StdioStream::Write(const void* buffer, size_t size, size_t count) {
  if (!file_) return 0;
  const size_t written = std::fwrite(buffer, size, count, file_);
  if (written < count) NoteSystemError();
  return written;
}

bool StdioStream::Seek(int32_t offset, int origin) {
  if (!file_) return false;
  if (std::fseek(file_, offset, origin) == 0) return true;
  NoteSystemError();  // a seek writes out what was buffered
  return false;
}

int32_t StdioStream::Tell() { return file_ ? int32_t(std::ftell(file_)) : 0; }

int32_t StdioStream::Size() { return int32_t(Size64()); }

bool StdioStream::Seek64(int64_t offset, int origin) {
  if (!file_) return false;
  if (::fseeko(file_, off_t(offset), origin) == 0) return true;
  NoteSystemError();
  return false;
}

int64_t StdioStream::Tell64() { return file_ ? int64_t(::ftello(file_)) : 0; }

// From the file's status when nothing written waits in the buffer, which leaves the read
// buffer as it is.
int64_t StdioStream::Size64() {
  if (!file_) return -1;
  struct stat info {};
  if (::__fpending(file_) == 0 && ::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode))
    return int64_t(info.st_size);
  // Bytes waiting in the buffer are missing from the file's status. Seeking to the end writes them
  // out first, so the position there counts them; the old position is then restored.
  const off_t here = ::ftello(file_);
  ::fseeko(file_, 0, SEEK_END);
  const off_t size = ::ftello(file_);
  ::fseeko(file_, here, SEEK_SET);
  return int64_t(size);
}

bool StdioStream::Flush() {
  if (!file_) return false;
  if (std::fflush(file_) == 0) return true;
  NoteSystemError();
  return false;
}
bool StdioStream::Eof() { return !file_ || std::feof(file_) != 0; }
int32_t StdioStream::Error() { return file_ ? std::ferror(file_) : -1; }
bool StdioStream::PutC(uint8_t byte) {
  if (!file_) return false;
  if (std::fputc(byte, file_) == byte) return true;
  NoteSystemError();
  return false;
}
int32_t StdioStream::GetC() {
  if (!file_) return -1;
  const int c = std::getc(file_);
  if (c == EOF) NoteSystemError();
  return c;
}
char* StdioStream::GetS(char* text, int32_t capacity) {
  return file_ ? std::fgets(text, capacity, file_) : nullptr;
}
int32_t StdioStream::Scanf(const char* format, void* output) {
  if (!file_) return -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::fscanf(file_, format, output);
#pragma GCC diagnostic pop
}

// ---------------------------------------------------------------- MemoryStream

MemoryStream::MemoryStream(uint8_t* buffer, int32_t size)
    : buffer_(buffer), size_(size), owns_(buffer == nullptr), position_(0), capacity_(size) {}

MemoryStream::~MemoryStream() { Close(); }

void MemoryStream::Release() {
  if (owns_) std::free(buffer_);
  buffer_ = nullptr;
  size_ = 0;
}

bool MemoryStream::Open() {
  if (buffer_) return false;
  // Capacity stays 0 although one byte is allocated: the block only makes the pointer non-null,
  // which marks the stream as open, and the first write grows it.
  size_ = capacity_ = position_ = 0;
  buffer_ = static_cast<uint8_t*>(std::malloc(1));
  owns_ = true;
  return buffer_ != nullptr;
}

uint8_t* MemoryStream::GetData(bool detach) {
  // After detaching, the caller must release the block with std::free. The stream keeps using it
  // until it has to grow, and then copies the data into a new block of its own.
  if (detach) owns_ = false;
  return buffer_;
}

bool MemoryStream::Close() {
  Release();
  return true;
}

bool MemoryStream::Grow(uint64_t needed) {
  if (uint64_t(uint32_t(capacity_)) >= needed) return true;
  // The result is at least one byte above what is needed: 1 gives 65536, and 65536 gives 131072.
  // Requests from 2147418112 up would pass INT32_MAX and fail.
  const uint64_t newCapacity = (needed / 65536) * 65536 + 65536;
  if (newCapacity > uint64_t(INT32_MAX)) {
    Release();
    return false;
  }
  // Memory we do not own cannot be reallocated: copy it into a block of our own.
  uint8_t* grown = owns_ ? static_cast<uint8_t*>(std::realloc(buffer_, newCapacity))
                         : static_cast<uint8_t*>(std::malloc(newCapacity));
  if (!grown) {
    // A failed realloc leaves the old block allocated, so it is released here if owned. The stream
    // is closed by this and its data is gone.
    Release();
    return false;
  }
  if (!owns_ && buffer_) std::memcpy(grown, buffer_, size_t(size_));
  buffer_ = grown;
  owns_ = true;
  capacity_ = int32_t(newCapacity);
  return true;
}

// After a Seek past the data the bytes in between would otherwise be whatever the
// allocator left there, and they would end up in the file.
void MemoryStream::ZeroGapBeforePosition() {
  // With size 10 and position 14, bytes 10 to 13 are cleared. Grow must have run before, as the
  // gap may lie beyond the old capacity, and size_ must not have been raised yet.
  if (position_ > size_) std::memset(buffer_ + size_, 0, size_t(position_ - size_));
}

size_t MemoryStream::Read(void* buffer, size_t size, size_t count) {
  if (!buffer || !buffer_ || position_ >= size_) return 0;
  const uint64_t wanted = uint64_t(size) * count;
  if (wanted == 0) return 0;
  const uint64_t available = uint64_t(size_ - position_);
  const uint64_t n = wanted < available ? wanted : available;
  std::memcpy(buffer, buffer_ + position_, size_t(n));
  position_ += int32_t(n);
  // A partial last item is copied and passed over but not counted, as with fread: 10 bytes left
  // and items of 4 move the position by 10 and return 2. The zero check above keeps this division
  // valid.
  return size_t(n / size);
}

size_t MemoryStream::Write(const void* buffer, size_t size, size_t count) {
  if (!buffer || !buffer_) return 0;
  const uint64_t n = uint64_t(size) * count;
  if (n == 0) return 0;
  const uint64_t end = uint64_t(position_) + n;
  // Writing is all or nothing: the end is worked out in 64 bits and checked before a byte is
  // copied.
  if (end > uint64_t(INT32_MAX) || !Grow(end)) return 0;
  ZeroGapBeforePosition();
  std::memcpy(buffer_ + position_, buffer, size_t(n));
  position_ = int32_t(end);
  // Overwriting earlier bytes leaves the size alone; only a write that ends past it extends the
  // data.
  if (position_ > size_) size_ = position_;
  return count;
}

bool MemoryStream::PutC(uint8_t byte) {
  if (!buffer_) return false;
  if (position_ >= capacity_ && !Grow(uint64_t(position_) + 1)) return false;
  ZeroGapBeforePosition();
  buffer_[position_++] = byte;
  if (position_ > size_) size_ = position_;
  return true;
}

bool MemoryStream::Seek(int32_t offset, int origin) {
  if (!buffer_) return false;
  int64_t target;
  switch (origin) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = int64_t(position_) + offset; break;
    case SEEK_END: target = int64_t(size_) + offset; break;
    default: return false;
  }
  // Targets out of range are clamped and still succeed, so seeking to -5 from the start lands on
  // 0. A position past the data is allowed, and the size changes only on a later write.
  if (target < 0) target = 0;
  if (target > INT32_MAX) target = INT32_MAX;
  position_ = int32_t(target);
  return true;
}

int32_t MemoryStream::Tell() { return buffer_ ? position_ : -1; }
int32_t MemoryStream::Size() { return buffer_ ? size_ : -1; }
bool MemoryStream::Flush() { return buffer_ != nullptr; }
bool MemoryStream::Eof() { return !buffer_ || position_ >= size_; }
int32_t MemoryStream::Error() {
  if (!buffer_) return -1;
  // Standing exactly at the end is no error; standing past it is, until a write fills the gap or a
  // seek goes back.
  return position_ > size_ ? 1 : 0;
}

int32_t MemoryStream::GetC() {
  if (Eof()) return -1;
  return buffer_[position_++];
}

char* MemoryStream::GetS(char* text, int32_t capacity) {
  if (capacity <= 1) {
    if (capacity == 1) text[0] = '\0';
    return text;
  }
  int32_t stored = 0;
  // One place is kept for the terminator, so a capacity of 5 takes at most 4 characters, the line
  // break included.
  while (stored < capacity - 1) {
    const int32_t c = GetC();
    if (c < 0) return nullptr;
    text[stored++] = char(c);
    if (c == '\n') break;
  }
  text[stored] = '\0';
  return text;
}

int32_t MemoryStream::Scanf(const char*, void*) { return 0; }
