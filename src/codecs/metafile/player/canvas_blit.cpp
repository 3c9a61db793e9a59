/*
 * Copies bitmaps onto the canvas and carries out the raster operations that need no source. Blit
 * works out one matrix from source pixels to canvas pixels and uses it twice: forwards for the
 * outline to fill, inverted for the pattern that fills it. PatternBlit reuses the solid and brush
 * fills. The supported raster operations are expressed as cairo operators, set between a save and
 * a restore so that later drawing is unaffected.
 */
#include "codecs/metafile/player/canvas.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

#include "codecs/metafile/player/canvas_internal.h"
#include "codecs/metafile/player/record_types.h"

namespace metafile {

// Returns null when cairo cannot make the surface. The pixels are copied, so the surface does not
// depend on the bitmap afterwards.
SurfacePtr SurfaceFromDib(const Dib& dib) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, dib.width, dib.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Bitmap rows are packed while surface rows are stride bytes apart, hence a copy per row;
  // dib.pixels must hold width x height entries.
  for (int32_t y = 0; y < dib.height; ++y)
    std::memcpy(data + size_t(y) * stride, dib.pixels.data() + size_t(y) * dib.width, size_t(dib.width) * 4);
  // Tells cairo that the pixels were changed behind its back, so that it does not use stale cached
  // contents.
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

void Canvas::Blit(const Dib& dib, const Rect& srcIn, const Rect& dest, uint32_t rop) {
  Rect src = srcIn;
  const double sw = src.right - src.left, sh = src.bottom - src.top;
  const double dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  // Written as a negated test so that a NaN source size is rejected too. A negative destination
  // size passes and mirrors the image.
  if (!(sw > 0 && sh > 0 && dw != 0 && dh != 0)) return;
  // Source pixels -> logical -> canvas.
  const Affine toLogical{dw / sw, 0, 0, dh / sh, dest.left - src.left * dw / sw, dest.top - src.top * dh / sh};
  // A source from 10 to 20 drawn to 100 to 300 has scale 20 and offset 100 - 10 x 20 = -100, so
  // source x 15 lands on logical 200.
  const Affine m = toLogical.Then(LogicalToCanvas());
  if (!m.Usable()) return;
  // Cropping comes after the matrix is fixed, so it shrinks the area drawn but not the scale: a
  // source of 0 to 20 on a bitmap 10 wide fills only the left half of the destination.
  src.left = std::max(src.left, 0.0), src.top = std::max(src.top, 0.0);
  src.right = std::min(src.right, double(dib.width)), src.bottom = std::min(src.bottom, double(dib.height));
  if (src.right <= src.left || src.bottom <= src.top) return;
  const Point corners[] = {{src.left, src.top}, {src.right, src.top}, {src.right, src.bottom}, {src.left, src.bottom}};
  Path path;
  for (const Point& c : corners) {
    const Point p = m.Apply(c);
    if (!(std::fabs(p.x) <= kCoordLimit && std::fabs(p.y) <= kCoordLimit)) return;  // far off: skipped
    path.push_back({path.empty() ? PathOp::kMove : PathOp::kLine, {p}});
  }
  path.push_back({PathOp::kClose, {}});

  SurfacePtr surface = SurfaceFromDib(dib);
  if (!surface) return;
  PatternPtr pattern(cairo_pattern_create_for_surface(surface.get()));
  cairo_matrix_t matrix;
  cairo_matrix_init(&matrix, m.a, m.b, m.c, m.d, m.e, m.f);
  // A cairo pattern matrix leads from the canvas back to the source, the opposite of m.
  if (cairo_matrix_invert(&matrix) != CAIRO_STATUS_SUCCESS) return;
  cairo_pattern_set_matrix(pattern.get(), &matrix);
  // Repeating the edge pixels keeps smoothing from mixing transparency in along the border.
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
  // Enlarged images keep hard pixels; shrunk ones are smoothed. Half size on both axes gives a
  // determinant of 0.25 and so the smooth filter.
  cairo_pattern_set_filter(pattern.get(), std::fabs(m.Det()) >= 1 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);

  cairo_save(cr_);
  // On channels that are 0 or 255 these match the bitwise AND, OR and XOR; values in between are
  // blended arithmetically. Any other code simply copies the source.
  switch (rop) {
    case raster_op::kSrcAnd: cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY); break;
    case raster_op::kSrcPaint: cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN); break;
    case raster_op::kSrcInvert: cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE); break;
    default: break;  // copied
  }
  cairo_set_source(cr_, pattern.get());
  ApplyPath(path);
  if (Charge())
    cairo_fill(cr_);
  else
    cairo_new_path(cr_);
  // Restoring brings back the operator and source but not the path, which is why a refused fill
  // clears it above.
  cairo_restore(cr_);
}

void Canvas::PatternBlit(const Rect& dest, uint32_t rop) {
  const Path path = RectanglePath(dest);
  switch (rop) {
    case raster_op::kBlackness: FillSolid(path, 0); break;
    case raster_op::kWhiteness: FillSolid(path, 0xFFFFFF); break;
    case raster_op::kPatCopy: FillWithBrush(path); break;
    case raster_op::kDstInvert:
      cairo_save(cr_);
      // The difference from white inverts each channel: 200 becomes 255 - 200 = 55.
      cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
      FillSolid(path, 0xFFFFFF);
      cairo_restore(cr_);
      break;
    // An operation not listed draws nothing, whereas Blit falls back to copying.
    default: break;
  }
}

}  // namespace metafile
