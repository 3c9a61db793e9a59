// Sun raster: a 32-byte big-endian header, an optional colour map and rows padded to 16 bits,
// stored as they are (standard) or byte-encoded (0x80 escapes runs). Reads 1, 8, 24 and
// 32 bits with or without colour map; writes standard 8-bit grey and 24-bit files.
#include <array>
#include <vector>

#include "codecs/components/component_coders.h"
#include "codecs/components/picture_builder.h"
#include "codecs/formats.h"
#include "codecs/io/buffered_reader.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"

namespace components {
namespace {

constexpr uint32_t kMagic = 0x59A66A95;
enum : uint32_t { kTypeOld = 0, kTypeStandard = 1, kTypeByteEncoded = 2, kTypeRgb = 3 };
enum : uint32_t { kMapNone = 0, kMapRgb = 1, kMapRaw = 2 };
constexpr uint8_t kEscape = 0x80;

struct RasHeader {
  uint32_t magic, width, height, depth, length, type, mapType, mapLength;
};

using bytes::Be32;
using bytes::PutBe32;

bool ReadRasHeader(BufferedReader& in, RasHeader& h) {
  uint8_t raw[32];
  if (!in.Read(raw, sizeof raw)) return false;
  uint32_t* fields[] = {&h.magic, &h.width, &h.height, &h.depth, &h.length, &h.type, &h.mapType, &h.mapLength};
  for (size_t i = 0; i < 8; ++i) *fields[i] = Be32(raw + 4 * i);
  const bool depthOk = h.depth == 1 || h.depth == 8 || h.depth == 24 || h.depth == 32;
  const bool typeOk = h.type <= kTypeRgb;
  const bool sizeOk = h.width > 0 && h.height > 0 && h.width <= INT32_MAX && h.height <= INT32_MAX;
  return h.magic == kMagic && depthOk && typeOk && sizeOk && h.mapType <= kMapRaw;
}

// The colour map: three equal arrays of red, green and blue. Only paletted depths use it.
struct ColorMap {
  std::array<uint8_t, 256> red{}, green{}, blue{};
  bool present = false;
};

bool ReadColorMap(BufferedReader& in, const RasHeader& h, ColorMap& map) {
  if (h.mapType == kMapNone || h.mapLength == 0) return true;
  const std::optional<uint64_t> left = in.BytesLeft();
  if (left && uint64_t(h.mapLength) > *left) return false;
  if (h.mapType == kMapRaw || h.depth > 8) {  // of no use to us: skip it
    for (uint32_t i = 0; i < h.mapLength; ++i) {
      if (in.Next() < 0) return false;
    }
    return true;
  }
  if (h.mapLength % 3 != 0 || h.mapLength > 3 * 256) return false;
  const uint32_t entries = h.mapLength / 3;
  for (auto* channel : {&map.red, &map.green, &map.blue}) {
    if (!in.Read(channel->data(), entries)) return false;
  }
  map.present = true;
  return true;
}

// Reads one padded row, expanding the byte encoding. A run may carry over into the next
// row, so the decoder keeps its state between rows.
class RowSource {
 public:
  RowSource(BufferedReader& in, bool encoded) : in_(in), encoded_(encoded) {}
  bool Read(uint8_t* row, size_t n) {
    if (!encoded_) return in_.Read(row, n);
    for (size_t i = 0; i < n; ++i) {
      if (runLeft_ == 0 && !NextRun()) return false;
      row[i] = runValue_;
      --runLeft_;
    }
    return true;
  }

 private:
  bool NextRun() {
    const int c = in_.Next();
    if (c < 0) return false;
    runLeft_ = 1;
    runValue_ = uint8_t(c);
    if (c != kEscape) return true;
    const int count = in_.Next();
    if (count < 0) return false;
    if (count == 0) return true;  // an escaped 0x80
    const int value = in_.Next();
    if (value < 0) return false;
    runLeft_ = uint32_t(count) + 1;
    runValue_ = uint8_t(value);
    return true;
  }

