/*
 * Converts between top-down rows with red first and a Picture, whose rows are stored bottom-up
 * with blue first. Reading creates the picture with CreateForInterleaved and then passes rows
 * through StoreRow, all in one call or one at a time; writing goes through LoadRow into one packed
 * buffer. The grey decision must be the same in creation and storing, as it sets the bytes per
 * stored pixel.
 */
#include "codecs/io/interleaved.h"

#include <new>

namespace {

void StoreRow(Picture& picture, int32_t y, const uint8_t* source, const InterleavedLayout& layout) {
  const int32_t width = picture.Width();
  const size_t channels = layout.channels;
  uint8_t* pixels = picture.RowStart(y);
  uint8_t* alpha = picture.HasAlphaPlane() ? picture.AlphaPointer(0, y) : nullptr;
  // Same test as in CreateForInterleaved, so one byte per pixel matches the 8-bit picture made
  // there. With asGrey the first of three equal bytes stands for the pixel.
  if (channels <= 2 || layout.asGrey) {
    for (int32_t x = 0; x < width; ++x) {
      pixels[x] = source[size_t(x) * channels];
      if (alpha) alpha[x] = source[size_t(x) * channels + channels - 1];
    }
    return;
  }
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* p = source + size_t(x) * channels;
    pixels[3 * x] = p[2];
    pixels[3 * x + 1] = p[1];
    pixels[3 * x + 2] = p[0];
    // Index 3 exists only in 4-byte pixels; CreateForInterleaved asks for the plane at 2 or 4
    // channels only, which keeps this from reading the next pixel.
    if (alpha) alpha[x] = p[3];
  }
}

void LoadRow(const Picture& picture, int32_t y, uint8_t* target, bool grey, bool withAlpha) {
  const int32_t width = picture.Width();
  const uint32_t channels = (grey ? 1 : 3) + (withAlpha ? 1 : 0);
  const uint8_t* alpha = picture.HasAlphaPlane() ? picture.AlphaPointer(0, y) : nullptr;
  const uint8_t* pixels = picture.RowStart(y);
  const bool colour24 = picture.BitCount() == 24 && !picture.IsPaletted();
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = target + size_t(x) * channels;
    RgbQuad c;
    if (colour24) {
      c = RgbQuad{pixels[3 * x], pixels[3 * x + 1], pixels[3 * x + 2], 0};
    } else {
      c = picture.RawColorAt(x, y, false);
    }
    if (grey) {
      // Green and blue are dropped, so grey suits only pictures whose three colours are equal, as
      // IsGreyPicture can tell.
      p[0] = c.red;
    } else {
      p[0] = c.red;
      p[1] = c.green;
      p[2] = c.blue;
    }
    // Opacity is the last byte: index 1 after grey, 3 after RGB.
    if (withAlpha) p[channels - 1] = alpha ? alpha[x] : 255;
  }
}

}  // namespace

bool CreateForInterleaved(Picture& picture, const InterleavedLayout& layout, int32_t typeId) {
  const bool grey = layout.channels <= 2 || layout.asGrey;
  if (!picture.Create(layout.width, layout.height, grey ? 8 : 24, typeId)) return false;
  if (grey) picture.FillGrayRamp();
  if (layout.alpha && (layout.channels == 2 || layout.channels == 4) && !picture.EnsureAlphaPlane()) {
    picture.Discard();
    picture.Refuse(status::kNoPictureMemory);
    return false;
  }
  return true;
}

void StoreInterleavedRow(Picture& picture, int32_t y, const uint8_t* row, const InterleavedLayout& layout) {
  StoreRow(picture, y, row, layout);
}

bool PictureFromInterleaved(Picture& picture, const uint8_t* rows, const InterleavedLayout& layout, int32_t typeId) {
  if (!CreateForInterleaved(picture, layout, typeId)) return false;
  const int32_t height = int32_t(layout.height);
  // Turns the order over: with height 3, source row 0 goes to picture row 2 and source row 2 to
  // row 0.
  for (int32_t fromTop = 0; fromTop < height; ++fromTop)
    StoreRow(picture, height - 1 - fromTop, rows + size_t(fromTop) * layout.stride, layout);
  return true;
}

bool AllPixelsGrey(const uint8_t* rows, const InterleavedLayout& layout) {
  // One- and two-byte pixels have no p[2] to compare.
  if (layout.channels < 3) return false;
  for (uint32_t y = 0; y < layout.height; ++y) {
    const uint8_t* p = rows + size_t(y) * layout.stride;
    for (uint32_t x = 0; x < layout.width; ++x, p += layout.channels)
      if (p[0] != p[1] || p[1] != p[2]) return false;
  }
  return true;
}

bool IsGreyPicture(const Picture& picture) { return picture.IsPaletted() && picture.IsIdentityGray(); }

std::vector<uint8_t> InterleavedFromPicture(const Picture& picture, bool grey, bool withAlpha) {
  const size_t channels = (grey ? 1 : 3) + (withAlpha ? 1 : 0);
  const size_t rowBytes = size_t(picture.Width()) * channels;
  std::vector<uint8_t> rows;
  try {
    rows.resize(rowBytes * size_t(picture.Height()));
  } catch (const std::bad_alloc&) {
    return {};
  }
  const int32_t height = picture.Height();
  for (int32_t fromTop = 0; fromTop < height; ++fromTop)
    LoadRow(picture, height - 1 - fromTop, rows.data() + size_t(fromTop) * rowBytes, grey, withAlpha);
  return rows;
}
