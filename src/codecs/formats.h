// Picture type ids and the one table of formats: everything the program knows about a format
// outside its own folder is a field of its entry here. Reading, recognition, writing, the
// shrink run and the fuzzers all walk this table. Adding a format is one entry in formats.cpp
// (with its id below and its reader and writer declared at the end) plus its folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "codecs/metadata_blocks.h"
#include "picture/picture.h"

class ByteStream;
class FrameWriter;
class RowReader;
struct AnimationHeader;
struct RowRequest;
struct RowAnswer;

// A format's way to its rows in order (declared again in codecs/row_reader.h, which says what
// a row reader does).
using OpenRowReader = std::unique_ptr<RowReader> (*)(ByteStream& file, const Picture& settings, int32_t id,
                                                    const RowRequest& request, RowAnswer& answer);
// A format's writer of animations (declared again in codecs/frame_writer.h, which says what
// it does).
using OpenFrameWriter = std::unique_ptr<FrameWriter> (*)(ByteStream& file, const AnimationHeader& header,
                                                        const Picture& settings);

namespace type_id {
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kBmp = 1;
inline constexpr int32_t kGif = 2;
inline constexpr int32_t kJpeg = 3;
inline constexpr int32_t kPng = 4;
inline constexpr int32_t kIco = 5;
inline constexpr int32_t kTiff = 6;
inline constexpr int32_t kTga = 7;
inline constexpr int32_t kPcx = 8;
inline constexpr int32_t kWbmp = 9;
inline constexpr int32_t kWmf = 10;
inline constexpr int32_t kJp2 = 11;
inline constexpr int32_t kJpc = 12;
inline constexpr int32_t kPgx = 13;
inline constexpr int32_t kPnm = 14;
inline constexpr int32_t kRas = 15;
inline constexpr int32_t kMng = 17;
inline constexpr int32_t kSka = 18;
inline constexpr int32_t kWebp = 19;
inline constexpr int32_t kHeic = 20;
inline constexpr int32_t kAvif = 21;
inline constexpr int32_t kJxl = 22;
}  // namespace type_id

// A reader fills `handler`, a fresh Picture holding a copy of the caller's settings, from the
// stream's current position. `id` is the id asked for, 0 during recognition (the JPEG 2000
// family then finds its kind itself). On failure it leaves its text in handler's lastError.
using FormatReader = bool (*)(Picture& handler, ByteStream& file, int32_t id);
// A writer writes `view`, a view of the caller's Picture (it owns nothing), at the stream's
// current position.
using FormatWriter = bool (*)(Picture& view, ByteStream& file, int32_t id);

// How many bytes from the stream's position recognition looks at before it runs any reader.
inline constexpr size_t kSignatureBytes = 64;
// Whether a file that starts with `head` (its first kSignatureBytes bytes, all of them when
// the file is shorter) may be one the reader accepts. It must answer true for every file the
// reader accepts; when its bytes cannot tell, it answers true.
using SignatureCheck = bool (*)(std::span<const uint8_t> head);

// The check of a format whose files have nothing to tell them by: every file may be one.
bool AnyBytes(std::span<const uint8_t> head);

