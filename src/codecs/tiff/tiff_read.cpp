// TIFF pages read through libtiff (codecs/tiff/tiff_bridge.h), whole or row by row.
//
// Reading takes one page: RGB-like photometrics through libtiff's RGBA reader, grey, palette
// and the rest strip by strip (or tile by tile) with our own sample placement.
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/grey_level.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/orientation.h"
#include "codecs/io/resolution.h"
#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"
#include "codecs/row_reader.h"
#include "codecs/tiff/tiff_bridge.h"

namespace {

using tiff_io::AllocateZeroed;
using tiff_io::BridgeOf;
using tiff_io::OpenTiff;
using tiff_io::PixelMessages;
using tiff_io::TiffBridge;
using tiff_io::TiffHandle;
using tiff_io::TiffSlot;

constexpr status::Code kNoMemory = status::kInsufficientMemory;
constexpr const char* kBufferTooLarge = "TIFF: a strip or tile of more than 512 MiB";
constexpr const char* kStripsMisfit = "TIFF: the strips' size does not fit the picture's rows";
constexpr const char* kTilesMisfit = "TIFF: the tiles' size does not fit the picture's rows";
constexpr const char* kTileUnreadable = "TIFF: a tile cannot be read (the file ends early or is damaged)";
constexpr const char* kPaletteTooBig = "TIFF: a palette of more than 24 bits a pixel";
constexpr const char* kNoSuchPage = "TIFF: the file holds no such page";
static_assert(limits::kMaxTiffBufferBytes == uint64_t(512) << 20, "kBufferTooLarge names the ceiling");

// A buffer AllocateZeroed gave none of: beyond the ceiling, or no memory for it.
bool BufferRefused(Picture& picture, uint64_t bytes) {
  return bytes > limits::kMaxTiffBufferBytes ? Fail(picture, kBufferTooLarge) : Fail(picture, kNoMemory);
}

// ------------------------------------------------------------------ reading: page layout

struct TiffPage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowsPerStrip = 0;
  uint16_t samples = 1;
  uint16_t bits = 1;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
};

TiffPage ReadPageTags(TIFF* tif) {
  TiffPage page;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric);
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &page.orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &page.planar);
  if (page.rowsPerStrip > page.height || page.rowsPerStrip == 0) page.rowsPerStrip = page.height;
  return page;
}

// A float from the file as an int, without the undefined conversion of NaN or huge values.
int32_t ToInt(double value) {
  if (!(value == value)) return 0;
  return int32_t(std::clamp(value, double(INT32_MIN), double(INT32_MAX)));
}

void ApplyResolutionAndPosition(Picture& picture, TIFF* tif) {
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  const auto dpiFrom = [unit](float value) {
    double dpi = value;
    if (unit == RESUNIT_CENTIMETER) dpi = dpi * 2.54 + 0.5;
    return UsableDpi(dpi);
  };
  float value = 0;
  if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &value)) picture.SetDpiX(dpiFrom(value));
  if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &value)) picture.SetDpiY(dpiFrom(value));
  if (TIFFGetField(tif, TIFFTAG_XPOSITION, &value)) picture.Settings().offsetX = ToInt(value);
  if (TIFFGetField(tif, TIFFTAG_YPOSITION, &value)) picture.Settings().offsetY = ToInt(value);
}

bool IsRgbLike(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: return true;
    default: return false;
  }
}

bool IsGreyOrPalette(uint16_t photometric) {
  return photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
         photometric == PHOTOMETRIC_PALETTE;
}

// How a page becomes a Picture.
struct TiffLayout {
  bool rgba = false;        // libtiff's RGBA reader does the work
  uint32_t bitCount = 8;    // of the Picture
  bool alpha = false;
  bool lab = false;         // 3 or more samples placed as CIE L*a*b*
  bool bigPalette = false;  // palette indices above 8 bits, looked up into a 24-bit Picture
};

// Our placement handles contiguous samples of up to 32 bits, and tiles whose rows start on
// whole bytes; anything else goes to libtiff's RGBA reader, which takes it or refuses it.
bool StripPathHandles(TIFF* tif, const TiffPage& page) {
  if (page.bits == 0 || page.bits > 32) return false;
  if (page.planar == PLANARCONFIG_SEPARATE && page.samples > 1) return false;
  if (TIFFIsTiled(tif)) {
    uint32_t tileWidth = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    if (tileWidth == 0 || (uint64_t(tileWidth) * page.samples * page.bits) % 8 != 0) return false;
  }
  return true;
}

