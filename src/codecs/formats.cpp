#include "codecs/formats.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/io/byte_order.h"

namespace {

using namespace std::string_view_literals;
using bytes::Le16;
using bytes::Le32;

// ---------------------------------------------------------------- signature checks

// Each check asks only what its reader refuses a file for before anything else, so that it can
// never turn away a file the reader would take. A head too short to show those bytes passes.

bool StartsWith(std::span<const uint8_t> head, std::string_view bytes) {
  return head.size() >= bytes.size() && std::memcmp(head.data(), bytes.data(), bytes.size()) == 0;
}

// A file header "BM" and an information header after it, or a bare information header; either
// way the information header's size must be one the reader knows: 12, or 40 and more.
bool MayBeBmp(std::span<const uint8_t> head) {
  const size_t at = StartsWith(head, "BM") ? 14 : 0;
  if (head.size() < at + 4) return true;
  const uint32_t size = Le32(head.data() + at);
  return size == 12 || size >= 40;
}

// libjpeg refuses a stream that does not open with the start-of-image marker.
bool MayBeJpeg(std::span<const uint8_t> head) { return head.size() < 2 || StartsWith(head, "\xFF\xD8"sv); }

// A reserved word of 0, then type 1 (icon) or 2 (cursor).
bool MayBeIco(std::span<const uint8_t> head) {
  if (head.size() < 4) return true;
  const uint16_t type = Le16(head.data() + 2);
  return Le16(head.data()) == 0 && (type == 1 || type == 2);
}

bool MayBeGif(std::span<const uint8_t> head) { return head.size() < 4 || StartsWith(head, "GIF8"); }

// libpng compares all eight bytes of the signature.
bool MayBePng(std::span<const uint8_t> head) {
  return head.size() < 8 || StartsWith(head, "\x89PNG\r\n\x1A\n"sv);
}

// libtiff takes the two byte orders, and the magic number of MDI files, which it reads as TIFF.
bool MayBeTiff(std::span<const uint8_t> head) {
  if (head.size() < 2) return true;
  return StartsWith(head, "II") || StartsWith(head, "MM") || StartsWith(head, "EP") || StartsWith(head, "PE");
}

// libmng reads MNG, JNG and PNG streams, each opening with its eight-byte signature; only the
// bytes the three share are asked for.
bool MayBeMng(std::span<const uint8_t> head) {
  return head.size() < 8 || std::memcmp(head.data() + 2, "NG\r\n\x1A\n", 6) == 0;
}

// TGA has no magic; its 18-byte header must name a known image type and pixel depth, a size
// that is not empty and a colour map of at most 256 entries.
bool MayBeTga(std::span<const uint8_t> head) {
  if (head.size() < 18) return true;
  const uint8_t type = head[2];
  const uint8_t depth = head[16];
  const bool knownType = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool knownDepth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
  return knownType && knownDepth && Le16(head.data() + 5) <= 256 && Le16(head.data() + 12) != 0 &&
         Le16(head.data() + 14) != 0;
}

// The manufacturer byte 10 and run-length encoding 1.
bool MayBePcx(std::span<const uint8_t> head) { return head.size() < 3 || (head[0] == 10 && head[2] == 1); }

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

// A placeable metafile's key, or an enhanced metafile's record type 1 with " EMF" at byte 40.
bool MayBeWmf(std::span<const uint8_t> head) {
  if (head.size() < 4) return true;
  const uint32_t first = Le32(head.data());
  if (first == 0x9AC6CDD7) return true;
  return first == 1 && (head.size() < 44 || Le32(head.data() + 40) == 0x464D4520);
}

// The JPEG 2000 family's reader finds the kind from the first twelve bytes: the JP2 signature
// box, a code stream's SOC and SIZ markers, the Sun raster magic, "P1" to "P6" or "PG".
bool MayBeJpeg2000Family(std::span<const uint8_t> head) {
  return StartsWith(head, "\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A"sv) ||
         StartsWith(head, "\xFF\x4F\xFF\x51"sv) || StartsWith(head, "\x59\xA6\x6A\x95"sv) ||
         (head.size() >= 2 && head[0] == 'P' && ((head[1] >= '1' && head[1] <= '6') || head[1] == 'G'));
}

// Format code 3 at byte 4 and the marker 00 00 00 01 after it.
bool MayBeSka(std::span<const uint8_t> head) {
  return head.size() < 9 || (head[4] == 3 && std::memcmp(head.data() + 5, "\x00\x00\x00\x01", 4) == 0);
}

// "RIFF", the length, then "WEBP".
bool MayBeWebp(std::span<const uint8_t> head) {
  return (head.size() < 4 || StartsWith(head, "RIFF")) &&
         (head.size() < 12 || std::memcmp(head.data() + 8, "WEBP", 4) == 0);
}

// An ISO media file type box listing a brand of HEIF still pictures (HEVC or AV1) as its
// major brand or a compatible one. A box that runs past the head may list it further on.
bool MayBeHeif(std::span<const uint8_t> head) {
  if (head.size() < 8) return true;
  if (std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  const uint32_t boxSize = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (boxSize > head.size()) return true;
  constexpr std::array kBrands{"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv,
                               "mif1"sv, "msf1"sv, "avif"sv, "avis"sv};
  for (size_t at = 8; at + 4 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version
    const std::string_view brand(reinterpret_cast<const char*>(head.data() + at), 4);
    if (std::find(kBrands.begin(), kBrands.end(), brand) != kBrands.end()) return true;
  }
  return false;
}

// A bare code stream opens with FF 0A; the container with its twelve-byte signature box.
bool MayBeJxl(std::span<const uint8_t> head) {
  if (head.size() < 2) return true;
  if (StartsWith(head, "\xFF\x0A"sv)) return true;
  constexpr std::string_view kBox = "\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A"sv;
  return std::memcmp(head.data(), kBox.data(), std::min(head.size(), kBox.size())) == 0;
}

// ---------------------------------------------------------------- the table


constexpr std::array kBmpExt{"bmp"sv};
constexpr std::array kJpegExt{"jpg"sv, "jpe"sv, "jfi"sv};
constexpr std::array kIcoExt{"ico"sv, "cur"sv};
constexpr std::array kGifExt{"gif"sv};
constexpr std::array kPngExt{"png"sv};
constexpr std::array kTiffExt{"tif"sv};
constexpr std::array kMngExt{"mng"sv, "jng"sv};
constexpr std::array kTgaExt{"tga"sv};
constexpr std::array kPcxExt{"pcx"sv};
constexpr std::array kWbmpExt{"wbm"sv};
constexpr std::array kWmfExt{"wmf"sv, "emf"sv};
constexpr std::array kJp2Ext{"jp2"sv, "j2k"sv};
constexpr std::array kJpcExt{"jpc"sv, "j2c"sv};
constexpr std::array kPgxExt{"pgx"sv};
constexpr std::array kPnmExt{"pnm"sv, "pgm"sv, "ppm"sv};
constexpr std::array kRasExt{"ras"sv};
constexpr std::array kSkaExt{"ska"sv};
constexpr std::array kWebpExt{"webp"sv};
constexpr std::array kHeicExt{"heic"sv, "heif"sv, "hif"sv};
constexpr std::array kAvifExt{"avif"sv};
constexpr std::array kJxlExt{"jxl"sv};

// Recognition tries the entries marked so in this order; the JPEG 2000 family's one reader
// covers ids 11 to 15 and is tried once, as the HEIF reader covers HEIC and AVIF.
constexpr std::array kFormats{
    FormatEntry{.id = type_id::kBmp, .name = "BMP", .extensions = kBmpExt, .settingsSlot = 1,
                .read = ReadBmp, .write = WriteBmp, .writesAlpha = true, .signature = MayBeBmp,
                .openRows = OpenBmpRows},
    FormatEntry{.id = type_id::kJpeg, .name = "JPEG", .extensions = kJpegExt, .settingsSlot = 3,
                .read = ReadJpeg, .write = WriteJpeg, .carriesIccProfile = true, .signature = MayBeJpeg, .openRows = OpenJpegRows},
    FormatEntry{.id = type_id::kIco, .name = "ICO", .extensions = kIcoExt, .settingsSlot = 5,
                .read = ReadIco, .write = WriteIco, .writesAlpha = true, .signature = MayBeIco, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kGif, .name = "GIF", .extensions = kGifExt, .settingsSlot = 2,
                .read = ReadGif, .write = WriteGif, .signature = MayBeGif, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kPng, .name = "PNG", .extensions = kPngExt, .settingsSlot = 4,
                .read = ReadPng, .write = WritePng, .writesAlpha = true, .carriesIccProfile = true, .signature = MayBePng,
                .openRows = OpenPngRows},
    FormatEntry{.id = type_id::kTiff, .name = "TIFF", .extensions = kTiffExt, .settingsSlot = 6,
                .read = ReadTiff, .write = WriteTiff, .writesAlpha = true, .carriesIccProfile = true, .signature = MayBeTiff,
                .keepsFrameCount = true, .openRows = OpenTiffRows},
    FormatEntry{.id = type_id::kMng, .name = "MNG", .extensions = kMngExt, .settingsSlot = 16,
                .read = ReadMng, .write = WriteMng, .writesAlpha = true, .signature = MayBeMng, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kTga, .name = "TGA", .extensions = kTgaExt, .settingsSlot = 7,
                .read = ReadTga, .write = WriteTga, .writesAlpha = true, .signature = MayBeTga},
    FormatEntry{.id = type_id::kPcx, .name = "PCX", .extensions = kPcxExt, .settingsSlot = 8,
                .read = ReadPcx, .write = WritePcx, .writesAlpha = true, .signature = MayBePcx},
    FormatEntry{.id = type_id::kWbmp, .name = "WBMP", .extensions = kWbmpExt, .settingsSlot = 9,
                .read = ReadWbmp, .write = WriteWbmp, .signature = MayBeWbmp},
    FormatEntry{.id = type_id::kWmf, .name = "WMF", .extensions = kWmfExt, .settingsSlot = 10,
                .read = ReadWmf, .writeRefusal = "Save WMF not supported", .signature = MayBeWmf},
    FormatEntry{.id = type_id::kJp2, .name = "JP2", .extensions = kJp2Ext, .settingsSlot = 11,
                .read = ReadComponentImage, .write = WriteComponentImage, .writesAlpha = true, .signature = MayBeJpeg2000Family},
    FormatEntry{.id = type_id::kJpc, .name = "JPC", .extensions = kJpcExt, .settingsSlot = 12,
                .read = ReadComponentImage, .write = WriteComponentImage, .writesAlpha = true, .recognize = false, .signature = MayBeJpeg2000Family},
    FormatEntry{.id = type_id::kPgx, .name = "PGX", .extensions = kPgxExt, .settingsSlot = 13,
                .read = ReadComponentImage, .write = WriteComponentImage, .recognize = false, .signature = MayBeJpeg2000Family,
                .openRows = OpenComponentImageRows},
    FormatEntry{.id = type_id::kPnm, .name = "PNM", .extensions = kPnmExt, .settingsSlot = 14,
                .read = ReadComponentImage, .write = WriteComponentImage, .recognize = false, .signature = MayBeJpeg2000Family,
                .openRows = OpenComponentImageRows},
    FormatEntry{.id = type_id::kRas, .name = "RAS", .extensions = kRasExt, .settingsSlot = 15,
                .read = ReadComponentImage, .write = WriteComponentImage, .recognize = false, .signature = MayBeJpeg2000Family},
    FormatEntry{.id = type_id::kSka, .name = "SKA", .extensions = kSkaExt, .settingsSlot = 17,
                .read = ReadSka, .write = WriteSka, .signature = MayBeSka},
    FormatEntry{.id = type_id::kWebp, .name = "WebP", .extensions = kWebpExt, .wholeExtension = true,
                .settingsSlot = 18, .read = ReadWebp, .write = WriteWebp, .writesAlpha = true, .carriesIccProfile = true,
                .signature = MayBeWebp},
    FormatEntry{.id = type_id::kHeic, .name = "HEIC", .extensions = kHeicExt, .wholeExtension = true,
                .settingsSlot = 19, .read = ReadHeif, .write = WriteHeif, .writesAlpha = true, .carriesIccProfile = true,
                .writeWithMetadata = WriteHeifWithMetadata, .slowWriter = true,
                .signature = MayBeHeif, .openRows = OpenHeifRows},
    FormatEntry{.id = type_id::kAvif, .name = "AVIF", .extensions = kAvifExt, .wholeExtension = true,
                .settingsSlot = 20, .read = ReadHeif, .write = WriteHeif, .writesAlpha = true, .carriesIccProfile = true,
                .writeWithMetadata = WriteHeifWithMetadata, .slowWriter = true,
                .recognize = false, .signature = MayBeHeif, .openRows = OpenHeifRows},
    FormatEntry{.id = type_id::kJxl, .name = "JXL", .extensions = kJxlExt, .wholeExtension = true,
                .settingsSlot = 21, .read = ReadJxl, .write = WriteJxl, .writesAlpha = true, .carriesIccProfile = true,
                .writeWithMetadata = WriteJxlWithMetadata, .slowWriter = true,
                .signature = MayBeJxl},
};

// Ids and settings slots are each entry's own, and the slots fit the Picture's option words
// (slot 0 is left to ids without a format).
constexpr bool IdsAndSlotsAreDistinct() {
  for (size_t i = 0; i < kFormats.size(); ++i) {
    const FormatEntry& f = kFormats[i];
    if (f.id == type_id::kNone || f.settingsSlot <= 0 || size_t(f.settingsSlot) >= kCodecOptionSlots) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kFormats[j].id == f.id || kFormats[j].settingsSlot == f.settingsSlot) return false;
    }
  }
  return true;
}
static_assert(IdsAndSlotsAreDistinct());

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool MatchesKey(std::string_view extension, std::string_view key, bool whole) {
  const size_t length = whole ? key.size() : 3;
  if (extension.size() < length || (whole && extension.size() != length)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (AsciiLower(extension[i]) != key[i]) return false;
  }
  return true;
}

}  // namespace

bool AnyBytes(std::span<const uint8_t>) { return true; }

std::span<const FormatEntry> Formats() { return kFormats; }

const FormatEntry* FormatForId(int32_t id) {
  for (const FormatEntry& f : kFormats) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

int32_t TypeSlotFromId(int32_t id) {
  const FormatEntry* format = FormatForId(id);
  return format ? format->settingsSlot : 0;
}

int32_t TypeIdFromExtension(std::string_view extension) {
  for (const FormatEntry& f : kFormats) {
    for (std::string_view key : f.extensions) {
      if (MatchesKey(extension, key, f.wholeExtension)) return f.id;
    }
  }
  return type_id::kNone;
}