struct FormatEntry {
  int32_t id = type_id::kNone;
  std::string_view name;
  // Extension keys, compared case-insensitively: with an extension's first three letters, or
  // with the whole extension when `wholeExtension` is set.
  std::span<const std::string_view> extensions;
  bool wholeExtension = false;
  // The index of the format's word in a Picture's codecOptions.
  int32_t settingsSlot = 0;
  FormatReader read = nullptr;
  // Null for a format that is read only: writing it fails with `writeRefusal`.
  FormatWriter write = nullptr;
  const char* writeRefusal = nullptr;
  // The writer keeps an alpha plane (as alpha, a mask, a fourth plane or a transparent index).
  bool writesAlpha = false;
  // The writer puts the picture's ICC profile into the file; a copy in a format without this
  // has its pixels turned into sRGB instead (codecs/color/icc.h).
  bool carriesIccProfile = false;
  // Set for a format whose EXIF and XMP only its writer can store (codecs/metadata_blocks.h).
  MetadataWriter writeWithMetadata = nullptr;
  // The writer's encoder takes tens of milliseconds even for a tiny picture: the fuzzers,
  // which write every decoded input in every format, write these formats for few inputs.
  bool slowWriter = false;
  // Tried during recognition, in table order (one entry per reader), when `signature` allows.
  bool recognize = true;
  SignatureCheck signature = AnyBytes;
  // A failed typed read still tells the caller how many frames (pages, images) the file has.
  bool keepsFrameCount = false;
  // Set when the format hands its rows out in order (codecs/row_reader.h), so that a copy can
  // be shrunk while the file is decoded.
  OpenRowReader openRows = nullptr;
  // Set for a format that holds animations: `openFrames` opens a file of more than one frame
  // as a row reader that hands out every frame composited (and answers NotThisWay for a
  // single picture, which the still reads take); `writeFrames` writes an animated copy.
  OpenRowReader openFrames = nullptr;
  OpenFrameWriter writeFrames = nullptr;
};

// Every format, in recognition order.
std::span<const FormatEntry> Formats();
const FormatEntry* FormatForId(int32_t id);

int32_t TypeIdFromExtension(std::string_view extension);

// The format's slot in a Picture's codecOptions; 0 for ids without a format.
int32_t TypeSlotFromId(int32_t id);

// Each format's reader, writer and check of the first bytes, defined in the format's own folder.
#define PIXTRIM_FORMAT(Name)                                       \
  bool Read##Name(Picture& handler, ByteStream& file, int32_t id); \
  bool Write##Name(Picture& view, ByteStream& file, int32_t id);   \
  bool MayBe##Name(std::span<const uint8_t> head);
PIXTRIM_FORMAT(Bmp)
PIXTRIM_FORMAT(Jpeg)
PIXTRIM_FORMAT(Ico)
PIXTRIM_FORMAT(Gif)
PIXTRIM_FORMAT(Png)
PIXTRIM_FORMAT(Tiff)
PIXTRIM_FORMAT(Mng)
PIXTRIM_FORMAT(Tga)
PIXTRIM_FORMAT(Pcx)
PIXTRIM_FORMAT(Wbmp)
PIXTRIM_FORMAT(ComponentImage)
PIXTRIM_FORMAT(Ska)
PIXTRIM_FORMAT(Webp)
PIXTRIM_FORMAT(Heif)
PIXTRIM_FORMAT(Jxl)
#undef PIXTRIM_FORMAT
bool ReadWmf(Picture& handler, ByteStream& file, int32_t id);
bool MayBeWmf(std::span<const uint8_t> head);

// Each row reader, defined in the format's own folder.
#define PIXTRIM_ROW_READER(Name)                                                                    \
  std::unique_ptr<RowReader> Open##Name##Rows(ByteStream& file, const Picture& settings, int32_t id, \
                                              const RowRequest& request, RowAnswer& answer);
PIXTRIM_ROW_READER(Jpeg)
PIXTRIM_ROW_READER(Jxl)
PIXTRIM_ROW_READER(Png)
PIXTRIM_ROW_READER(Tiff)
PIXTRIM_ROW_READER(Heif)
PIXTRIM_ROW_READER(Bmp)
PIXTRIM_ROW_READER(ComponentImage)
PIXTRIM_ROW_READER(Webp)
#undef PIXTRIM_ROW_READER

// Each animation reader and writer, defined in the format's own folder.
#define PIXTRIM_ANIMATION(Name)                                                                       \
  std::unique_ptr<RowReader> Open##Name##Frames(ByteStream& file, const Picture& settings, int32_t id,   \
                                                const RowRequest& request, RowAnswer& answer);          \
  std::unique_ptr<FrameWriter> Open##Name##FrameWriter(ByteStream& file, const AnimationHeader& header, \
                                                       const Picture& settings);
PIXTRIM_ANIMATION(Gif)
PIXTRIM_ANIMATION(Png)
PIXTRIM_ANIMATION(Webp)
#undef PIXTRIM_ANIMATION
