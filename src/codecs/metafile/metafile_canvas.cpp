/*
 * Plays metafile drawing calls onto a cairo image surface and hands the finished pixels out row by
 * row. Shapes arrive in logical coordinates, are turned into Path lists already mapped to canvas
 * pixels, and are then either collected in path_ while a path bracket is open or painted at once
 * with the pen and brush of dc_. Filled and stroked paths, text runs and bitmaps pass Charge,
 * which takes their covered area from a drawing budget; once that is spent, Ok turns false. SaveDc
 * and RestoreDc keep saved_ in step with cairo's own stack, which carries the clip.
 */
#include "codecs/metafile/metafile_canvas.h"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "codecs/io/checked_math.h"
#include "codecs/io/unique_handle.h"

namespace metafile {

namespace {

using limits::kCoordLimit;
constexpr double kPi = std::numbers::pi;

// Holds a coordinate within plus or minus kCoordLimit, so infinities end at the edges.
double Clamp(double v) {
  if (!(v >= -kCoordLimit)) return -kCoordLimit;  // also catches NaN
  return v > kCoordLimit ? kCoordLimit : v;
}

// A ColorRef keeps red in its low byte: 0x0000FF is pure red and 0xFF0000 pure blue. Bitmap pixels
// use the opposite order, so the two must not be mixed.
void SetColor(cairo_t* cr, ColorRef c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// Swaps edges given the wrong way round, so that later width and height sums are not negative.
Rect Normalized(const Rect& r) {
  return {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
          std::max(r.top, r.bottom)};
}

// Appends one character as UTF-8. Zero appends nothing, which Text later sees as an empty glyph;
// surrogates and values past 0x10FFFF become U+FFFD. For example U+20AC takes the three-byte
// branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c == 0) return;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

using SurfacePtr = UniqueHandle<cairo_surface_t, cairo_surface_destroy>;
using PatternPtr = UniqueHandle<cairo_pattern_t, cairo_pattern_destroy>;

// An image surface holding the bitmap's pixels (opaque).
SurfacePtr SurfaceFromDib(const Dib& dib) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, dib.width, dib.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may go on using stale contents.
  cairo_surface_flush(surface.get());
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Copied row by row because cairo chooses the stride, which need not equal width times 4. The
  // Dib's 0x00RRGGBB values already have the layout of RGB24.
  for (int32_t y = 0; y < dib.height; ++y)
    std::memcpy(data + size_t(y) * stride, dib.pixels.data() + size_t(y) * dib.width, size_t(dib.width) * 4);
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// An 8 x 8 tile of the Windows hatch styles; the background is left clear when transparent.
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
  // Without antialiasing each hatch pixel is fully on or off, and the tile repeats without soft
  // seams.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  for (int i = 0; i < 8; ++i) {
    const bool horizontal = hatch == 0 || hatch == 4;
    const bool vertical = hatch == 1 || hatch == 4;
    const bool forward = hatch == 2 || hatch == 5;
    const bool backward = hatch == 3 || hatch == 5;
    // Straight lines span the whole tile, so one pass draws them; diagonals add one pixel per
    // pass. For i = 2 the two diagonals set (2,2) and (5,2).
    if (horizontal && i == 0) cairo_rectangle(cr, 0, 4, 8, 1);
    if (vertical && i == 0) cairo_rectangle(cr, 4, 0, 1, 8);
    if (forward) cairo_rectangle(cr, i, i, 1, 1);
    if (backward) cairo_rectangle(cr, 7 - i, i, 1, 1);
  }
  // All rectangles go into one fill. Under cairo's default winding rule the shared pixel of a
  // cross stays filled.
  cairo_fill(cr);
  return surface;
}

// The zero test matters: countr_zero(0) is 32, and shifting a 32-bit value by 32 is undefined.
uint32_t MaskShift(uint32_t mask) { return mask ? uint32_t(std::countr_zero(mask)) : 0; }

// Stretches a bit field to 0..255. With mask 0x7C00 and value 0x4000 the shift is 10, v is 16 and
// max is 31, giving 16 * 255 / 31 = 131. The product is taken in 64 bits because a mask may be up
// to 32 bits wide.
uint8_t MaskedChannel(uint32_t value, uint32_t mask) {
  if (!mask) return 0;
  const uint32_t v = (value & mask) >> MaskShift(mask);
  const uint32_t max = mask >> MaskShift(mask);
  return uint8_t(max ? uint64_t(v) * 255 / max : 0);
}

}  // namespace

// Reinterprets the four bytes as a float through memcpy, which avoids an aliasing violation.
float Bytes::F32(uint64_t o) const {
  const uint32_t bits = U32(o);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Combines two mappings so that this one acts first and `n` second; the order matters. Scaling by
// 2 and then moving by 10 sends 3 to 16, while moving first sends it to 26.
Affine Affine::Then(const Affine& n) const {
  return {n.a * a + n.c * b, n.b * a + n.d * b, n.a * c + n.c * d,
          n.b * c + n.d * d, n.a * e + n.c * f + n.e, n.b * e + n.d * f + n.f};
}

// Refuses mappings that collapse the plane to a line or point, and those with infinite or NaN
// parts. The determinant gets its own finite test since finite factors can overflow. Mirrored
// mappings, with a negative determinant, pass.
bool Affine::Usable() const {
  const double det = Det();
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e) &&
         std::isfinite(f) && std::isfinite(det) && std::fabs(det) > 1e-12;
}

// ---- bitmaps ----

