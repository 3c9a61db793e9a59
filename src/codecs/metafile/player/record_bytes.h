// The bytes of one metafile record (or of the whole file), read as little-endian fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "codecs/io/byte_order.h"

namespace metafile {

// Reads outside the record give 0, and callers check Has() before they trust a count or an
// offset.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
  size_t Size() const { return data_.size(); }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::span<const uint8_t> Slice(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? data_.subspan(size_t(offset), size_t(length)) : std::span<const uint8_t>();
  }
  uint8_t U8(uint64_t o) const { return Has(o, 1) ? data_[o] : 0; }
  uint16_t U16(uint64_t o) const { return Has(o, 2) ? bytes::Le16(&data_[o]) : 0; }
  int16_t S16(uint64_t o) const { return int16_t(U16(o)); }
  uint32_t U32(uint64_t o) const { return Has(o, 4) ? bytes::Le32(&data_[o]) : 0; }
  int32_t S32(uint64_t o) const { return int32_t(U32(o)); }
  float F32(uint64_t o) const {
    const uint32_t bits = U32(o);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace metafile
