// The canvas both record players draw on: the device context with a bounded stack of saved
// contexts, a bounded object table, a path bracket, and the cairo surface everything lands
// on. Its member functions live by concern in canvas.cpp (drawing and the drawing budget),
// canvas_state.cpp (saved contexts and objects), canvas_geometry.cpp (mapping and shapes),
// canvas_clip.cpp, canvas_text.cpp and canvas_blit.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/metafile/player/drawing_state.h"
#include "codecs/metafile/player/geometry.h"
#include "codecs/metafile/player/player.h"
#include "codecs/metafile/player/record_bitmap.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace metafile {

class Canvas {
 public:
  // A white canvas of width x height pixels.
  Canvas(int32_t width, int32_t height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // False when the surface could not be made, cairo has stopped drawing, or the file has
  // used up its drawing work.
  bool Ok() const;
  bool DrawBudgetSpent() const { return budgetSpent_; }
  // Maps device units (after window and viewport) onto the canvas.
  void SetDeviceToCanvas(const Affine& m) { deviceToCanvas_ = m; }
  // A fixed viewport (WMF) maps the window onto the whole canvas and ignores viewport records.
  void SetFixedViewport(bool fixed) { fixedViewport_ = fixed; }
  void SetReferencePixelsPerMm(double x, double y);

  DeviceContext& Dc() { return dc_; }
  void SaveDc();
  // n < 0: that many levels back; n > 0: the n-th saved level. Out of range: ignored.
  void RestoreDc(int32_t n);

  // ---- object table ----
  void SetTableSize(uint32_t slots);
  // WMF: the lowest free slot takes the object.
  void AddToFreeSlot(DrawingObject object);
  // EMF: the record names the slot.
  void PutAt(uint32_t index, DrawingObject object);
  void Select(uint32_t index);
  void SelectStock(uint32_t stock);
  void Delete(uint32_t index);

  // ---- geometry (logical coordinates in, canvas pixels out) ----
  Affine LogicalToCanvas() const;
  // A logical point on the canvas, held within the range cairo is given.
  Point ToCanvas(Point logical) const;
  Path Polyline(std::span<const Point> points, bool close) const;
  Path Beziers(std::span<const Point> points, bool fromCurrent) const;
  Path RectanglePath(const Rect& r) const;
  Path RoundRectPath(const Rect& r, double cornerWidth, double cornerHeight) const;
  Path EllipsePath(const Rect& r) const;
  Path ArcPath(const Rect& r, Point start, Point end, ArcKind kind) const;
  Path AngleArcPath(Point center, double radius, double startDeg, double sweepDeg) const;

  // Draws with the selected brush and pen (or adds to the open path bracket).
  void FillAndStroke(const Path& path);
  void Stroke(const Path& path);
  void FillWithBrush(const Path& path);
  void FillSolid(const Path& path, ColorRef color);
  void MoveTo(Point p);
  void LineTo(Point p);
  void PolylineTo(std::span<const Point> points);
  void PolyBezierTo(std::span<const Point> points);
  void SetPixel(Point p, ColorRef color);

  // ---- path bracket ----
  void BeginPath();
  void EndPath() { pathOpen_ = false; }
  void AbortPath();
  void CloseFigure();
  void FillPath();
  void StrokePath();
  void StrokeAndFillPath();

  // ---- clipping ----
  void IntersectClip(const Rect& r);
  void ResetClip();
  // Clips to the path bracket's path (and closes the bracket).
  void ClipToPath();
  // Clips to a union of rectangles in device units; `replace` drops the clip first.
  void ClipToDeviceRects(std::span<const Rect> rects, bool replace);

  void Text(const TextRun& run);
  // Draws `src` (a sub-rectangle of the bitmap, in its own pixel rows counted from the top)
  // into the logical rectangle `dest`. `rop` picks how it meets the canvas.
  void Blit(const Dib& dib, const Rect& src, const Rect& dest, uint32_t rop);
  // A blit without a source: the raster operations that only use the brush or a constant.
  void PatternBlit(const Rect& dest, uint32_t rop);

  void TakeRows(const RowSink& sink);

 private:
  double PenWidthPixels() const;
  bool SetPenSource();
  bool SetBrushSource();
  // Counts the canvas pixels the current path covers against the budget: its box for a
  // fill, for a stroke of `stroked` (the same path) the box widened by the pen or the path's
  // length times the pen, whichever is less. False, and nothing to be drawn, once it is spent.
  bool Charge(const Path* stroked = nullptr);
  void ApplyPath(const Path& path);
  void Append(const Path& path);
  bool InPath() const { return pathOpen_; }
  Path EllipseSegment(const Rect& r, double from, double sweep, bool connect) const;

  int32_t width_, height_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  Affine deviceToCanvas_;
  bool fixedViewport_ = false;
  double refPxPerMmX_ = 96 / 25.4, refPxPerMmY_ = 96 / 25.4;
  DeviceContext dc_;
  std::vector<DeviceContext> saved_;
  std::vector<std::optional<DrawingObject>> objects_;
  Path path_;
  bool pathOpen_ = false;
  uint64_t drawBudget_ = 0;  // canvas pixels left to draw
  bool budgetSpent_ = false;
};

}  // namespace metafile