std::optional<Dib> DecodeDib(std::span<const uint8_t> infoBytes, std::span<const uint8_t> bitBytes,
                             uint32_t usage) {
  // Decodes an uncompressed or bit-mask DIB into top-down 0x00RRGGBB pixels. Header, masks and
  // palette come from infoBytes, the rows from bitBytes; an unsupported form or too few row bytes
  // gives nullopt.
  const Bytes info(infoBytes);
  const uint32_t headerSize = info.U32(0);
  int64_t width, height;
  uint32_t bitCount, compression = 0, colorsUsed = 0, paletteEntry = 4;
  // The 12-byte core header has unsigned 16-bit sides, no compression field and three-byte palette
  // entries.
  if (headerSize == 12 && info.Has(0, 12)) {
    width = info.U16(4);
    height = info.U16(6);
    bitCount = info.U16(10);
    paletteEntry = 3;
  } else if (headerSize >= 40 && info.Has(0, headerSize)) {
    width = info.S32(4);
    height = info.S32(8);
    bitCount = info.U16(14);
    compression = info.U32(16);
    colorsUsed = info.U32(32);
  } else {
    return std::nullopt;
  }
  Dib dib;
  // The sign of the height gives the row order and must be noted before the absolute value is
  // taken.
  dib.bottomUp = height > 0;
  height = std::llabs(height);
  // The sides are limited before the product is used; 4096 x 4096 is exactly kMaxDibPixels and
  // still passes.
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || width * height > limits::kMaxDibPixels)
    return std::nullopt;
  // Compression 3 means explicit channel masks, accepted for 16 and 32 bits only. Run-length and
  // embedded JPEG or PNG forms are refused.
  const bool masked = compression == 3 && (bitCount == 16 || bitCount == 32);
  if (compression != 0 && !masked) return std::nullopt;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return std::nullopt;

  // Defaults when the header brings no masks: eight bits per channel, or 5-5-5 for 16-bit pixels.
  uint32_t masks[3] = {0xFF0000, 0xFF00, 0xFF};
  if (bitCount == 16) {
    masks[0] = 0x7C00, masks[1] = 0x3E0, masks[2] = 0x1F;
  }
  uint64_t paletteOffset = headerSize;
  if (masked) {
    const uint64_t maskOffset = 40;  // after a plain header, or inside a V4/V5 one
    if (!info.Has(maskOffset, 12)) return std::nullopt;
    for (int i = 0; i < 3; ++i) masks[i] = info.U32(maskOffset + 4 * i);
    if (headerSize == 40) paletteOffset += 12;
  }
  std::vector<uint32_t> palette;
  if (bitCount <= 8) {
    // A used count of zero, or one at least as large as the full table, means the full table. A
    // 4-bit bitmap with 10 colours used reads 10 entries.
    const uint32_t entries = colorsUsed && colorsUsed < (1u << bitCount) ? colorsUsed : 1u << bitCount;
    // Sized for each index the pixel bits can express, not just the entries read, so an index past
    // the used ones finds black instead of leaving the vector.
    palette.assign(1u << bitCount, 0);
    for (uint32_t i = 0; i < entries; ++i) {
      if (usage == 1) {  // indices into a logical palette we do not keep: grey levels
        const uint32_t v = info.U16(paletteOffset + 2 * i) & 0xFF;
        palette[i] = v << 16 | v << 8 | v;
      } else {
        const uint64_t at = paletteOffset + uint64_t(paletteEntry) * i;
        // A palette that is cut short ends here, and its remaining entries stay black.
        if (!info.Has(at, 3)) break;
        palette[i] = uint32_t(info.U8(at + 2)) << 16 | uint32_t(info.U8(at + 1)) << 8 | info.U8(at);
      }
    }
  }
  // DIB rows are padded to four bytes: three 24-bit pixels take 9 bytes, stored as 12. The checked
  // helpers yield an empty result that the test below turns into a refusal.
  const auto stride = checked::RowBytes(uint64_t(width), bitCount, 4);
  const auto needed = stride ? checked::Mul(*stride, uint64_t(height)) : std::nullopt;
  // This one test covers all rows, which is why the pixel loop reads without further bounds
  // checks.
  if (!needed || *needed > bitBytes.size()) return std::nullopt;

  dib.width = int32_t(width);
  dib.height = int32_t(height);
  dib.pixels.resize(size_t(width * height));
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* in = bitBytes.data() + size_t(row) * *stride;
    // A bottom-up bitmap stores its lowest row first: with height 3, stored row 0 goes to output
    // row 2.
    const int64_t topRow = dib.bottomUp ? height - 1 - row : row;
    uint32_t* out = dib.pixels.data() + size_t(topRow * width);
    for (int64_t x = 0; x < width; ++x) {
      switch (bitCount) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
        case 1: out[x] = palette[(in[x >> 3] >> (7 - (x & 7))) & 1]; break;
        // Even columns sit in the high half of the byte, odd ones in the low half.
        case 4: out[x] = palette[(in[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]; break;
        case 8: out[x] = palette[in[x]]; break;
        case 24: out[x] = uint32_t(in[3 * x + 2]) << 16 | uint32_t(in[3 * x + 1]) << 8 | in[3 * x]; break;
        default: {
          const uint32_t v = bitCount == 16 ? uint32_t(in[2 * x] | in[2 * x + 1] << 8)
                                            : uint32_t(in[4 * x]) | uint32_t(in[4 * x + 1]) << 8 |
                                                  uint32_t(in[4 * x + 2]) << 16 | uint32_t(in[4 * x + 3]) << 24;
          out[x] = uint32_t(MaskedChannel(v, masks[0])) << 16 | uint32_t(MaskedChannel(v, masks[1])) << 8 |
                   MaskedChannel(v, masks[2]);
        }
      }
    }
  }
  return dib;
}

