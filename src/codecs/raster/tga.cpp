// Truevision TGA: colour-mapped, true-colour and grey files, plain or run-length coded.
// The writer makes plain files with the origin at the bottom left.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/buffered_reader.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/picture_files.h"

namespace {

constexpr const char* kNotTga = "Not a TGA";
constexpr const char* kUnknownType = "Unknown TGA image type";
constexpr const char* kBadHeader = "TGA: a colour map of more than 256 entries, or a depth other than 8, 15, 16, 24 or 32 bits";
constexpr status::Code kEndsEarly = status::kEndsBeforeItsPixels;
constexpr status::Code kNoMemory = status::kNoPictureMemory;
constexpr const char* kBadDepth = "Bit depth must be 8 or 24";
constexpr const char* kTooLarge = "Image too large for TGA";
constexpr const char* kNoColorMap = "colour-mapped TGA without a colour map";

constexpr size_t kHeaderSize = 18;
constexpr uint8_t kTopOrigin = 0x20;
constexpr uint8_t kRightToLeft = 0x10;

struct TgaHeader {
  uint8_t idLength = 0;
  uint8_t colorMapType = 0;
  uint8_t imageType = 0;
  uint16_t colorMapFirst = 0;
  uint16_t colorMapLength = 0;
  uint8_t colorMapEntryBits = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t depth = 0;
  uint8_t descriptor = 0;
};

using bytes::Le16;
using bytes::PutLe16;

TgaHeader ParseHeader(const uint8_t* b) {
  TgaHeader h;
  h.idLength = b[0];
  h.colorMapType = b[1];
  h.imageType = b[2];
  h.colorMapFirst = Le16(b + 3);
  h.colorMapLength = Le16(b + 5);
  h.colorMapEntryBits = b[7];
  h.width = Le16(b + 12);
  h.height = Le16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return h;
}

bool IsKnownType(uint8_t type) {
  return type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
}

bool IsRunLength(uint8_t type) { return type >= 9; }
bool IsGrey(uint8_t type) { return type == 3 || type == 11; }

bool IsKnownDepth(uint8_t depth) {
  return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
}

size_t BytesPerPixel(uint8_t depth) { return (depth + 7) / 8; }

// A colour map entry takes as many bytes as its size says; reading a fixed three bytes would
// shift every pixel after a 16- or 32-bit map.
size_t BytesPerMapEntry(uint8_t entryBits) {
  if (entryBits == 15 || entryBits == 16) return 2;
  if (entryBits == 32) return 4;
  return 3;
}

// A 5-bit channel spread over 8 bits by repeating its top bits: 31 becomes 255, not 248.
uint8_t FromFiveBits(uint32_t v) {
  v &= 0x1F;
  return uint8_t(v << 3 | v >> 2);
}

RgbQuad ColorFrom16(uint16_t c) {
  RgbQuad q;
  q.blue = FromFiveBits(c);
  q.green = FromFiveBits(c >> 5);
  q.red = FromFiveBits(c >> 10);
  return q;
}

bool IsColorMapped(uint8_t type) { return type == 1 || type == 9; }

// Grey pixels of two bytes: the grey level and its opacity.
bool IsGreyWithAlpha(const TgaHeader& h) { return IsGrey(h.imageType) && h.depth == 16; }

// Reads the colour map into palette entries first .. first + length - 1 (those past 255 are
// dropped); a map cut short by the end of the file leaves its missing entries black.
std::array<RgbQuad, 256> ReadColorMap(ByteStream& file, const TgaHeader& h) {
  std::array<RgbQuad, 256> palette{};
  const size_t entryBytes = BytesPerMapEntry(h.colorMapEntryBits);
  std::vector<uint8_t> map(size_t(h.colorMapLength) * entryBytes, 0);
  if (!map.empty()) file.Read(map.data(), 1, map.size());
  for (size_t i = 0; i < h.colorMapLength; ++i) {
    const size_t index = h.colorMapFirst + i;
    if (index >= palette.size()) break;
    const uint8_t* e = map.data() + i * entryBytes;
    if (entryBytes == 2) {
      palette[index] = ColorFrom16(Le16(e));
    } else {
      palette[index].blue = e[0];
      palette[index].green = e[1];
      palette[index].red = e[2];
      if (entryBytes == 4) palette[index].reserved = e[3];
    }
  }
  return palette;
}

// A 32-bit map whose fourth bytes are not all 0 gives each entry its opacity; all 0 is a map
// that never used them, which stays opaque.
bool MapCarriesOpacity(const TgaHeader& h, std::array<RgbQuad, 256>& palette) {
  const bool any = h.colorMapEntryBits == 32 &&
                   std::any_of(palette.begin(), palette.end(), [](const RgbQuad& q) { return q.reserved != 0; });
  if (!any) {
    for (RgbQuad& q : palette) q.reserved = 0;
    return false;
  }
  // Entries the map does not reach show nothing of the picture: opaque like the rest.
  for (size_t i = 0; i < palette.size(); ++i) {
    if (i < h.colorMapFirst || i >= size_t(h.colorMapFirst) + h.colorMapLength) palette[i].reserved = 255;
  }
  return true;
}

// The least number of bytes that can hold every row but the last one plus something of the
// last: a file shorter than that fails as corrupted whatever it holds, so it is refused
// before the picture is allocated.
uint64_t LeastDataBytes(const TgaHeader& h) {
  const uint64_t bpp = BytesPerPixel(h.depth);
  const uint64_t leadingPixels = uint64_t(h.width) * (h.height - 1u);
  if (!IsRunLength(h.imageType)) return leadingPixels * bpp + 1;
  // A packet covers at most 128 pixels and costs its header byte plus at least one pixel.
  return std::max<uint64_t>(1, (leadingPixels + 127) / 128 * (1 + bpp));
}

// Turns one row of file pixels into stored row y of the picture.
void StoreRow(Picture& picture, const uint8_t* in, int32_t y, uint8_t depth) {
  uint8_t* out = picture.RowStart(y);
  const int32_t width = picture.Width();
  if (depth == 16 && picture.IsPaletted()) {  // grey and opacity
    uint8_t* alpha = picture.AlphaPointer(0, y);
    for (int32_t x = 0; x < width; ++x) {
      out[x] = in[2 * x];
      alpha[x] = in[2 * x + 1];
    }
    return;
  }
  switch (depth) {
    case 8:
      std::memcpy(out, in, size_t(width));
      break;
    case 15:
    case 16:
      for (int32_t x = 0; x < width; ++x) {
        const RgbQuad q = ColorFrom16(Le16(in + 2 * x));
        out[3 * x] = q.blue;
        out[3 * x + 1] = q.green;
        out[3 * x + 2] = q.red;
      }
      break;
    case 24:
      std::memcpy(out, in, size_t(width) * 3);
      break;
    case 32: {
      uint8_t* alpha = picture.AlphaPointer(0, y);
      for (int32_t x = 0; x < width; ++x) {
        std::memcpy(out + 3 * x, in + 4 * x, 3);
        alpha[x] = in[4 * x + 3];
      }
      break;
    }
  }
}

// Run-length packets may run on from one row into the next, so the packet in progress
// outlives a row.
class RunLengthRows {
 public:
  RunLengthRows(BufferedReader& source, size_t bytesPerPixel) : source_(source), bpp_(bytesPerPixel) {}