TiffLayout LayoutFor(TIFF* tif, const TiffPage& page) {
  TiffLayout layout;
  if (IsRgbLike(page.photometric) || !StripPathHandles(tif, page)) {
    layout.rgba = true;
    layout.bitCount = 24;
    layout.alpha = page.samples == 4;
    return layout;
  }
  if (IsGreyOrPalette(page.photometric)) {
    layout.bitCount = page.bits == 1 ? 1 : page.bits == 4 ? 4 : 8;
    if (page.photometric == PHOTOMETRIC_PALETTE && page.bits > 8) {
      layout.bitCount = 24;
      layout.bigPalette = true;
    }
  } else {
    layout.bitCount = page.bits == 4 ? 4 : 8;
  }
  if (page.samples >= 3) {
    layout.bitCount = 24;
    layout.lab = true;
    layout.bigPalette = false;
  }
  layout.alpha = page.samples == 2 || page.samples >= 4;
  return layout;
}

// ------------------------------------------------------------------ reading: palettes

struct ColorMap {
  const uint16_t* red = nullptr;
  const uint16_t* green = nullptr;
  const uint16_t* blue = nullptr;
  uint32_t count = 0;
  bool wide = false;  // some value above 255: the map holds 16-bit values

  uint8_t Scale(uint16_t v) const { return wide ? uint8_t(uint32_t(v) * 255 / 65535) : uint8_t(v); }
  RgbQuad At(uint32_t i) const { return RgbQuad{Scale(blue[i]), Scale(green[i]), Scale(red[i]), 0}; }
};

