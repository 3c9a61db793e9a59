// ICO icons and CUR cursors: one image of the directory is read (bitmap data with its AND
// mask, or PNG data); one image is written, as PNG data when a side exceeds what the
// directory's size bytes can hold.
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/bmp/dib.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/picture_files.h"

namespace {

constexpr uint16_t kIconType = 1;
constexpr uint16_t kCursorType = 2;
constexpr size_t kIconHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr int32_t kLargestBitmapSide = 255;

constexpr const char* kNotIco = "Not an ICO or CUR file";
constexpr const char* kNoSuchImage = "ICO: the directory holds no such image";
constexpr const char* kDirectoryCut = "ICO: the directory is cut short";
constexpr const char* kDataOutside = "ICO: the image data lies outside the file";
constexpr const char* kBadImage = "ICO: the image data cannot be read";

struct DirectoryEntry {
  uint8_t width = 0;
  uint8_t height = 0;
  uint32_t dataSize = 0;
  uint32_t dataOffset = 0;
};

// The entry that frameIndex names; nothing when the header or the directory is refused.
std::optional<DirectoryEntry> ReadDirectory(Picture& handler, ByteStream& file) {
  uint8_t header[kIconHeaderSize];
  const auto refuse = [&handler](const char* text) -> std::optional<DirectoryEntry> {
    handler.SetLastError(text);
    return std::nullopt;
  };
  if (!bytes::ReadExactly(file, header, sizeof header)) return refuse(kNotIco);
  const uint16_t type = bytes::Le16(header + 2);
  if (bytes::Le16(header) != 0 || (type != kIconType && type != kCursorType)) return refuse(kNotIco);
  const uint16_t count = bytes::Le16(header + 4);
  handler.Settings().frameCount = count;
  const int32_t index = handler.Settings().frameIndex;
  if (index < 0 || index >= count) return refuse(kNoSuchImage);
  std::vector<uint8_t> directory(size_t(count) * kEntrySize);
  if (!bytes::ReadExactly(file, directory.data(), directory.size())) return refuse(kDirectoryCut);
  const uint8_t* e = directory.data() + size_t(index) * kEntrySize;
  return DirectoryEntry{e[0], e[1], bytes::Le32(e + 8), bytes::Le32(e + 12)};
}

bool ReadPngEntry(Picture& handler, ByteStream& file, uint16_t count) {
  Picture png(type_id::kPng);
  png.CopySettings(handler);
  if (!ReadPng(png, file, type_id::kPng)) {
    // An entry that holds no picture is no icon to shrink; pass on why.
    handler.SetLastError(png.LastError());
    return false;
  }
  handler.TakeOver(png, true);
  handler.Settings().frameCount = count;
  handler.Settings().typeId = type_id::kIco;
  return true;
}

bool KnownIconBitCount(uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
}

// The AND mask: one bit per pixel, rows from the bottom, most significant bit first.
class AndMask {
 public:
  AndMask(int32_t width, int32_t height)
      : rowBytes_(size_t((width + 31) / 32) * 4), bits_(rowBytes_ * size_t(height)) {}
  std::vector<uint8_t>& Bytes() { return bits_; }
  bool At(int32_t x, int32_t y) const { return bits_[size_t(y) * rowBytes_ + size_t(x) / 8] & (0x80 >> (x % 8)); }
  void Set(int32_t x, int32_t y) { bits_[size_t(y) * rowBytes_ + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8)); }
  bool AllOnes() const {
    for (uint8_t b : bits_)
      if (b != 0xFF) return false;
    return true;
  }

 private:
  size_t rowBytes_;
  std::vector<uint8_t> bits_;
};

// 32-bit colour data: blue, green, red to the pixel, the fourth byte to the alpha plane.
// Returns whether any fourth byte was non-zero.
bool ReadThirtyTwoBitColors(ByteStream& file, Picture& picture) {
  const size_t width = size_t(picture.Width());
  std::vector<uint8_t> row(width * 4);
  bool anyOpacity = false;
  for (int32_t y = 0; y < picture.Height(); ++y) {
    std::fill(row.begin(), row.end(), 0);
    dib::ReadSome(file, row.data(), row.size());
    uint8_t* out = picture.RowStart(y);
    uint8_t* alpha = picture.AlphaPointer(0, y);
    for (size_t x = 0; x < width; ++x) {
      std::memcpy(out + 3 * x, &row[4 * x], 3);
      alpha[x] = row[4 * x + 3];
      anyOpacity = anyOpacity || row[4 * x + 3] != 0;
    }
  }
  return anyOpacity;
}

// True when the plane holds nothing but 0 where the mask is set and 255 elsewhere, so that
// one transparent colour says all that it says.
bool AlphaIsExactlyMask(const Picture& picture, const AndMask& mask) {
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x)
      if (picture.RawAlphaAt(x, y) != (mask.At(x, y) ? 0 : 255)) return false;
  return true;
}

