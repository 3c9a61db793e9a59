/*
 * Maps logical coordinates to canvas pixels and turns shapes into paths of moves, lines and cubic
 * curves. LogicalToCanvas combines the world transform, the window and viewport, and the device
 * mapping; ToCanvas applies it and clamps the result. The shape methods only read the device
 * context and return a path, which is empty when the mapping is unusable. Rectangles are built
 * from Polyline, and ellipses, rounded corners and arcs from EllipseSegment.
 */
#include "codecs/metafile/player/canvas.h"

#include <algorithm>
#include <cmath>

#include "codecs/limits.h"
#include "codecs/metafile/player/canvas_internal.h"

namespace metafile {

Affine Canvas::LogicalToCanvas() const {
  // A zero extent counts as 1, which keeps the divisions below defined.
  const double wx = dc_.windowExt.x ? dc_.windowExt.x : 1, wy = dc_.windowExt.y ? dc_.windowExt.y : 1;
  double sx = 1, sy = 1;
  Point origin = dc_.viewportOrg;
  if (fixedViewport_) {
    sx = width_ / wx, sy = height_ / wy;
    origin = {0, 0};
  } else {
    // Millimetres per logical unit, indexed by map mode. In mode 3, 2540 units are 25.4 mm, which
    // is 96 pixels at the default reference.
    const double mmPerUnit[] = {0, 0, 0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
    switch (dc_.mapMode) {
      case 2: case 3: case 4: case 5: case 6:
        // The y scale is negative because logical y points up in these modes.
        sx = mmPerUnit[dc_.mapMode] * refPxPerMmX_, sy = -mmPerUnit[dc_.mapMode] * refPxPerMmY_;
        break;
      case 7: case 8: {
        sx = (dc_.viewportExt.x ? dc_.viewportExt.x : 1) / wx;
        sy = (dc_.viewportExt.y ? dc_.viewportExt.y : 1) / wy;
        if (dc_.mapMode == 7) {
          // Mode 7 keeps proportions by using the smaller scale on both axes while each keeps its
          // sign: 2 and -0.5 become 0.5 and -0.5.
          const double m = std::min(std::fabs(sx), std::fabs(sy));
          sx = std::copysign(m, sx), sy = std::copysign(m, sy);
        }
        break;
      }
      default: break;
    }
  }
  // The offset puts the window origin exactly on the viewport origin.
  const Affine page{sx, 0, 0, sy, origin.x - dc_.windowOrg.x * sx, origin.y - dc_.windowOrg.y * sy};
  return dc_.world.Then(page).Then(deviceToCanvas_);
}

Point Canvas::ToCanvas(Point logical) const {
  const Point p = LogicalToCanvas().Apply(logical);
  return {Clamp(p.x), Clamp(p.y)};
}

Path Canvas::Polyline(std::span<const Point> points, bool close) const {
  Path path;
  // Too many points give an empty path, which the drawing calls skip, rather than a truncated
  // shape.
  if (points.empty() || points.size() > limits::kMaxShapePoints || !LogicalToCanvas().Usable()) return path;
  path.reserve(points.size() + 1);
  path.push_back({PathOp::kMove, {ToCanvas(points[0])}});
  for (size_t i = 1; i < points.size(); ++i) path.push_back({PathOp::kLine, {ToCanvas(points[i])}});
  if (close) path.push_back({PathOp::kClose, {}});
  return path;
}

Path Canvas::Beziers(std::span<const Point> points, bool fromCurrent) const {
  Path path;
  if (points.size() > limits::kMaxShapePoints || !LogicalToCanvas().Usable()) return path;
  size_t i = 0;
  if (fromCurrent) {
    path.push_back({PathOp::kMove, {ToCanvas(dc_.current)}});
  } else {
    if (points.empty()) return path;
    path.push_back({PathOp::kMove, {ToCanvas(points[0])}});
    i = 1;
  }
  // Takes whole groups of three; one or two points left over are ignored.
  for (; i + 3 <= points.size(); i += 3)
    path.push_back({PathOp::kCurve, {ToCanvas(points[i]), ToCanvas(points[i + 1]), ToCanvas(points[i + 2])}});
  return path;
}

Path Canvas::RectanglePath(const Rect& rect) const {
  const Rect r = Normalized(rect);
  const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
  return Polyline(corners, true);
}

// Part of the ellipse inscribed in `rect`, from angle `from` over `sweep` radians (angles of
// the unit circle before it is stretched to the ellipse, y pointing as the logical y axis),
// as cubic Béziers, which an affine mapping keeps exact.
Path Canvas::EllipseSegment(const Rect& rect, double from, double sweep, bool connect) const {
  Path path;
  if (!LogicalToCanvas().Usable()) return path;
  const double cx = (rect.left + rect.right) / 2, cy = (rect.top + rect.bottom) / 2;
  const double rx = std::fabs(rect.right - rect.left) / 2, ry = std::fabs(rect.bottom - rect.top) / 2;
  auto at = [&](double t) { return Point{cx + rx * std::cos(t), cy + ry * std::sin(t)}; };
  auto tangent = [&](double t) { return Point{-rx * std::sin(t), ry * std::cos(t)}; };
  // When connecting, a line leads from the previous point to the start of the arc; otherwise a new
  // figure begins.
  path.push_back({connect ? PathOp::kLine : PathOp::kMove, {ToCanvas(at(from))}});
  // One curve per quarter turn or part of one. The small subtraction keeps rounding from adding a
  // piece, so a sweep of pi gives 2. Callers keep the sweep within one full turn, which the limit
  // of 4 relies on.
  const int pieces = std::clamp(int(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)), 1, 4);
  const double step = sweep / pieces;
  // The handle length that makes a cubic follow a circular arc, about 0.5523 for a quarter turn.
  // It turns negative with the step, so backward sweeps need no special case.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < pieces; ++i) {
    const double t0 = from + step * i, t1 = t0 + step;
    const Point p0 = at(t0), p3 = at(t1), d0 = tangent(t0), d1 = tangent(t1);
    path.push_back({PathOp::kCurve,
                    {ToCanvas({p0.x + k * d0.x, p0.y + k * d0.y}), ToCanvas({p3.x - k * d1.x, p3.y - k * d1.y}),
                     ToCanvas(p3)}});
  }
  return path;
}