ColorMap ReadColorMap(TIFF* tif, uint16_t bits) {
  ColorMap map;
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (bits > 24 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return map;
  map.red = red;
  map.green = green;
  map.blue = blue;
  map.count = 1u << bits;  // libtiff accepts a ColorMap only with this many entries
  for (uint32_t i = 0; i < map.count && !map.wide; ++i) map.wide = red[i] > 255 || green[i] > 255 || blue[i] > 255;
  return map;
}

void BuildPalette(Picture& picture, const TiffPage& page, const ColorMap& map) {
  if (!picture.IsPaletted()) return;
  if (page.photometric == PHOTOMETRIC_PALETTE && map.count) {
    for (uint32_t i = 0; i < std::min(map.count, picture.ColorsUsed()); ++i) picture.SetPaletteEntry(uint8_t(i), map.At(i));
    return;
  }
  picture.FillGrayRamp();
  if (page.photometric == PHOTOMETRIC_MINISWHITE) {
    RgbQuad* palette = picture.Palette();
    std::reverse(palette, palette + picture.ColorsUsed());
  }
}

// ------------------------------------------------------------------ reading: sample placement

// Sample i of a decoded row. libtiff hands 16, 24 and 32-bit samples in host order; other
// sizes stay packed most significant bit first.
uint32_t SampleAt(const uint8_t* row, uint64_t i, uint16_t bits) {
  switch (bits) {
    case 8: return row[i];
    case 16: {
      uint16_t v;
      std::memcpy(&v, row + 2 * i, 2);
      return v;
    }
    case 24: return uint32_t(row[3 * i]) | uint32_t(row[3 * i + 1]) << 8 | uint32_t(row[3 * i + 2]) << 16;
    case 32: {
      uint32_t v;
      std::memcpy(&v, row + 4 * i, 4);
      return v;
    }
    default: break;
  }
  const uint64_t firstBit = i * bits;
  uint64_t window = 0;
  const uint64_t firstByte = firstBit / 8;
  const uint64_t lastByte = (firstBit + bits - 1) / 8;
  for (uint64_t b = firstByte; b <= lastByte; ++b) window = window << 8 | row[b];
  const uint64_t spare = (lastByte + 1) * 8 - (firstBit + bits);
  return uint32_t((window >> spare) & ((uint64_t(1) << bits) - 1));
}

// A sample brought to 8 bits: wide samples keep their top byte, narrow ones are stretched.
uint8_t ToByte(uint32_t value, uint16_t bits) {
  if (bits >= 8) return uint8_t(value >> (bits - 8));
  return uint8_t(value * 255 / ((1u << bits) - 1));
}

uint8_t LabChannel(double v) {
  v = v > 0.00304 ? 1.055 * std::pow(v, 0.41667) - 0.055 : 12.92 * v;
  return uint8_t(std::clamp(ToInt(v * 255.0), 0, 255));
}

// CIE L*a*b* (L 0..255, a and b signed) to blue, green, red (D65 white, sRGB primaries).
void LabToBgr(uint8_t l, int8_t a, int8_t b, uint8_t* bgr) {
  const double fy = (l / 2.55 + 16.0) / 116.0;
  const double fx = fy + a * 0.002;
  const double fz = fy - b * 0.005;
  const double x = fx * fx * fx * 0.95047;
  const double y = fy * fy * fy;
  const double z = fz * fz * fz * 1.0883;
  bgr[2] = LabChannel(3.240479 * x - 1.53715 * y - 0.498535 * z);
  bgr[1] = LabChannel(-0.969256 * x + 1.875992 * y + 0.041556 * z);
  bgr[0] = LabChannel(0.055648 * x - 0.204043 * y + 1.057311 * z);
}

// Puts decoded rows into the Picture, top row first.
struct RowPlacer {
  Picture& picture;
  const TiffPage& page;
  const TiffLayout& layout;
  const ColorMap& map;
  // Grey samples above 8 bits: each row's own shift, so that all rows can share the largest.
  std::vector<uint8_t> rowShift;
  // Set when the rows go on as they come (a shrinking read): each row is placed in the
  // picture's only row and handed over, instead of being placed where it belongs. False stops
  // the rows.
  std::function<bool()> rowDone;

  bool CopiesRows() const { return page.samples == 1 && !layout.bigPalette && page.bits == layout.bitCount; }
  bool ShiftsGrey() const {
    return page.bits > 8 && !layout.lab && !layout.bigPalette;
  }

  // False when the rows are to stop.
  bool Place(uint32_t rowFromTop, const uint8_t* raw) {
    if (!rowDone) {
      PlaceAt(picture.Height() - 1 - int32_t(rowFromTop), raw);
      return true;
    }
    PlaceAt(0, raw);
    return rowDone();
  }

  void PlaceAt(int32_t y, const uint8_t* raw) {
    if (CopiesRows()) {
      std::memcpy(picture.RowStart(y), raw, (size_t(page.width) * page.bits + 7) / 8);
      return;
    }
    if (layout.lab) return PlaceLab(y, raw);
    const uint8_t shift = ShiftsGrey() ? RowShift(raw) : 0;
    if (ShiftsGrey() && !rowDone) rowShift[size_t(y)] = shift;
    uint8_t* alpha = layout.alpha ? picture.AlphaPointer(0, y) : nullptr;
    for (uint32_t x = 0; x < page.width; ++x) {
      const uint64_t first = uint64_t(x) * page.samples;
      const uint32_t sample = SampleAt(raw, first, page.bits);
      if (layout.bigPalette) {
        picture.RawPutColor(int32_t(x), y, map.count ? map.At(sample) : RgbQuad{});
      } else {
        picture.RawPutIndex(int32_t(x), y, IndexFor(sample, shift));
      }
      if (alpha) alpha[x] = ToByte(SampleAt(raw, first + 1, page.bits), page.bits);
    }
  }

  uint8_t IndexFor(uint32_t sample, uint8_t shift) const {
    if (ShiftsGrey()) return uint8_t(sample >> shift);
    if (page.photometric == PHOTOMETRIC_PALETTE || page.bits == layout.bitCount) return uint8_t(sample);
    return ToByte(sample, page.bits);
  }

  // How far this row's first samples must move right for its largest to fit 8 bits.
  uint8_t RowShift(const uint8_t* raw) const {
    uint32_t largest = 0;
    for (uint32_t x = 0; x < page.width; ++x)
      largest = std::max(largest, SampleAt(raw, uint64_t(x) * page.samples, page.bits));
    uint8_t shift = 0;
    while ((largest >> shift) > 255) ++shift;
    return shift;
  }

  void PlaceLab(int32_t y, const uint8_t* raw) {
    uint8_t* pixels = picture.RowStart(y);
    uint8_t* alpha = layout.alpha ? picture.AlphaPointer(0, y) : nullptr;
    for (uint32_t x = 0; x < page.width; ++x) {
      const uint64_t first = uint64_t(x) * page.samples;
      const uint8_t l = ToByte(SampleAt(raw, first, page.bits), page.bits);
      const int8_t a = int8_t(ToByte(SampleAt(raw, first + 1, page.bits), page.bits));
      const int8_t b = int8_t(ToByte(SampleAt(raw, first + 2, page.bits), page.bits));
      LabToBgr(l, a, b, pixels + 3 * size_t(x));
      if (alpha) alpha[x] = ToByte(SampleAt(raw, first + 3, page.bits), page.bits);
    }
  }

  // Rows that needed less shift than the widest one move on to the common scale.
  void ShareGreyScale() {
    if (!ShiftsGrey() || rowShift.empty()) return;
    const uint8_t widest = *std::max_element(rowShift.begin(), rowShift.end());
    for (int32_t y = 0; y < picture.Height(); ++y) {
      const uint8_t extra = uint8_t(widest - rowShift[size_t(y)]);
      if (extra == 0) continue;
      for (int32_t x = 0; x < picture.Width(); ++x)
        picture.RawPutIndex(x, y, uint8_t(picture.RawIndexAt(x, y) >> extra));
    }
  }
};


constexpr const char* kNoStripData = "TIFF: no picture data: the first strip or tile cannot be read";
constexpr const char* kStripUnreadable = "TIFF: a strip cannot be read (the file ends early or is damaged)";

// No picture data, with what libtiff said of it when it said something.
bool NoPictureData(TIFF* tif, Picture& picture) {
  const PixelMessages& messages = BridgeOf(TIFFClientdata(tif)).pixelMessages;
  if (messages.count == 0) return Fail(picture, kNoStripData);
  std::string_view said = messages.first;
  if (said.starts_with("TIFF: ")) said.remove_prefix(6);
  return Fail(picture, (std::string(kNoStripData) + " (" + std::string(said) + ")").c_str());
}

// Strip by strip. A strip that cannot be decoded ends the reading; what was read stays, and
// the picture is marked damaged.
bool ReadStrips(TIFF* tif, const TiffPage& page, RowPlacer& placer) {
  const tmsize_t scanline = TIFFScanlineSize(tif);
  const tmsize_t stripSize = TIFFStripSize(tif);
  const auto needed = checked::Mul(uint64_t(page.rowsPerStrip), uint64_t(std::max<tmsize_t>(scanline, 0)));
  if (scanline <= 0 || stripSize <= 0 || !needed || *needed > uint64_t(stripSize))
    return Fail(placer.picture, kStripsMisfit);
  auto strip = AllocateZeroed(uint64_t(stripSize));
  if (!strip) return BufferRefused(placer.picture, uint64_t(stripSize));
  for (uint32_t row = 0; row < page.height; row += page.rowsPerStrip) {
    std::memset(strip.get(), 0, size_t(stripSize));
    if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, 0), strip.get(), stripSize) < 0) {
      if (row == 0) return NoPictureData(tif, placer.picture);
      placer.picture.MarkDamaged(kStripUnreadable);
      break;
    }
    const uint32_t rows = std::min(page.rowsPerStrip, page.height - row);
    for (uint32_t i = 0; i < rows; ++i) {
      if (!placer.Place(row + i, strip.get() + size_t(i) * size_t(scanline))) return false;
    }
  }
  return true;
}

