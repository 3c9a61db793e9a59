// PNM (netpbm): reads P1 to P6 with maxval up to 65535; writes binary P5 (grey) and P6 (colour).
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "codecs/components/component_coders.h"
#include "codecs/components/decimal_reader.h"
#include "codecs/components/picture_builder.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"

namespace components {
namespace {

struct PnmHeader {
  int variant = 0;  // 1 .. 6
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxval = 1;
  int components = 1;
  int precision = 1;
  bool Binary() const { return variant >= 4; }
  bool Bitmap() const { return variant == 1 || variant == 4; }
};

// The precision the samples are read at: the bits of maxval when maxval is all ones, else
// 8 or 16 bits with the samples stretched onto that range (a maxval of 100 then reads with
// 100 as white, in one rounding step).
int PrecisionFor(uint32_t maxval) {
  for (int bits = 1; bits <= 16; ++bits) {
    if ((uint32_t(1) << bits) - 1 == maxval) return bits;
  }
  return maxval < 256 ? 8 : 16;
}

bool ReadPnmHeader(BufferedReader& in, PnmHeader& h) {
  if (in.Next() != 'P') return false;
  const int digit = in.Next();
  if (digit < '1' || digit > '6') return false;
  h.variant = digit - '0';
  h.components = (h.variant == 3 || h.variant == 6) ? 3 : 1;
  if (!ReadDecimal(in, true, INT32_MAX, h.width) || !ReadDecimal(in, true, INT32_MAX, h.height))
    return false;
  if (h.Bitmap()) {
    h.maxval = 1;
  } else if (!ReadDecimal(in, true, 65535, h.maxval) || h.maxval == 0) {
    return false;
  }
  h.precision = PrecisionFor(h.maxval);
  return true;
}

// Brings a sample onto the full range of its precision. Samples above maxval are taken as
// maxval.
class SampleScale {
 public:
  explicit SampleScale(const PnmHeader& h)
      : maxval_(h.maxval), full_((uint32_t(1) << h.precision) - 1) {}
  int32_t operator()(uint32_t v) const {
    if (v > maxval_) v = maxval_;
    if (maxval_ == full_) return int32_t(v);
    return int32_t((uint64_t(v) * full_ + maxval_ / 2) / maxval_);
  }