struct MaskedColor {
  bool anyMasked = false;
  bool oneColour = true;  // every masked pixel shows the same colour
  bool single = true;     // ... and no unmasked pixel shows it
  RgbQuad color{};
  int32_t index = 0;
};

// `single` holds when every masked pixel shows one colour that no unmasked pixel shows, so
// that the colour alone can say which pixels are transparent.
MaskedColor FindMaskedColor(const Picture& picture, const AndMask& mask) {
  MaskedColor found;
  for (int32_t y = 0; y < picture.Height(); ++y) {
    for (int32_t x = 0; x < picture.Width(); ++x) {
      if (!mask.At(x, y)) continue;
      RgbQuad c = picture.RawColorAt(x, y, false);
      c.reserved = 0;
      if (!found.anyMasked) {
        found = MaskedColor{true, true, true, c, picture.IsPaletted() ? picture.RawIndexAt(x, y) : 0};
      } else if (!(c == found.color)) {
        found.oneColour = found.single = false;
        return found;
      }
    }
  }
  for (int32_t y = 0; y < picture.Height() && found.single; ++y) {
    for (int32_t x = 0; x < picture.Width(); ++x) {
      RgbQuad c = picture.RawColorAt(x, y, false);
      c.reserved = 0;
      if (!mask.At(x, y) && c == found.color) {
        found.single = false;
        break;
      }
    }
  }
  return found;
}

// A 1- or 4-bit picture becomes one of the next bit count with the same palette and indices,
// which leaves palette entries free for the transparent pixels.
bool WidenPalettedBits(Picture& picture) {
  const uint32_t bits = picture.BitCount() == 1 ? 4 : 8;
  Picture wider(picture.TypeId());
  wider.CopySettings(picture);
  if (!wider.Create(uint32_t(picture.Width()), uint32_t(picture.Height()), bits, picture.TypeId())) return false;
  std::memset(wider.Pixels(), 0, wider.Header().biSizeImage);
  // The new entries are black, or continue the levels 0, 1, 2 ... of a palette that holds
  // them, which stays a grey picture for the writers that take only those.
  const bool levels = picture.IsIdentityGray();
  for (uint32_t i = 0; i < wider.ColorsUsed(); ++i) {
    const RgbQuad added = levels ? RgbQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0} : RgbQuad{};
    wider.SetPaletteEntry(uint8_t(i), i < picture.ColorsUsed() ? picture.PaletteEntry(uint8_t(i)) : added);
  }
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x) wider.RawPutIndex(x, y, picture.RawIndexAt(x, y));
  wider.SetXPelsPerMeter(picture.Header().biXPelsPerMeter);
  wider.SetYPelsPerMeter(picture.Header().biYPelsPerMeter);
  return picture.TakeOver(wider, false);
}

// The highest palette index that no pixel uses, or -1.
int32_t HighestUnusedIndex(const Picture& picture) {
  std::vector<bool> used(picture.ColorsUsed(), false);
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x) used[picture.RawIndexAt(x, y)] = true;
  for (int32_t i = int32_t(picture.ColorsUsed()) - 1; i >= 0; --i)
    if (!used[size_t(i)]) return i;
  return -1;
}

// The fully transparent pixels of the alpha plane, as a mask.
AndMask MaskOfClearPixels(const Picture& picture) {
  AndMask mask(picture.Width(), picture.Height());
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x)
      if (picture.RawAlphaAt(x, y) == 0) mask.Set(x, y);
  return mask;
}

// Turns the AND mask into the picture's transparency: a single transparent colour or index
// where that says everything, an alpha plane otherwise.
void ApplyMask(Picture& picture, const AndMask& mask, bool hasOwnAlpha) {
  picture.EnsureAlphaPlane();
  bool anyMasked = false;
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x)
      if (mask.At(x, y)) {
        picture.PutAlpha(x, y, 0);
        anyMasked = true;
      }
  if (!anyMasked && !hasOwnAlpha) picture.DropAlphaPlane();

  const MaskedColor masked = FindMaskedColor(picture, mask);
  // Soft edges of a 32-bit icon cannot be said by one colour: keep its plane then.
  const bool planeSaysMore = hasOwnAlpha && picture.HasAlphaPlane() && !AlphaIsExactlyMask(picture, mask);
  if (masked.anyMasked && masked.single && !planeSaysMore) {
    picture.SetTransparentColor(masked.color);
    picture.Settings().transparentIndex = masked.index;
    picture.DropAlphaPlane();
  }

  if (picture.BitCount() > 8 || !anyMasked) return;
  int32_t unused = HighestUnusedIndex(picture);
  // Every entry in use and the masked colour shown elsewhere too (black in a 1-bit cursor):
  // a wider palette gives the transparent pixels an entry of their own.
  if (unused < 0 && !masked.single && picture.BitCount() < 8 && WidenPalettedBits(picture))
    unused = HighestUnusedIndex(picture);
  if (unused < 0) {
    // An 8-bit palette with every entry in use: the masked colour is the best one can say.
    if (masked.oneColour) {
      picture.Settings().transparentIndex = masked.index;
      picture.DropAlphaPlane();
    }
    return;
  }
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x)
      if (mask.At(x, y)) picture.RawPutIndex(x, y, uint8_t(unused));
  picture.Settings().transparentIndex = unused;
  picture.DropAlphaPlane();
}