// Tile by tile, a band of tile rows at a time. Tile columns start on whole bytes (checked by
// StripPathHandles), so tile rows are copied into the band's rows bytewise.
bool ReadTiles(TIFF* tif, const TiffPage& page, RowPlacer& placer) {
  uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  const tmsize_t scanline = TIFFScanlineSize(tif);
  const tmsize_t tileSize = TIFFTileSize(tif);
  const tmsize_t tileRow = TIFFTileRowSize(tif);
  const auto bandBytes = checked::Mul(uint64_t(tileHeight), uint64_t(std::max<tmsize_t>(scanline, 0)));
  const auto tileBytes = checked::Mul(uint64_t(tileHeight), uint64_t(std::max<tmsize_t>(tileRow, 0)));
  if (tileHeight == 0 || scanline <= 0 || tileSize <= 0 || tileRow <= 0 || !bandBytes || !tileBytes ||
      *tileBytes > uint64_t(tileSize)) {
    return Fail(placer.picture, kTilesMisfit);
  }
  auto band = AllocateZeroed(*bandBytes);
  auto tile = AllocateZeroed(uint64_t(tileSize));
  if (!band || !tile) return BufferRefused(placer.picture, std::max(*bandBytes, uint64_t(tileSize)));
  const uint64_t bitsPerPixel = uint64_t(page.samples) * page.bits;
  for (uint32_t y = 0; y < page.height; y += tileHeight) {
    const uint32_t rows = std::min(tileHeight, page.height - y);
    std::memset(band.get(), 0, size_t(*bandBytes));
    for (uint32_t x = 0; x < page.width; x += tileWidth) {
      if (TIFFReadTile(tif, tile.get(), x, y, 0, 0) < 0) return Fail(placer.picture, kTileUnreadable);
      const uint64_t column = uint64_t(x) * bitsPerPixel / 8;
      const size_t bytes = size_t(std::min<uint64_t>(uint64_t(tileRow), uint64_t(scanline) - column));
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(band.get() + size_t(r) * size_t(scanline) + column, tile.get() + size_t(r) * size_t(tileRow), bytes);
    }
    for (uint32_t r = 0; r < rows; ++r) {
      if (!placer.Place(y + r, band.get() + size_t(r) * size_t(scanline))) return false;
    }
  }
  return true;
}

