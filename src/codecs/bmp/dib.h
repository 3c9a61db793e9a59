// The device-independent bitmap pieces that BMP files and bitmap icon entries share: the
// 40-byte information header, palettes and reads that stop at the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "picture/picture.h"

namespace dib {

inline constexpr size_t kInfoHeaderSize = 40;

BitmapInfoHeader ParseInfoHeader(const uint8_t* bytes);
void AppendInfoHeader(std::vector<uint8_t>& out, const BitmapInfoHeader& header);

// Reads up to `size` bytes and returns how many arrived; the rest of the buffer is untouched.
size_t ReadSome(ByteStream& file, uint8_t* buffer, size_t size);
// Moves forward over `count` bytes; a skip past the end leaves the stream at its end, so that
// whatever is read next comes up short instead of wrapping a 32-bit offset.
void Skip(ByteStream& file, uint64_t count);
// Seeks to start + offset, or to the end of the stream when that lies beyond it.
void SeekFromStart(ByteStream& file, int32_t start, uint64_t offset);

// Reads `count` palette entries of `entrySize` bytes (3 or 4, blue first) into the picture's
// palette. The picture keeps as many as it has entries and the stream moves past the rest;
// entries that the file does not supply stay as they were.
void ReadPalette(ByteStream& file, Picture& picture, uint64_t count, size_t entrySize,
                 bool keepFourthByte);

// Turns a channel mask into the shift that brings the mask's top bit to bit 7.
struct ChannelMask {
  uint32_t mask = 0;
  int shift = 0;  // positive: shift right; negative: shift left
  explicit ChannelMask(uint32_t m = 0);
  uint8_t Extract(uint32_t pixel) const {
    const uint32_t bits = pixel & mask;
    return uint8_t(shift >= 0 ? bits >> shift : bits << -shift);
  }
};

}  // namespace dib
