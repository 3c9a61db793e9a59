// Byte strings for tests that draw files byte by byte: a builder that writes fields in either
// byte order, and readers for the fields of a written file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// A growing byte string written field by field.
class ByteWriter {
 public:
  ByteWriter& U8(uint32_t v);
  ByteWriter& Le16(uint32_t v);
  ByteWriter& Le32(uint32_t v);
  ByteWriter& Be16(uint32_t v);
  ByteWriter& Be32(uint32_t v);
  ByteWriter& Raw(std::initializer_list<uint8_t> bytes);
  ByteWriter& Raw(const Bytes& bytes);
  ByteWriter& Text(std::string_view text);
  ByteWriter& Fill(size_t count, uint8_t value = 0);
  size_t Size() const { return data.size(); }

  Bytes data;
};

void PutLe16(Bytes& out, uint32_t v);
void PutLe32(Bytes& out, uint32_t v);
void PutBe32(Bytes& out, uint32_t v);

uint32_t Le16At(const Bytes& bytes, size_t at);
uint32_t Le32At(const Bytes& bytes, size_t at);
uint32_t Be32At(const Bytes& bytes, size_t at);

Bytes Concat(std::initializer_list<Bytes> parts);
// A text header followed by bytes.
Bytes Concat(std::string_view header, const Bytes& rest);
Bytes ToBytes(std::string_view text);

}  // namespace support