// Turns the Picture upright as TIFF 6.0 defines the Orientation values.
void ApplyOrientation(Picture& picture, uint16_t orientation) {
  switch (orientation) {
    case ORIENTATION_TOPRIGHT: picture.MirrorColumns(false, true); break;
    case ORIENTATION_BOTRIGHT:
      picture.FlipRows(false, true);
      picture.MirrorColumns(false, true);
      break;
    case ORIENTATION_BOTLEFT: picture.FlipRows(false, true); break;
    case ORIENTATION_LEFTTOP:
      picture.TurnRight();
      picture.MirrorColumns(false, true);
      break;
    case ORIENTATION_RIGHTTOP: picture.TurnRight(); break;
    case ORIENTATION_RIGHTBOT:
      picture.TurnLeft();
      picture.MirrorColumns(false, true);
      break;
    case ORIENTATION_LEFTBOT: picture.TurnLeft(); break;
    default: break;
  }
  TurnResolution(picture, orientation);
}

bool ReadByPlacement(TIFF* tif, const TiffPage& page, const TiffLayout& layout, Picture& picture) {
  const ColorMap map = page.photometric == PHOTOMETRIC_PALETTE ? ReadColorMap(tif, page.bits) : ColorMap{};
  BuildPalette(picture, page, map);
  RowPlacer placer{picture, page, layout, map, {}, {}};
  if (placer.ShiftsGrey()) placer.rowShift.assign(size_t(page.height), 0);
  const bool ok = TIFFIsTiled(tif) ? ReadTiles(tif, page, placer) : ReadStrips(tif, page, placer);
  if (!ok) return false;
  placer.ShareGreyScale();
  ApplyOrientation(picture, page.orientation);
  return true;
}

// The meaning the file gives its first extra sample: EXTRASAMPLE_ASSOCALPHA, _UNASSALPHA, or
// _UNSPECIFIED when it names none.
uint16_t FirstExtraSample(TIFF* tif) {
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || !kinds) return EXTRASAMPLE_UNSPECIFIED;
  return kinds[0];
}

// libtiff's RGBA reader multiplies the colours of unassociated alpha by it. Told the samples
// are associated, it hands them over as they are: the file's own colours.
void ReadUnassociatedAsStored(TIFF* tif) {
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || !kinds) return;
  std::vector<uint16_t> stored(kinds, kinds + count);
  stored[0] = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, stored.data());
}

// Colours stored multiplied by their alpha are divided back: the Picture keeps colours whole.
void UndoAssociatedAlpha(Picture& picture) {
  const bool grey = picture.IsPaletted();
  if (!picture.HasAlphaPlane() || (grey && !(picture.BitCount() == 8 && picture.IsIdentityGray()))) return;
  const uint32_t channels = grey ? 1 : 3;
  for (int32_t y = 0; y < picture.Height(); ++y) {
    uint8_t* row = picture.RowStart(y);
    const uint8_t* alpha = picture.AlphaPointer(0, y);
    for (int32_t x = 0; x < picture.Width(); ++x) {
      const uint32_t a = alpha[x];
      if (a == 0 || a == 255) continue;
      for (uint32_t c = 0; c < channels; ++c) {
        uint8_t& v = row[channels * size_t(x) + c];
        v = uint8_t(std::min<uint32_t>(255, (uint32_t(v) * 255 + a / 2) / a));
      }
    }
  }
}

// One row of libtiff's RGBA raster into row y of the Picture.
void StoreRgbaRow(const uint32_t* pixels, Picture& picture, int32_t y, bool withAlpha) {
  uint8_t* row = picture.RowStart(y);
  uint8_t* alpha = withAlpha ? picture.AlphaPointer(0, y) : nullptr;
  for (int32_t x = 0; x < picture.Width(); ++x) {
    const uint32_t p = pixels[x];
    row[3 * size_t(x)] = uint8_t(TIFFGetB(p));
    row[3 * size_t(x) + 1] = uint8_t(TIFFGetG(p));
    row[3 * size_t(x) + 2] = uint8_t(TIFFGetR(p));
    if (alpha) alpha[x] = uint8_t(TIFFGetA(p));
  }
}