// Splits a DIB stored in one block into its header part and its pixel bytes, then leaves the rest
// to DecodeDib. The split lies after header, masks and palette: a 40-byte header with 8 bits and
// no used count gives 40 + 256 * 4 = 1064.
std::optional<Dib> DecodePackedDib(std::span<const uint8_t> packed, uint32_t usage) {
  const Bytes info(packed);
  const uint32_t headerSize = info.U32(0);
  uint64_t offset, entries;
  if (headerSize == 12) {
    const uint32_t bits = info.U16(10);
    entries = bits <= 8 ? 1u << bits : 0;
    offset = 12 + entries * (usage == 1 ? 2 : 3);
  } else if (headerSize >= 40) {
    const uint32_t bits = info.U16(14), compression = info.U32(16), used = info.U32(32);
    // A used count is honoured at higher depths too, because such bitmaps may carry a colour table
    // that has to be skipped to reach the pixels.
    entries = used ? used : bits <= 8 ? 1u << bits : 0;
    if (entries > 65536) return std::nullopt;
    offset = uint64_t(headerSize) + (compression == 3 && headerSize == 40 ? 12 : 0) +
             entries * (usage == 1 ? 2 : 4);
  } else {
    return std::nullopt;
  }
  // Has to come before first and subspan, whose behaviour is undefined when the offset passes the
  // end of the span.
  if (!info.Has(0, offset)) return std::nullopt;
  return DecodeDib(packed.first(size_t(offset)), packed.subspan(size_t(offset)), usage);
}

// Turns a source rectangle counted from the bottom into one counted from the top, to match the
// decoded pixels. In a bottom-up bitmap 100 high, y = 10 with height 20 becomes rows 70 to 90.
Rect DibSourceRect(const Dib& dib, double x, double y, double width, double height) {
  const double top = dib.bottomUp ? dib.height - y - height : y;
  return {x, top, x + width, top + height};
}

// ---- canvas ----

Canvas::Canvas(int32_t width, int32_t height)
    : width_(width),
      height_(height),
      drawBudget_(std::max(
          limits::kMinDrawBudget,
          limits::kDrawnCanvasesLimit * uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)))) {
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cr_ = cairo_create(surface_);
  cairo_set_source_rgb(cr_, 1, 1, 1);  // the window colour
  cairo_paint(cr_);
  // Extents of one keep the scales of the mapping at 1 until records set others.
  dc_.windowExt = dc_.viewportExt = {1, 1};
}

Canvas::~Canvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

