// TIFF pages written through libtiff (codecs/tiff/tiff_bridge.h): one page whose compression
// follows the source's scheme when libtiff can encode it for the Picture at hand, and the bit
// count's default otherwise.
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
#include "codecs/tiff/tiff_bridge.h"

namespace {

using tiff_io::AllocateZeroed;
using tiff_io::BridgeSize;
using tiff_io::OpenTiff;
using tiff_io::TiffBridge;
using tiff_io::TiffHandle;
using tiff_io::TiffSlot;

constexpr const char* kCannotStartWriting = "initialization fail";
constexpr const char* kSaveFailed = "Error saving TIFF file";

// ------------------------------------------------------------------ writing

struct TiffOutput {
  uint16_t samples = 1;
  uint16_t bits = 8;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
};

TiffOutput PlanOutput(const Picture& picture) {
  TiffOutput out;
  const bool alpha = picture.HasAlphaPlane();
  switch (picture.BitCount()) {
    case 24:
      out.samples = alpha ? 4 : 3;
      out.photometric = PHOTOMETRIC_RGB;
      break;
    case 8:
      out.samples = alpha ? 2 : 1;
      out.photometric = picture.IsIdentityGray() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_PALETTE;
      break;
    case 4:
      out.bits = 4;
      out.photometric = picture.IsIdentityGray() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_PALETTE;
      break;
    default:
      out.bits = 1;
      out.photometric = PHOTOMETRIC_MINISWHITE;
      break;
  }
  return out;
}

// Min-is-white wants 0 to be the lighter colour: when entry 0 is the darker one, the entries
// change places and every pixel bit flips with them, which leaves the look unchanged.
void MakeZeroTheLighterColor(Picture& picture) {
  if (GreyLevel(picture.PaletteEntry(0)) >= GreyLevel(picture.PaletteEntry(1))) return;
  RgbQuad* palette = picture.Palette();
  std::swap(palette[0], palette[1]);
  for (int32_t y = 0; y < picture.Height(); ++y) {
    uint8_t* row = picture.RowStart(y);
    for (uint32_t i = 0; i < picture.Stride(); ++i) row[i] = uint8_t(~row[i]);
  }
}

uint16_t DefaultCompression(uint32_t bitCount) {
  switch (bitCount) {
    case 1: return COMPRESSION_CCITTFAX4;
    case 4:
    case 8: return COMPRESSION_LZW;
    case 24: return COMPRESSION_JPEG;
    default: return COMPRESSION_NONE;
  }
}

// Whether libtiff can write this scheme for these samples. The source's scheme may not suit
// the Picture being written (a fax page resampled to grey, a JPEG page made into a palette),
// and schemes libtiff only decodes (old-style JPEG, NeXT, ThunderScan...) never do.
bool CanEncode(uint16_t scheme, const TiffOutput& out) {
  if (!TIFFIsCODECConfigured(scheme)) return false;
  const bool bilevel = out.samples == 1 && out.bits == 1;
  switch (scheme) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD: return true;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return bilevel;
    case COMPRESSION_JPEG:
      return out.bits == 8 && out.photometric != PHOTOMETRIC_PALETTE && out.samples != 2;
    case COMPRESSION_WEBP: return out.bits == 8 && out.photometric == PHOTOMETRIC_RGB;
    default: return false;
  }
}

uint16_t ChooseCompression(const Picture& picture, const TiffOutput& out) {
  const uint32_t source = picture.Settings().codecOptions[TiffSlot()];
  if (source != 0 && source <= UINT16_MAX && CanEncode(uint16_t(source), out)) return uint16_t(source);
  return DefaultCompression(picture.BitCount());
}

void SetColorMap(TIFF* tif, const Picture& picture, uint16_t bits) {
  const uint32_t count = 1u << bits;
  std::vector<uint16_t> red(count), green(count), blue(count);
  for (uint32_t i = 0; i < count; ++i) {
    const RgbQuad q = picture.PaletteEntry(uint8_t(i));
    red[i] = uint16_t(q.red * 257);
    green[i] = uint16_t(q.green * 257);
    blue[i] = uint16_t(q.blue * 257);
  }
  TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
}