// libtiff's RGBA reader flips for Orientation 1 to 4 itself but takes 5 to 8 for 1 to 4,
// which would leave such pages mirrored and unturned: for those it reads the rows as stored
// and the Picture is turned afterwards like a placed page.
bool ReadRgba(TIFF* tif, const TiffPage& page, const TiffLayout& layout, Picture& picture) {
  char message[1024];
  if (FirstExtraSample(tif) == EXTRASAMPLE_UNASSALPHA) ReadUnassociatedAsStored(tif);
  // libtiff says what it cannot show (floating-point samples, an unknown colour space...).
  if (!TIFFRGBAImageOK(tif, message)) return Fail(picture, (std::string("TIFF: ") + message).c_str());
  const auto rasterBytes = checked::Mul(uint64_t(page.width) * page.height, 4);
  auto raster = rasterBytes ? AllocateZeroed(*rasterBytes) : nullptr;
  if (!raster) return rasterBytes ? BufferRefused(picture, *rasterBytes) : Fail(picture, kBufferTooLarge);
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) return Fail(picture, (std::string("TIFF: ") + message).c_str());
  UniqueHandle<TIFFRGBAImage, TIFFRGBAImageEnd> ending(&image);
  const bool turnAfterwards = page.orientation >= ORIENTATION_LEFTTOP && page.orientation <= ORIENTATION_LEFTBOT;
  image.req_orientation = ORIENTATION_BOTLEFT;  // row 0 at the bottom, as the Picture keeps it
  if (turnAfterwards) image.orientation = ORIENTATION_TOPLEFT;
  auto* pixels = reinterpret_cast<uint32_t*>(raster.get());
  if (!TIFFRGBAImageGet(&image, pixels, page.width, page.height)) {
    // The reader stops at the first strip or tile it cannot decode; what came before stays.
    // Nothing at all decoded is no picture.
    const size_t count = size_t(page.width) * page.height;
    if (std::all_of(pixels, pixels + count, [](uint32_t p) { return p == 0; })) return NoPictureData(tif, picture);
    picture.MarkDamaged(kStripUnreadable);
  }
  for (uint32_t y = 0; y < page.height; ++y) StoreRgbaRow(pixels + size_t(y) * page.width, picture, int32_t(y), layout.alpha);
  if (turnAfterwards) ApplyOrientation(picture, page.orientation);
  return true;
}

// The page's ICC profile tag; empty without one.
std::vector<uint8_t> PageProfile(TIFF* tif) {
  uint32_t length = 0;
  const uint8_t* profile = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &profile) || !profile || length == 0) return {};
  return std::vector<uint8_t>(profile, profile + length);
}

// The page's ICC profile tag, kept when it fits the pixels as read.
void AttachPageProfile(TIFF* tif, Picture& picture) {
  std::vector<uint8_t> profile = PageProfile(tif);
  if (!profile.empty()) icc::AttachProfile(picture, std::move(profile));
}

bool ReadPage(TIFF* tif, Picture& handler) {
  const TiffPage page = ReadPageTags(tif);
  ApplyResolutionAndPosition(handler, tif);
  handler.Settings().transparentIndex = -1;
  if (page.photometric == PHOTOMETRIC_PALETTE && page.bits > 24) return Fail(handler, kPaletteTooBig);
  const TiffLayout layout = LayoutFor(tif, page);
  // Create's own refusal stands: a size the limit refuses, a width or height of 0, no memory.
  if (!handler.Create(page.width, page.height, layout.bitCount, type_id::kTiff)) return false;
  // Rows a damaged file does not deliver stay 0.
  std::memset(handler.Pixels(), 0, handler.Header().biSizeImage);
  if (layout.alpha && !handler.EnsureAlphaPlane()) return Fail(handler, kNoMemory);
  handler.Settings().codecOptions[TiffSlot()] = page.compression;
  const bool associated = FirstExtraSample(tif) == EXTRASAMPLE_ASSOCALPHA;
  PixelMessages& messages = BridgeOf(TIFFClientdata(tif)).pixelMessages;
  messages = PixelMessages{};
  messages.listening = true;
  const bool read = layout.rgba ? ReadRgba(tif, page, layout, handler) : ReadByPlacement(tif, page, layout, handler);
  messages.listening = false;
  if (!read) return false;
  if (messages.count > 0 && handler.Damage().empty()) handler.MarkDamaged(messages.first);
  if (associated && !layout.lab) UndoAssociatedAlpha(handler);
  AttachPageProfile(tif, handler);
  return true;
}

// ------------------------------------------------------------------ rows in order

// A page's rows in order: each row goes, in the form a whole read stores it, through the
// Picture's only row to the sink.
struct PageStream {
  TIFF* tif;
  const TiffPage& page;
  const TiffLayout& layout;
  Picture& row;
  RowSink& sink;
  bool associated;  // colours stored multiplied by their alpha, divided back row by row

  // False when the rows are to stop.
  bool HandOver() {
    if (associated && !layout.lab) UndoAssociatedAlpha(row);
    return sink.Row(row.RowStart(0), layout.alpha ? row.AlphaPointer(0, 0) : nullptr);
  }
};

// How many rows libtiff decodes at once: a strip, or a row of tiles.
uint32_t BandRows(TIFF* tif, const TiffPage& page) {
  if (!TIFFIsTiled(tif)) return page.rowsPerStrip;
  uint32_t tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  return std::max<uint32_t>(tileHeight, 1);
}

// What the read holds besides the shrink: the decoded strip or tile and the bytes it was
// decoded from, the band of tile rows, and for the RGBA reader its raster of a band.
uint64_t DecoderBytes(TIFF* tif, const TiffPage& page, const TiffLayout& layout) {
  const uint64_t scanline = uint64_t(std::max<tmsize_t>(TIFFScanlineSize(tif), 0));
  const uint64_t band = BandRows(tif, page);
  const uint64_t block = uint64_t(std::max<tmsize_t>(TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif), 0));
  uint64_t bytes = 2 * block + 64 * 1024;
  if (TIFFIsTiled(tif)) bytes += band * scanline;
  if (layout.rgba) bytes += 4 * uint64_t(page.width) * band;
  return bytes;
}