// Cairo's errors stick to the surface or context, so one check after a series of calls still sees
// an earlier failure. A spent drawing budget counts as failure as well.
bool Canvas::Ok() const {
  return !budgetSpent_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS && cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

// Sets the resolution used by the metric mapping modes; zero, negative or non-finite values leave
// the former one in place.
void Canvas::SetReferencePixelsPerMm(double x, double y) {
  if (std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0) refPxPerMmX_ = x, refPxPerMmY_ = y;
}

// Pushes dc_ and cairo's state together. Past the limit neither is pushed, so both stacks keep the
// same depth.
void Canvas::SaveDc() {
  if (saved_.size() >= limits::kMaxSavedContexts) return;
  saved_.push_back(dc_);
  cairo_save(cr_);  // carries the clip with the context
}

// A negative number counts back from the newest save, a positive one names a level from 1. With
// three saved, -1 gives index 2 and 1 gives index 0; zero or a level that does not exist changes
// nothing.
void Canvas::RestoreDc(int32_t n) {
  const int64_t depth = int64_t(saved_.size());
  const int64_t target = n < 0 ? depth + n : int64_t(n) - 1;  // index of the level to restore
  if (target < 0 || target >= depth) return;
  // Drops the levels above the target. Each pop needs its own cairo_restore, or the clip would no
  // longer belong to the restored context.
  while (int64_t(saved_.size()) > target + 1) {
    saved_.pop_back();
    cairo_restore(cr_);
  }
  dc_ = saved_.back();
  saved_.pop_back();
  cairo_restore(cr_);
}

// ---- objects ----

void Canvas::SetTableSize(uint32_t slots) {
  // Empties the table as well as sizing it, so objects from before are gone.
  objects_.assign(std::min(slots, limits::kMaxObjects), std::nullopt);
}

// Uses the lowest empty slot, as WMF numbers its objects: after slot 1 is deleted, the next object
// becomes number 1 again. When the table is full the object is dropped.
void Canvas::AddToFreeSlot(GdiObject object) {
  for (auto& slot : objects_) {
    if (!slot) {
      slot = std::move(object);
      return;
    }
  }
}

// For records that name their own slot; an object already there is replaced, and an index past the
// table is ignored.
void Canvas::PutAt(uint32_t index, GdiObject object) {
  if (index < objects_.size()) objects_[index] = std::move(object);
}

// A set top bit marks a stock object, so 0x80000005 selects stock number 5. A table object is
// copied into dc_, which lets the record delete its slot while it stays selected.
void Canvas::Select(uint32_t index) {
  if (index >= 0x80000000u) return SelectStock(index & 0x7FFFFFFF);
  if (index >= objects_.size() || !objects_[index]) return;
  const GdiObject& object = *objects_[index];
  if (auto* pen = std::get_if<Pen>(&object)) dc_.pen = *pen;
  if (auto* brush = std::get_if<Brush>(&object)) dc_.brush = *brush;
  if (auto* font = std::get_if<Font>(&object)) dc_.font = *font;
}

// Maps the Windows stock numbers: 0 to 4 are brushes from white to black, 5 the empty brush, 6 and
// 7 the white and black pens, 8 the empty pen, and the listed font numbers give the default Font.
// Other numbers change nothing.
void Canvas::SelectStock(uint32_t stock) {
  static constexpr ColorRef kBrushGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
  if (stock <= 4) dc_.brush = Brush{0, kBrushGreys[stock], 0, nullptr};
  if (stock == 5) dc_.brush = Brush{1, 0, 0, nullptr};
  if (stock == 6 || stock == 7) dc_.pen = Pen{0, 0, true, stock == 6 ? 0xFFFFFFu : 0u};
  if (stock == 8) dc_.pen = Pen{5, 0, true, 0};
  if ((stock >= 10 && stock <= 14) || stock == 16 || stock == 17) dc_.font = Font{};
}

// Frees the slot for AddToFreeSlot; a copy already selected into dc_ keeps working.
void Canvas::Delete(uint32_t index) {
  if (index < objects_.size()) objects_[index].reset();
}

// ---- geometry ----

Affine Canvas::LogicalToCanvas() const {
  // A zero extent is taken as 1, which keeps the divisions below finite.
  const double wx = dc_.windowExt.x ? dc_.windowExt.x : 1, wy = dc_.windowExt.y ? dc_.windowExt.y : 1;
  double sx = 1, sy = 1;
  Point origin = dc_.viewportOrg;
  // With a fixed viewport the window is stretched over the whole canvas, and mapping mode and
  // viewport are ignored: 800 pixels for a window 1600 wide give a scale of 0.5.
  if (fixedViewport_) {
    sx = width_ / wx, sy = height_ / wy;
    origin = {0, 0};
  } else {
    // Millimetres per logical unit, indexed by mapping mode: tenths and hundredths of a
    // millimetre, hundredths and thousandths of an inch, and twips. At 4 pixels per millimetre,
    // 100 units of mode 2 cover 40 pixels.
    const double mmPerUnit[] = {0, 0, 0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
    switch (dc_.mapMode) {
      case 2: case 3: case 4: case 5: case 6:
        // The vertical scale is negative because y points up in these modes.
        sx = mmPerUnit[dc_.mapMode] * refPxPerMmX_, sy = -mmPerUnit[dc_.mapMode] * refPxPerMmY_;
        break;
      case 7: case 8: {
        sx = (dc_.viewportExt.x ? dc_.viewportExt.x : 1) / wx;
        sy = (dc_.viewportExt.y ? dc_.viewportExt.y : 1) / wy;
        // The isotropic mode uses the smaller scale on both axes but keeps each sign: 2 and -0.5
        // become 0.5 and -0.5.
        if (dc_.mapMode == 7) {
          const double m = std::min(std::fabs(sx), std::fabs(sy));
          sx = std::copysign(m, sx), sy = std::copysign(m, sy);
        }
        break;
      }
      default: break;
    }
  }
  // The offsets put the window origin on the viewport origin. With windowOrg.x 100, scale 0.5 and
  // origin 20, the offset is -30, and x = 100 lands on 20.
  const Affine page{sx, 0, 0, sy, origin.x - dc_.windowOrg.x * sx, origin.y - dc_.windowOrg.y * sy};
  return dc_.world.Then(page).Then(deviceToCanvas_);
}

// Clamps after mapping, so the path builders that use it hand cairo coordinates within its range
// even for wild input.
Point Canvas::ToCanvas(Point logical) const {
  const Point p = LogicalToCanvas().Apply(logical);
  return {Clamp(p.x), Clamp(p.y)};
}

// Builds a path in canvas pixels. It comes back empty for no points, too many points or an
// unusable mapping, and the painting methods take an empty path as nothing to draw.
Path Canvas::Polyline(std::span<const Point> points, bool close) const {
  Path path;
  if (points.empty() || points.size() > limits::kMaxShapePoints || !LogicalToCanvas().Usable()) return path;
  path.reserve(points.size() + 1);
  path.push_back({PathOp::kMove, {ToCanvas(points[0])}});
  for (size_t i = 1; i < points.size(); ++i) path.push_back({PathOp::kLine, {ToCanvas(points[i])}});
  if (close) path.push_back({PathOp::kClose, {}});
  return path;
}

// Each curve takes three points and starts where the last one ended. The first starts at the
// current position or at points[0]; a leftover of one or two points is ignored, so 8 points with
// their own start give two curves.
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
  for (; i + 3 <= points.size(); i += 3)
    path.push_back({PathOp::kCurve, {ToCanvas(points[i]), ToCanvas(points[i + 1]), ToCanvas(points[i + 2])}});
  return path;
}

// Maps the four corners one by one, so a rotated or sheared mapping gives the right parallelogram.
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
  // With `connect` the segment is joined by a straight line to whatever the path held before;
  // otherwise it starts a new figure.
  path.push_back({connect ? PathOp::kLine : PathOp::kMove, {ToCanvas(at(from))}});
  // A piece covers at most a quarter turn, where one cubic follows the ellipse closely. The small
  // subtraction stops rounding from adding a piece: a sweep of pi gives 2, a full turn 4.
  const int pieces = std::clamp(int(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)), 1, 4);
  const double step = sweep / pieces;
  // Length of the control arms relative to the tangent; for a quarter turn it is about 0.5523. It
  // takes the sign of the step, so backward sweeps work too.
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

// Corner sizes are full widths and heights of the corner ellipse, not radii, and are cut to the
// rectangle. When either is zero, a plain rectangle is drawn.
Path Canvas::RoundRectPath(const Rect& rect, double cornerWidth, double cornerHeight) const {
  const Rect r = Normalized(rect);
  const double w = std::min(std::fabs(cornerWidth), r.right - r.left);
  const double h = std::min(std::fabs(cornerHeight), r.bottom - r.top);
  if (w <= 0 || h <= 0) return RectanglePath(r);
  Path path;
  auto add = [&](const Rect& corner, double from, bool connect) {
    Path part = EllipseSegment(corner, from, kPi / 2, connect);
    path.insert(path.end(), part.begin(), part.end());
  };
  // Four quarter turns run from the top edge round by the right, bottom and left. Each `connect`
  // line draws a straight side, and the closing operation draws the last one.
  add({r.right - w, r.top, r.right, r.top + h}, -kPi / 2, false);
  add({r.right - w, r.bottom - h, r.right, r.bottom}, 0, true);
  add({r.left, r.bottom - h, r.left + w, r.bottom}, kPi / 2, true);
  add({r.left, r.top, r.left + w, r.top + h}, kPi, true);
  if (!path.empty()) path.push_back({PathOp::kClose, {}});
  return path;
}

