// The variable-length LZW code of GIF image data: codes of 3 to 12 bits packed least
// significant bit first, a clear code and an end-of-information code after the literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ByteStream;

// Where the decoder takes its bytes from; NextByte gives -1 once the data has ended.
class LzwByteSource {
 public:
  virtual ~LzwByteSource() = default;
  virtual int NextByte() = 0;
};

// The data sub-blocks of one GIF image (a length byte, that many bytes, ... a 0 length) as one
// run of bytes. It never reads past the 0 terminator, and a stream that ends inside a block
// simply ends the data.
class GifSubBlockReader : public LzwByteSource {
 public:
  explicit GifSubBlockReader(ByteStream& file) : file_(file) {}
  int NextByte() override;
  // Reads whatever is left of the sub-blocks, terminator included, so that the stream stands
  // at the next block.
  void SkipRest();

 private:
  bool FillBlock();

  ByteStream& file_;
  uint8_t block_[255] = {};
  size_t size_ = 0;
  size_t position_ = 0;
  bool ended_ = false;
};

// Decodes the codes into palette indices, handing them out in pieces of any size. Every
// malformed code (a code past the next free one, a non-literal first code after a clear) stops
// the decoding, as does the end of the data; indices above 255 (minimum code size 9) keep
// their low byte.
class LzwDecoder {
 public:
  enum class State { kRunning, kEndCode, kDataEnded, kBadCode };

  // minCodeSize must be 2 to 9; other sizes are refused by the caller.
  LzwDecoder(LzwByteSource& source, int minCodeSize);

  // Writes up to count indices to out and returns how many it wrote; fewer than count only
  // once the decoding has stopped (see state()).
  size_t Read(uint8_t* out, size_t count);
  State state() const { return state_; }

  // Up to 11: the clear code, the end code and the table still fit 12-bit codes.
  static bool SupportsMinCodeSize(int minCodeSize) { return minCodeSize >= 2 && minCodeSize <= 11; }

 private:
  static constexpr int kMaxCodes = 4096;

  void Reset();
  int NextCode();
  // Decodes one code onto the stack; false when the decoding stops.
  bool DecodeCode();

  LzwByteSource& source_;
  const int minCodeSize_;
  const int clearCode_;
  const int endCode_;
  int codeSize_ = 0;
  int nextCode_ = 0;
  int previous_ = -1;  // last code read since the clear, -1 right after a clear
  uint8_t firstOfPrevious_ = 0;
  uint32_t bitBuffer_ = 0;
  int bitCount_ = 0;
  State state_ = State::kRunning;
  uint16_t prefix_[kMaxCodes] = {};
  uint8_t suffix_[kMaxCodes] = {};
  // A string is at most kMaxCodes long; decoded strings are pushed last byte first.
  uint8_t stack_[kMaxCodes + 1] = {};
  size_t stackTop_ = 0;
};

// Codes indices (each below 2 ^ minCodeSize) into GIF data sub-blocks of 254 bytes followed by
// the 0 terminator. Strings are found through an open-addressing hash table of 5003 entries;
// when the next free code would pass 4095 a clear code is written and the table starts again.
class LzwEncoder {
 public:
  LzwEncoder(ByteStream& file, int minCodeSize);

  void Put(const uint8_t* indices, size_t count);
  // Writes the last string, the end code, the last sub-block and the terminator. False when
  // any write to the stream failed.
  bool Finish();

 private:
  static constexpr int kHashSize = 5003;
  static constexpr int kMaxCodes = 4096;
  static constexpr size_t kSubBlockSize = 254;

  void ClearTable();
  int CodeSizeFor(int nextCode) const;
  void WriteCode(int code, int size);
  void FlushSubBlock();

  ByteStream& file_;
  const int minCodeSize_;
  const int clearCode_;
  const int endCode_;
  int nextCode_ = 0;
  int current_ = -1;  // code of the string being extended, -1 before the first index
  int32_t hashKeys_[kHashSize];
  uint16_t hashCodes_[kHashSize];
  uint32_t bitBuffer_ = 0;
  int bitCount_ = 0;
  uint8_t subBlock_[kSubBlockSize] = {};
  size_t subBlockSize_ = 0;
  bool ok_ = true;
};