// The RGBA reader a band at a time, top row first: the same pixels it gives the whole page.
bool StreamRgba(PageStream& stream) {
  TIFF* tif = stream.tif;
  const TiffPage& page = stream.page;
  char message[1024];
  if (FirstExtraSample(tif) == EXTRASAMPLE_UNASSALPHA) ReadUnassociatedAsStored(tif);
  if (!TIFFRGBAImageOK(tif, message)) return false;
  const uint32_t band = std::min(BandRows(tif, page), page.height);
  const auto rasterBytes = checked::Mul(uint64_t(page.width) * band, 4);
  auto raster = rasterBytes ? AllocateZeroed(*rasterBytes) : nullptr;
  if (!raster) return false;
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) return false;
  UniqueHandle<TIFFRGBAImage, TIFFRGBAImageEnd> ending(&image);
  image.req_orientation = ORIENTATION_TOPLEFT;
  auto* pixels = reinterpret_cast<uint32_t*>(raster.get());
  for (uint32_t y = 0; y < page.height; y += band) {
    const uint32_t rows = std::min(band, page.height - y);
    image.row_offset = int(y);
    if (!TIFFRGBAImageGet(&image, pixels, page.width, rows)) return false;
    for (uint32_t r = 0; r < rows; ++r) {
      StoreRgbaRow(pixels + size_t(r) * page.width, stream.row, 0, stream.layout.alpha);
      if (!stream.HandOver()) return false;
    }
  }
  return true;
}

// The common photo page, 8-bit RGB in strips without extra samples and with a lossless
// compression, needs none of the RGBA reader's conversions: each row is libtiff's decoded
// scanline with red and blue exchanged, the pixels that reader gives.
bool IsPlainRgbStrips(TIFF* tif, const TiffPage& page, const TiffLayout& layout) {
  const bool lossless = page.compression == COMPRESSION_NONE || page.compression == COMPRESSION_LZW ||
                        page.compression == COMPRESSION_ADOBE_DEFLATE || page.compression == COMPRESSION_DEFLATE ||
                        page.compression == COMPRESSION_PACKBITS;
  return page.photometric == PHOTOMETRIC_RGB && page.bits == 8 && page.samples == 3 &&
         page.planar == PLANARCONFIG_CONTIG && !layout.alpha && lossless && !TIFFIsTiled(tif);
}

bool StreamRgbStrips(PageStream& stream) {
  TIFF* tif = stream.tif;
  const TiffPage& page = stream.page;
  const tmsize_t scanlineBytes = TIFFScanlineSize(tif);
  if (scanlineBytes < tmsize_t(3 * uint64_t(page.width))) return false;
  auto scanline = TryAllocate(size_t(scanlineBytes));
  if (!scanline) return false;
  uint8_t* row = stream.row.RowStart(0);
  for (uint32_t y = 0; y < page.height; ++y) {
    if (TIFFReadScanline(tif, scanline.get(), y, 0) < 0) return false;
    const uint8_t* rgb = scanline.get();
    for (uint32_t x = 0; x < page.width; ++x, rgb += 3) {
      row[3 * size_t(x)] = rgb[2];
      row[3 * size_t(x) + 1] = rgb[1];
      row[3 * size_t(x) + 2] = rgb[0];
    }
    if (!stream.HandOver()) return false;
  }
  return true;
}

bool StreamByPlacement(PageStream& stream, const ColorMap& map) {
  const TiffPage& page = stream.page;
  RowPlacer placer{stream.row, page, stream.layout, map, {}, [&stream] { return stream.HandOver(); }};
  return TIFFIsTiled(stream.tif) ? ReadTiles(stream.tif, page, placer) : ReadStrips(stream.tif, page, placer);
}

// Which pages the rows in order give exactly: upright ones (a turned page is turned whole),
// and no grey of more than 8 bits, whose scale a whole read takes from its largest sample.
bool StreamsExactly(const TiffPage& page, const TiffLayout& layout) {
  if (page.orientation != ORIENTATION_TOPLEFT) return false;
  return layout.rgba || page.bits <= 8 || layout.lab || layout.bigPalette;
}

// Turned pages and grey above 8 bits are read whole.
class TiffRowReader final : public RowReader {
 public:
  explicit TiffRowReader(ByteStream& file) : bridge_{&file, file.Tell64()} {}