  // True when the next row can get nothing from the file: no bytes left and no repeated
  // pixel still pending.
  bool Exhausted() { return !(left_ > 0 && repeat_) && source_.AtEnd(); }

  // Fills a row of `pixels` pixels; pixels the data does not reach keep their bytes. False
  // when the data ended before the row did.
  bool ReadRow(uint8_t* row, size_t pixels) {
    size_t x = 0;
    while (x < pixels) {
      if (left_ == 0 && !StartPacket()) return false;
      const size_t n = std::min(left_, pixels - x);
      if (repeat_) {
        for (size_t i = 0; i < n; ++i) std::memcpy(row + (x + i) * bpp_, pixel_.data(), bpp_);
      } else if (source_.Take(row + x * bpp_, n * bpp_) < n * bpp_) {
        left_ = 0;
        return false;
      }
      x += n;
      left_ -= n;
    }
    return true;
  }

 private:
  bool StartPacket() {
    const int head = source_.Next();
    if (head < 0) return false;
    repeat_ = (head & 0x80) != 0;
    left_ = size_t(head & 0x7F) + 1;
    if (repeat_ && source_.Take(pixel_.data(), bpp_) < bpp_) {
      left_ = 0;
      return false;
    }
    return true;
  }

  BufferedReader& source_;
  size_t bpp_;
  size_t left_ = 0;
  bool repeat_ = false;
  std::array<uint8_t, 4> pixel_{};
};

bool ReadRows(Picture& picture, ByteStream& file, const TgaHeader& h) {
  const size_t bpp = BytesPerPixel(h.depth);
  const size_t rowBytes = size_t(h.width) * bpp;
  const bool topFirst = (h.descriptor & kTopOrigin) != 0;
  BufferedReader source(file);
  RunLengthRows packets(source, bpp);
  std::vector<uint8_t> row(rowBytes);
  const bool runLength = IsRunLength(h.imageType);
  for (int32_t i = 0; i < h.height; ++i) {
    // Pixels a short last row does not reach stay 0.
    if (runLength ? packets.Exhausted() : source.AtEnd()) return Fail(picture, kEndsEarly);
    std::fill(row.begin(), row.end(), 0);
    const bool whole = runLength ? packets.ReadRow(row.data(), h.width) : source.Take(row.data(), rowBytes) == rowBytes;
    if (!whole) picture.MarkDamaged("TGA: the file ends before the last row");
    StoreRow(picture, row.data(), topFirst ? h.height - 1 - i : i, h.depth);
  }
  return true;
}

}  // namespace

