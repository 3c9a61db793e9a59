// Points and affine mappings of the metafile player.
#pragma once

#include <cmath>

namespace metafile {

struct Point {
  double x = 0, y = 0;
};

// x' = a x + c y + e, y' = b x + d y + f (cairo's order).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  Point Apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // This transform followed by `next`.
  Affine Then(const Affine& n) const {
    return {n.a * a + n.c * b, n.b * a + n.d * b, n.a * c + n.c * d,
            n.b * c + n.d * d, n.a * e + n.c * f + n.e, n.b * e + n.d * f + n.f};
  }
  double Det() const { return a * d - b * c; }
  // Finite and invertible.
  bool Usable() const {
    const double det = Det();
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e) &&
           std::isfinite(f) && std::isfinite(det) && std::fabs(det) > 1e-12;
  }
};

}  // namespace metafile
