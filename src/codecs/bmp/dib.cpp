/*
 * Converts the information header between its little-endian bytes and a struct, and moves through
 * a stream with reads and seeks that tolerate truncated files. ReadPalette builds on ReadSome and
 * Skip, so the stream must already stand at the first palette entry.
 */
#include "codecs/bmp/dib.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"

namespace dib {

using bytes::AppendLe16;
using bytes::AppendLe32;
using bytes::Le16;
using bytes::Le32;

BitmapInfoHeader ParseInfoHeader(const uint8_t* b) {
  BitmapInfoHeader h;
  h.biSize = Le32(b);
  h.biWidth = int32_t(Le32(b + 4));
  h.biHeight = int32_t(Le32(b + 8));
  h.biPlanes = Le16(b + 12);
  h.biBitCount = Le16(b + 14);
  h.biCompression = Le32(b + 16);
  h.biSizeImage = Le32(b + 20);
  h.biXPelsPerMeter = int32_t(Le32(b + 24));
  h.biYPelsPerMeter = int32_t(Le32(b + 28));
  h.biClrUsed = Le32(b + 32);
  h.biClrImportant = Le32(b + 36);
  return h;
}

// The append order is the layout: it has to match the offsets ParseInfoHeader reads.
void AppendInfoHeader(std::vector<uint8_t>& out, const BitmapInfoHeader& h) {
  AppendLe32(out, h.biSize);
  AppendLe32(out, uint32_t(h.biWidth));
  AppendLe32(out, uint32_t(h.biHeight));
  AppendLe16(out, h.biPlanes);
  AppendLe16(out, h.biBitCount);
  AppendLe32(out, h.biCompression);
  AppendLe32(out, h.biSizeImage);
  AppendLe32(out, uint32_t(h.biXPelsPerMeter));
  AppendLe32(out, uint32_t(h.biYPelsPerMeter));
  AppendLe32(out, h.biClrUsed);
  AppendLe32(out, h.biClrImportant);
}

size_t ReadSome(ByteStream& file, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    // Read may deliver less than asked, so only a result of 0 ends the loop.
    const size_t got = file.Read(buffer + done, 1, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void Skip(ByteStream& file, uint64_t count) {
  if (count == 0) return;
  const int64_t here = file.Tell();
  const int64_t size = file.Size();
  // A position already past the end counts as 0 bytes left.
  if (here < 0 || size < 0 || count >= uint64_t(std::max<int64_t>(size - here, 0))) {
    file.Seek(0, SEEK_END);
    return;
  }
  file.Seek(int32_t(count), SEEK_CUR);
}

void SeekFromStart(ByteStream& file, int32_t start, uint64_t offset) {
  const int64_t size = file.Size();
  // Capping the offset keeps the sum from overflowing int64_t.
  const int64_t target = int64_t(start) + int64_t(std::min<uint64_t>(offset, uint64_t(INT64_MAX / 2)));
  if (size < 0 || target >= size || target > INT32_MAX) {
    file.Seek(0, SEEK_END);
    return;
  }
  file.Seek(int32_t(target), SEEK_SET);
}

void ReadPalette(ByteStream& file, Picture& picture, uint64_t count, size_t entrySize,
                 bool keepFourthByte) {
  RgbQuad* palette = picture.Palette();
  // Without a palette nothing is kept and all entries are skipped. With 300 four-byte entries and
  // 256 colours, 1024 bytes are read and 176 skipped.
  const uint64_t kept = palette ? std::min<uint64_t>(count, picture.ColorsUsed()) : 0;
  uint8_t bytes[256 * 4];
  // The division drops an entry that arrived only in part.
  const size_t got = ReadSome(file, bytes, size_t(kept) * entrySize) / entrySize;
  for (size_t i = 0; i < got; ++i) {
    const uint8_t* e = bytes + i * entrySize;
    palette[i] = RgbQuad{e[0], e[1], e[2], uint8_t(entrySize == 4 && keepFourthByte ? e[3] : 0)};
  }
  if (got < kept) return;  // the stream already ended
  Skip(file, (count - kept) * entrySize);
}

ChannelMask::ChannelMask(uint32_t m) : mask(m) {
  // __builtin_clz is undefined for 0; an empty mask keeps shift 0 and extracts 0.
  if (m == 0) return;
  const int top = 31 - __builtin_clz(m);
  // Mask 0xF800 has top bit 15 and shifts right by 8; 0x1F has top bit 4 and shifts left by 3, so
  // its full value gives 248, not 255.
  shift = top - 7;
}

}  // namespace dib