void SetPageTags(TIFF* tif, const Picture& picture, const TiffOutput& out) {
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(0));
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(picture.Width()));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(picture.Height()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, out.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, out.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, out.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, double(picture.DpiX()));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, double(picture.DpiY()));
  if (out.photometric == PHOTOMETRIC_PALETTE) SetColorMap(tif, picture, out.bits);
  // The sample after grey or colour is the alpha plane, its colours not multiplied by it;
  // without the tag other readers take it for a sample of no meaning and show no transparency.
  const uint16_t colourSamples = out.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (out.samples > colourSamples) {
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
  }
  // Two-level pages are written min-is-white, which no grey profile describes.
  if (out.photometric != PHOTOMETRIC_MINISWHITE) {
    const std::span<const uint8_t> profile = icc::ProfileToWrite(picture, out.photometric == PHOTOMETRIC_MINISBLACK);
    if (!profile.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(profile.size()), profile.data());
  }
}

void SetCompression(TIFF* tif, const Picture& picture, const TiffOutput& out) {
  const uint16_t scheme = ChooseCompression(picture, out);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme);
  if (scheme == COMPRESSION_LZW && uint32_t(out.samples) * out.bits >= 8)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  uint32_t rowsPerStrip = TIFFDefaultStripSize(tif, 0);
  if (scheme == COMPRESSION_JPEG) {
    const double quality = std::clamp(double(picture.Settings().jpegQuality) + 0.5, 0.0, 255.0);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, int(uint8_t(quality)));
    rowsPerStrip = (rowsPerStrip + 7) / 8 * 8;
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

// One scanline as libtiff wants it. The buffer is filled afresh for every row: with the
// horizontal predictor libtiff rewrites it in place.
void FillScanline(const Picture& picture, const TiffOutput& out, int32_t y, uint8_t* line) {
  const uint8_t* pixels = picture.RowStart(y);
  const size_t width = size_t(picture.Width());
  if (out.samples == 1) {
    std::memcpy(line, pixels, (width * picture.BitCount() + 7) / 8);
    return;
  }
  const uint8_t* alpha = picture.AlphaPointer(0, y);
  for (size_t x = 0; x < width; ++x) {
    if (out.samples == 2) {
      line[2 * x] = pixels[x];
      line[2 * x + 1] = alpha[x];
      continue;
    }
    uint8_t* p = line + out.samples * x;
    p[0] = pixels[3 * x + 2];
    p[1] = pixels[3 * x + 1];
    p[2] = pixels[3 * x];
    if (out.samples == 4) p[3] = alpha[x];
  }
}

bool WriteRows(TIFF* tif, const Picture& picture, const TiffOutput& out) {
  const tmsize_t scanline = TIFFScanlineSize(tif);
  if (scanline <= 0) return false;
  auto line = AllocateZeroed(uint64_t(scanline));
  if (!line) return false;
  for (int32_t r = 0; r < picture.Height(); ++r) {
    FillScanline(picture, out, picture.Height() - 1 - r, line.get());
    if (TIFFWriteScanline(tif, line.get(), uint32_t(r), 0) < 0) return false;
  }
  return true;
}

}  // namespace

bool WriteTiff(Picture& view, ByteStream& file, int32_t) {
  TiffBridge bridge{&file, file.Tell64()};
  // On an empty stream appending is starting a new file; saying so spares libtiff reading
  // the header of a stream that may be open for writing only.
  const bool empty = BridgeSize(&bridge) == 0;
  TiffHandle tif = OpenTiff(bridge, empty ? "wm" : "am");
  if (!tif) return Fail(view, kCannotStartWriting);
  const TiffOutput out = PlanOutput(view);
  if (out.bits == 1) MakeZeroTheLighterColor(view);
  SetPageTags(tif.get(), view, out);
  SetCompression(tif.get(), view, out);
  if (!WriteRows(tif.get(), view, out) || !TIFFFlush(tif.get())) return Fail(view, kSaveFailed);
  return true;
}
