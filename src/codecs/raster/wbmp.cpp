// Wireless bitmap (WBMP) type 0: black and white, one bit per pixel, rows from the top.
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/buffered_reader.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/picture_files.h"

namespace {

constexpr const char* kNotWbmp = "Not a WBMP";
constexpr const char* kUnsupportedType = "Unsupported WBMP type";
constexpr const char* kBadSize = "WBMP: the header's width or height is 0 or beyond 31 bits";
constexpr const char* kNotBilevel = "Can't save this image as WBMP";
constexpr const char* kEndsEarly = "WBMP: the file ends before the last row";

// A multi-byte integer: 7 bits a byte, most significant group first, the top bit set on every
// byte but the last. Values past 32 bits keep only their low bits and are flagged, so that a
// run of continuation bytes can neither wrap a size into range nor loop without end.
struct MultiByte {
  uint32_t value = 0;
  bool overflow = false;
};

std::optional<MultiByte> ReadMultiByte(BufferedReader& source) {
  MultiByte m;
  for (;;) {
    const int b = source.Next();
    if (b < 0) return std::nullopt;
    if (m.value > (UINT32_MAX >> 7)) m.overflow = true;
    m.value = (m.value << 7) | uint32_t(b & 0x7F);
    if ((b & 0x80) == 0) return m;
  }
}

void PutMultiByte(uint32_t value, std::vector<uint8_t>& out) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = uint8_t(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(uint8_t(0x80 | groups[--n]));
  out.push_back(groups[0]);
}

bool IsSize(const MultiByte& m) { return !m.overflow && m.value >= 1 && m.value <= INT32_MAX; }

}  // namespace

bool ReadWbmp(Picture& handler, ByteStream& file, int32_t) {
  BufferedReader source(file, 4096);
  std::optional<MultiByte> fields[4];  // type, fixed header, width, height
  for (auto& field : fields) {
    field = ReadMultiByte(source);
    if (!field) return Fail(handler, kNotWbmp);
  }
  if (source.AtEnd()) return Fail(handler, kNotWbmp);
  const MultiByte& type = *fields[0];
  if (type.overflow || type.value != 0) return Fail(handler, kUnsupportedType);
  if (!IsSize(*fields[2]) || !IsSize(*fields[3])) return Fail(handler, kBadSize);
  const uint32_t width = fields[2]->value;
  const uint32_t height = fields[3]->value;

  if (!handler.Create(width, height, 1, type_id::kWbmp)) return false;
  handler.SetPaletteEntry(0, 0, 0, 0);
  handler.SetPaletteEntry(1, 255, 255, 255);
  // A file that ends early leaves the rest of the picture 0.
  std::memset(handler.Pixels(), 0, size_t(handler.Stride()) * height);
  const size_t rowBytes = (size_t(width) + 7) / 8;
  uint64_t taken = 0;
  for (uint32_t i = 0; i < height && !source.AtEnd(); ++i)
    taken += source.Take(handler.RowStart(int32_t(height - 1 - i)), rowBytes);
  // The header is followed by some data (checked above), so some of the picture is there.
  if (taken < uint64_t(rowBytes) * height) handler.MarkDamaged(kEndsEarly);
  return true;
}

bool WriteWbmp(Picture& view, ByteStream& file, int32_t) {
  if (view.BitCount() != 1) return Fail(view, kNotBilevel);

  std::vector<uint8_t> header = {0, 0};
  PutMultiByte(uint32_t(view.Width()), header);
  PutMultiByte(uint32_t(view.Height()), header);
  file.Write(header.data(), 1, header.size());

  const size_t rowBytes = (size_t(view.Width()) + 7) / 8;
  // Bits past the width are padding in the picture; the file gets them as 0.
  const uint8_t lastMask = uint8_t(0xFF << ((8 - view.Width() % 8) % 8));
  std::vector<uint8_t> row(rowBytes);
  for (int32_t y = view.Height() - 1; y >= 0; --y) {
    std::memcpy(row.data(), view.RowStart(y), rowBytes);
    row.back() &= lastMask;
    file.Write(row.data(), 1, rowBytes);
  }
  return true;
}

// WBMP has no magic: its header is four multi-byte integers (7 bits a byte, the top bit set on
// all but the last byte of each): type 0, a fixed header byte, then width and height, both
// sizes of at least 1 that fit 31 bits.
bool MayBeWbmp(std::span<const uint8_t> head) {
  size_t at = 0;
  uint32_t fields[4] = {};
  for (uint32_t& field : fields) {
    bool overflow = false;
    for (;;) {
      if (at == head.size()) return true;
      const uint8_t b = head[at++];
      if (field > (UINT32_MAX >> 7)) overflow = true;
      field = (field << 7) | uint32_t(b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (overflow && &field != &fields[1]) return false;
  }
  const auto isSize = [](uint32_t v) { return v >= 1 && v <= uint32_t(INT32_MAX); };
  return fields[0] == 0 && isSize(fields[2]) && isSize(fields[3]);
}