  RowAnswer Open(const Picture& settings) {
    tif_ = OpenTiff(bridge_, "rm");
    if (!tif_) return RowAnswer::NotThisWay();
    row_.CopySettings(settings);
    const tdir_t pages = TIFFNumberOfDirectories(tif_.get());
    row_.Settings().frameCount = int32_t(std::min<tdir_t>(pages, INT32_MAX));
    const int32_t index = row_.Settings().frameIndex;
    if (index < 0 || !TIFFSetDirectory(tif_.get(), tdir_t(index))) return RowAnswer::NotThisWay();
    page_ = ReadPageTags(tif_.get());
    if (page_.photometric == PHOTOMETRIC_PALETTE && page_.bits > 24) return RowAnswer::NotThisWay();
    layout_ = LayoutFor(tif_.get(), page_);
    if (page_.width > uint32_t(INT32_MAX) || page_.height > uint32_t(INT32_MAX) || !StreamsExactly(page_, layout_))
      return RowAnswer::NotThisWay();
    facts_.width = page_.width;
    facts_.height = page_.height;
    facts_.bitCount = layout_.bitCount;
    facts_.alpha = layout_.alpha;
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }

  uint64_t HeldBytes(uint64_t) override {
    return DecoderBytes(tif_.get(), page_, layout_) + uint64_t(StrideFor(page_.width, layout_.bitCount)) +
           (layout_.alpha ? uint64_t(page_.width) : 0);
  }

  RowAnswer Start() override {
    ApplyResolutionAndPosition(row_, tif_.get());
    row_.Settings().transparentIndex = -1;
    if (!row_.Create(page_.width, 1, layout_.bitCount, type_id::kTiff)) return RowAnswer::NotThisWay();
    std::memset(row_.Pixels(), 0, row_.Header().biSizeImage);
    if (layout_.alpha && !row_.EnsureAlphaPlane()) return RowAnswer::NotThisWay();
    row_.Settings().codecOptions[TiffSlot()] = page_.compression;
    // The palette first: the copy takes it when the shrink starts.
    if (page_.photometric == PHOTOMETRIC_PALETTE) map_ = ReadColorMap(tif_.get(), page_.bits);
    if (!layout_.rgba) BuildPalette(row_, page_, map_);
    return RowAnswer::Ready();
  }

  const Picture& Layout() const override { return row_; }

  // A strip or tile that cannot be read, or that libtiff complains of, stops the rows; the
  // whole read then gives the file the damaged copy, or the refusal, it always gave.
  RowAnswer ReadRows(RowSink& sink) override {
    TIFF* tif = tif_.get();
    PageStream stream{tif, page_, layout_, row_, sink, FirstExtraSample(tif) == EXTRASAMPLE_ASSOCALPHA};
    bridge_.pixelMessages = PixelMessages{};
    bridge_.pixelMessages.listening = true;
    const bool streamed = IsPlainRgbStrips(tif, page_, layout_) ? StreamRgbStrips(stream)
                          : layout_.rgba                         ? StreamRgba(stream)
                                                                 : StreamByPlacement(stream, map_);
    bridge_.pixelMessages.listening = false;
    const bool whole = streamed && row_.Damage().empty() && bridge_.pixelMessages.count == 0;
    return whole ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }

  std::vector<uint8_t> TakeIccProfile() override { return PageProfile(tif_.get()); }

 private:
  TiffBridge bridge_;
  TiffHandle tif_;
  Picture row_;  // one row of the page as a whole read makes it: palette, settings, alpha
  TiffPage page_;
  TiffLayout layout_;
  ColorMap map_;
  RowFacts facts_;
};

}  // namespace

std::unique_ptr<RowReader> OpenTiffRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest&,
                                        RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<TiffRowReader>(file), answer,
                      [&](TiffRowReader& reader) { return reader.Open(settings); });
}

bool ReadTiff(Picture& handler, ByteStream& file, int32_t) {
  TiffBridge bridge{&file, file.Tell64()};
  TiffHandle tif = OpenTiff(bridge, "rm");
  if (!tif) return Fail(handler, tiff_io::OpenRefusal(bridge).c_str());
  const tdir_t pages = TIFFNumberOfDirectories(tif.get());
  handler.Settings().frameCount = int32_t(std::min<tdir_t>(pages, INT32_MAX));
  const int32_t index = handler.Settings().frameIndex;
  if (index < 0 || !TIFFSetDirectory(tif.get(), tdir_t(index))) return Fail(handler, kNoSuchPage);
  return ReadPage(tif.get(), handler);
}

// libtiff takes the two byte orders, and the magic number of MDI files, which it reads as TIFF.
bool MayBeTiff(std::span<const uint8_t> head) {
  if (head.size() < 2) return true;
  return bytes::StartsWith(head, "II") || bytes::StartsWith(head, "MM") || bytes::StartsWith(head, "EP") || bytes::StartsWith(head, "PE");
}