  BufferedReader& in_;
  bool encoded_;
  uint32_t runLeft_ = 0;
  uint8_t runValue_ = 0;
};

void PutRow(const RasHeader& h, const ColorMap& map, const uint8_t* row, uint32_t y, PictureBuilder& out) {
  switch (h.depth) {
    case 1:
      for (uint32_t x = 0; x < h.width; ++x) {
        const uint32_t bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (map.present) {
          out.Put(0, x, y, map.red[bit]);
          out.Put(1, x, y, map.green[bit]);
          out.Put(2, x, y, map.blue[bit]);
        } else {
          out.Put(0, x, y, bit ? 0 : 1);  // without a map 1 is black
        }
      }
      break;
    case 8:
      for (uint32_t x = 0; x < h.width; ++x) {
        if (map.present) {
          out.Put(0, x, y, map.red[row[x]]);
          out.Put(1, x, y, map.green[row[x]]);
          out.Put(2, x, y, map.blue[row[x]]);
        } else {
          out.Put(0, x, y, row[x]);
        }
      }
      break;
    default: {
      // 32 bits carry a pad (or alpha) byte before each pixel; the RGB type stores red
      // first, the others blue first.
      const size_t step = h.depth / 8;
      const size_t skip = step - 3;
      const bool rgbOrder = h.type == kTypeRgb;
      for (uint32_t x = 0; x < h.width; ++x) {
        const uint8_t* p = row + x * step + skip;
        out.Put(0, x, y, rgbOrder ? p[0] : p[2]);
        out.Put(1, x, y, p[1]);
        out.Put(2, x, y, rgbOrder ? p[2] : p[0]);
      }
    }
  }
}

}  // namespace

bool ReadSunRaster(Picture& handler, ByteStream& file, int32_t idAsked) {
  BufferedReader in(file);
  RasHeader h{};
  ColorMap map;
  if (!ReadRasHeader(in, h) || !ReadColorMap(in, h, map)) return Fail(handler, kBadHeader);
  const auto rowBytes = checked::RowBytes(h.width, h.depth, 2);
  const auto dataBytes = rowBytes ? checked::Mul(*rowBytes, h.height) : std::nullopt;
  const bool encoded = h.type == kTypeByteEncoded;
  // A byte-encoded run of 256 bytes takes 3; stored rows take their full size.
  const uint64_t leastInput = dataBytes ? (encoded ? *dataBytes / 256 * 3 : *dataBytes) : 0;
  const std::optional<uint64_t> left = in.BytesLeft();
  if (!dataBytes || (left && leastInput > *left)) return Fail(handler, kEndsEarly);
  const bool colour = h.depth > 8 || map.present;
  const ComponentInfo component{h.width, h.height, h.depth == 1 && !map.present ? 1 : 8, false};
  const ComponentInfo components[3] = {component, component, component};
  PictureBuilder out(handler);
  if (!out.Begin({components, colour ? 3u : 1u}, type_id::kRas, idAsked)) return false;
  std::vector<uint8_t> row(static_cast<size_t>(*rowBytes));
  RowSource source(in, encoded);
  for (uint32_t y = 0; y < h.height; ++y) {
    if (!source.Read(row.data(), row.size())) return Fail(handler, kRowUnreadable);
    PutRow(h, map, row.data(), y, out);
  }
  return true;
}

bool WriteSunRaster(Picture& view, ByteStream& file) {
  const bool grey = view.IsPaletted();
  const uint32_t width = uint32_t(view.Width());
  const uint32_t height = uint32_t(view.Height());
  const uint32_t depth = grey ? 8 : 24;
  const auto rowBytes = checked::RowBytes(width, depth, 2);
  const auto dataBytes = rowBytes ? checked::Mul(*rowBytes, height) : std::nullopt;
  if (!dataBytes || *dataBytes > UINT32_MAX) return Fail(view, kCannotEncode);
  uint8_t header[32];
  const uint32_t fields[] = {kMagic, width, height, depth, uint32_t(*dataBytes), kTypeStandard, kMapNone, 0};
  for (size_t i = 0; i < 8; ++i) PutBe32(header + 4 * i, fields[i]);
  bool ok = WriteAll(file, header, sizeof header);
  std::vector<uint8_t> row(size_t(*rowBytes), 0);
  for (int32_t y = view.Height() - 1; ok && y >= 0; --y) {
    const uint8_t* source = view.RowStart(y);
    // A Picture's rows are blue, green, red like the standard type's.
    std::copy(source, source + size_t(width) * (depth / 8), row.begin());
    ok = WriteAll(file, row.data(), row.size());
  }
  if (!ok) view.SetLastError(kCannotEncode);
  return ok;
}

}  // namespace components
