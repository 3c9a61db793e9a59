// True colour into one palette of at most 256 colours, dithered, for a GIF image: through
// libimagequant, which picks the palette the picture needs (a median cut refined by k-means
// in a perceptual colour space) and spreads the rounding error over the neighbours.
#pragma once

#include <cstdint>

#include "picture/picture.h"

struct QuantiseSettings {
  // 1 for the full error diffusion, 0 for none. A still photo takes it whole; an animation's
  // frames less, since dither noise that changes from frame to frame shows as flicker.
  float dithering = 1.0f;
  // libimagequant's speed, 1 (slowest, best) to 10.
  int speed = 4;
};

// `source` is 24 bits, with an alpha plane or none. `paletted` becomes an 8-bit picture of
// the same size whose palette holds the colours used (ColorsUsed() of them, at least 2); with
// an alpha plane, pixels less than half opaque take one entry of their own, the picture's
// transparent index. False with paletted's lastError when memory runs out.
bool QuantiseToPalette(const Picture& source, Picture& paletted, const QuantiseSettings& settings);
