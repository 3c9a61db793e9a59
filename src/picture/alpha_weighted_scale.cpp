#include "picture/alpha_weighted_scale.h"

#include <algorithm>

namespace {

bool AllOpaque(const Picture& picture) {
  const uint8_t* alpha = picture.AlphaPointer(0, 0);
  const size_t count = size_t(picture.Width()) * size_t(picture.Height());
  return std::all_of(alpha, alpha + count, [](uint8_t a) { return a == 255; });
}

uint8_t Multiplied(uint8_t colour, uint8_t alpha) { return uint8_t((colour * alpha + 127) / 255); }

// The colours divided by their opacity again (the picture's alpha plane).
void Unmultiply(Picture& picture) {
  for (int32_t y = 0; y < picture.Height(); ++y) {
    const uint8_t* alpha = picture.AlphaPointer(0, y);
    uint8_t* colour = picture.RowStart(y);
    for (int32_t x = 0; x < picture.Width(); ++x) {
      const int a = alpha[x];
      for (int s = 0; s < 3; ++s)
        colour[3 * x + s] = a == 0 ? 0 : uint8_t(std::min(255, (colour[3 * x + s] * 255 + a / 2) / a));
    }
  }
}

}  // namespace

bool ScaleWeightedByAlpha(Picture& picture, int32_t newWidth, int32_t newHeight) {
  if (picture.BitCount() != 24 || !picture.HasAlphaPlane() || !picture.HasPixels() || AllOpaque(picture))
    return picture.ScaleTo(newWidth, newHeight, 4, nullptr);
  const int32_t width = picture.Width(), height = picture.Height();
  // The opacity as a picture of its own, resized by the same rule as the colours.
  Picture opacity(0);
  if (!opacity.Create(uint32_t(width), uint32_t(height), 24, picture.TypeId())) return false;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* alpha = picture.AlphaPointer(0, y);
    uint8_t* out = opacity.RowStart(y);
    uint8_t* colour = picture.RowStart(y);
    for (int32_t x = 0; x < width; ++x) {
      out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = alpha[x];
      for (int s = 0; s < 3; ++s) colour[3 * x + s] = Multiplied(colour[3 * x + s], alpha[x]);
    }
  }
  if (!opacity.ScaleTo(newWidth, newHeight, 4, nullptr) || !picture.ScaleTo(newWidth, newHeight, 4, nullptr) ||
      !picture.EnsureAlphaPlane()) {
    if (opacity.LastError()[0] != '\0' && picture.LastError()[0] == '\0') picture.SetLastError(opacity.LastError());
    if (picture.Width() == width && picture.Height() == height) Unmultiply(picture);
    return false;
  }
  // The resize sampled the old opacity; the averaged one replaces it.
  for (int32_t y = 0; y < newHeight; ++y) {
    const uint8_t* weight = opacity.RowStart(y);
    uint8_t* alpha = picture.AlphaPointer(0, y);
    for (int32_t x = 0; x < newWidth; ++x) alpha[x] = weight[3 * x];
  }
  Unmultiply(picture);
  return true;
}

bool KeyColourToAlpha(Picture& picture) {
  if (picture.BitCount() != 24 || picture.IsPaletted() || !picture.HasTransparency() || !picture.HasPixels())
    return true;
  const bool hadAlpha = picture.HasAlphaPlane();
  if (!picture.EnsureAlphaPlane()) return false;
  const RgbQuad key = picture.Settings().transparentColor;
  for (int32_t y = 0; y < picture.Height(); ++y) {
    const uint8_t* p = picture.RowStart(y);
    uint8_t* alpha = picture.AlphaPointer(0, y);
    for (int32_t x = 0; x < picture.Width(); ++x, p += 3) {
      const bool isKey = p[0] == key.blue && p[1] == key.green && p[2] == key.red;
      if (!hadAlpha) alpha[x] = 255;
      if (isKey) alpha[x] = 0;
    }
  }
  picture.Settings().transparentIndex = -1;
  return true;
}
