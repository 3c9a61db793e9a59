#include "codecs/gif/gif_lzw.h"

#include <algorithm>

#include "codecs/io/byte_stream.h"

// ---------------------------------------------------------------- sub-blocks

bool GifSubBlockReader::FillBlock() {
  if (ended_) return false;
  const int length = file_.GetC();
  if (length <= 0) {  // the terminator, or the stream ended where a length belonged
    ended_ = true;
    return false;
  }
  size_ = file_.Read(block_, 1, size_t(length));
  position_ = 0;
  if (size_ < size_t(length)) ended_ = true;  // the stream broke off inside the block
  return size_ > 0;
}

int GifSubBlockReader::NextByte() {
  while (position_ >= size_) {
    if (!FillBlock()) return -1;
  }
  return block_[position_++];
}

void GifSubBlockReader::SkipRest() {
  position_ = size_;
  while (FillBlock()) position_ = size_;
}

// ---------------------------------------------------------------- decoder

LzwDecoder::LzwDecoder(LzwByteSource& source, int minCodeSize)
    : source_(source),
      minCodeSize_(minCodeSize),
      clearCode_(1 << minCodeSize),
      endCode_((1 << minCodeSize) + 1) {
  Reset();
}

void LzwDecoder::Reset() {
  codeSize_ = minCodeSize_ + 1;
  nextCode_ = clearCode_ + 2;
  previous_ = -1;
}

int LzwDecoder::NextCode() {
  while (bitCount_ < codeSize_) {
    const int byte = source_.NextByte();
    if (byte < 0) return -1;
    bitBuffer_ |= uint32_t(byte) << bitCount_;
    bitCount_ += 8;
  }
  const int code = int(bitBuffer_ & ((1u << codeSize_) - 1));
  bitBuffer_ >>= codeSize_;
  bitCount_ -= codeSize_;
  return code;
}

bool LzwDecoder::DecodeCode() {
  int code = NextCode();
  if (code < 0) {
    state_ = State::kDataEnded;
    return false;
  }
  if (code == clearCode_) {
    Reset();
    return true;
  }
  if (code == endCode_) {
    state_ = State::kEndCode;
    return false;
  }
  if (previous_ < 0) {
    // Right after a clear only a literal has a meaning.
    if (code >= clearCode_) {
      state_ = State::kBadCode;
      return false;
    }
    stack_[stackTop_++] = uint8_t(code);
    previous_ = code;
    firstOfPrevious_ = uint8_t(code);
    return true;
  }
  if (code > nextCode_ || code >= kMaxCodes) {
    state_ = State::kBadCode;
    return false;
  }
  const int received = code;
  if (code == nextCode_) {
    // The string being defined right now: the previous string plus its own first byte.
    stack_[stackTop_++] = firstOfPrevious_;
    code = previous_;
  }
  // Every table entry points at a strictly smaller code, so the walk ends at a literal
  // after at most kMaxCodes steps.
  while (code > endCode_) {
    stack_[stackTop_++] = suffix_[code];
    code = prefix_[code];
  }
  const uint8_t first = uint8_t(code);
  stack_[stackTop_++] = first;
  if (nextCode_ < kMaxCodes) {
    prefix_[nextCode_] = uint16_t(previous_);
    suffix_[nextCode_] = first;
    ++nextCode_;
    if (nextCode_ == (1 << codeSize_) && codeSize_ < 12) ++codeSize_;
  }
  previous_ = received;
  firstOfPrevious_ = first;
  return true;
}

size_t LzwDecoder::Read(uint8_t* out, size_t count) {
  size_t written = 0;
  while (written < count) {
    if (stackTop_ > 0) {
      const size_t n = std::min(stackTop_, count - written);
      for (size_t i = 0; i < n; ++i) out[written++] = stack_[--stackTop_];
      continue;
    }
    if (state_ != State::kRunning || !DecodeCode()) break;
  }
  return written;
}

// ---------------------------------------------------------------- encoder

LzwEncoder::LzwEncoder(ByteStream& file, int minCodeSize)
    : file_(file),
      minCodeSize_(minCodeSize),
      clearCode_(1 << minCodeSize),
      endCode_((1 << minCodeSize) + 1) {
  ClearTable();
  WriteCode(clearCode_, minCodeSize_ + 1);
}

void LzwEncoder::ClearTable() {
  std::fill(std::begin(hashKeys_), std::end(hashKeys_), -1);
  nextCode_ = clearCode_ + 2;
}

// The decoder adds its table entries one code later than the coder, so a code is written in
// as many bits as the decoder's table then needs: enough to hold nextCode_ - 1.
int LzwEncoder::CodeSizeFor(int nextCode) const {
  int size = minCodeSize_ + 1;
  while (size < 12 && (1 << size) < nextCode) ++size;
  return size;
}

void LzwEncoder::Put(const uint8_t* indices, size_t count) {
  for (size_t n = 0; n < count; ++n) {
    const int index = indices[n];
    if (current_ < 0) {
      current_ = index;
      continue;
    }
    const int32_t key = (int32_t(index) << 12) | current_;
    int slot = (index << 4) ^ current_;  // below 4096, so inside the table
    const int step = slot == 0 ? 1 : kHashSize - slot;
    while (hashKeys_[slot] >= 0 && hashKeys_[slot] != key) {
      slot -= step;
      if (slot < 0) slot += kHashSize;
    }
    if (hashKeys_[slot] == key) {
      current_ = hashCodes_[slot];
      continue;
    }
    WriteCode(current_, CodeSizeFor(nextCode_));
    if (nextCode_ < kMaxCodes) {
      hashKeys_[slot] = key;
      hashCodes_[slot] = uint16_t(nextCode_++);
    } else {
      WriteCode(clearCode_, CodeSizeFor(nextCode_));
      ClearTable();
    }
    current_ = index;
  }
}

void LzwEncoder::WriteCode(int code, int size) {
  bitBuffer_ |= uint32_t(code) << bitCount_;
  bitCount_ += size;
  while (bitCount_ >= 8) {
    subBlock_[subBlockSize_++] = uint8_t(bitBuffer_);
    bitBuffer_ >>= 8;
    bitCount_ -= 8;
    if (subBlockSize_ == kSubBlockSize) FlushSubBlock();
  }
}

void LzwEncoder::FlushSubBlock() {
  if (subBlockSize_ == 0) return;
  ok_ = file_.PutC(uint8_t(subBlockSize_)) && ok_;
  ok_ = file_.Write(subBlock_, 1, subBlockSize_) == subBlockSize_ && ok_;
  subBlockSize_ = 0;
}

bool LzwEncoder::Finish() {
  if (current_ >= 0) {
    WriteCode(current_, CodeSizeFor(nextCode_));
    if (nextCode_ < kMaxCodes) ++nextCode_;  // the entry the decoder adds on this code
    current_ = -1;
  }
  WriteCode(endCode_, CodeSizeFor(nextCode_));
  if (bitCount_ > 0) WriteCode(0, 8 - bitCount_);
  FlushSubBlock();
  ok_ = file_.PutC(0) && ok_;
  return ok_;
}
