// Metafiles, placeable WMF and EMF: reading only. The metafile is sized from its header at 96
// pixels per inch, held to limits::kMaxMetafileSide pixels a side, and played onto a white
// 24-bit canvas by the player in codecs/metafile/player/, whose rows become the Picture's.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/limits.h"
#include "codecs/metafile/player/player.h"
#include "codecs/metafile/player/record_bytes.h"
#include "codecs/metafile/player/record_types.h"

namespace {

constexpr const char* kCorrupted = "corrupted WMF";
constexpr const char* kEmpty = "empty WMF";
constexpr const char* kNoCanvas = "Cancelled";
constexpr const char* kTooMuchDrawing = "WMF: more drawing than a file may ask for";

constexpr int64_t kScreenDpi = 96;
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint32_t kEmfSignature = 0x464D4520;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kWmfHeaderSize = 18;
constexpr size_t kEmfHeaderSize = 108;

struct Layout {
  bool enhanced = false;
  int64_t width = 0, height = 0;
  metafile::Rect bounds;  // WMF: the placeable header's box, in logical units
};

// The placeable header's checks: key, checksum over its first ten words, units per inch,
// then a WMF header whose size fits in the file.
std::optional<Layout> MeasurePlaceable(const metafile::Bytes& head, int64_t fileSize) {
  if (!head.Has(0, kPlaceableSize + kWmfHeaderSize) || head.U32(0) != kPlaceableKey) return std::nullopt;
  uint16_t checksum = 0;
  for (int i = 0; i < 10; ++i) checksum ^= head.U16(2 * i);
  const uint16_t unitsPerInch = head.U16(14);
  if (checksum != head.U16(20) || unitsPerInch < 1 || unitsPerInch > 2540) return std::nullopt;
  const uint16_t type = head.U16(kPlaceableSize);
  if ((type != 1 && type != 2) || int64_t(head.U32(kPlaceableSize + 6)) * 2 > fileSize) return std::nullopt;

  const int64_t left = head.S16(6), top = head.S16(8), right = head.S16(10), bottom = head.S16(12);
  Layout layout;
  layout.bounds = {double(std::min(left, right)), double(std::min(top, bottom)), double(std::max(left, right)),
                   double(std::max(top, bottom))};
  layout.width = (std::abs(right - left) * kScreenDpi + unitsPerInch / 2) / unitsPerInch;
  layout.height = (std::abs(bottom - top) * kScreenDpi + unitsPerInch / 2) / unitsPerInch;
  return layout;
}

std::optional<Layout> MeasureEnhanced(const metafile::Bytes& head) {
  if (!head.Has(0, kEmfHeaderSize) || head.U32(0) != metafile::emf::kHeader || head.U32(40) != kEmfSignature)
    return std::nullopt;
  Layout layout;
  layout.enhanced = true;
  layout.width = int64_t(head.S32(16)) - head.S32(8);
  layout.height = int64_t(head.S32(20)) - head.S32(12);
  return layout;
}

// At most limits::kMaxMetafileSide pixels a side, the other side scaled along.
void LimitSize(Layout& layout) {
  constexpr int64_t kMaxSide = limits::kMaxMetafileSide;
  if (layout.width > kMaxSide) {
    layout.height = layout.height * kMaxSide / layout.width;
    layout.width = kMaxSide;
  }
  if (layout.height > kMaxSide) {
    layout.width = layout.width * kMaxSide / layout.height;
    layout.height = kMaxSide;
  }
  // A sliver keeps one pixel rather than vanishing into a refused empty picture.
  layout.width = std::max<int64_t>(layout.width, 1);
  layout.height = std::max<int64_t>(layout.height, 1);
}

bool ReadAll(ByteStream& file, int32_t start, int64_t size, std::vector<uint8_t>& bytes) {
  bytes.resize(size_t(size));
  return file.Seek(start, SEEK_SET) && file.Read(bytes.data(), 1, bytes.size()) == bytes.size();
}

}  // namespace

bool ReadWmf(Picture& handler, ByteStream& file, int32_t) {
  const int32_t start = file.Tell();
  const int64_t size = int64_t(file.Size()) - start;
  if (start < 0 || size <= 0 || size > limits::kMaxMetafileBytes) return Fail(handler, kCorrupted);
  // Both headers are judged from the first bytes, so that other files are not read whole.
  std::vector<uint8_t> bytes(size_t(std::min<int64_t>(size, kEmfHeaderSize)));
  if (file.Read(bytes.data(), 1, bytes.size()) != bytes.size()) bytes.clear();
  std::optional<Layout> layout = MeasurePlaceable(metafile::Bytes(bytes), size);
  if (!layout) layout = MeasureEnhanced(metafile::Bytes(bytes));
  if (!layout || !ReadAll(file, start, size, bytes)) return Fail(handler, kCorrupted);
  if (layout->width <= 0 || layout->height <= 0) return Fail(handler, kEmpty);
  LimitSize(*layout);
  const int32_t width = int32_t(layout->width), height = int32_t(layout->height);
  if (!handler.Create(uint32_t(width), uint32_t(height), 24, type_id::kWmf)) return false;

  // Canvas rows come top first, pixels 0x00RRGGBB; the Picture's rows are bottom-up BGR.
  const metafile::RowSink takeRow = [&](int32_t topRow, const uint32_t* pixels) {
    uint8_t* out = handler.RowStart(height - 1 - topRow);
    for (int32_t x = 0; x < width; ++x) {
      out[3 * x] = uint8_t(pixels[x]);
      out[3 * x + 1] = uint8_t(pixels[x] >> 8);
      out[3 * x + 2] = uint8_t(pixels[x] >> 16);
    }
  };
  const std::span<const uint8_t> all(bytes);
  const metafile::PlayResult played =
      layout->enhanced ? metafile::PlayEmf(all, width, height, takeRow)
                       : metafile::PlayWmf(all.subspan(kPlaceableSize), layout->bounds, width, height, takeRow);
  if (played != metafile::PlayResult::kPlayed) {
    handler.Discard();
    return Fail(handler, played == metafile::PlayResult::kNoCanvas ? kNoCanvas : kTooMuchDrawing);
  }
  return true;
}

// A placeable metafile's key, or an enhanced metafile's record type 1 with " EMF" at byte 40.
bool MayBeWmf(std::span<const uint8_t> head) {
  if (head.size() < 4) return true;
  const uint32_t first = bytes::Le32(head.data());
  if (first == 0x9AC6CDD7) return true;
  return first == 1 && (head.size() < 44 || bytes::Le32(head.data() + 40) == 0x464D4520);
}
