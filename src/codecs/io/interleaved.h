// Pictures to and from the interleaved top-down rows the newer codec libraries work with:
// red, green, blue (and alpha) bytes per pixel, or grey (and alpha).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture/picture.h"

struct InterleavedLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;     // bytes from one row to the next
  uint32_t channels = 0;  // bytes per pixel: 1 or 2 grey, 3 or 4 RGB
  bool alpha = false;     // the last byte of a pixel of 2 or 4 is its opacity, kept as the alpha plane
  bool asGrey = false;    // RGB rows whose pixels are all grey (see AllPixelsGrey): stored as grey
};

// Creates the picture (8-bit identity grey for 1 and 2 channels or `asGrey`, otherwise 24 bits;
// an alpha plane when `alpha`) and fills it from the rows. False with the Picture's text when
// the picture cannot be made.
bool PictureFromInterleaved(Picture& picture, const uint8_t* rows, const InterleavedLayout& layout, int32_t typeId);

// PictureFromInterleaved in two steps, for a reader that hands the rows on one at a time:
// the picture the rows become, without its pixels (`layout.height` rows), and one top-down row
// stored at the picture's row `y`.
bool CreateForInterleaved(Picture& picture, const InterleavedLayout& layout, int32_t typeId);
void StoreInterleavedRow(Picture& picture, int32_t y, const uint8_t* row, const InterleavedLayout& layout);

// Whether every pixel of RGB (or RGBA) rows has equal red, green and blue: a grey picture that
// a decoder handed out as colour.
bool AllPixelsGrey(const uint8_t* rows, const InterleavedLayout& layout);

// Whether the picture is identity grey (written as one channel where a format can).
bool IsGreyPicture(const Picture& picture);

// The picture as interleaved rows, top row first, rows packed: grey or RGB, plus alpha when
// `withAlpha` (opaque where the picture has no alpha plane). Empty when memory runs out.
std::vector<uint8_t> InterleavedFromPicture(const Picture& picture, bool grey, bool withAlpha);
