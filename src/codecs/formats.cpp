#include "codecs/formats.h"

#include <array>

#include "codecs/shrinking_read.h"

namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------- the table

constexpr ShrinkingRead kJpegShrinkingRead{ReadJpegShrunk};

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

// Recognition tries the entries marked so in this order; the JPEG 2000 family's one reader
// covers ids 11 to 15 and is tried once.
constexpr std::array kFormats{
    FormatEntry{.id = type_id::kBmp, .name = "BMP", .extensions = kBmpExt, .settingsSlot = 1,
                .read = ReadBmp, .write = WriteBmp},
    FormatEntry{.id = type_id::kJpeg, .name = "JPEG", .extensions = kJpegExt, .settingsSlot = 3,
                .read = ReadJpeg, .write = WriteJpeg, .shrinkingRead = &kJpegShrinkingRead},
    FormatEntry{.id = type_id::kIco, .name = "ICO", .extensions = kIcoExt, .settingsSlot = 5,
                .read = ReadIco, .write = WriteIco, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kGif, .name = "GIF", .extensions = kGifExt, .settingsSlot = 2,
                .read = ReadGif, .write = WriteGif, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kPng, .name = "PNG", .extensions = kPngExt, .settingsSlot = 4,
                .read = ReadPng, .write = WritePng},
    FormatEntry{.id = type_id::kTiff, .name = "TIFF", .extensions = kTiffExt, .settingsSlot = 6,
                .read = ReadTiff, .write = WriteTiff, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kMng, .name = "MNG", .extensions = kMngExt, .settingsSlot = 16,
                .read = ReadMng, .write = WriteMng, .keepsFrameCount = true},
    FormatEntry{.id = type_id::kTga, .name = "TGA", .extensions = kTgaExt, .settingsSlot = 7,
                .read = ReadTga, .write = WriteTga},
    FormatEntry{.id = type_id::kPcx, .name = "PCX", .extensions = kPcxExt, .settingsSlot = 8,
                .read = ReadPcx, .write = WritePcx},
    FormatEntry{.id = type_id::kWbmp, .name = "WBMP", .extensions = kWbmpExt, .settingsSlot = 9,
                .read = ReadWbmp, .write = WriteWbmp},
    FormatEntry{.id = type_id::kWmf, .name = "WMF", .extensions = kWmfExt, .settingsSlot = 10,
                .read = ReadWmf, .writeRefusal = "Save WMF not supported"},
    FormatEntry{.id = type_id::kJp2, .name = "JP2", .extensions = kJp2Ext, .settingsSlot = 11,
                .read = ReadJas, .write = WriteJas},
    FormatEntry{.id = type_id::kJpc, .name = "JPC", .extensions = kJpcExt, .settingsSlot = 12,
                .read = ReadJas, .write = WriteJas, .recognize = false},
    FormatEntry{.id = type_id::kPgx, .name = "PGX", .extensions = kPgxExt, .settingsSlot = 13,
                .read = ReadJas, .write = WriteJas, .recognize = false},
    FormatEntry{.id = type_id::kPnm, .name = "PNM", .extensions = kPnmExt, .settingsSlot = 14,
                .read = ReadJas, .write = WriteJas, .recognize = false},
    FormatEntry{.id = type_id::kRas, .name = "RAS", .extensions = kRasExt, .settingsSlot = 15,
                .read = ReadJas, .write = WriteJas, .recognize = false},
    FormatEntry{.id = type_id::kSka, .name = "SKA", .extensions = kSkaExt, .settingsSlot = 17,
                .read = ReadSka, .write = WriteSka},
};

// Every entry reads, and one that cannot be written says why; the slots are the entries' own
// and fit the Picture's option words (slot 0 is left to ids without a format).
constexpr bool TableIsWellFormed() {
  for (size_t i = 0; i < kFormats.size(); ++i) {
    const FormatEntry& f = kFormats[i];
    if (f.id == type_id::kNone || !f.read || (!f.write && !f.writeRefusal)) return false;
    if (f.settingsSlot <= 0 || size_t(f.settingsSlot) >= kCodecOptionSlots) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kFormats[j].id == f.id || kFormats[j].settingsSlot == f.settingsSlot) return false;
    }
  }
  return true;
}
static_assert(TableIsWellFormed());

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool MatchesKey(std::string_view extension, std::string_view key) {
  if (extension.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (AsciiLower(extension[i]) != key[i]) return false;
  }
  return true;
}

}  // namespace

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
      if (MatchesKey(extension, key)) return f.id;
    }
  }
  return type_id::kNone;
}