// The start and end points need not lie on the ellipse; only their directions from the centre
// count.
Path Canvas::ArcPath(const Rect& rect, Point start, Point end, ArcKind kind) const {
  const Rect r = Normalized(rect);
  const double cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  // The tiny minimum keeps a flat rectangle from dividing by zero.
  const double rx = std::max((r.right - r.left) / 2, 1e-9), ry = std::max((r.bottom - r.top) / 2, 1e-9);
  // Dividing by the radii first gives angles on the unit circle, the kind EllipseSegment expects.
  const double from = std::atan2((start.y - cy) / ry, (start.x - cx) / rx);
  const double to = std::atan2((end.y - cy) / ry, (end.x - cx) / rx);
  // Arcs turn counter-clockwise as seen on the device unless the direction was switched;
  // a logical y axis pointing up turns that around in logical angles.
  const bool yDownOnDevice = LogicalToCanvas().Det() > 0;
  // With y down on the device and the default direction this is false: angles decrease, which
  // looks counter-clockwise on screen.
  const bool increasing = dc_.clockwiseArcs == yDownOnDevice;
  // Brings the sweep into one positive turn: from 170 to -170 degrees with increasing angles gives
  // -340, then 20. Equal directions end up near zero and are drawn as the whole ellipse.
  double sweep = std::fmod(increasing ? to - from : from - to, 2 * kPi);
  if (sweep < 0) sweep += 2 * kPi;
  if (sweep < 1e-9) sweep = 2 * kPi;
  Path path = EllipseSegment(r, from, increasing ? sweep : -sweep, false);
  if (path.empty()) return path;
  // A pie goes through the centre before closing; a chord closes straight back to its start.
  if (kind == ArcKind::kPie) path.push_back({PathOp::kLine, {ToCanvas({cx, cy})}});
  if (kind != ArcKind::kArc) path.push_back({PathOp::kClose, {}});
  return path;
}

// Both angles are negated because EllipseSegment's y grows downwards. The sweep is held to one
// full turn, and the path begins with a line to the start of the arc.
Path Canvas::AngleArcPath(Point center, double radius, double startDeg, double sweepDeg) const {
  const Rect r{center.x - radius, center.y - radius, center.x + radius, center.y + radius};
  const double sweep = std::clamp(sweepDeg, -3600.0, 3600.0) * kPi / 180;
  // Angles count counter-clockwise with the y axis pointing up.
  return EllipseSegment(r, -std::fmod(startDeg, 360.0) * kPi / 180, -std::clamp(sweep, -2 * kPi, 2 * kPi), true);
}

// ---- drawing ----

double Canvas::PenWidthPixels() const {
  // Cosmetic and zero-width pens are one pixel wide whatever the mapping.
  if (dc_.pen.cosmetic || dc_.pen.width <= 0) return 1;
  // The square root of the area scale serves as one average for both axes: scales of 2 and 8 give
  // 4, so a pen 3 units wide becomes 12 pixels.
  const double scale = std::sqrt(std::fabs(LogicalToCanvas().Det()));
  const double w = dc_.pen.width * scale;
  return std::isfinite(w) ? std::clamp(w, 1.0, limits::kMaxPenPixels) : 1;
}

// Loads width, caps, joins, dashes and colour into cairo. False means that the pen draws nothing
// and the caller must skip the stroke.
bool Canvas::SetPenSource() {
  const uint32_t style = dc_.pen.style & 0xF;
  if (style == 5) return false;  // PS_NULL
  const double w = PenWidthPixels();
  cairo_set_line_width(cr_, w);
  // The style packs three fields: the line pattern in the low four bits, the cap in 0xF00 and the
  // join in 0xF000.
  const uint32_t cap = dc_.pen.style & 0xF00, join = dc_.pen.style & 0xF000;
  cairo_set_line_cap(cr_, dc_.pen.cosmetic ? CAIRO_LINE_CAP_BUTT
                          : cap == 0x100   ? CAIRO_LINE_CAP_SQUARE
                          : cap == 0x200   ? CAIRO_LINE_CAP_BUTT
                                           : CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, join == 0x1000   ? CAIRO_LINE_JOIN_BEVEL
                           : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                            : CAIRO_LINE_JOIN_ROUND);
  // Dashes scale with the pen but not below 3 pixels, so they stay visible on thin lines: a
  // one-pixel dashed pen draws 9 on and 3 off.
  const double u = std::max(w, 3.0);
  const double dash[] = {3 * u, u}, dot[] = {u, u}, dashDot[] = {3 * u, u, u, u},
               dashDotDot[] = {3 * u, u, u, u, u, u};
  switch (style) {
    case 1: cairo_set_dash(cr_, dash, 2, 0); break;
    case 2: case 8: cairo_set_dash(cr_, dot, 2, 0); break;
    case 3: cairo_set_dash(cr_, dashDot, 4, 0); break;
    case 4: cairo_set_dash(cr_, dashDotDot, 6, 0); break;
    // Cairo remembers the last dash pattern, so a solid pen has to clear it.
    default: cairo_set_dash(cr_, nullptr, 0, 0);
  }
  SetColor(cr_, dc_.pen.color);
  return true;
}

