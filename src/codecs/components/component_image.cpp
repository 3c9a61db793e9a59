// The component formats' one reader and one writer in the format table, for JP2 (11), the
// JPEG 2000 code stream (12), PGX (13), PNM (14) and Sun raster (15). The reader finds the
// kind from the content whatever id was asked; the writer's id chooses the kind.
#include <algorithm>
#include <array>

#include "codecs/components/component_coders.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/picture_files.h"

namespace {

constexpr const char* kUnknownKind = "Not a JPEG 2000, PGX, PNM or Sun raster file";
constexpr const char* kNotRgbOrGrey = "JAS can save only RGB or GrayScale images";
constexpr const char* kPgxNotGrey = "PGX can save only GrayScale images";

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

bool PaletteIsGrey(const Picture& picture) {
  for (uint32_t i = 0; i < picture.ColorsUsed(); ++i) {
    const RgbQuad c = picture.PaletteEntry(uint8_t(i));
    if (c.red != c.green || c.green != c.blue) return false;
  }
  return true;
}

// The coders take one byte per grey sample or three per colour pixel. A paletted picture of
// another kind (a bitmap, a grey of few levels, a colour map) is written as the 8-bit grey or
// the true-colour picture it shows, so that every picture read can be written back.
bool MakeWritable(const Picture& view, Picture& writable) {
  const bool grey = PaletteIsGrey(view);
  writable.CopySettings(view);
  if (!writable.Create(uint32_t(view.Width()), uint32_t(view.Height()), grey ? 8 : 24, view.TypeId())) return false;
  if (grey) writable.FillGrayRamp();
  for (int32_t y = 0; y < view.Height(); ++y) {
    uint8_t* out = writable.RowStart(y);
    for (int32_t x = 0; x < view.Width(); ++x) {
      const RgbQuad c = view.PaletteEntry(view.RawIndexAt(x, y));
      if (grey) {
        out[x] = c.red;
      } else {
        out[3 * x] = c.blue;
        out[3 * x + 1] = c.green;
        out[3 * x + 2] = c.red;
      }
    }
  }
  writable.SetXPelsPerMeter(view.Header().biXPelsPerMeter);
  writable.SetYPelsPerMeter(view.Header().biYPelsPerMeter);
  return !view.HasAlphaPlane() || writable.CopyAlphaFrom(view);
}

bool WriteKind(Picture& view, ByteStream& file, int32_t id) {
  const bool grey = view.IsPaletted();
  switch (id) {
    case type_id::kJp2:
    case type_id::kJpc: return components::WriteOpenJpeg(view, file, id);
    case type_id::kPgx: return grey ? components::WritePgx(view, file) : Fail(view, kPgxNotGrey);
    case type_id::kPnm: return components::WritePnm(view, file);
    case type_id::kRas: return components::WriteSunRaster(view, file);
    default: return Fail(view, components::kCannotEncode);
  }
}

}  // namespace

bool ReadComponentImage(Picture& handler, ByteStream& file, int32_t id) {
  const int32_t start = file.Tell();
  uint8_t head[12] = {};
  const size_t got = file.Read(head, 1, sizeof head);
  const int32_t kind = KindFromContent(head, got);
  if (kind == type_id::kNone) return Fail(handler, kUnknownKind);
  if (start < 0 || !file.Seek(start, SEEK_SET)) return Fail(handler, components::kCannotRewind);
  switch (kind) {
    case type_id::kJp2:
    case type_id::kJpc: return components::ReadOpenJpeg(handler, file, kind, id);
    case type_id::kPgx: return components::ReadPgx(handler, file, id);
    case type_id::kPnm: return components::ReadPnm(handler, file, id);
    case type_id::kRas: return components::ReadSunRaster(handler, file, id);
  }
  return false;
}

namespace {

// The kind of file, found from its content as the whole read finds it; rows in order when it
// is PNM or PGX. The stream is back at its start otherwise.
std::unique_ptr<RowReader> OpenComponentRows(ByteStream& file, const Picture& settings, int32_t idAsked,
                                             RowAnswer& answer) {
  answer = RowAnswer::NotThisWay();
  const int32_t start = file.Tell();
  uint8_t head[12] = {};
  const size_t got = file.Read(head, 1, sizeof head);
  if (start < 0 || !file.Seek(start, SEEK_SET)) return nullptr;
  switch (KindFromContent(head, got)) {
    case type_id::kPnm: return components::OpenPnmRows(file, settings, idAsked, answer);
    case type_id::kPgx: return components::OpenPgxRows(file, settings, idAsked, answer);
    default: return nullptr;
  }
}

}  // namespace

std::unique_ptr<RowReader> OpenComponentImageRows(ByteStream& file, const Picture& settings, int32_t id,
                                                  const RowRequest&, RowAnswer& answer) {
  return OpenComponentRows(file, settings, id, answer);
}

bool WriteComponentImage(Picture& view, ByteStream& file, int32_t id) {
  if (!view.IsPaletted() || (view.BitCount() == 8 && view.IsIdentityGray())) return WriteKind(view, file, id);
  Picture writable(view.TypeId());
  if (!MakeWritable(view, writable)) return Fail(view, writable.LastError()[0] ? writable.LastError() : kNotRgbOrGrey);
  const bool written = WriteKind(writable, file, id);
  if (!written) view.SetLastError(writable.LastError());
  return written;
}

// The JPEG 2000 family's reader finds the kind from the first twelve bytes: the JP2 signature
// box, a code stream's SOC and SIZ markers, the Sun raster magic, "P1" to "P6" or "PG".
bool MayBeComponentImage(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  return bytes::StartsWith(head, "\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A"sv) ||
         bytes::StartsWith(head, "\xFF\x4F\xFF\x51"sv) || bytes::StartsWith(head, "\x59\xA6\x6A\x95"sv) ||
         (head.size() >= 2 && head[0] == 'P' && ((head[1] >= '1' && head[1] <= '6') || head[1] == 'G'));
}
