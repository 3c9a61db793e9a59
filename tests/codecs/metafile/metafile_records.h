// Metafiles assembled record by record: Windows metafiles with their placeable header and
// enhanced metafiles, for the metafile tests and the tests that hold for every format.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "support/bytes.h"

namespace metafile_records {

using support::Bytes;
using support::PutLe16;
using support::PutLe32;

// Colours as the records give them: red in the low byte.
inline constexpr uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF, kBlack = 0;

// ---- Windows metafile records ----

class Wmf {
 public:
  // A record of 16-bit parameters (given in file order).
  Wmf& Add(uint16_t function, std::initializer_list<int32_t> params) {
    Bytes payload;
    for (int32_t p : params) PutLe16(payload, uint32_t(p));
    return AddBytes(function, payload);
  }
  Wmf& AddBytes(uint16_t function, Bytes payload) {
    if (payload.size() % 2) payload.push_back(0);
    PutLe32(records_, uint32_t(3 + payload.size() / 2));
    PutLe16(records_, function);
    records_.insert(records_.end(), payload.begin(), payload.end());
    return *this;
  }
  // Raw bytes as they stand (damaged records).
  Wmf& Raw(const Bytes& bytes) {
    records_.insert(records_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wmf& Brush(uint16_t style, uint32_t color, uint16_t hatch = 0) {
    return Add(0x02FC, {style, int32_t(color & 0xFFFF), int32_t(color >> 16), hatch});
  }
  Wmf& Pen(uint16_t style, int16_t width, uint32_t color) {
    return Add(0x02FA, {style, width, 0, int32_t(color & 0xFFFF), int32_t(color >> 16)});
  }
  Wmf& Select(uint16_t index) { return Add(0x012D, {index}); }
  Wmf& Rectangle(int l, int t, int r, int b) { return Add(0x041B, {b, r, t, l}); }
  // Red brush in slot 0, null pen in slot 1, both selected.
  Wmf& RedNoPen() { return Brush(0, kRed).Select(0).Pen(5, 0, 0).Select(1); }

  // The metafile with its placeable header: box (l, t, r, b) at `unitsPerInch`.
  Bytes Placeable(int16_t l, int16_t t, int16_t r, int16_t b, uint16_t unitsPerInch, uint16_t objects = 8) const {
    Bytes out;
    PutLe32(out, 0x9AC6CDD7);
    PutLe16(out, 0);
    for (int16_t v : {l, t, r, b}) PutLe16(out, uint16_t(v));
    PutLe16(out, unitsPerInch);
    PutLe32(out, 0);
    uint16_t checksum = 0;
    for (size_t i = 0; i < 20; i += 2) checksum ^= uint16_t(out[i] | out[i + 1] << 8);
    PutLe16(out, checksum);
    const Bytes body = Plain(objects);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // Header, records and the end record, without a placeable header.
  Bytes Plain(uint16_t objects = 8) const {
    Bytes out;
    PutLe16(out, 1);
    PutLe16(out, 9);
    PutLe16(out, 0x0300);
    PutLe32(out, uint32_t(9 + records_.size() / 2 + 3));
    PutLe16(out, objects);
    PutLe32(out, 3);
    PutLe16(out, 0);
    out.insert(out.end(), records_.begin(), records_.end());
    PutLe32(out, 3);
    PutLe16(out, 0);
    return out;
  }

 private:
  Bytes records_;
};

// ---- enhanced metafile records ----

class Emf {
 public:
  Emf& Add(uint32_t type, std::initializer_list<int32_t> fields) {
    Bytes payload;
    for (int32_t f : fields) PutLe32(payload, uint32_t(f));
    return AddBytes(type, payload);
  }
  Emf& AddBytes(uint32_t type, Bytes payload) {
    while (payload.size() % 4) payload.push_back(0);
    PutLe32(records_, type);
    PutLe32(records_, uint32_t(8 + payload.size()));
    records_.insert(records_.end(), payload.begin(), payload.end());
    return *this;
  }
  Emf& Raw(const Bytes& bytes) {
    records_.insert(records_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Emf& Brush(uint32_t index, uint32_t style, uint32_t color, uint32_t hatch = 0) {
    return Add(39, {int32_t(index), int32_t(style), int32_t(color), int32_t(hatch)});
  }
  Emf& Pen(uint32_t index, uint32_t style, int32_t width, uint32_t color) {
    return Add(38, {int32_t(index), int32_t(style), width, 0, int32_t(color)});
  }
  Emf& Select(uint32_t index) { return Add(37, {int32_t(index)}); }
  Emf& Rectangle(int l, int t, int r, int b) { return Add(43, {l, t, r, b}); }
  Emf& RedNoPen() { return Brush(1, 0, kRed).Select(1).Select(0x80000008); }

  // Bounds in device pixels; the reference device has 10 pixels per millimetre, so the frame
  // (hundredths of a millimetre) is the bounds times 10.
  Bytes Build(int32_t l, int32_t t, int32_t r, int32_t b, uint16_t handles = 8) const {
    Bytes out;
    PutLe32(out, 1);
    PutLe32(out, 108);
    for (int32_t v : {l, t, r, b}) PutLe32(out, uint32_t(v));
    for (int32_t v : {l, t, r, b}) PutLe32(out, uint32_t(v * 10));
    PutLe32(out, 0x464D4520);
    PutLe32(out, 0x10000);
    PutLe32(out, uint32_t(108 + records_.size() + 20));
    PutLe32(out, 0);  // record count: not needed by readers
    PutLe16(out, handles);
    PutLe16(out, 0);
    for (uint32_t v : {0u, 0u, 0u, 1000u, 1000u, 100u, 100u, 0u, 0u, 0u, 100000u, 100000u}) PutLe32(out, v);
    out.insert(out.end(), records_.begin(), records_.end());
    for (uint32_t v : {14u, 20u, 0u, 16u, 20u}) PutLe32(out, v);
    return out;
  }

 private:
  Bytes records_;
};

}  // namespace metafile_records
