/*
 * Holds the constant table that ties each picture format's id to its reader, writer, extension
 * keys and options slot, and answers lookups in it by id or by extension. The table is built at
 * compile time and never changes afterwards, so the lookups share no mutable state and need no
 * set-up call. A compile-time check rejects clashing ids or slots, which lets the id lookups stop
 * at the first hit. An extension leads to an id, and an id leads to its entry or its slot; each
 * step has a plain "no format" answer of zero or null.
 */
#include "codecs/formats.h"

#include <array>

namespace {

using namespace std::string_view_literals;

// The formats' checks of the first bytes live beside their readers: each asks only what its
// reader refuses a file for before anything else, so that it can never turn away a file the
// reader would take. A head too short to show those bytes passes.

constexpr std::array kBmpExt{"bmp"sv};
// Keys are lower case and at least three characters long, because matching folds only the
// extension's case and may read three characters of the key. Under the three-letter rule "jpe"
// already accepts "jpeg".
constexpr std::array kJpegExt{"jpg"sv, "jpe"sv, "jfi"sv, "jpeg"sv, "jfif"sv};
constexpr std::array kIcoExt{"ico"sv, "cur"sv};
constexpr std::array kGifExt{"gif"sv};
constexpr std::array kPngExt{"png"sv};
constexpr std::array kTiffExt{"tif"sv, "tiff"sv};
constexpr std::array kMngExt{"mng"sv, "jng"sv};
constexpr std::array kTgaExt{"tga"sv};
constexpr std::array kPcxExt{"pcx"sv};
constexpr std::array kWbmpExt{"wbm"sv, "wbmp"sv};
constexpr std::array kWmfExt{"wmf"sv, "emf"sv};
constexpr std::array kJp2Ext{"jp2"sv, "j2k"sv};
constexpr std::array kJpcExt{"jpc"sv, "j2c"sv};
constexpr std::array kPgxExt{"pgx"sv};
constexpr std::array kPnmExt{"pnm"sv, "pgm"sv, "ppm"sv};
constexpr std::array kRasExt{"ras"sv};
constexpr std::array kSkaExt{"ska"sv};
// Goes with wholeExtension in its entry: on three letters alone, "webm" would be taken for this
// format.
constexpr std::array kWebpExt{"webp"sv};
constexpr std::array kHeicExt{"heic"sv, "heif"sv, "hif"sv};
// Also matched whole, since the first three letters would claim "avi" files.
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
                .read = ReadGif, .write = WriteGif, .writesAlpha = true, .signature = MayBeGif, .keepsFrameCount = true,
                .openFrames = OpenGifFrames, .writeFrames = OpenGifFrameWriter},
    FormatEntry{.id = type_id::kPng, .name = "PNG", .extensions = kPngExt, .settingsSlot = 4,
                .read = ReadPng, .write = WritePng, .writesAlpha = true, .carriesIccProfile = true, .signature = MayBePng,
                .openRows = OpenPngRows, .openFrames = OpenPngFrames, .writeFrames = OpenPngFrameWriter},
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
                .read = ReadComponentImage, .write = WriteComponentImage, .writesAlpha = true, .signature = MayBeComponentImage},
    FormatEntry{.id = type_id::kJpc, .name = "JPC", .extensions = kJpcExt, .settingsSlot = 12,
                .read = ReadComponentImage, .write = WriteComponentImage, .writesAlpha = true, .recognize = false, .signature = MayBeComponentImage},
    FormatEntry{.id = type_id::kPgx, .name = "PGX", .extensions = kPgxExt, .settingsSlot = 13,
                .read = ReadComponentImage, .write = WriteComponentImage, .recognize = false, .signature = MayBeComponentImage,
                .openRows = OpenComponentImageRows},
    FormatEntry{.id = type_id::kPnm, .name = "PNM", .extensions = kPnmExt, .settingsSlot = 14,
                .read = ReadComponentImage, .write = WriteComponentImage, .recognize = false, .signature = MayBeComponentImage,
                .openRows = OpenComponentImageRows},
    FormatEntry{.id = type_id::kRas, .name = "RAS", .extensions = kRasExt, .settingsSlot = 15,
                .read = ReadComponentImage, .write = WriteComponentImage, .recognize = false, .signature = MayBeComponentImage},
    FormatEntry{.id = type_id::kSka, .name = "SKA", .extensions = kSkaExt, .settingsSlot = 17,
                .read = ReadSka, .write = WriteSka, .signature = MayBeSka},
    FormatEntry{.id = type_id::kWebp, .name = "WebP", .extensions = kWebpExt, .wholeExtension = true,
                .settingsSlot = 18, .read = ReadWebp, .write = WriteWebp, .writesAlpha = true, .carriesIccProfile = true,
                .signature = MayBeWebp, .openRows = OpenWebpRows, .openFrames = OpenWebpFrames,
                .writeFrames = OpenWebpFrameWriter},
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
                .signature = MayBeJxl, .openRows = OpenJxlRows},
};

