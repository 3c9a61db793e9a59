#include "codecs/jpeg/jpeg_icc.h"

#include <cstdio>
#include <cstring>

#include "codecs/io/byte_stream.h"
#include "codecs/jpeg/segment_reading.h"
#include "codecs/limits.h"

namespace {

constexpr uint8_t kMarkerApp2 = 0xE2;
constexpr uint8_t kMarkerStartOfScan = 0xDA;
constexpr uint8_t kMarkerEndOfImage = 0xD9;
constexpr char kIccSignature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
// The signature, then the piece's number (from 1) and the count of pieces.
constexpr size_t kPieceHeaderBytes = sizeof kIccSignature + 2;
// Segments looked at before giving up: a camera writes about a dozen in front of the scan.
constexpr int kMaxSegments = 1024;

// The next marker's code, past any fill bytes; -1 when the data is not a marker.
int32_t ReadMarker(ByteStream& file) {
  if (file.GetC() != 0xFF) return -1;
  int32_t code = file.GetC();
  for (int fill = 0; code == 0xFF && fill < limits::kMaxExifFillBytes; ++fill) code = file.GetC();
  return code == 0xFF ? -1 : code;
}

bool HasNoLength(int32_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

struct Pieces {
  std::vector<std::vector<uint8_t>> byNumber;  // index = number - 1
  int count = 0;
  size_t total = 0;
  bool broken = false;
};

// Reads the piece of one APP2 segment of `length` payload bytes; the stream stands at its start.
void ReadPiece(ByteStream& file, size_t length, Pieces& pieces) {
  uint8_t header[kPieceHeaderBytes];
  if (length < kPieceHeaderBytes || file.Read(header, 1, sizeof header) != sizeof header) {
    file.Seek(int32_t(length), SEEK_CUR);
    return;
  }
  if (std::memcmp(header, kIccSignature, sizeof kIccSignature) != 0) {
    file.Seek(int32_t(length - sizeof header), SEEK_CUR);
    return;
  }
  const int number = header[sizeof kIccSignature];
  const int count = header[sizeof kIccSignature + 1];
  if (pieces.count == 0) {
    pieces.count = count;
    pieces.byNumber.resize(size_t(count));
  }
  const size_t bytes = length - sizeof header;
  pieces.total += bytes;
  if (count != pieces.count || number < 1 || number > count || !pieces.byNumber[size_t(number - 1)].empty() ||
      bytes == 0 || pieces.total > limits::kMaxIccProfileBytes) {
    pieces.broken = true;
    return;
  }
  std::vector<uint8_t>& piece = pieces.byNumber[size_t(number - 1)];
  piece.resize(bytes);
  if (file.Read(piece.data(), 1, bytes) != bytes) pieces.broken = true;
}

}  // namespace

std::vector<uint8_t> ScanJpegIccProfile(ByteStream& file) {
  if (file.GetC() != 0xFF || file.GetC() != 0xD8) return {};
  Pieces pieces;
  for (int segment = 0; segment < kMaxSegments && !pieces.broken; ++segment) {
    const int32_t marker = ReadMarker(file);
    if (marker < 0 || marker == kMarkerStartOfScan || marker == kMarkerEndOfImage) break;
    if (HasNoLength(marker)) continue;
    const int32_t length = ReadU16BigEndian(file);
    if (length < 2) break;
    if (marker == kMarkerApp2) {
      ReadPiece(file, size_t(length - 2), pieces);
    } else if (!file.Seek(length - 2, SEEK_CUR)) {
      break;
    }
  }
  if (pieces.broken || pieces.count == 0) return {};
  std::vector<uint8_t> profile;
  profile.reserve(pieces.total);
  for (const std::vector<uint8_t>& piece : pieces.byNumber) {
    if (piece.empty()) return {};  // a piece never came
    profile.insert(profile.end(), piece.begin(), piece.end());
  }
  return profile;
}
