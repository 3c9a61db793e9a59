#include "codecs/io/exif.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/io/byte_order.h"
#include "codecs/io/checked_math.h"
#include "codecs/limits.h"

namespace {

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagXResolution = 0x011A;
constexpr uint16_t kTagYResolution = 0x011B;
constexpr uint16_t kTagResolutionUnit = 0x0128;
constexpr uint16_t kTagExifDirectory = 0x8769;
constexpr uint16_t kTagInteropDirectory = 0xA005;

constexpr uint32_t kComponentSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// The TIFF data of one segment with its byte order; every read is checked by its caller.
class TiffData {
 public:
  TiffData(std::span<const uint8_t> bytes, bool motorola) : bytes_(bytes), motorola_(motorola) {}

  uint64_t Length() const { return bytes_.size(); }
  bool Holds(uint64_t offset, uint64_t length) const { return checked::InBounds(offset, length, Length()); }

  uint16_t U16(uint64_t offset) const {
    const uint8_t* p = bytes_.data() + offset;
    return motorola_ ? bytes::Be16(p) : bytes::Le16(p);
  }
  uint32_t U32(uint64_t offset) const {
    const uint8_t* p = bytes_.data() + offset;
    return motorola_ ? bytes::Be32(p) : bytes::Le32(p);
  }

  // The first component of a value of the given format, as a real number.
  double Number(uint64_t offset, uint32_t format) const {
    switch (format) {
      case 1: return bytes_[offset];
      case 3: return U16(offset);
      case 4: return U32(offset);
      case 6: return int8_t(bytes_[offset]);
      case 8: return int16_t(U16(offset));
      case 9: return int32_t(U32(offset));
      case 5:
      case 10: {
        const int32_t numerator = int32_t(U32(offset));
        const int32_t denominator = int32_t(U32(offset + 4));
        return denominator == 0 ? 0.0 : double(numerator) / double(denominator);
      }
      case 11: {
        const uint32_t bits = U32(offset);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
      }
      case 12: {
        const uint64_t bits = uint64_t(U32(offset + (motorola_ ? 0 : 4))) << 32 | U32(offset + (motorola_ ? 4 : 0));
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
      }
      default: return 0.0;
    }
  }

 private:
  std::span<const uint8_t> bytes_;
  bool motorola_;
};

// A real number kept as a float without leaving the float range (that conversion is undefined).
float ToFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return float(value);
}

// The integer part of a value that may not fit; out-of-range values become `outside`.
int64_t IntegerPart(double value, int64_t outside) {
  if (!(value > -9.0e18 && value < 9.0e18)) return outside;
  return int64_t(value);
}

class DirectoryWalk {
 public:
  DirectoryWalk(const TiffData& tiff, ExifResolution& values, uint32_t firstDirectory)
      : tiff_(tiff), values_(values), firstDirectory_(firstDirectory) {}

  bool Read(uint64_t offset, int depth) {
    if (depth > limits::kMaxExifDepth)
      return false;  // "Maximum directory nesting exceeded (corrupt exif header)"
    if (++directoriesRead_ > limits::kMaxExifDirectoriesPerSegment) return false;
    if (!tiff_.Holds(offset, 2)) return false;  // "Illegally sized directory"
    const uint32_t entries = tiff_.U16(offset);
    if (!tiff_.Holds(offset + 2, uint64_t(entries) * 12)) return false;  // "Illegally sized directory"
    const bool first = depth == 0 && offset == firstDirectory_;
    for (uint32_t i = 0; i < entries; ++i) {
      if (!ReadEntry(offset + 2 + uint64_t(i) * 12, depth, first)) return false;
    }
    const uint64_t linkAt = offset + 2 + uint64_t(entries) * 12;
    // A directory whose next-directory link would lie outside the data simply ends the walk.
    if (!tiff_.Holds(linkAt, 4)) return true;
    const uint32_t next = tiff_.U32(linkAt);
    if (next != 0) {
      if (next >= tiff_.Length()) return false;  // "Illegal subdirectory link"
      Read(next, depth + 1);
    }
    return true;
  }

 private:
  bool ReadEntry(uint64_t entry, int depth, bool firstDirectory) {
    const uint16_t tag = tiff_.U16(entry);
    const uint32_t format = tiff_.U16(entry + 2);
    const uint32_t components = tiff_.U32(entry + 4);
    if (format > 12) return false;  // "Illegal format code in EXIF dir"
    const uint64_t byteCount = uint64_t(components) * kComponentSize[format];
    uint64_t valueAt = entry + 8;
    if (byteCount > 4) {
      valueAt = tiff_.U32(entry + 8);
      if (!tiff_.Holds(valueAt, byteCount)) return false;  // "Illegal pointer offset value in EXIF."
    }
    // Formats 0, 2 and 7 carry no number; a format whose first value is wider than the
    // bytes it owns (a count of 0 at an offset) reads nothing either.
    const bool hasNumber = kComponentSize[format] != 0 && tiff_.Holds(valueAt, kComponentSize[format]) &&
                           format != 2 && format != 7;
    auto number = [&] { return hasNumber ? tiff_.Number(valueAt, format) : 0.0; };
    switch (tag) {
      case kTagXResolution: values_.xResolution = ToFloat(number()); break;
      case kTagYResolution: values_.yResolution = ToFloat(number()); break;
      case kTagResolutionUnit: SetUnit(IntegerPart(number(), 0)); break;
      case kTagOrientation:
        if (firstDirectory) values_.orientation = int32_t(IntegerPart(number(), 0) & 0xFFFF);
        break;
      case kTagExifDirectory:
      case kTagInteropDirectory: {
        const uint32_t sub = tiff_.Holds(valueAt, 4) ? tiff_.U32(valueAt) : 0;
        if (sub <= 8) break;
        if (sub >= tiff_.Length()) return false;  // "Illegal subdirectory link"
        Read(sub, depth + 1);
        break;
      }
      default: break;
    }
    return true;
  }

  void SetUnit(int64_t unit) {
    switch (unit) {
      case 1:
      case 2: values_.unitFactor = 1.0f; break;
      case 3: values_.unitFactor = float(1.0 / 2.54); break;
      case 4: values_.unitFactor = float(1.0 / 25.4); break;
      case 5: values_.unitFactor = float(1.0 / 25400.0); break;
      default: break;
    }
  }

  const TiffData& tiff_;
  ExifResolution& values_;
  uint32_t firstDirectory_;
  int directoriesRead_ = 0;
};

}  // namespace

bool ParseExifSegment(std::span<const uint8_t> payload, ExifResolution& values) {
  static constexpr uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (payload.size() < 6 || std::memcmp(payload.data(), kHeader, 6) != 0) return false;  // "Incorrect Exif header"
  const std::span<const uint8_t> bytes = payload.subspan(6);
  if (bytes.size() < 8) return false;
  bool motorola;
  if (bytes[0] == 'I' && bytes[1] == 'I') {
    motorola = false;
  } else if (bytes[0] == 'M' && bytes[1] == 'M') {
    motorola = true;
  } else {
    return false;  // "Invalid Exif alignment marker."
  }
  const TiffData tiff(bytes, motorola);
  if (tiff.U16(2) != 42) return false;  // "Invalid Exif start (1)"
  const uint32_t firstDirectory = tiff.U32(4);
  DirectoryWalk walk(tiff, values, firstDirectory);
  bool ok = walk.Read(8, 0);
  if (firstDirectory > 8) ok = walk.Read(firstDirectory, 0) && ok;
  return ok;
}
