// The JPEG 2000 family: one reader and one writer for JP2 (11), the JPEG 2000 code stream
// (12), PGX (13), PNM (14) and Sun raster (15). The reader finds the kind from the content
// whatever id was asked; the writer's id chooses the kind.
#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "codecs/components/jas_internal.h"
#include "codecs/picture_files.h"

namespace jas {

uint8_t PictureBuilder::Level::Map(int32_t value) const {
  int64_t v = int64_t(value) + offset;
  v = std::clamp<int64_t>(v, 0, maximum);
  if (precision > 8) return uint8_t(v >> (precision - 8));
  if (precision == targetBits) return uint8_t(v);
  // Fewer bits than the Picture holds (a PPM of maxval 15, a 6-bit PGX): stretch the range
  // so that the brightest sample is white rather than a dark grey.
  const int64_t top = (int64_t(1) << targetBits) - 1;
  return uint8_t((v * top + maximum / 2) / maximum);
}

bool PictureBuilder::Begin(std::span<const ComponentInfo> components, int32_t kindId, int32_t idAsked) {
  if (components.empty()) {
    picture_.SetLastError(kCannotLoad);
    return false;
  }
  if (components.size() > size_t(kMaxComponents)) {
    picture_.SetLastError("error: too many components");
    return false;
  }
  for (const ComponentInfo& c : components) {
    if (c.precision < 1 || c.precision > 31) {
      picture_.SetLastError(kCannotLoad);
      return false;
    }
  }
  auto levelFor = [](const ComponentInfo& c, int targetBits) {
    Level level;
    level.width = c.width;
    level.height = c.height;
    level.precision = c.precision;
    level.maximum = int32_t((int64_t(1) << c.precision) - 1);
    level.offset = c.isSigned ? int32_t(int64_t(1) << (c.precision - 1)) : 0;
    level.targetBits = targetBits;
    return level;
  };
  const ComponentInfo& first = components[0];
  rgb_ = components.size() == 3 &&
         std::all_of(components.begin(), components.end(), [&](const ComponentInfo& c) {
           return c.width == first.width && c.height == first.height && c.precision == first.precision;
         });
  if (rgb_) {
    for (int i = 0; i < 3; ++i) levels_[i] = levelFor(components[size_t(i)], 8);
    return picture_.Create(first.width, first.height, 24, kindId) != nullptr;
  }
  PictureSettings& settings = picture_.Settings();
  settings.frameCount = int32_t(components.size());
  if (settings.frameIndex < 0 || settings.frameIndex >= settings.frameCount) {
    picture_.SetLastError("wrong frame!");
    return false;
  }
  chosen_ = settings.frameIndex;
  const ComponentInfo& c = components[size_t(chosen_)];
  const int bits = c.precision <= 1 ? 1 : c.precision <= 4 ? 4 : 8;
  levels_[0] = levelFor(c, bits);
  if (!picture_.Create(c.width, c.height, uint32_t(bits), idAsked)) return false;
  picture_.FillGrayRamp();
  return true;
}

bool BufferedReader::Refill() {
  filled_ = file_.Read(buffer_.data(), 1, buffer_.size());
  position_ = 0;
  return filled_ > 0;
}

bool BufferedReader::Read(uint8_t* out, size_t n) {
  while (n > 0) {
    if (position_ == filled_ && !Refill()) return false;
    const size_t take = std::min(n, filled_ - position_);
    std::memcpy(out, buffer_.data() + position_, take);
    position_ += take;
    out += take;
    n -= take;
  }
  return true;
}

int64_t BufferedReader::Remaining() {
  const int64_t size = file_.Size();
  const int64_t at = file_.Tell();
  if (size < 0 || at < 0) return -1;
  return std::max<int64_t>(0, size - at) + int64_t(filled_ - position_);
}

bool ReadDecimal(BufferedReader& in, bool skipComments, uint32_t limit, uint32_t& value) {
  int c = in.Get();
  for (;;) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      c = in.Get();
    } else if (skipComments && c == '#') {
      while (c != -1 && c != '\n' && c != '\r') c = in.Get();
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + uint64_t(c - '0');
    if (v > limit) return false;
    c = in.Get();
  }
  // The one character after the number is part of the header (the single white space that
  // ends a PNM header before binary samples); anything else there is malformed.
  if (c != -1 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' &&
      !(skipComments && c == '#')) {
    return false;
  }
  if (skipComments && c == '#') {
    while (c != -1 && c != '\n' && c != '\r') c = in.Get();
  }
  value = uint32_t(v);
  return true;
}

}  // namespace jas

namespace {

constexpr std::array<uint8_t, 12> kJp2Signature{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                                0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

// The kind of file from its first bytes; 0 when it is none of ours.
int32_t KindFromContent(const uint8_t* head, size_t n) {
  if (n >= kJp2Signature.size() && std::equal(kJp2Signature.begin(), kJp2Signature.end(), head))
    return type_id::kJp2;
  if (n >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51)
    return type_id::kJpc;
  if (n >= 4 && head[0] == 0x59 && head[1] == 0xA6 && head[2] == 0x6A && head[3] == 0x95)
    return type_id::kRas;
  if (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') return type_id::kPnm;
  if (n >= 2 && head[0] == 'P' && head[1] == 'G') return type_id::kPgx;
  return type_id::kNone;
}

}  // namespace

bool ReadJas(Picture& handler, ByteStream& file, int32_t id) {
  const int32_t start = file.Tell();
  uint8_t head[12] = {};
  const size_t got = file.Read(head, 1, sizeof head);
  const int32_t kind = KindFromContent(head, got);
  if (kind == type_id::kNone) {
    handler.SetLastError("error: unknowm format");
    return false;
  }
  if (start < 0 || !file.Seek(start, SEEK_SET)) {
    handler.SetLastError("error: cannot open standard input");
    return false;
  }
  switch (kind) {
    case type_id::kJp2:
    case type_id::kJpc: return jas::ReadOpenJpeg(handler, file, kind, id);
    case type_id::kPgx: return jas::ReadPgx(handler, file, id);
    case type_id::kPnm: return jas::ReadPnm(handler, file, id);
    case type_id::kRas: return jas::ReadSunRaster(handler, file, id);
  }
  return false;
}

bool WriteJas(Picture& view, ByteStream& file, int32_t id) {
  if (WriterPrecheck(view, &file)) return false;
  const bool grey = view.IsPaletted();
  // Every coder below takes one byte per grey sample: a 1 or 4-bit picture whose few palette
  // entries happen to read as levels 0, 1, ... is no 8-bit grey picture.
  if (grey && (view.BitCount() != 8 || !view.IsIdentityGray())) {
    view.SetLastError("JAS can save only RGB or GrayScale images");
    return false;
  }
  switch (id) {
    case type_id::kJp2:
    case type_id::kJpc: return jas::WriteOpenJpeg(view, file, id);
    case type_id::kPgx:
      if (!grey) {
        view.SetLastError("PGX can save only GrayScale images");
        return false;
      }
      return jas::WritePgx(view, file);
    case type_id::kPnm: return jas::WritePnm(view, file);
    case type_id::kRas: return jas::WriteSunRaster(view, file);
    default: view.SetLastError(jas::kCannotEncode); return false;
  }
}
