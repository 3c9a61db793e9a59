// The drawing model shared by the WMF and EMF record players: a device context (mapping,
// objects, colours, modes, current position), a bounded stack of saved contexts, a bounded
// object table, a path bracket, and the cairo canvas everything lands on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codecs/io/byte_order.h"
#include "codecs/limits.h"
#include "codecs/metafile/metafile_player.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_pattern cairo_pattern_t;

namespace metafile {

// Little-endian fields of one record; reads outside the record give 0, and callers check
// Has() before they trust a count or an offset.
class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> data) : data_(data) {}
  size_t Size() const { return data_.size(); }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::span<const uint8_t> Slice(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? data_.subspan(size_t(offset), size_t(length)) : std::span<const uint8_t>();
  }
  uint8_t U8(uint64_t o) const { return Has(o, 1) ? data_[o] : 0; }
  uint16_t U16(uint64_t o) const { return Has(o, 2) ? bytes::Le16(&data_[o]) : 0; }
  int16_t S16(uint64_t o) const { return int16_t(U16(o)); }
  uint32_t U32(uint64_t o) const { return Has(o, 4) ? bytes::Le32(&data_[o]) : 0; }
  int32_t S32(uint64_t o) const { return int32_t(U32(o)); }
  float F32(uint64_t o) const;

 private:
  std::span<const uint8_t> data_;
};

struct Point {
  double x = 0, y = 0;
};

// x' = a x + c y + e, y' = b x + d y + f (cairo's order).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  Point Apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // This transform followed by `next`.
  Affine Then(const Affine& next) const;
  double Det() const { return a * d - b * c; }
  bool Usable() const;  // finite and invertible
};

// COLORREF as stored in both formats: red in the low byte.
using ColorRef = uint32_t;

// A decoded device-independent bitmap: top row first, 0x00RRGGBB.
struct Dib {
  int32_t width = 0;
  int32_t height = 0;
  bool bottomUp = true;
  std::vector<uint32_t> pixels;
};

// Decodes a BITMAPINFO (`info`) and its bits. Indexed colours used as palette indices
// (usage 1) come out grey. Nothing for what it does not take (RLE, broken sizes, too big).
std::optional<Dib> DecodeDib(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage);
// The same for a BITMAPINFO followed at once by its bits (the WMF way).
std::optional<Dib> DecodePackedDib(std::span<const uint8_t> packed, uint32_t usage);

// The source rectangle of a DIB drawing record in rows counted from the top: `y` counts from
// the bottom row of a bottom-up bitmap, as the DIB records measure it.
Rect DibSourceRect(const Dib& dib, double x, double y, double width, double height);

struct Pen {
  uint32_t style = 0;   // PS_* bits
  double width = 0;     // logical units; 0 means one pixel
  bool cosmetic = true; // drawn one pixel wide whatever the mapping
  ColorRef color = 0;
};

struct Brush {
  uint32_t style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, pattern otherwise
  ColorRef color = 0xFFFFFF;
  uint32_t hatch = 0;
  std::shared_ptr<const Dib> pattern;
};

struct Font {
  double height = 0;  // logical; negative: em height, positive: cell height
  int32_t escapement = 0;  // tenths of a degree, counter-clockwise
  int32_t weight = 400;
  bool italic = false;
  bool underline = false;
  bool strikeout = false;
  std::string face;  // UTF-8
};

// Palettes and regions only hold their slot in the table.
struct Placeholder {};
using GdiObject = std::variant<Placeholder, Pen, Brush, Font>;

struct DeviceContext {
  int32_t mapMode = 1;  // MM_TEXT
  Point windowOrg{0, 0}, windowExt{1, 1};
  Point viewportOrg{0, 0}, viewportExt{1, 1};
  Affine world;
  Pen pen;
  Brush brush;
  Font font;
  ColorRef textColor = 0;
  ColorRef bkColor = 0xFFFFFF;
  int32_t bkMode = 2;  // OPAQUE
  uint32_t textAlign = 0;
  int32_t polyFillMode = 1;  // ALTERNATE
  bool clockwiseArcs = false;
  Point current;  // logical
};

// One piece of a path in canvas pixels.
struct PathOp {
  enum Kind : uint8_t { kMove, kLine, kCurve, kClose } kind;
  Point p[3];
};
using Path = std::vector<PathOp>;

enum class ArcKind { kArc, kChord, kPie };

struct TextRun {
  Point reference;          // logical
  std::u32string text;      // code points
  std::vector<int32_t> dx;  // logical advances, empty when none
  uint32_t options = 0;     // ETO_* bits
  std::optional<Rect> box;  // logical, for ETO_OPAQUE / ETO_CLIPPED
};

class Canvas {
 public:
  // `deviceToCanvas` maps device units (after window/viewport) onto the canvas. A fixed
  // viewport (WMF) maps the window onto the whole canvas and ignores viewport records.
  Canvas(int32_t width, int32_t height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // False when the surface could not be made, cairo has stopped drawing, or the file has
  // used up its drawing work.
  bool Ok() const;
  bool DrawBudgetSpent() const { return budgetSpent_; }
  void SetDeviceToCanvas(const Affine& m) { deviceToCanvas_ = m; }
  void SetFixedViewport(bool fixed) { fixedViewport_ = fixed; }
  void SetReferencePixelsPerMm(double x, double y);

  DeviceContext& Dc() { return dc_; }
  void SaveDc();
  // n < 0: that many levels back; n > 0: the n-th saved level. Out of range: ignored.
  void RestoreDc(int32_t n);

  // ---- object table ----
  void SetTableSize(uint32_t slots);
  // WMF: the lowest free slot takes the object.
  void AddToFreeSlot(GdiObject object);
  // EMF: the record names the slot.
  void PutAt(uint32_t index, GdiObject object);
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
  std::vector<std::optional<GdiObject>> objects_;
  Path path_;
  bool pathOpen_ = false;
  uint64_t drawBudget_ = 0;  // canvas pixels left to draw
  bool budgetSpent_ = false;
};

}  // namespace metafile