 private:
  uint32_t maxval_;
  uint32_t full_;
};

// Plain PBM: each pixel is one '0' or '1', white space optional between them.
bool ReadPlainBit(BufferedReader& in, uint32_t& bit) {
  for (;;) {
    const int c = in.Next();
    if (c == '0' || c == '1') {
      bit = uint32_t(c - '0');
      return true;
    }
    if (c == '#') {
      int d = in.Next();
      while (d != -1 && d != '\n' && d != '\r') d = in.Next();
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    return false;
  }
}

// Reads the rows one at a time, top first, handing each to the builder at the row it is told.
class PnmRows {
 public:
  PnmRows(BufferedReader& in, const PnmHeader& h, size_t rowBytes)
      : in_(in), h_(h), scale_(h), row_(h.Binary() ? rowBytes : 0) {}

  bool Read(PictureBuilder& out, uint32_t y) { return h_.Binary() ? ReadBinary(out, y) : ReadPlain(out, y); }

 private:
  bool ReadPlain(PictureBuilder& out, uint32_t y) {
    for (uint32_t x = 0; x < h_.width; ++x) {
      for (int c = 0; c < h_.components; ++c) {
        uint32_t v;
        if (h_.Bitmap()) {
          if (!ReadPlainBit(in_, v)) return false;
          v = v ? 0 : 1;  // 1 is black
        } else if (!ReadDecimal(in_, true, UINT32_MAX >> 1, v)) {
          return false;
        }
        out.Put(c, x, y, scale_(v));
      }
    }
    return true;
  }

  bool ReadBinary(PictureBuilder& out, uint32_t y) {
    if (!in_.Read(row_.data(), row_.size())) return false;
    if (h_.Bitmap()) {
      for (uint32_t x = 0; x < h_.width; ++x) {
        const uint32_t bit = (row_[x >> 3] >> (7 - (x & 7))) & 1;
        out.Put(0, x, y, bit ? 0 : 1);
      }
      return true;
    }
    const bool wide = h_.maxval > 255;
    const size_t sampleBytes = wide ? 2 : 1;
    const uint8_t* sample = row_.data();
    for (uint32_t x = 0; x < h_.width; ++x) {
      for (int c = 0; c < h_.components; ++c, sample += sampleBytes) {
        out.Put(c, x, y, scale_(wide ? bytes::Be16(sample) : *sample));
      }
    }
    return true;
  }

  BufferedReader& in_;
  const PnmHeader& h_;
  const SampleScale scale_;
  std::vector<uint8_t> row_;
};

// The bytes of one row in the file: packed in the binary forms, in the plain ones the least a
// row takes (one byte a sample). Nothing when the header promises more rows than the file
// holds, so that such a header is refused before any picture is made.
std::optional<uint64_t> FileRowBytes(BufferedReader& in, const PnmHeader& h) {
  const uint64_t bitsPerSample = h.Bitmap() ? 1 : h.maxval > 255 ? 16 : 8;
  const auto rowBytes = h.Binary() ? checked::RowBytes(uint64_t(h.width) * uint64_t(h.components), bitsPerSample)
                                   : checked::Mul(h.width, h.components);
  const auto dataBytes = rowBytes ? checked::Mul(*rowBytes, h.height) : std::nullopt;
  const std::optional<uint64_t> left = in.BytesLeft();
  if (!dataBytes || (left && *dataBytes > *left)) return std::nullopt;
  return rowBytes;
}

std::vector<ComponentInfo> ComponentsOf(const PnmHeader& h) {
  return std::vector<ComponentInfo>(size_t(h.components), ComponentInfo{h.width, h.height, h.precision, false});
}

}  // namespace

bool ReadPnm(Picture& handler, ByteStream& file, int32_t idAsked) {
  BufferedReader in(file);
  PnmHeader h;
  if (!ReadPnmHeader(in, h)) return Fail(handler, kBadHeader);
  const std::optional<uint64_t> rowBytes = FileRowBytes(in, h);
  if (!rowBytes) return Fail(handler, kEndsEarly);
  PictureBuilder out(handler);
  if (!out.Begin(ComponentsOf(h), type_id::kPnm, idAsked)) return false;
  PnmRows rows(in, h, size_t(*rowBytes));
  for (uint32_t y = 0; y < h.height; ++y) {
    if (!rows.Read(out, y)) return Fail(handler, kRowUnreadable);
  }
  return true;
}

namespace {

class PnmRowReader final : public ComponentRows {
 public:
  explicit PnmRowReader(ByteStream& file) : in_(file) {}

  // A header the whole read refuses is refused here with its text.
  RowAnswer Open(const Picture& settings, int32_t idAsked) {
    if (!ReadPnmHeader(in_, h_)) return RowAnswer::Failed(kBadHeader);
    const std::optional<uint64_t> rowBytes = FileRowBytes(in_, h_);
    if (!rowBytes) return RowAnswer::Failed(kEndsEarly.message);
    rows_.emplace(in_, h_, size_t(*rowBytes));
    return Describe(settings, type_id::kPnm, idAsked, ComponentsOf(h_), kReaderBufferBytes + *rowBytes);
  }

 private:
  bool ReadRow(PictureBuilder& out) override { return rows_->Read(out, 0); }

  BufferedReader in_;
  PnmHeader h_;
  std::optional<PnmRows> rows_;
};

}  // namespace

std::unique_ptr<RowReader> OpenPnmRows(ByteStream& file, const Picture& settings, int32_t idAsked, RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<PnmRowReader>(file), answer,
                      [&](PnmRowReader& reader) { return reader.Open(settings, idAsked); });
}

bool WritePnm(Picture& view, ByteStream& file) {
  const bool grey = view.IsPaletted();
  const uint32_t width = uint32_t(view.Width());
  const uint32_t height = uint32_t(view.Height());
  char header[64];
  const int n = std::snprintf(header, sizeof header, "P%c\n%u %u\n255\n", grey ? '5' : '6', width, height);
  if (!WriteAll(file, header, size_t(n))) return Fail(view, kCannotEncode);
  const size_t rowBytes = size_t(width) * (grey ? 1 : 3);
  std::vector<uint8_t> row(rowBytes);
  for (int32_t y = view.Height() - 1; y >= 0; --y) {
    const uint8_t* source = view.RowStart(y);
    if (grey) {
      std::copy(source, source + rowBytes, row.begin());
    } else {
      for (size_t x = 0; x < width; ++x) {
        row[3 * x] = source[3 * x + 2];
        row[3 * x + 1] = source[3 * x + 1];
        row[3 * x + 2] = source[3 * x];
      }
    }
    if (!WriteAll(file, row.data(), rowBytes)) return Fail(view, kCannotEncode);
  }
  return true;
}

}  // namespace components
