/*
 * Builds paths in canvas pixels, replays them into a cairo context and fills or strokes them with
 * the pen and brush held in dc_. A typical draw loads the path, sets the source from the pen or
 * brush, asks Charge whether the drawing budget still covers the work, and only then paints. While
 * a path bracket is open, Stroke and FillAndStroke collect into path_ instead, so the calls that
 * end a bracket must clear pathOpen_ before they draw. Once the budget is spent Charge refuses
 * further work and Ok turns false; TakeRows hands out the resulting pixels.
 */
#include "codecs/metafile/player/canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"
#include "codecs/metafile/player/canvas_internal.h"

namespace metafile {

namespace {

// An 8 x 8 tile of one of the six hatch styles a brush can have; the background is left clear
// when the background mode is transparent.
SurfacePtr HatchTile(uint32_t hatch, ColorRef color, std::optional<ColorRef> background) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  const UniqueHandle<cairo_t, cairo_destroy> context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  if (background) {
    SetColor(cr, *background);
    cairo_paint(cr);
  }
  SetColor(cr, color);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // The cross (4) fills row 4 and column 4, which overlap at one pixel; cairo's default winding
  // rule keeps that pixel painted. The diagonals take one pixel per row, so a single fill at the
  // end draws the whole tile.
  for (int i = 0; i < 8; ++i) {
    const bool horizontal = hatch == 0 || hatch == 4;
    const bool vertical = hatch == 1 || hatch == 4;
    const bool forward = hatch == 2 || hatch == 5;
    const bool backward = hatch == 3 || hatch == 5;
    if (horizontal && i == 0) cairo_rectangle(cr, 0, 4, 8, 1);
    if (vertical && i == 0) cairo_rectangle(cr, 4, 0, 1, 8);
    if (forward) cairo_rectangle(cr, i, i, 1, 1);
    if (backward) cairo_rectangle(cr, 7 - i, i, 1, 1);
  }
  cairo_fill(cr);
  return surface;
}

// The length of a path, with curves counted along their control polygons (never shorter).
double PathLength(const Path& path) {
  // A curve from (0,0) through (0,10) and (10,10) to (10,0) counts as 30. A move adds nothing, and
  // a close adds the way back to the figure's start.
  double length = 0;
  Point at{}, start{};
  for (const PathOp& op : path) {
    switch (op.kind) {
      case PathOp::kMove: at = start = op.p[0]; break;
      case PathOp::kLine: length += std::hypot(op.p[0].x - at.x, op.p[0].y - at.y), at = op.p[0]; break;
      case PathOp::kCurve:
        for (const Point& p : op.p) length += std::hypot(p.x - at.x, p.y - at.y), at = p;
        break;
      case PathOp::kClose: length += std::hypot(start.x - at.x, start.y - at.y), at = start; break;
    }
  }
  return length;
}

}  // namespace

// The sizes are raised to at least 0 before the conversion, since a negative int32_t would turn
// into a huge unsigned budget.
Canvas::Canvas(int32_t width, int32_t height)
    : width_(width),
      height_(height),
      drawBudget_(std::max(
          limits::kMinDrawBudget,
          limits::kDrawnCanvasesLimit * uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)))) {
  // cairo reports failure through an error object rather than a null pointer, so both calls can
  // run unchecked here and Ok tells the result.
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cr_ = cairo_create(surface_);
  cairo_set_source_rgb(cr_, 1, 1, 1);  // records draw on a white page
  cairo_paint(cr_);
  dc_.windowExt = dc_.viewportExt = {1, 1};
}

Canvas::~Canvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