// Ids and settings slots are each entry's own, and the slots fit the Picture's option words
// (slot 0 is left to ids without a format).
constexpr bool IdsAndSlotsAreDistinct() {
  // Ids and slots are checked separately because they do not run in step: MNG has id 17 but slot
  // 16, WebP id 19 but slot 18.
  for (size_t i = 0; i < kFormats.size(); ++i) {
    const FormatEntry& f = kFormats[i];
    // The sign test has to come before the cast, which would turn a negative slot into a huge
    // size_t.
    if (f.id == type_id::kNone || f.settingsSlot <= 0 || size_t(f.settingsSlot) >= kCodecOptionSlots) return false;
    // Comparing with the earlier entries only is enough: each pair is met once, when i reaches the
    // later of the two.
    for (size_t j = 0; j < i; ++j) {
      if (kFormats[j].id == f.id || kFormats[j].settingsSlot == f.settingsSlot) return false;
    }
  }
  return true;
}
// A duplicated id or slot, or one out of range, stops the build instead of letting two formats
// share an options word.
static_assert(IdsAndSlotsAreDistinct());

// Independent of the locale; bytes outside A to Z come back unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// With `whole` unset, "JPEG" against "jpe" compares three letters and matches. With it set,
// "heics" against "heic" fails on length, 5 against 4.
bool MatchesKey(std::string_view extension, std::string_view key, bool whole) {
  const size_t length = whole ? key.size() : 3;
  // Extensions that are too short, the empty one included, are refused here, so the loop never
  // indexes past their end.
  if (extension.size() < length || (whole && extension.size() != length)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (AsciiLower(extension[i]) != key[i]) return false;
  }
  return true;
}

}  // namespace

// The default signature of a FormatEntry: an entry that names no check is never ruled out by its
// first bytes.
bool AnyBytes(std::span<const uint8_t>) { return true; }

// The span views the static table itself, so it and pointers to its entries stay valid for the
// whole run.
std::span<const FormatEntry> Formats() { return kFormats; }

// Finds entries whether or not recognition tries them. The pointer leads into the table and is not
// the caller's to free.
const FormatEntry* FormatForId(int32_t id) {
  for (const FormatEntry& f : kFormats) {
    if (f.id == id) return &f;
  }
  // Reached for kNone and for unassigned ids such as 16, so callers must test for null.
  return nullptr;
}

// For example id 19 gives slot 18, while id 16 has no entry and gives 0.
int32_t TypeSlotFromId(int32_t id) {
  const FormatEntry* format = FormatForId(id);
  return format ? format->settingsSlot : 0;
}

// Expects the extension without its dot: ".tif" would be compared as ".ti" and match nothing.
// "TIFF" matches the key "tif" and gives 6.
int32_t TypeIdFromExtension(std::string_view extension) {
  for (const FormatEntry& f : kFormats) {
    for (std::string_view key : f.extensions) {
      // The first match in table order wins, so a new three-letter key can take extensions away
      // from entries further down.
      if (MatchesKey(extension, key, f.wholeExtension)) return f.id;
    }
  }
  return type_id::kNone;
}