bool ReadBitmapEntry(Picture& handler, ByteStream& file, const DirectoryEntry& entry) {
  uint8_t raw[dib::kInfoHeaderSize];
  if (!bytes::ReadExactly(file, raw, sizeof raw)) return Fail(handler, kBadImage);
  const BitmapInfoHeader info = dib::ParseInfoHeader(raw);
  // A side of 0 here would only make an empty picture; odd bit counts have no layout we know.
  if (entry.width == 0 || entry.height == 0 || !KnownIconBitCount(info.biBitCount)) return Fail(handler, kBadImage);
  if (!handler.Create(entry.width, entry.height, info.biBitCount, type_id::kIco)) return false;
  std::memset(handler.Pixels(), 0, size_t(handler.Stride()) * handler.Height());

  const uint64_t paletteCount = info.biClrUsed != 0 ? info.biClrUsed : handler.ColorsUsed();
  dib::ReadPalette(file, handler, paletteCount, 4, true);

  const bool thirtyTwoBits = info.biBitCount > 24;
  bool hasOwnAlpha = false;
  if (thirtyTwoBits) {
    if (!handler.EnsureAlphaPlane()) return false;
    hasOwnAlpha = ReadThirtyTwoBitColors(file, handler);
    // Fourth bytes all 0 are an icon that never used them: its transparency is the mask's.
    if (!hasOwnAlpha) handler.DropAlphaPlane();
  } else {
    dib::ReadSome(file, handler.Pixels(), size_t(handler.Stride()) * handler.Height());
  }

  AndMask mask(handler.Width(), handler.Height());
  if (hasOwnAlpha) {
    // An alpha that says anything decides alone, as the desktop draws such icons: the AND mask
    // of many files is coarser than their alpha or left over from another image.
    ApplyMask(handler, MaskOfClearPixels(handler), true);
    return true;
  }
  if (!bytes::ReadExactly(file, mask.Bytes().data(), mask.Bytes().size())) return true;
  if (mask.AllOnes()) {
    handler.Settings().transparentIndex = 0;
    handler.InvertColors();
    return true;
  }
  ApplyMask(handler, mask, hasOwnAlpha);
  return true;
}

}  // namespace

bool ReadIco(Picture& handler, ByteStream& file, int32_t) {
  const int32_t start = file.Tell();
  const auto entry = ReadDirectory(handler, file);
  if (!entry) return false;
  const int64_t available = int64_t(file.Size()) - start;
  if (start < 0 || available <= 0 || entry->dataOffset >= uint64_t(available)) return Fail(handler, kDataOutside);
  file.Seek(int32_t(start + int64_t(entry->dataOffset)), SEEK_SET);
  if (entry->width == 0 && entry->height == 0)
    return ReadPngEntry(handler, file, uint16_t(handler.Settings().frameCount));
  return ReadBitmapEntry(handler, file, *entry);
}