bool ReadTga(Picture& handler, ByteStream& file, int32_t) {
  uint8_t raw[kHeaderSize];
  if (file.Read(raw, 1, kHeaderSize) != kHeaderSize) return Fail(handler, kNotTga);
  const TgaHeader h = ParseHeader(raw);
  if (!IsKnownType(h.imageType)) return Fail(handler, kUnknownType);
  if (h.width == 0 || h.height == 0) return Fail(handler, status::kEmptyPicture);
  if (h.colorMapLength > 256 || !IsKnownDepth(h.depth)) return Fail(handler, kBadHeader);
  // Its pixels are indices into a map it does not have: there is nothing to show them with.
  if (IsColorMapped(h.imageType) && (h.colorMapType == 0 || h.colorMapLength == 0)) return Fail(handler, kNoColorMap);

  if (h.idLength > 0) {
    uint8_t id[255];
    file.Read(id, 1, h.idLength);
  }
  std::array<RgbQuad, 256> palette{};
  if (h.colorMapType != 0) palette = ReadColorMap(file, h);

  const std::optional<uint64_t> left = BytesLeft(file);
  if (left && *left < LeastDataBytes(h)) return Fail(handler, kEndsEarly);

  const bool greyAlpha = IsGreyWithAlpha(h);
  if (!handler.Create(h.width, h.height, greyAlpha ? 8 : h.depth, type_id::kTga)) return false;
  if ((h.depth == 32 || greyAlpha) && !handler.EnsureAlphaPlane()) return Fail(handler, kNoMemory);
  std::memset(handler.Pixels(), 0, size_t(handler.Stride()) * handler.Height());
  if (handler.IsPaletted()) {
    const bool mapOpacity = !IsGrey(h.imageType) && MapCarriesOpacity(h, palette);
    handler.LoadPalette(palette.data(), 256);
    handler.Settings().paletteAlphaOn = mapOpacity;
    if (IsGrey(h.imageType)) handler.FillGrayRamp();
  }

  if (!ReadRows(handler, file, h)) return false;
  if ((h.descriptor & kRightToLeft) && !handler.MirrorColumns(false, true)) return Fail(handler, kNoMemory);
  return true;
}

