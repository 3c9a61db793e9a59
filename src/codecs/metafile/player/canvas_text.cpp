/*
 * Draws one text run glyph by glyph, because the record may dictate the advance of each character.
 * The run is first laid out along a baseline in canvas pixels, then cairo is moved to the
 * reference point and rotated. Background, glyphs and lines are drawn in that turned frame,
 * between one cairo_save and its restore.
 */
#include "codecs/metafile/player/canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "codecs/limits.h"
#include "codecs/metafile/player/canvas_internal.h"
#include "codecs/metafile/player/record_types.h"

namespace metafile {

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c == 0) return;
  // Surrogates and values past the Unicode range have no UTF-8 form, so they become U+FFFD.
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

}  // namespace

void Canvas::Text(const TextRun& run) {
  const Affine m = LogicalToCanvas();
  if (!m.Usable()) return;
  // Comes before the empty-text check, since a run without characters can still paint its box.
  if ((run.options & text_option::kOpaque) && run.box) FillSolid(RectanglePath(*run.box), dc_.bkColor);
  if (run.text.empty()) return;
  if (run.options & text_option::kGlyphIndex) return;  // indices into a font we do not have

  const Font& font = dc_.font;
  const double yScale = std::hypot(m.c, m.d), xScale = std::hypot(m.a, m.b);
  double size = font.height ? std::fabs(font.height) * yScale : 16;
  if (!std::isfinite(size) || size < 0.5) return;
  size = std::min(size, limits::kMaxFontPixels);

  cairo_save(cr_);
  if ((run.options & text_option::kClipped) && run.box) {
    ApplyPath(RectanglePath(*run.box));
    cairo_clip(cr_);
  }
  cairo_select_font_face(cr_, font.face.empty() ? "sans-serif" : font.face.c_str(),
                         font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, size);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);
  // A 20 pixel cell whose font measures 25 from ascent to descent gets an em of 20 * 20 / 25 = 16.
  // The extents are read again because the layout below depends on them.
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
  // For a total of 100 the run starts at -50 when centred, -100 when right-aligned and 0
  // otherwise.
  const double x0 = (align & 6) == 6 ? -total / 2 : (align & 2) ? -total : 0;
  const double baseline = (align & 24) == 24 ? 0 : (align & 8) ? -fe.descent : fe.ascent;

  const Point reference = (align & 1) ? dc_.current : run.reference;
  const Point origin = ToCanvas(reference);
  // Escapement turns counter-clockwise but cairo's positive angles turn clockwise on a y-down
  // canvas, hence the minus: 900 gives a quarter turn upwards.
  const double rotation = std::atan2(dc_.world.b, dc_.world.a) - font.escapement * kPi / 1800;
  cairo_translate(cr_, origin.x, origin.y);
  if (std::isfinite(rotation)) cairo_rotate(cr_, rotation);
  // The glyphs are charged as the box of the whole run.
  cairo_rectangle(cr_, x0, baseline - fe.ascent, total, fe.ascent + fe.descent);
  if (!Charge()) {
    // cairo_restore does not bring back the path, so the box must be dropped by hand.
    cairo_new_path(cr_);
    cairo_restore(cr_);
    return;
  }
  if (dc_.bkMode == 2 && !(run.options & text_option::kOpaque)) {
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
  const double thickness = std::max(size / 14, 1.0);
  if (font.underline) cairo_rectangle(cr_, x0, baseline + thickness, total, thickness);
  if (font.strikeout) cairo_rectangle(cr_, x0, baseline - fe.ascent / 3, total, thickness);
  cairo_fill(cr_);
  cairo_restore(cr_);
  // The width goes back from canvas pixels to logical units, so that the next run continues where
  // this one ended.
  if ((align & 1) && xScale > 0) dc_.current.x += total / xScale;
}

}  // namespace metafile
