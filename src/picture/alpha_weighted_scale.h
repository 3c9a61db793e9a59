// Resizing a picture whose transparent pixels hold colours nobody sees (an animation's
// cleared canvas, a colour key): each colour counts as much as it is opaque, so that the
// hidden colours do not bleed into the visible edge as a halo, and the opacity is averaged
// as the colours are, so that edges stay smooth.
#pragma once

#include <cstdint>

#include "picture/picture.h"

// ScaleTo(newWidth, newHeight) for a 24-bit picture with an alpha plane, weighting each
// colour by its opacity; any other picture, or one fully opaque, goes through ScaleTo as it
// is. False as ScaleTo fails, with the picture unchanged.
bool ScaleWeightedByAlpha(Picture& picture, int32_t newWidth, int32_t newHeight);

// A 24-bit picture whose transparent colour is a key (PNG's tRNS for RGB): the pixels of that
// colour become transparent in an alpha plane, and the key is no longer the picture's
// transparency. False when memory runs out (the picture is then unchanged); true, doing
// nothing, for any other picture.
bool KeyColourToAlpha(Picture& picture);
