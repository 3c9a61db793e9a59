// The pieces of an opacity-weighted area shrink that ScaleTo (a whole picture) and
// StreamedScale (rows top first) share, so that both give the same bytes: each colour is
// multiplied by its opacity before the areas are averaged, the opacity is averaged by the same
// rule (as a 24-bit picture of three equal bytes), and the averaged colours are divided by the
// averaged opacity. Transparent pixels then lend none of their hidden colour to the edges they
// border, and the opacity of an edge is the share of it that was opaque.
#pragma once

#include <cstddef>
#include <cstdint>

#include "picture/picture.h"

namespace opacity_weights {

// Whether ScaleTo averages areas for this picture and copy size (24 bits, smaller on both sides).
inline bool AveragesAreas(const Picture& picture, int64_t newWidth, int64_t newHeight) {
  return picture.BitCount() == 24 && picture.Width() > newWidth && picture.Height() > newHeight;
}

// Whether every pixel of the alpha plane is opaque: such a picture shrinks as one without.
bool AllOpaque(const Picture& picture);

// `width` pixels of 3 colour bytes, each multiplied by its opacity (rounded), into `out`.
void WeighRow(const uint8_t* colour, const uint8_t* alpha, size_t width, uint8_t* out);
// `width` opacities, each as the three bytes of a 24-bit pixel, into `out`.
void SpreadOpacity(const uint8_t* alpha, size_t width, uint8_t* out);

// `picture` holds averaged weighted colours and `opacity` (its size, 24 bits) the averaged
// opacity: the opacity becomes the picture's alpha plane, which it must have, and each colour
// is divided by it again (a transparent pixel is black).
void Unweigh(Picture& picture, const Picture& opacity);

}  // namespace opacity_weights
