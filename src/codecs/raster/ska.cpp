// SKA pictures: a 9-byte header (width, height, format code 3, marker 00 00 00 01), a palette
// of 256 red, green, blue triples and one index byte per pixel, top row first, rows unpadded.
#include <cstring>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/buffered_reader.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/picture_files.h"

namespace {

constexpr size_t kHeaderSize = 9;
constexpr size_t kPaletteSize = 768;
constexpr uint8_t kIndexedFormat = 3;
constexpr uint8_t kMarker[4] = {0, 0, 0, 1};
constexpr uint32_t kMaxSide = 32767;

constexpr const char* kShortFile = "SKA file is shorter than its header says";
constexpr const char* kNotPaletted = "SKA Images must be 8 bit or less";
constexpr const char* kTooLarge = "SKA Images must be at most 32767 pixels wide and high";
constexpr const char* kWriteFailed = "SKA: write failed";

struct SkaHeader {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The three header tests, in the order the format defines them; a refused header leaves no text.
bool ReadHeader(ByteStream& file, SkaHeader& header) {
  uint8_t raw[kHeaderSize];
  if (file.Read(raw, 1, kHeaderSize) != kHeaderSize) return false;
  if (std::memcmp(raw + 5, kMarker, sizeof kMarker) != 0) return false;
  header.width = bytes::Le16(raw);
  header.height = bytes::Le16(raw + 2);
  if (header.width > kMaxSide || header.height > kMaxSide) return false;
  return raw[4] == kIndexedFormat;
}

// Refuses before the allocation a file whose palette and pixels cannot all be there. Streams
// that cannot tell their size are left to the reads themselves.
bool HoldsPixelsFor(ByteStream& file, const SkaHeader& header) {
  const std::optional<uint64_t> left = BytesLeft(file);
  return !left || *left >= kPaletteSize + uint64_t(header.width) * header.height;
}

bool ReadPalette(ByteStream& file, Picture& handler) {
  uint8_t triples[kPaletteSize];
  if (file.Read(triples, 1, kPaletteSize) != kPaletteSize) return false;
  handler.LoadPaletteTriples(triples, 256);
  return true;
}

// The file's first row is the picture's top row, which is stored last.
bool ReadRows(ByteStream& file, Picture& handler) {
  const size_t width = size_t(handler.Width());
  for (int32_t row = handler.Height() - 1; row >= 0; --row) {
    if (file.Read(handler.RowStart(row), 1, width) != width) return false;
  }
  return true;
}

// One byte per pixel, whatever the picture's bit count.
void RowAsBytes(const Picture& view, int32_t row, std::vector<uint8_t>& bytes) {
  if (view.BitCount() == 8) {
    std::memcpy(bytes.data(), view.RowStart(row), bytes.size());
    return;
  }
  for (size_t x = 0; x < bytes.size(); ++x) bytes[x] = view.RawIndexAt(int32_t(x), row);
}

}  // namespace

bool ReadSka(Picture& handler, ByteStream& file, int32_t) {
  SkaHeader header;
  if (!ReadHeader(file, header)) return false;
  if (header.width > 0 && header.height > 0 && !HoldsPixelsFor(file, header))
    return Fail(handler, kShortFile);
  if (!handler.Create(header.width, header.height, 8, type_id::kSka)) return false;
  if (!ReadPalette(file, handler) || !ReadRows(file, handler)) return Fail(handler, kShortFile);
  return true;
}

bool WriteSka(Picture& view, ByteStream& file, int32_t) {
  if (view.BitCount() > 8) return Fail(view, kNotPaletted);
  const uint32_t width = uint32_t(view.Width()), height = uint32_t(view.Height());
  if (width > kMaxSide || height > kMaxSide) return Fail(view, kTooLarge);
  bool ok = true;
  uint8_t header[kHeaderSize] = {0, 0, 0, 0, kIndexedFormat, 0, 0, 0, 1};
  bytes::PutLe16(header, width);
  bytes::PutLe16(header + 2, height);
  ok = file.Write(header, 1, kHeaderSize) == kHeaderSize && ok;
  uint8_t triples[kPaletteSize] = {};  // entries the picture lacks stay 0, 0, 0
  for (uint32_t i = 0; i < view.ColorsUsed(); ++i) {
    const RgbQuad c = view.PaletteEntry(uint8_t(i));
    triples[3 * i] = c.red;
    triples[3 * i + 1] = c.green;
    triples[3 * i + 2] = c.blue;
  }
  ok = file.Write(triples, 1, kPaletteSize) == kPaletteSize && ok;
  std::vector<uint8_t> row(width);
  for (int32_t y = int32_t(height) - 1; y >= 0; --y) {
    RowAsBytes(view, y, row);
    ok = file.Write(row.data(), 1, row.size()) == row.size() && ok;
  }
  if (!ok) view.SetLastError(kWriteFailed);
  return ok;
}

// Format code 3 at byte 4 and the marker 00 00 00 01 after it.
bool MayBeSka(std::span<const uint8_t> head) {
  return head.size() < 9 || (head[4] == 3 && std::memcmp(head.data() + 5, "\x00\x00\x00\x01", 4) == 0);
}
