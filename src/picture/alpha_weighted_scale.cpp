#include "picture/alpha_weighted_scale.h"

#include <algorithm>

#include "picture/opacity_weights.h"

namespace {

// The colours divided by their opacity again (the picture's alpha plane), after a failed resize.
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

// ScaleTo weighs the colours itself when it averages areas; a bilinear resize (a copy larger
// on a side) is weighted here, around it.
bool ScaleWeightedByAlpha(Picture& picture, int32_t newWidth, int32_t newHeight) {
  if (picture.BitCount() != 24 || !picture.HasAlphaPlane() || !picture.HasPixels() ||
      opacity_weights::AveragesAreas(picture, newWidth, newHeight) || opacity_weights::AllOpaque(picture))
    return picture.ScaleTo(newWidth, newHeight, 4, nullptr);
  const int32_t width = picture.Width(), height = picture.Height();
  // The opacity as a picture of its own, resized by the same rule as the colours.
  Picture opacity(0);
  if (!opacity.Create(uint32_t(width), uint32_t(height), 24, picture.TypeId())) return false;
  for (int32_t y = 0; y < height; ++y) {
    opacity_weights::SpreadOpacity(picture.AlphaPointer(0, y), size_t(width), opacity.RowStart(y));
    opacity_weights::WeighRow(picture.RowStart(y), picture.AlphaPointer(0, y), size_t(width), picture.RowStart(y));
  }
  if (!opacity.ScaleTo(newWidth, newHeight, 4, nullptr) || !picture.ScaleTo(newWidth, newHeight, 4, nullptr) ||
      !picture.EnsureAlphaPlane()) {
    if (opacity.LastError()[0] != '\0' && picture.LastError()[0] == '\0') picture.SetLastError(opacity.LastError());
    if (picture.Width() == width && picture.Height() == height) Unmultiply(picture);
    return false;
  }
  // The resize sampled the old opacity; the averaged one replaces it.
  opacity_weights::Unweigh(picture, opacity);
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
