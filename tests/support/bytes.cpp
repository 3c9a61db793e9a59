/*
 * Appends integers, text and raw bytes to a byte string, and reads fields back at an offset. The
 * wider ByteWriter calls are built from narrower ones, so byte order comes down to which half is
 * written first. The readers index with at(), so a field running past the end throws
 * std::out_of_range.
 */
#include "support/bytes.h"

namespace support {

// Keeps the low 8 bits of v, so callers can pass shifted values unmasked: Le16(0x1234) appends 34
// 12.
ByteWriter& ByteWriter::U8(uint32_t v) {
  data.push_back(uint8_t(v));
  return *this;
}
ByteWriter& ByteWriter::Le16(uint32_t v) { return U8(v).U8(v >> 8); }
ByteWriter& ByteWriter::Le32(uint32_t v) { return Le16(v).Le16(v >> 16); }
ByteWriter& ByteWriter::Be16(uint32_t v) { return U8(v >> 8).U8(v); }
// Be32(0x01020304) runs Be16(0x0102), then Be16(0x0304), which gives 01 02 03 04.
ByteWriter& ByteWriter::Be32(uint32_t v) { return Be16(v >> 16).Be16(v); }

ByteWriter& ByteWriter::Raw(std::initializer_list<uint8_t> bytes) {
  data.insert(data.end(), bytes);
  return *this;
}
ByteWriter& ByteWriter::Raw(const Bytes& bytes) {
  data.insert(data.end(), bytes.begin(), bytes.end());
  return *this;
}
ByteWriter& ByteWriter::Text(std::string_view text) {
  data.insert(data.end(), text.begin(), text.end());
  return *this;
}
ByteWriter& ByteWriter::Fill(size_t count, uint8_t value) {
  data.insert(data.end(), count, value);
  return *this;
}

void PutLe16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void PutLe32(Bytes& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}
void PutBe32(Bytes& out, uint32_t v) {
  // The shift is signed so that stepping from 0 to -8 ends the loop.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

uint32_t Le16At(const Bytes& bytes, size_t at) { return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8; }
uint32_t Le32At(const Bytes& bytes, size_t at) { return Le16At(bytes, at) | Le16At(bytes, at + 2) << 16; }
uint32_t Be32At(const Bytes& bytes, size_t at) {
  return uint32_t(bytes.at(at)) << 24 | uint32_t(bytes.at(at + 1)) << 16 | uint32_t(bytes.at(at + 2)) << 8 |
         bytes.at(at + 3);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Concat(std::string_view header, const Bytes& rest) { return Concat({ToBytes(header), rest}); }

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace support
