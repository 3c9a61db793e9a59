// What the canvas's files share: cairo handles, colours, and coordinates held in range.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <numbers>

#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"
#include "codecs/metafile/player/canvas.h"

namespace metafile {

using limits::kCoordLimit;
inline constexpr double kPi = std::numbers::pi;

using SurfacePtr = UniqueHandle<cairo_surface_t, cairo_surface_destroy>;
using PatternPtr = UniqueHandle<cairo_pattern_t, cairo_pattern_destroy>;

inline double Clamp(double v) {
  if (!(v >= -kCoordLimit)) return -kCoordLimit;  // also catches NaN
  return v > kCoordLimit ? kCoordLimit : v;
}

inline void SetColor(cairo_t* cr, ColorRef c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

inline Rect Normalized(const Rect& r) {
  return {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
          std::max(r.top, r.bottom)};
}

// An image surface holding the bitmap's pixels (opaque); nothing when cairo cannot make it.
SurfacePtr SurfaceFromDib(const Dib& dib);

}  // namespace metafile
