#include "codecs/jpeg/exif.h"

#include <cstring>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/jpeg/segment_reading.h"
#include "codecs/limits.h"

namespace {

constexpr uint8_t kMarkerStartOfScan = 0xDA;
constexpr uint8_t kMarkerEndOfImage = 0xD9;
constexpr uint8_t kMarkerApp0 = 0xE0;
constexpr uint8_t kMarkerApp1 = 0xE1;
constexpr uint8_t kMarkerComment = 0xFE;

bool IsExifPayload(std::span<const uint8_t> payload) {
  return payload.size() >= 4 && std::memcmp(payload.data(), "Exif", 4) == 0;
}

// The marker byte after up to six fill bytes of 0xFF; -1 at the end of the file or when
// a seventh fill byte follows ("too many padding bytes").
int32_t ReadMarker(ByteStream& file) {
  for (int fill = 0;; ++fill) {
    const int32_t c = file.GetC();
    if (c != 0xFF) return c;
    if (fill >= limits::kMaxExifFillBytes) return -1;
  }
}

}  // namespace

ExifResolution ScanExif(ByteStream& file) {
  ExifResolution values;
  if (file.GetC() != 0xFF || file.GetC() != 0xD8) return values;
  std::vector<uint8_t> payload;
  int held = 0;
  bool commentHeld = false;
  while (held < limits::kMaxExifSections) {  // "Too many sections in jpg file"
    const int32_t marker = ReadMarker(file);
    if (marker < 0) break;
    const int32_t length = ReadU16BigEndian(file);
    if (length < 2) break;  // "invalid marker"
    payload.resize(size_t(length - 2));
    if (file.Read(payload.data(), 1, payload.size()) != payload.size()) break;  // "Premature end of file?"
    if (marker == kMarkerStartOfScan || marker == kMarkerEndOfImage) break;
    if (marker == kMarkerApp1 && IsExifPayload(payload)) {
      values.present = ParseExifSegment(payload, values);
    } else if (marker == kMarkerApp0 || marker == kMarkerApp1 || (marker == kMarkerComment && commentHeld)) {
      continue;  // dropped: does not count against the section limit
    }
    if (marker == kMarkerComment) commentHeld = true;
    ++held;
  }
  return values;
}