bool WriteTga(Picture& view, ByteStream& file, int32_t) {
  const uint32_t bits = view.BitCount();
  if (bits < 8) return Fail(view, kBadDepth);
  // The header holds the size in 16 bits; a larger picture would come out unreadable.
  if (view.Width() > 0xFFFF || view.Height() > 0xFFFF) return Fail(view, kTooLarge);

  // A paletted picture with an alpha plane (grey+alpha files read that way) has opacity per
  // pixel, which a colour map cannot hold: it is written in true colour with its alpha.
  const bool withAlpha = view.HasAlphaPlane();
  const bool paletted = bits == 8 && !withAlpha;
  // Entries with an opacity of their own are written with it, in a 32-bit map.
  const bool mapAlpha = paletted && view.Settings().paletteAlphaOn && view.PaletteUsesAlpha();
  const size_t mapEntryBytes = mapAlpha ? 4 : 3;
  uint8_t header[kHeaderSize] = {};
  header[1] = paletted ? 1 : 0;
  header[2] = paletted ? 1 : 2;
  PutLe16(header + 5, paletted ? 256 : 0);
  header[7] = uint8_t(paletted ? 8 * mapEntryBytes : 0);
  PutLe16(header + 12, uint32_t(view.Width()));
  PutLe16(header + 14, uint32_t(view.Height()));
  header[16] = paletted ? 8 : (withAlpha ? 32 : 24);
  file.Write(header, 1, sizeof header);

  if (paletted) {
    uint8_t map[256 * 4];
    const RgbQuad* palette = view.Palette();
    for (size_t i = 0; i < 256; ++i) {
      uint8_t* entry = map + mapEntryBytes * i;
      entry[0] = palette[i].blue;
      entry[1] = palette[i].green;
      entry[2] = palette[i].red;
      if (mapAlpha) entry[3] = palette[i].reserved;
    }
    file.Write(map, 1, 256 * mapEntryBytes);
  }

  const size_t width = size_t(view.Width());
  const RgbQuad* palette = bits == 8 ? view.Palette() : nullptr;
  std::vector<uint8_t> row(width * 4);
  for (int32_t y = 0; y < view.Height(); ++y) {
    const uint8_t* in = view.RowStart(y);
    if (!withAlpha) {
      file.Write(in, 1, width * (paletted ? 1 : 3));
      continue;
    }
    const uint8_t* alpha = view.AlphaPointer(0, y);
    for (size_t x = 0; x < width; ++x) {
      uint8_t* out = &row[4 * x];
      if (palette) {
        const RgbQuad& entry = palette[in[x]];
        out[0] = entry.blue;
        out[1] = entry.green;
        out[2] = entry.red;
      } else {
        std::memcpy(out, in + 3 * x, 3);
      }
      out[3] = alpha[x];
    }
    file.Write(row.data(), 1, row.size());
  }
  return true;
}

// TGA has no magic; its 18-byte header must name a known image type and pixel depth, a size
// that is not empty and a colour map of at most 256 entries.
bool MayBeTga(std::span<const uint8_t> head) {
  if (head.size() < 18) return true;
  const uint8_t type = head[2];
  const uint8_t depth = head[16];
  const bool knownType = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool knownDepth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
  return knownType && knownDepth && bytes::Le16(head.data() + 5) <= 256 && bytes::Le16(head.data() + 12) != 0 &&
         bytes::Le16(head.data() + 14) != 0;
}
