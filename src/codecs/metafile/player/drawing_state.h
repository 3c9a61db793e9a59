// The state the metafile player draws with: pens, brushes, fonts, the device context that
// holds them with the mapping, colours and modes, and the paths and text runs the records
// hand to the canvas.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codecs/metafile/player/geometry.h"
#include "codecs/metafile/player/player.h"
#include "codecs/metafile/player/record_bitmap.h"

namespace metafile {

// COLORREF as stored in both formats: red in the low byte.
using ColorRef = uint32_t;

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
using DrawingObject = std::variant<Placeholder, Pen, Brush, Font>;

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
  uint32_t options = 0;     // text_option bits
  std::optional<Rect> box;  // logical, for text_option::kOpaque and kClipped
};

}  // namespace metafile