// Loads the fill rule and the brush as cairo's source; false means there is nothing to fill.
bool Canvas::SetBrushSource() {
  const Brush& brush = dc_.brush;
  cairo_set_fill_rule(cr_, dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  if (brush.style == 1) return false;  // BS_NULL
  SurfacePtr tile;
  // Gaps between hatch lines take the background colour in opaque mode and let the picture show
  // through otherwise.
  if (brush.style == 2 && brush.hatch <= 5) {
    tile = HatchTile(brush.hatch, brush.color,
                     dc_.bkMode == 2 ? std::optional<ColorRef>(dc_.bkColor) : std::nullopt);
  } else if (brush.style != 0 && brush.pattern) {
    tile = SurfaceFromDib(*brush.pattern);
  }
  // Solid brushes come here, as do hatch and pattern brushes for which no tile could be made; they
  // fill with the plain colour.
  if (!tile) {
    SetColor(cr_, brush.color);
    return true;
  }
  // The pattern holds its own reference to the surface and the context one to the pattern, so both
  // local handles may be released on return.
  PatternPtr pattern(cairo_pattern_create_for_surface(tile.get()));
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
  cairo_set_source(cr_, pattern.get());
  return true;
}

// Replaces cairo's current path. The points are canvas pixels already, so it must run while the
// context has no translation or rotation of its own.
void Canvas::ApplyPath(const Path& path) {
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

// Takes a shape whole or not at all, so the recorded bracket does not end in half a shape when the
// limit is reached.
void Canvas::Append(const Path& path) {
  if (path_.size() + path.size() <= limits::kMaxShapePoints)
    path_.insert(path_.end(), path.begin(), path.end());
}

// The length of a path, with curves counted along their control polygons (never shorter).
static double PathLength(const Path& path) {
  double length = 0;
  Point at{}, start{};
  for (const PathOp& op : path) {
    switch (op.kind) {
      case PathOp::kMove: at = start = op.p[0]; break;
      case PathOp::kLine: length += std::hypot(op.p[0].x - at.x, op.p[0].y - at.y), at = op.p[0]; break;
      case PathOp::kCurve:
        for (const Point& p : op.p) length += std::hypot(p.x - at.x, p.y - at.y), at = p;
        break;
      // The closing edge is stroked as well, so it is counted, and what follows continues from the
      // figure's start.
      case PathOp::kClose: length += std::hypot(start.x - at.x, start.y - at.y), at = start; break;
    }
  }
  return length;
}

// Estimates the pixels that cairo's current path would touch and takes them from the budget. It
// must be called after the path is set and before it is painted; on false the caller must not
// paint. Strokes pass their path for a closer estimate.
bool Canvas::Charge(const Path* stroked) {
  constexpr uint64_t kCallCost = 64;  // cairo's own work for a call that covers nothing
  double x0, y0, x1, y1;
  cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
  // Two extra pixels allow for antialiased edges on both sides of the pen.
  const double pen = stroked ? PenWidthPixels() + 2 : 0;
  const double pad = pen / 2;
  // The user-space box's corners on the canvas (text is drawn translated and turned).
  double left = width_, top = height_, right = 0, bottom = 0;
  for (double x : {x0 - pad, x1 + pad})
    for (double y : {y0 - pad, y1 + pad}) {
      double dx = x, dy = y;
      cairo_user_to_device(cr_, &dx, &dy);
      // All four corners are needed, since under a rotation an extreme may come from a different
      // one each time.
      left = std::min(left, dx), right = std::max(right, dx);
      top = std::min(top, dy), bottom = std::max(bottom, dy);
    }
  // Only the part on the canvas costs anything; a shape wholly outside pays just kCallCost.
  left = std::clamp(left, 0.0, double(width_)), right = std::clamp(right, 0.0, double(width_));
  top = std::clamp(top, 0.0, double(height_)), bottom = std::clamp(bottom, 0.0, double(height_));
  double area = std::max(right - left, 0.0) * std::max(bottom - top, 0.0);
  // A stroke covers about its length times the pen, often far less than its box (a long
  // diagonal line).
  if (stroked) area = std::min(area, PathLength(*stroked) * pen);
  // A diagonal from (0,0) to (1000,1000) with a one-pixel pen counts as 1414.2 * 3, or 4242, plus
  // 64, instead of about a million for its box.
  const uint64_t cost = kCallCost + uint64_t(std::isfinite(area) ? area : 0);
  if (budgetSpent_ || cost > drawBudget_) {
    // The mark is permanent: after one refusal even cheap calls are refused.
    budgetSpent_ = true;
    return false;
  }
  // Cannot wrap, as a larger cost was refused above. The budget starts at 1024 canvas areas or
  // 2^32 pixels, whichever is more; a 1000 x 1000 canvas reaches only 1.024 billion and so gets
  // the 2^32.
  drawBudget_ -= cost;
  return true;
}

// Inside a bracket the shape is only recorded. Otherwise the fill comes first, so the outline lies
// on top, and it preserves the path that the stroke still needs. Pen and brush share cairo's one
// source, so each is loaded just before its use.
void Canvas::FillAndStroke(const Path& path) {
  if (InPath()) return Append(path);
  if (path.empty()) return;
  ApplyPath(path);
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

// Paints at once, without asking whether a bracket is open.
void Canvas::FillWithBrush(const Path& path) {
  if (path.empty()) return;
  ApplyPath(path);
  if (SetBrushSource() && Charge()) cairo_fill_preserve(cr_);
  cairo_new_path(cr_);
}

// Leaves the fill rule as it is, which makes no difference for the single rectangles passed to it
// here.
void Canvas::FillSolid(const Path& path, ColorRef color) {
  if (path.empty()) return;
  ApplyPath(path);
  SetColor(cr_, color);
  if (Charge())
    cairo_fill(cr_);
  else
    cairo_new_path(cr_);
}

// The position stays in logical units and is mapped only when used, so a later change of mapping
// moves it.
void Canvas::MoveTo(Point p) {
  dc_.current = p;
  if (InPath()) Append({{PathOp::kMove, {ToCanvas(p)}}});
}

void Canvas::LineTo(Point p) { PolylineTo(std::span<const Point>(&p, 1)); }

void Canvas::PolylineTo(std::span<const Point> points) {
  if (points.empty()) return;
  Path path;
  // Inside a bracket that already has operations the line continues the open figure; a move here
  // would break it in two.
  if (!InPath() || path_.empty()) path.push_back({PathOp::kMove, {ToCanvas(dc_.current)}});
  for (const Point& p : points) path.push_back({PathOp::kLine, {ToCanvas(p)}});
  dc_.current = points.back();
  Stroke(path);
}

void Canvas::PolyBezierTo(std::span<const Point> points) {
  if (points.size() < 3) return;
  Path path = Beziers(points, true);
  if (InPath() && !path_.empty()) path.erase(path.begin());
  // The position moves to the last point used by a whole curve: with 7 points that is index 5.
  dc_.current = points[points.size() / 3 * 3 - 1];
  Stroke(path);
}

void Canvas::SetPixel(Point p, ColorRef color) {
  const Point c = ToCanvas(p);
  // Rounding down picks the pixel that contains the point and covers it exactly, so the colour is
  // not blended with neighbours.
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
  if (InPath() && !path_.empty()) path_.push_back({PathOp::kClose, {}});
}

// Recorded points are canvas pixels, so mapping changes made since then do not move them; the
// brush is the one selected now.
void Canvas::FillPath() {
  pathOpen_ = false;
  FillWithBrush(path_);
  path_.clear();
}

void Canvas::StrokePath() {
  // Closed before drawing, because Stroke only records while a bracket is open.
  pathOpen_ = false;
  Stroke(path_);
  path_.clear();
}

void Canvas::StrokeAndFillPath() {
  pathOpen_ = false;
  FillAndStroke(path_);
  path_.clear();
}

// ---- clipping ----

void Canvas::IntersectClip(const Rect& r) {
  const Path path = RectanglePath(r);
  // Clipping to an empty path would hide all later drawing, so the clip is left alone.
  if (path.empty()) return;
  ApplyPath(path);
  cairo_clip(cr_);
}

// Opens the clip to the whole canvas; a clip saved earlier still comes back with RestoreDc.
void Canvas::ResetClip() { cairo_reset_clip(cr_); }

void Canvas::ClipToPath() {
  pathOpen_ = false;
  if (path_.empty()) return;
  ApplyPath(path_);
  // The polygon fill mode decides whether overlapping figures leave holes in the clip, just as it
  // does for fills.
  cairo_set_fill_rule(cr_, dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
  path_.clear();
}

// The rectangles are in device units, so they pass through deviceToCanvas_ alone and ignore the
// world transform and mapping mode.
void Canvas::ClipToDeviceRects(std::span<const Rect> rects, bool replace) {
  if (replace) ResetClip();
  if (rects.empty()) return;
  cairo_new_path(cr_);
  for (const Rect& r : rects) {
    const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    for (int i = 0; i < 4; ++i) {
      const Point p = deviceToCanvas_.Apply(corners[i]);
      (i ? cairo_line_to : cairo_move_to)(cr_, Clamp(p.x), Clamp(p.y));
    }
    cairo_close_path(cr_);
  }
  // With the winding rule, overlapping rectangles of the same orientation add up; even-odd would
  // cut their overlap out.
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

// ---- text ----

void Canvas::Text(const TextRun& run) {
  const Affine m = LogicalToCanvas();
  if (!m.Usable()) return;
  // Comes before the empty-text test, so a record with a box and no characters still paints its
  // background.
  if ((run.options & 2) && run.box) FillSolid(RectanglePath(*run.box), dc_.bkColor);  // ETO_OPAQUE
  if (run.text.empty()) return;
  if (run.options & 0x10) return;  // glyph indices of a font we do not have

  const Font& font = dc_.font;
  // Lengths of the mapped unit vectors, which stay right when the mapping rotates.
  const double yScale = std::hypot(m.c, m.d), xScale = std::hypot(m.a, m.b);
  double size = font.height ? std::fabs(font.height) * yScale : 16;
  if (!std::isfinite(size) || size < 0.5) return;
  size = std::min(size, limits::kMaxFontPixels);

  // The text clip, translation and rotation last until cairo_restore, so each way out below has to
  // call it.
  cairo_save(cr_);
  if ((run.options & 4) && run.box) {  // ETO_CLIPPED
    ApplyPath(RectanglePath(*run.box));
    cairo_clip(cr_);
  }
  cairo_select_font_face(cr_, font.face.empty() ? "sans-serif" : font.face.c_str(),
                         font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, size);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);
  // A positive height includes ascent and descent, a negative one is the em itself. If size 20
  // measures 25 in all, the em becomes 20 * 20 / 25 = 16.
  if (font.height > 0 && fe.ascent + fe.descent > 0) {  // a cell height: the em is smaller
    size = std::max(size * size / (fe.ascent + fe.descent), 0.5);
    cairo_set_font_size(cr_, size);
    cairo_font_extents(cr_, &fe);
  }

  // Glyph positions along the baseline: from the advances when the record gives them.
  std::vector<std::string> glyphs;
  std::vector<double> positions;
  double advance = 0;
  for (size_t i = 0; i < run.text.size(); ++i) {
    std::string utf8;
    AppendUtf8(utf8, run.text[i]);
    positions.push_back(advance);
    // Advances from the record are logical and need scaling; characters beyond the end of the list
    // use the font's measured advance.
    if (i < run.dx.size()) {
      advance += run.dx[i] * xScale;
    } else {
      cairo_text_extents_t te;
      cairo_text_extents(cr_, utf8.c_str(), &te);
      advance += te.x_advance;
    }
    glyphs.push_back(std::move(utf8));
  }
  const double total = std::clamp(advance, -2 * kCoordLimit, 2 * kCoordLimit);
  const uint32_t align = dc_.textAlign;
  // Offsets from the reference point: a centred run of 120 pixels starts at -60, a right-aligned
  // one at -120.
  const double x0 = (align & 6) == 6 ? -total / 2 : (align & 2) ? -total : 0;
  // Baseline alignment needs no shift, bottom alignment raises the baseline by the descent, and
  // top alignment lowers it by the ascent.
  const double baseline = (align & 24) == 24 ? 0 : (align & 8) ? -fe.descent : fe.ascent;

  const Point reference = (align & 1) ? dc_.current : run.reference;
  const Point origin = ToCanvas(reference);
  // Escapement is in tenths of a degree, counter-clockwise, hence the minus where y points down:
  // 900 turns the text by a quarter to read upwards.
  const double rotation = std::atan2(dc_.world.b, dc_.world.a) - font.escapement * kPi / 1800;
  cairo_translate(cr_, origin.x, origin.y);
  if (std::isfinite(rotation)) cairo_rotate(cr_, rotation);
  // The glyphs are charged as the box of the whole run.
  cairo_rectangle(cr_, x0, baseline - fe.ascent, total, fe.ascent + fe.descent);
  if (!Charge()) {
    cairo_new_path(cr_);
    cairo_restore(cr_);
    return;
  }
  // Fills the box that was just charged and is still the current path; skipped when the opaque box
  // was painted earlier.
  if (dc_.bkMode == 2 && !(run.options & 2)) {
    SetColor(cr_, dc_.bkColor);
    cairo_fill(cr_);
  }
  cairo_new_path(cr_);
  SetColor(cr_, dc_.textColor);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i].empty()) continue;
    cairo_move_to(cr_, x0 + positions[i], baseline);
    cairo_show_text(cr_, glyphs[i].c_str());
  }
  // Line thickness follows the font: 2 pixels at size 28, and not less than 1.
  const double thickness = std::max(size / 14, 1.0);
  if (font.underline) cairo_rectangle(cr_, x0, baseline + thickness, total, thickness);
  if (font.strikeout) cairo_rectangle(cr_, x0, baseline - fe.ascent / 3, total, thickness);
  cairo_fill(cr_);
  cairo_restore(cr_);
  // Converts the run's length back to logical units: 120 pixels at a scale of 0.5 move the
  // position by 240.
  if ((align & 1) && xScale > 0) dc_.current.x += total / xScale;
}

// ---- bitmaps ----

void Canvas::Blit(const Dib& dib, const Rect& srcIn, const Rect& dest, uint32_t rop) {
  Rect src = srcIn;
  const double sw = src.right - src.left, sh = src.bottom - src.top;
  const double dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  // The source must have a positive size, while the destination may be negative, which mirrors the
  // picture.
  if (!(sw > 0 && sh > 0 && dw != 0 && dh != 0)) return;
  // Source pixels -> logical -> canvas.
  const Affine toLogical{dw / sw, 0, 0, dh / sh, dest.left - src.left * dw / sw, dest.top - src.top * dh / sh};
  const Affine m = toLogical.Then(LogicalToCanvas());
  if (!m.Usable()) return;
  // Cut to the bitmap after the mapping was built from the full rectangle, so the rest keeps its
  // place: for a source from -10 to 90 drawn onto 0 to 100, pixel 0 still lands on 10.
  src.left = std::max(src.left, 0.0), src.top = std::max(src.top, 0.0);
  src.right = std::min(src.right, double(dib.width)), src.bottom = std::min(src.bottom, double(dib.height));
  if (src.right <= src.left || src.bottom <= src.top) return;
  const Point corners[] = {{src.left, src.top}, {src.right, src.top}, {src.right, src.bottom}, {src.left, src.bottom}};
  Path path;
  for (const Point& c : corners) {
    const Point p = m.Apply(c);
    // Clamping a corner would bend the outline away from the image, so the whole blit is skipped;
    // NaN fails this test too.
    if (!(std::fabs(p.x) <= kCoordLimit && std::fabs(p.y) <= kCoordLimit)) return;  // far off: skipped
    path.push_back({path.empty() ? PathOp::kMove : PathOp::kLine, {p}});
  }
  path.push_back({PathOp::kClose, {}});

  SurfacePtr surface = SurfaceFromDib(dib);
  if (!surface) return;
  PatternPtr pattern(cairo_pattern_create_for_surface(surface.get()));
  cairo_matrix_t matrix;
  cairo_matrix_init(&matrix, m.a, m.b, m.c, m.d, m.e, m.f);
  // Cairo's pattern matrix leads from the canvas to the image, the reverse of `m`.
  if (cairo_matrix_invert(&matrix) != CAIRO_STATUS_SUCCESS) return;
  cairo_pattern_set_matrix(pattern.get(), &matrix);
  // Padding repeats the border pixels, so filtered edges do not fade into transparency.
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
  // Same size or enlarged by area keeps hard pixels; shrinking is smoothed.
  cairo_pattern_set_filter(pattern.get(), std::fabs(m.Det()) >= 1 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);

  cairo_save(cr_);
  switch (rop) {
    case 0x008800C6: cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY); break;    // SRCAND
    case 0x00EE0086: cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN); break;     // SRCPAINT
    case 0x00660046: cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE); break;  // SRCINVERT
    default: break;  // copied
  }
  cairo_set_source(cr_, pattern.get());
  ApplyPath(path);
  if (Charge())
    cairo_fill(cr_);
  else
    cairo_new_path(cr_);
  cairo_restore(cr_);
}

void Canvas::PatternBlit(const Rect& dest, uint32_t rop) {
  const Path path = RectanglePath(dest);
  switch (rop) {
    case 0x00000042: FillSolid(path, 0); break;         // BLACKNESS
    case 0x00FF0062: FillSolid(path, 0xFFFFFF); break;  // WHITENESS
    case 0x00F00021: FillWithBrush(path); break;        // PATCOPY
    case 0x00550009:                                    // DSTINVERT
      cairo_save(cr_);
      // The difference from white inverts each channel: 0x30 becomes 0xCF. The surrounding save
      // and restore bring back the normal operator.
      cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
      FillSolid(path, 0xFFFFFF);
      cairo_restore(cr_);
      break;
    // Other raster operations draw nothing.
    default: break;
  }
}

// Passes the rows from top to bottom. The pointers lead into the surface itself, the flush makes
// pending drawing visible there, and the stride is in bytes, hence the cast after the offset.
void Canvas::TakeRows(const RowSink& sink) {
  cairo_surface_flush(surface_);
  const uint8_t* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  if (!data) return;
  for (int32_t y = 0; y < height_; ++y) sink(y, reinterpret_cast<const uint32_t*>(data + size_t(y) * stride));
}

}  // namespace metafile
