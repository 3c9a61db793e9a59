#include "codecs/formats.h"

#include <array>

namespace {

using namespace std::string_view_literals;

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
const std::array<FormatEntry, 17> kFormats{{
    {type_id::kBmp, "BMP", kBmpExt, ReadBmp, WriteBmp, true},
    {type_id::kJpeg, "JPEG", kJpegExt, ReadJpeg, WriteJpeg, true},
    {type_id::kIco, "ICO", kIcoExt, ReadIco, WriteIco, true},
    {type_id::kGif, "GIF", kGifExt, ReadGif, WriteGif, true},
    {type_id::kPng, "PNG", kPngExt, ReadPng, WritePng, true},
    {type_id::kTiff, "TIFF", kTiffExt, ReadTiff, WriteTiff, true},
    {type_id::kMng, "MNG", kMngExt, ReadMng, WriteMng, true},
    {type_id::kTga, "TGA", kTgaExt, ReadTga, WriteTga, true},
    {type_id::kPcx, "PCX", kPcxExt, ReadPcx, WritePcx, true},
    {type_id::kWbmp, "WBMP", kWbmpExt, ReadWbmp, WriteWbmp, true},
    {type_id::kWmf, "WMF", kWmfExt, ReadWmf, WriteWmf, true},
    {type_id::kJp2, "JP2", kJp2Ext, ReadComponentImage, WriteComponentImage, true},
    {type_id::kJpc, "JPC", kJpcExt, ReadComponentImage, WriteComponentImage, false},
    {type_id::kPgx, "PGX", kPgxExt, ReadComponentImage, WriteComponentImage, false},
    {type_id::kPnm, "PNM", kPnmExt, ReadComponentImage, WriteComponentImage, false},
    {type_id::kRas, "RAS", kRasExt, ReadComponentImage, WriteComponentImage, false},
    {type_id::kSka, "SKA", kSkaExt, ReadSka, WriteSka, true},
}};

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

int32_t TypeIdFromExtension(std::string_view extension) {
  for (const FormatEntry& f : kFormats) {
    for (std::string_view key : f.extensions) {
      if (MatchesKey(extension, key)) return f.id;
    }
  }
  return type_id::kNone;
}
