/*
 * Puts colours and opacities into rows of the same three-byte layout for averaging, then turns the
 * two averages back into colour and alpha in place.
 */
#include "picture/opacity_weights.h"

#include <algorithm>

namespace opacity_weights {

bool AllOpaque(const Picture& picture) {
  const uint8_t* alpha = picture.AlphaPointer(0, 0);
  // The plane is scanned as one run, so its rows must follow each other without padding.
  const size_t count = size_t(picture.Width()) * size_t(picture.Height());
  return std::all_of(alpha, alpha + count, [](uint8_t a) { return a == 255; });
}

void WeighRow(const uint8_t* colour, const uint8_t* alpha, size_t width, uint8_t* out) {
  for (size_t x = 0; x < width; ++x) {
    const unsigned a = alpha[x];
    // Adding 127 rounds to nearest: colour 200 at opacity 128 gives 25727 / 255 = 100.
    for (size_t s = 0; s < 3; ++s) out[3 * x + s] = uint8_t((colour[3 * x + s] * a + 127) / 255);
  }
}

void SpreadOpacity(const uint8_t* alpha, size_t width, uint8_t* out) {
  for (size_t x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = alpha[x];
}

void Unweigh(Picture& picture, const Picture& opacity) {
  for (int32_t y = 0; y < picture.Height(); ++y) {
    const uint8_t* weight = opacity.RowStart(y);
    uint8_t* alpha = picture.AlphaPointer(0, y);
    uint8_t* colour = picture.RowStart(y);
    for (int32_t x = 0; x < picture.Width(); ++x) {
      const int a = weight[3 * x];
      alpha[x] = uint8_t(a);
      // Zero opacity must bypass the division. A colour above its opacity would overflow the byte,
      // so 3 over 2, which gives 383, is held to 255.
      for (int s = 0; s < 3; ++s)
        colour[3 * x + s] = a == 0 ? 0 : uint8_t(std::min(255, (colour[3 * x + s] * 255 + a / 2) / a));
    }
  }
}

}  // namespace opacity_weights