Path Canvas::EllipsePath(const Rect& r) const {
  Path path = EllipseSegment(Normalized(r), 0, 2 * kPi, false);
  if (!path.empty()) path.push_back({PathOp::kClose, {}});
  return path;
}

Path Canvas::RoundRectPath(const Rect& rect, double cornerWidth, double cornerHeight) const {
  const Rect r = Normalized(rect);
  // The corner sizes are full ellipse widths and heights, not radii, and are capped so that
  // opposite corners cannot overlap.
  const double w = std::min(std::fabs(cornerWidth), r.right - r.left);
  const double h = std::min(std::fabs(cornerHeight), r.bottom - r.top);
  if (w <= 0 || h <= 0) return RectanglePath(r);
  Path path;
  auto add = [&](const Rect& corner, double from, bool connect) {
    Path part = EllipseSegment(corner, from, kPi / 2, connect);
    path.insert(path.end(), part.begin(), part.end());
  };
  // The corners run top right, bottom right, bottom left, top left, joined by the connecting
  // lines. On a rectangle 100 wide with corners 20 wide the path starts at x 90 and ends at x 10,
  // and the close draws the top side.
  add({r.right - w, r.top, r.right, r.top + h}, -kPi / 2, false);
  add({r.right - w, r.bottom - h, r.right, r.bottom}, 0, true);
  add({r.left, r.bottom - h, r.left + w, r.bottom}, kPi / 2, true);
  add({r.left, r.top, r.left + w, r.top + h}, kPi, true);
  if (!path.empty()) path.push_back({PathOp::kClose, {}});
  return path;
}

Path Canvas::ArcPath(const Rect& rect, Point start, Point end, ArcKind kind) const {
  const Rect r = Normalized(rect);
  const double cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  // The tiny minimum avoids dividing by zero for a flat rectangle.
  const double rx = std::max((r.right - r.left) / 2, 1e-9), ry = std::max((r.bottom - r.top) / 2, 1e-9);
  // The start and end points need not lie on the ellipse; only their direction counts. Dividing by
  // the radii gives the angle before stretching: with radii 100 and 50, an offset of (100, 50) is
  // 45 degrees.
  const double from = std::atan2((start.y - cy) / ry, (start.x - cx) / rx);
  const double to = std::atan2((end.y - cy) / ry, (end.x - cx) / rx);
  // Arcs turn counter-clockwise as seen on the device unless the direction was switched;
  // a logical y axis pointing up turns that around in logical angles.
  const bool yDownOnDevice = LogicalToCanvas().Det() > 0;
  const bool increasing = dc_.clockwiseArcs == yDownOnDevice;
  // Brings the sweep into one positive turn: from 90 to 0 degrees with increasing angles gives
  // -90, then 270. Matching directions give 0, which stands for the whole ellipse.
  double sweep = std::fmod(increasing ? to - from : from - to, 2 * kPi);
  if (sweep < 0) sweep += 2 * kPi;
  if (sweep < 1e-9) sweep = 2 * kPi;
  Path path = EllipseSegment(r, from, increasing ? sweep : -sweep, false);
  if (path.empty()) return path;
  // A pie goes through the centre before closing; the other closed kind is closed by a straight
  // chord.
  if (kind == ArcKind::kPie) path.push_back({PathOp::kLine, {ToCanvas({cx, cy})}});
  if (kind != ArcKind::kArc) path.push_back({PathOp::kClose, {}});
  return path;
}

Path Canvas::AngleArcPath(Point center, double radius, double startDeg, double sweepDeg) const {
  const Rect r{center.x - radius, center.y - radius, center.x + radius, center.y + radius};
  // Turns beyond the first retrace the same ellipse, so 720 degrees is later cut to one turn. Both
  // angles are negated below, and the path opens with a line so that it joins the figure before
  // it.
  const double sweep = std::clamp(sweepDeg, -3600.0, 3600.0) * kPi / 180;
  // Angles count counter-clockwise with the y axis pointing up.
  return EllipseSegment(r, -std::fmod(startDeg, 360.0) * kPi / 180, -std::clamp(sweep, -2 * kPi, 2 * kPi), true);
}

}  // namespace metafile
