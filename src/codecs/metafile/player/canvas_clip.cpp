/*
 * Narrows or resets the clip held by the cairo context. Each cairo_clip intersects with the clip
 * already there and consumes the path, so growing it again takes ResetClip.
 */
#include "codecs/metafile/player/canvas.h"

#include <cairo.h>

#include "codecs/metafile/player/canvas_internal.h"

namespace metafile {

void Canvas::IntersectClip(const Rect& r) {
  const Path path = RectanglePath(r);
  if (path.empty()) return;
  ApplyPath(path);
  cairo_clip(cr_);
}

void Canvas::ResetClip() { cairo_reset_clip(cr_); }

void Canvas::ClipToPath() {
  pathOpen_ = false;
  if (path_.empty()) return;
  ApplyPath(path_);
  // Must precede cairo_clip, which uses the current rule to decide what lies inside.
  cairo_set_fill_rule(cr_, dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
  path_.clear();
}

void Canvas::ClipToDeviceRects(std::span<const Rect> rects, bool replace) {
  if (replace) ResetClip();
  if (rects.empty()) return;
  cairo_new_path(cr_);
  for (const Rect& r : rects) {
    const Point corners[] = {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
    for (int i = 0; i < 4; ++i) {
      // Device units skip the world, window and viewport mapping.
      const Point p = deviceToCanvas_.Apply(corners[i]);
      (i ? cairo_line_to : cairo_move_to)(cr_, Clamp(p.x), Clamp(p.y));
    }
    cairo_close_path(cr_);
  }
  // With this rule, overlapping rectangles wound the same way form a union; even-odd would cut out
  // the overlap.
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

}  // namespace metafile