bool Canvas::Ok() const {
  // Errors in a cairo context are sticky: after the first one its drawing calls do nothing, so
  // checking now and then is enough to notice it.
  return !budgetSpent_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS && cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

void Canvas::SetReferencePixelsPerMm(double x, double y) {
  // NaN, infinite, zero or negative values leave the previous pair in place, because the metric
  // map modes multiply by it.
  if (std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0) refPxPerMmX_ = x, refPxPerMmY_ = y;
}

double Canvas::PenWidthPixels() const {
  if (dc_.pen.cosmetic || dc_.pen.width <= 0) return 1;
  // The square root of the determinant is the mean scale of both axes: scales of 2 and 8 give 4,
  // so a pen 3 units wide becomes 12 pixels.
  const double scale = std::sqrt(std::fabs(LogicalToCanvas().Det()));
  const double w = dc_.pen.width * scale;
  return std::isfinite(w) ? std::clamp(w, 1.0, limits::kMaxPenPixels) : 1;
}

bool Canvas::SetPenSource() {
  // The style word packs three fields: the low four bits pick the dash style, 0xF00 the cap and
  // 0xF000 the join. Values not matched below fall back to a solid line, round caps and round
  // joins.
  const uint32_t style = dc_.pen.style & 0xF;
  if (style == 5) return false;  // PS_NULL
  const double w = PenWidthPixels();
  cairo_set_line_width(cr_, w);
  const uint32_t cap = dc_.pen.style & 0xF00, join = dc_.pen.style & 0xF000;
  cairo_set_line_cap(cr_, dc_.pen.cosmetic ? CAIRO_LINE_CAP_BUTT
                          : cap == 0x100   ? CAIRO_LINE_CAP_SQUARE
                          : cap == 0x200   ? CAIRO_LINE_CAP_BUTT
                                           : CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, join == 0x1000   ? CAIRO_LINE_JOIN_BEVEL
                           : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                            : CAIRO_LINE_JOIN_ROUND);
  // Dashes scale with the pen but never from less than 3 pixels, so a 1 pixel dashed pen draws 9
  // on and 3 off.
  const double u = std::max(w, 3.0);
  const double dash[] = {3 * u, u}, dot[] = {u, u}, dashDot[] = {3 * u, u, u, u},
               dashDotDot[] = {3 * u, u, u, u, u, u};
  switch (style) {
    case 1: cairo_set_dash(cr_, dash, 2, 0); break;
    case 2: case 8: cairo_set_dash(cr_, dot, 2, 0); break;
    case 3: cairo_set_dash(cr_, dashDot, 4, 0); break;
    case 4: cairo_set_dash(cr_, dashDotDot, 6, 0); break;
    // The context keeps its dash between strokes, so a solid pen has to clear the one left by an
    // earlier pen.
    default: cairo_set_dash(cr_, nullptr, 0, 0);
  }
  SetColor(cr_, dc_.pen.color);
  return true;
}

bool Canvas::SetBrushSource() {
  const Brush& brush = dc_.brush;
  // Set before the null brush check, and taken from the device context on each call because the
  // fill rule stays on the cairo context.
  cairo_set_fill_rule(cr_, dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  if (brush.style == 1) return false;  // BS_NULL
  SurfacePtr tile;
  if (brush.style == 2 && brush.hatch <= 5) {
    tile = HatchTile(brush.hatch, brush.color,
                     dc_.bkMode == 2 ? std::optional<ColorRef>(dc_.bkColor) : std::nullopt);
  } else if (brush.style != 0 && brush.pattern) {
    tile = SurfaceFromDib(*brush.pattern);
  }
  // Solid brushes end up here, and so do brushes whose tile could not be made; they paint in the
  // plain brush colour.
  if (!tile) {
    SetColor(cr_, brush.color);
    return true;
  }
  // The pattern holds its own reference to the tile and the context one to the pattern, so both
  // local handles can go when this returns. No scale is set on the pattern: a tile pixel stays one
  // user-space unit whatever the logical mapping is.
  PatternPtr pattern(cairo_pattern_create_for_surface(tile.get()));
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
  cairo_set_source(cr_, pattern.get());
  return true;
}

void Canvas::ApplyPath(const Path& path) {
  // Drops whatever an earlier call left behind. A path may begin with a line, as the angle arcs
  // do: without a current point cairo treats it as a move.
  cairo_new_path(cr_);
  for (const PathOp& op : path) {
    switch (op.kind) {
      case PathOp::kMove: cairo_move_to(cr_, op.p[0].x, op.p[0].y); break;
      case PathOp::kLine: cairo_line_to(cr_, op.p[0].x, op.p[0].y); break;
      case PathOp::kCurve:
        cairo_curve_to(cr_, op.p[0].x, op.p[0].y, op.p[1].x, op.p[1].y, op.p[2].x, op.p[2].y);
        break;
      case PathOp::kClose: cairo_close_path(cr_); break;
    }
  }
}

void Canvas::Append(const Path& path) {
  // A path goes in whole or not at all, so a bracket that reaches the limit never holds half a
  // shape.
  if (path_.size() + path.size() <= limits::kMaxShapePoints)
    path_.insert(path_.end(), path.begin(), path.end());
}

bool Canvas::Charge(const Path* stroked) {
  constexpr uint64_t kCallCost = 64;  // cairo's own work for a call that covers nothing
  double x0, y0, x1, y1;
  cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
  // The padding also gives flat lines an area. A horizontal line of 100 pixels with a 1 pixel pen
  // has a box of height 0, which becomes 103 x 3.
  const double pen = stroked ? PenWidthPixels() + 2 : 0;
  const double pad = pen / 2;
  // The user-space box's corners on the canvas (text is drawn translated and turned).
  double left = width_, top = height_, right = 0, bottom = 0;
  for (double x : {x0 - pad, x1 + pad})
    for (double y : {y0 - pad, y1 + pad}) {
      double dx = x, dy = y;
      cairo_user_to_device(cr_, &dx, &dy);
      left = std::min(left, dx), right = std::max(right, dx);
      top = std::min(top, dy), bottom = std::max(bottom, dy);
    }
  // Only the part on the canvas counts, so a shape wholly outside costs just the fixed call cost.
  left = std::clamp(left, 0.0, double(width_)), right = std::clamp(right, 0.0, double(width_));
  top = std::clamp(top, 0.0, double(height_)), bottom = std::clamp(bottom, 0.0, double(height_));
  double area = std::max(right - left, 0.0) * std::max(bottom - top, 0.0);
  // A stroke covers about its length times the pen, often far less than its box (a long
  // diagonal line).
  if (stroked) area = std::min(area, PathLength(*stroked) * pen);
  // For a 1 pixel line from (0,0) to (1000,1000) on a large canvas the box is about a million
  // pixels, but the length times the padded pen is 1414.2 x 3, so the cost is 64 + 4242 = 4306. A
  // non-finite area must not reach the integer conversion, which would be undefined.
  const uint64_t cost = kCallCost + uint64_t(std::isfinite(area) ? area : 0);
  // The refusal lasts: with 100 left, a cost of 164 is turned down, and so is a later one of 64
  // that would have fitted.
  if (budgetSpent_ || cost > drawBudget_) {
    budgetSpent_ = true;
    return false;
  }
  drawBudget_ -= cost;
  return true;
}

void Canvas::FillAndStroke(const Path& path) {
  if (InPath()) return Append(path);
  if (path.empty()) return;
  ApplyPath(path);
  // The fill goes first so that the outline lies on top, and it preserves the path for the stroke.
  // Each is charged separately, and a null brush or pen stops the condition before anything is
  // charged.
  if (SetBrushSource() && Charge()) cairo_fill_preserve(cr_);
  if (SetPenSource() && Charge(&path)) cairo_stroke_preserve(cr_);
  cairo_new_path(cr_);
}

void Canvas::Stroke(const Path& path) {
  if (InPath()) return Append(path);
  if (path.empty()) return;
  ApplyPath(path);
  if (SetPenSource() && Charge(&path)) cairo_stroke_preserve(cr_);
  cairo_new_path(cr_);
}

void Canvas::FillWithBrush(const Path& path) {
  // Unlike Stroke, this does not look at the bracket: it paints at once even while one is open.
  if (path.empty()) return;
  ApplyPath(path);
  if (SetBrushSource() && Charge()) cairo_fill_preserve(cr_);
  cairo_new_path(cr_);
}

void Canvas::FillSolid(const Path& path, ColorRef color) {
  if (path.empty()) return;
  ApplyPath(path);
  SetColor(cr_, color);
  // cairo_fill consumes the path; a refused one has to be cleared by hand or it would join the
  // next shape.
  if (Charge())
    cairo_fill(cr_);
  else
    cairo_new_path(cr_);
}

void Canvas::MoveTo(Point p) {
  // The current position stays in logical units, so a later change of mapping applies to it too.
  dc_.current = p;
  if (InPath()) Append({{PathOp::kMove, {ToCanvas(p)}}});
}

void Canvas::LineTo(Point p) { PolylineTo(std::span<const Point>(&p, 1)); }

void Canvas::PolylineTo(std::span<const Point> points) {
  if (points.empty()) return;
  Path path;
  // Inside a bracket that already has content the lines continue from its last point; otherwise
  // the path needs its own start at the current position.
  if (!InPath() || path_.empty()) path.push_back({PathOp::kMove, {ToCanvas(dc_.current)}});
  for (const Point& p : points) path.push_back({PathOp::kLine, {ToCanvas(p)}});
  dc_.current = points.back();
  Stroke(path);
}

void Canvas::PolyBezierTo(std::span<const Point> points) {
  if (points.size() < 3) return;
  Path path = Beziers(points, true);
  if (InPath() && !path_.empty()) path.erase(path.begin());
  // Only whole groups of three make curves: with 7 points the new position is index 5, and the
  // seventh point is ignored.
  dc_.current = points[points.size() / 3 * 3 - 1];
  Stroke(path);
}

void Canvas::SetPixel(Point p, ColorRef color) {
  const Point c = ToCanvas(p);
  // Rounding down picks the pixel that contains the point: (10.7, 3.2) paints the cell at (10, 3).
  cairo_rectangle(cr_, std::floor(c.x), std::floor(c.y), 1, 1);
  SetColor(cr_, color);
  cairo_fill(cr_);
}

// ---- path bracket ----

void Canvas::BeginPath() {
  path_.clear();
  pathOpen_ = true;
}

void Canvas::AbortPath() {
  path_.clear();
  pathOpen_ = false;
}

void Canvas::CloseFigure() {
  // With no figure begun there is nothing to close, so the call is ignored.
  if (InPath() && !path_.empty()) path_.push_back({PathOp::kClose, {}});
}

void Canvas::FillPath() {
  pathOpen_ = false;
  FillWithBrush(path_);
  path_.clear();
}

void Canvas::StrokePath() {
  // The bracket must be closed first: Stroke would otherwise append path_ to itself instead of
  // drawing it.
  pathOpen_ = false;
  Stroke(path_);
  path_.clear();
}

void Canvas::StrokeAndFillPath() {
  // Closed first for the same reason as in StrokePath, since FillAndStroke also collects while a
  // bracket is open.
  pathOpen_ = false;
  FillAndStroke(path_);
  path_.clear();
}

void Canvas::TakeRows(const RowSink& sink) {
  // cairo may hold back drawing, so it has to be flushed before the pixels are read directly.
  cairo_surface_flush(surface_);
  const uint8_t* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  if (!data) return;
  // Rows lie stride bytes apart, and the offset is computed in size_t so that tall canvases do not
  // overflow int. The sink gets a pointer into the surface itself, valid only as long as the
  // canvas keeps it.
  for (int32_t y = 0; y < height_; ++y) sink(y, reinterpret_cast<const uint32_t*>(data + size_t(y) * stride));
}

}  // namespace metafile