namespace {

struct IconSizes {
  uint32_t bitCount;
  uint32_t colorBytes;
  uint32_t maskRowBytes;
  uint32_t maskBytes;
};

IconSizes SizesFor(const Picture& view) {
  const uint32_t width = uint32_t(view.Width()), height = uint32_t(view.Height());
  IconSizes s{view.BitCount(), view.Header().biSizeImage, (width + 31) / 32 * 4, 0};
  s.maskBytes = s.maskRowBytes * height;
  if (view.BitCount() == 24 && view.HasAlphaPlane()) {
    s.bitCount = 32;
    s.colorBytes = width * height * 4;
  }
  return s;
}

std::vector<uint8_t> IconHeaderAndEntry(const Picture& view, const IconSizes& sizes, bool pngData,
                                        uint32_t dataSize) {
  std::vector<uint8_t> out;
  bytes::AppendLe16(out, 0);
  bytes::AppendLe16(out, kIconType);
  bytes::AppendLe16(out, 1);
  out.push_back(pngData ? 0 : uint8_t(view.Width()));
  out.push_back(pngData ? 0 : uint8_t(view.Height()));
  out.push_back(uint8_t(view.ColorsUsed()));
  out.push_back(0);
  bytes::AppendLe16(out, 0);  // planes
  bytes::AppendLe16(out, sizes.bitCount);
  bytes::AppendLe32(out, dataSize);
  bytes::AppendLe32(out, uint32_t(kIconHeaderSize + kEntrySize));
  return out;
}

bool WritePngEntry(Picture& view, ByteStream& file, const IconSizes& sizes) {
  Picture copy(view, true, false, true);
  MemoryStream png;
  if (!png.Open()) return false;
  if (!WritePng(copy, png, type_id::kPng)) {
    view.SetLastError(copy.LastError());
    return false;
  }
  const int32_t length = png.Size();
  const auto head = IconHeaderAndEntry(view, sizes, true, uint32_t(length));
  file.Write(head.data(), 1, head.size());
  file.Write(png.GetData(), 1, size_t(length));
  return true;
}

bool SameColor(RgbQuad a, RgbQuad b) { return a.blue == b.blue && a.green == b.green && a.red == b.red; }

// A pixel is masked when it is fully transparent by any of the picture's means.
AndMask MaskFor(const Picture& view) {
  AndMask mask(view.Width(), view.Height());
  const bool paletteAlpha = view.PaletteUsesAlpha();
  const bool transparent = view.Settings().transparentIndex >= 0;
  const RgbQuad transparentColor = view.TransparentColor();
  for (int32_t y = 0; y < view.Height(); ++y) {
    for (int32_t x = 0; x < view.Width(); ++x) {
      const RgbQuad c = view.RawColorAt(x, y, false);
      // A paletted picture's transparent pixels are those of its transparent index: an opaque
      // entry may show the same colour.
      const bool transparentPixel =
          transparent && (view.IsPaletted() ? view.RawIndexAt(x, y) == view.Settings().transparentIndex
                                            : SameColor(c, transparentColor));
      if ((view.HasAlphaPlane() && view.RawAlphaAt(x, y) == 0) || (paletteAlpha && c.reserved == 0) ||
          transparentPixel)
        mask.Set(x, y);
    }
  }
  return mask;
}

void AppendColorData(std::vector<uint8_t>& out, const Picture& view, const IconSizes& sizes) {
  if (sizes.bitCount != 32) {
    out.insert(out.end(), view.Pixels(), view.Pixels() + sizes.colorBytes);
    return;
  }
  for (int32_t y = 0; y < view.Height(); ++y) {
    const uint8_t* in = view.RowStart(y);
    for (int32_t x = 0; x < view.Width(); ++x) {
      out.insert(out.end(), in + 3 * x, in + 3 * x + 3);
      out.push_back(view.RawAlphaAt(x, y));
    }
  }
}

void WriteBitmapEntry(Picture& view, ByteStream& file, const IconSizes& sizes) {
  const uint32_t dataSize =
      uint32_t(dib::kInfoHeaderSize) + view.PaletteByteCount() + sizes.colorBytes + sizes.maskBytes;
  std::vector<uint8_t> out = IconHeaderAndEntry(view, sizes, false, dataSize);
  BitmapInfoHeader h;
  h.biSize = uint32_t(dib::kInfoHeaderSize);
  h.biWidth = view.Width();
  h.biHeight = view.Height() * 2;  // colour rows and mask rows
  h.biPlanes = 1;
  h.biBitCount = uint16_t(sizes.bitCount);
  h.biSizeImage = sizes.colorBytes;
  dib::AppendInfoHeader(out, h);
  const int32_t transparentIndex = view.Settings().transparentIndex;
  for (uint32_t i = 0; i < view.ColorsUsed(); ++i) {
    const RgbQuad e = int32_t(i) == transparentIndex ? RgbQuad{} : view.Palette()[i];
    out.insert(out.end(), {e.blue, e.green, e.red, e.reserved});
  }
  AppendColorData(out, view, sizes);
  AndMask mask = MaskFor(view);
  out.insert(out.end(), mask.Bytes().begin(), mask.Bytes().end());
  file.Write(out.data(), 1, out.size());
}

}  // namespace

bool WriteIco(Picture& view, ByteStream& file, int32_t) {
  if (view.BitCount() <= 8 && !view.IsPaletted()) return false;
  const IconSizes sizes = SizesFor(view);
  if (view.Width() > kLargestBitmapSide || view.Height() > kLargestBitmapSide)
    return WritePngEntry(view, file, sizes);
  WriteBitmapEntry(view, file, sizes);
  return true;
}

// A reserved word of 0, then type 1 (icon) or 2 (cursor).
bool MayBeIco(std::span<const uint8_t> head) {
  if (head.size() < 4) return true;
  const uint16_t type = bytes::Le16(head.data() + 2);
  return bytes::Le16(head.data()) == 0 && (type == 1 || type == 2);
}
