// Enhanced metafile records onto the shared drawing model. Offsets are from the record's start
// (type and size take its first 8 bytes).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "codecs/limits.h"
#include "codecs/metafile/player/canvas.h"
#include "codecs/metafile/player/player.h"
#include "codecs/metafile/player/record_bitmap.h"
#include "codecs/metafile/player/record_bytes.h"
#include "codecs/metafile/player/record_types.h"

namespace metafile {

namespace {

Point PointL(const Bytes& r, uint64_t at) { return {double(r.S32(at)), double(r.S32(at + 4))}; }

Rect RectL(const Bytes& r, uint64_t at) {
  return {double(r.S32(at)), double(r.S32(at + 4)), double(r.S32(at + 8)), double(r.S32(at + 12))};
}

// `count` points at `at`, 32-bit (POINTL) or 16-bit (POINTS) pairs; empty when they do not fit.
std::vector<Point> PointsAt(const Bytes& r, uint64_t at, uint64_t count, bool small) {
  // A POINTS pair takes 4 bytes and a POINTL pair 8. The caller cannot tell a count of zero from a
  // refused one by the empty result alone.
  const uint64_t size = small ? 4 : 8;
  std::vector<Point> points;
  if (count > limits::kMaxShapePoints || !r.Has(at, count * size)) return points;
  points.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t p = at + i * size;
    points.push_back(small ? Point{double(r.S16(p)), double(r.S16(p + 2))} : PointL(r, p));
  }
  return points;
}

// The floats lie in the order of Affine's fields. They may be NaN or infinite, so the result has
// to pass Usable() before it becomes the world transform.
Affine XForm(const Bytes& r, uint64_t at) {
  return {r.F32(at), r.F32(at + 4), r.F32(at + 8), r.F32(at + 12), r.F32(at + 16), r.F32(at + 20)};
}

// The bitmap a record points at with (offBmi, cbBmi, offBits, cbBits) at `at`.
std::optional<Dib> RecordDib(const Bytes& r, uint64_t at, uint32_t usage) {
  const uint32_t offInfo = r.U32(at), infoSize = r.U32(at + 4), offBits = r.U32(at + 8), bitsSize = r.U32(at + 12);
  // A zero header size means the record carries no bitmap. Both ranges must lie inside the record
  // before they are sliced.
  if (!infoSize || !r.Has(offInfo, infoSize) || !r.Has(offBits, bitsSize)) return std::nullopt;
  return DecodeDib(r.Slice(offInfo, infoSize), r.Slice(offBits, bitsSize), usage);
}

void PlayPoly(Canvas& canvas, const Bytes& r, uint32_t type) {
  // Holds only for the ten types PlayRecord sends here; the poly-polygon records have their own
  // function.
  const bool small = type >= emf::kPolyBezier16;
  // The 16-bit records follow the 32-bit ones' order.
  const uint32_t kind = small ? type - (emf::kPolyBezier16 - emf::kPolyBezier) : type;
  const std::vector<Point> points = PointsAt(r, 28, r.U32(24), small);
  if (points.empty()) return;
  switch (kind) {
    case emf::kPolyBezier: canvas.Stroke(canvas.Beziers(points, false)); break;
    case emf::kPolygon: canvas.FillAndStroke(canvas.Polyline(points, true)); break;
    case emf::kPolyline: canvas.Stroke(canvas.Polyline(points, false)); break;
    case emf::kPolyBezierTo: canvas.PolyBezierTo(points); break;
    case emf::kPolylineTo: canvas.PolylineTo(points); break;
    default: break;
  }
}

// The point count of each polygon comes first, from offset 32, and all points follow in one run.
// The parts are joined into one path and painted once, so that an inner polygon can cut a hole in
// an outer one, which separate fills could not do.
void PlayPolyPoly(Canvas& canvas, const Bytes& r, bool closed, bool small) {
  const uint64_t polygons = r.U32(24), total = r.U32(28);
  if (polygons > r.Size() / 4 || !r.Has(32, polygons * 4)) return;
  const std::vector<Point> points = PointsAt(r, 32 + polygons * 4, total, small);
  // PointsAt returns nothing for a total that is too large or does not fit, and the mismatch shows
  // it here.
  if (points.size() != total) return;
  Path path;
  uint64_t start = 0;
  for (uint64_t i = 0; i < polygons; ++i) {
    const uint64_t count = r.U32(32 + 4 * i);
    // start never exceeds total, so the subtraction cannot wrap. With 10 points and 6 used, a
    // count of 5 is more than the 4 left and the whole record is dropped, as nothing has been
    // painted yet.
    if (count > total - start) return;
    const Path part = canvas.Polyline(std::span<const Point>(points).subspan(size_t(start), size_t(count)), closed);
    path.insert(path.end(), part.begin(), part.end());
    start += count;
  }
  if (closed) canvas.FillAndStroke(path);
  else canvas.Stroke(path);
}

// Builds a TextRun from either text record. The fixed part ends at byte 76, and the string and
// advances are found through offsets from the record's start. Narrow characters are taken as code
// points of the same value, without a code page.
void PlayText(Canvas& canvas, const Bytes& r, bool wide) {
  if (!r.Has(0, 76)) return;
  TextRun run;
  run.reference = PointL(r, 36);
  const uint64_t chars = r.U32(44), offString = r.U32(48), offDx = r.U32(72);
  run.options = r.U32(52);
  const Rect box = RectL(r, 56);
  // An empty or inverted box is left out, so Canvas::Text then neither fills nor clips, even if
  // the options ask for it.
  if (box.right > box.left && box.bottom > box.top) run.box = box;
  const uint64_t unit = wide ? 2 : 1;
  if (chars > r.Size() || !r.Has(offString, chars * unit)) return;
  for (uint64_t i = 0; i < chars; ++i) {
    char32_t c = wide ? r.U16(offString + 2 * i) : r.U8(offString + i);
    // The units D83D DE00 become 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its
    // partner is passed on as it is and drawn as U+FFFD.
    if (wide && c >= 0xD800 && c < 0xDC00 && i + 1 < chars) {  // surrogate pair
      const char32_t low = r.U16(offString + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    run.text += c;
  }
  // With kPdy each advance is an x, y pair, and only the x is read. If the array is absent or does
  // not fit, dx stays empty and Canvas::Text measures the glyphs itself.
  const uint64_t dxStep = (run.options & text_option::kPdy) ? 8 : 4;
  if (offDx && r.Has(offDx, chars * dxStep))
    for (uint64_t i = 0; i < chars; ++i) run.dx.push_back(r.S32(offDx + i * dxStep));
  if (run.dx.size() > run.text.size()) run.dx.resize(run.text.size());
  canvas.Text(run);
}

void PlayBlit(Canvas& canvas, const Bytes& r, uint32_t type) {
  switch (type) {
    case emf::kBitBlt:
    case emf::kStretchBlt: {
      if (!r.Has(0, type == emf::kStretchBlt ? 108 : 100)) return;
      const Point dest = PointL(r, 24), destSize = PointL(r, 32);
      // A negative size keeps its sign here: a destination at 100 with width -40 gives left 100
      // and right 60.
      const Rect destRect{dest.x, dest.y, dest.x + destSize.x, dest.y + destSize.y};
      const uint32_t rop = r.U32(40);
      // Without a source bitmap the raster operation can only involve the brush and the
      // destination. This test precedes RecordDib, which would report the missing bitmap as a
      // failure and draw nothing.
      if (r.U32(88) == 0) return canvas.PatternBlit(destRect, rop);
      const auto dib = RecordDib(r, 84, r.U32(80));
      if (!dib) return;
      // Only kStretchBlt stores a source size, in its last 8 bytes; kBitBlt copies without
      // scaling, so the destination size serves for both.
      const Point src = PointL(r, 44), srcSize = type == emf::kStretchBlt ? PointL(r, 100) : destSize;
      canvas.Blit(*dib, {src.x, src.y, src.x + srcSize.x, src.y + srcSize.y}, destRect, rop);
      return;
    }
    case emf::kSetDiBitsToDevice:
    case emf::kStretchDiBits: {
      if (!r.Has(0, type == emf::kStretchDiBits ? 80 : 76)) return;
      const Point dest = PointL(r, 24), src = PointL(r, 32), srcSize = PointL(r, 40);
      // kSetDiBitsToDevice has neither a destination size nor a raster operation, so it copies at
      // the source size with kSrcCopy.
      const Point destSize = type == emf::kStretchDiBits ? PointL(r, 72) : srcSize;
      const auto dib = RecordDib(r, 48, r.U32(64));
      if (!dib) return;
      const uint32_t rop = type == emf::kStretchDiBits ? r.U32(68) : raster_op::kSrcCopy;
      canvas.Blit(*dib, DibSourceRect(*dib, src.x, src.y, srcSize.x, srcSize.y),
                  {dest.x, dest.y, dest.x + destSize.x, dest.y + destSize.y}, rop);
      return;
    }
    default: return;
  }
}

// Decodes a creation record and stores the object under the index the file chose. PutAt replaces
// whatever held that slot and ignores an index beyond the table. The object takes effect only once
// a select record names it.
void PlayCreateObject(Canvas& canvas, const Bytes& r, uint32_t type) {
  const uint32_t index = r.U32(8);
  switch (type) {
    case emf::kCreatePen:  // style, width (POINTL), colour
      // A width of zero or less makes the pen cosmetic, one pixel wide under any mapping; a width
      // of 3 is scaled with the drawing.
      if (r.Has(0, 28)) canvas.PutAt(index, Pen{r.U32(12), double(r.S32(16)), r.S32(16) <= 0, r.U32(24)});
      return;
    case emf::kExtCreatePen: {
      if (!r.Has(0, 48)) return;
      const uint32_t style = r.U32(28);
      // These bits hold the pen type, and zero there means cosmetic.
      const bool geometric = (style & 0x000F0000) != 0;
      Pen pen{style, double(r.U32(32)), !geometric, r.U32(40)};
      // The low four bits are the line style, and 5 is the null pen: 0x00010200 becomes
      // 0x00010205, with the type and join bits kept.
      if (r.U32(36) == 1) pen.style = (style & ~0xFu) | 5;  // a null brush draws nothing
      canvas.PutAt(index, pen);
      return;
    }
    case emf::kCreateBrushIndirect:  // style, colour, hatch
      if (r.Has(0, 24)) canvas.PutAt(index, Brush{r.U32(12), r.U32(16), r.U32(20), nullptr});
      return;
    case emf::kCreateMonoBrush:
    case emf::kCreateDibPatternBrushPt: {
      // The brush is stored even when the bitmap is missing, damaged or too large. It then has no
      // pattern, only the grey colour, and selecting the slot still replaces the previous brush.
      Brush brush{5, 0x808080, 0, nullptr};
      auto dib = RecordDib(r, 16, r.U32(12));
      if (dib && dib->width <= limits::kMaxPatternSide && dib->height <= limits::kMaxPatternSide)
        brush.pattern = std::make_shared<const Dib>(std::move(*dib));
      canvas.PutAt(index, brush);
      return;
    }
    case emf::kExtCreateFontIndirectW: {  // a LOGFONTW at 12
      if (!r.Has(0, 40)) return;
      Font font;
      font.height = r.S32(12);
      font.escapement = r.S32(20);
      font.weight = r.S32(28);
      font.italic = r.U8(32) != 0;
      font.underline = r.U8(33) != 0;
      font.strikeout = r.U8(34) != 0;
      std::u32string face;
      // The face name has room for 32 UTF-16 units, bytes 40 to 103. It ends at a zero unit, at
      // the full length or where the record stops, so a shortened record still gives a font.
      for (uint64_t at = 40; at < 104 && r.Has(at, 2) && r.U16(at); at += 2) {
        const char32_t c = r.U16(at);
        // Dropping surrogates keeps each remaining character below 0x10000, so three bytes are
        // enough for the UTF-8 below.
        if (c >= 0xD800 && c < 0xE000) continue;
        face += c;
      }
      for (char32_t c : face) {  // to UTF-8 (no surrogates left)
        if (c < 0x80) font.face += char(c);
        else if (c < 0x800) font.face += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        else font.face += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      }
      canvas.PutAt(index, font);
      return;
    }
    default:  // palettes hold a slot
      // Selecting a Placeholder changes nothing in the context, but the slot counts as taken.
      canvas.PutAt(index, Placeholder{});
  }
}

void PlayClipRegion(Canvas& canvas, const Bytes& r) {
  const uint32_t dataSize = r.U32(8), mode = r.U32(12);
  if (mode != 5 && mode != 1) return;  // RGN_COPY and RGN_AND; the others are not followed
  if (dataSize == 0) {
    // A copy without region data removes the clip.
    if (mode == 5) canvas.ResetClip();
    return;
  }
  // RGNDATA: a 32-byte header (size, type, count, bytes, bounds), then the rectangles.
  const uint64_t count = r.U32(24);
  // The region data starts at byte 16, so its header puts the count at 24 and the rectangles at
  // 48. Two rectangles need 2 * 16 + 32 = 64 bytes, which both the record and its stated data size
  // must cover.
  if (count > limits::kMaxClipRects || !r.Has(48, count * 16) || count * 16 + 32 > dataSize) return;
  std::vector<Rect> rects;
  for (uint64_t i = 0; i < count; ++i) rects.push_back(RectL(r, 48 + 16 * i));
  canvas.ClipToDeviceRects(rects, mode == 5);
}

void PlayWorldTransform(Canvas& canvas, const Bytes& r, bool modify) {
  if (!r.Has(0, modify ? 36 : 32)) return;
  const Affine x = XForm(r, 8);
  Affine& world = canvas.Dc().world;
  // A plain set record has no mode field and is handled as mode 4, replace.
  const uint32_t mode = modify ? r.U32(32) : 4;
  Affine next = world;
  if (mode == 1) next = Affine{};
  else if (mode == 2) next = x.Then(world);
  else if (mode == 3) next = world.Then(x);
  else if (mode == 4) next = x;
  // A matrix that is not finite or cannot be inverted is dropped and the previous one stays. An
  // unknown mode also changes nothing, since next began as a copy.
  if (next.Usable()) world = next;
}

// Sends one record to its handler, or changes the context directly when it only sets a value. dc
// refers to the live context, so a change here applies to the records that follow until RestoreDc
// brings back a saved copy.
void PlayRecord(Canvas& canvas, const Bytes& r, uint32_t type) {
  DeviceContext& dc = canvas.Dc();
  switch (type) {
    case emf::kPolyBezier:
    case emf::kPolygon:
    case emf::kPolyline:
    case emf::kPolyBezierTo:
    case emf::kPolylineTo:
    case emf::kPolyBezier16:
    case emf::kPolygon16:
    case emf::kPolyline16:
    case emf::kPolyBezierTo16:
    case emf::kPolylineTo16:
      PlayPoly(canvas, r, type);
      break;
    case emf::kPolyPolyline: PlayPolyPoly(canvas, r, false, false); break;
    case emf::kPolyPolygon: PlayPolyPoly(canvas, r, true, false); break;
    case emf::kPolyPolyline16: PlayPolyPoly(canvas, r, false, true); break;
    case emf::kPolyPolygon16: PlayPolyPoly(canvas, r, true, true); break;
    case emf::kSetWindowExtEx: dc.windowExt = PointL(r, 8); break;
    case emf::kSetWindowOrgEx: dc.windowOrg = PointL(r, 8); break;
    case emf::kSetViewportExtEx: dc.viewportExt = PointL(r, 8); break;
    case emf::kSetViewportOrgEx: dc.viewportOrg = PointL(r, 8); break;
    case emf::kScaleViewportExtEx:
    case emf::kScaleWindowExtEx: {  // xNum, xDenom, yNum, yDenom
      const double xd = r.S32(12), yd = r.S32(20);
      // A zero denominator leaves the extent alone. Otherwise each axis is scaled by its own
      // fraction: 200 with 1 over 2 becomes 100, and the result may be fractional because extents
      // are doubles.
      if (!xd || !yd) break;
      Point& ext = type == emf::kScaleViewportExtEx ? dc.viewportExt : dc.windowExt;
      ext = {ext.x * r.S32(8) / xd, ext.y * r.S32(16) / yd};
      break;
    }
    case emf::kSetPixelV: canvas.SetPixel(PointL(r, 8), r.U32(16)); break;
    case emf::kSetMapMode: dc.mapMode = r.S32(8); break;
    case emf::kSetBkMode: dc.bkMode = r.S32(8); break;
    case emf::kSetPolyFillMode: dc.polyFillMode = r.S32(8); break;
    case emf::kSetTextAlign: dc.textAlign = r.U32(8); break;
    case emf::kSetTextColor: dc.textColor = r.U32(8); break;
    case emf::kSetBkColor: dc.bkColor = r.U32(8); break;
    case emf::kMoveToEx: canvas.MoveTo(PointL(r, 8)); break;
    case emf::kLineTo: canvas.LineTo(PointL(r, 8)); break;
    case emf::kIntersectClipRect: canvas.IntersectClip(RectL(r, 8)); break;
    case emf::kExtSelectClipRgn: PlayClipRegion(canvas, r); break;
    case emf::kSaveDc: canvas.SaveDc(); break;
    case emf::kRestoreDc: canvas.RestoreDc(r.S32(8)); break;
    case emf::kSetWorldTransform: PlayWorldTransform(canvas, r, false); break;
    case emf::kModifyWorldTransform: PlayWorldTransform(canvas, r, true); break;
    case emf::kSelectObject: canvas.Select(r.U32(8)); break;
    case emf::kDeleteObject: canvas.Delete(r.U32(8)); break;
    case emf::kCreatePen:
    case emf::kCreateBrushIndirect:
    case emf::kCreatePalette:
    case emf::kExtCreateFontIndirectW:
    case emf::kCreateMonoBrush:
    case emf::kCreateDibPatternBrushPt:
    case emf::kExtCreatePen: PlayCreateObject(canvas, r, type); break;
    case emf::kEllipse: canvas.FillAndStroke(canvas.EllipsePath(RectL(r, 8))); break;
    case emf::kRectangle: canvas.FillAndStroke(canvas.RectanglePath(RectL(r, 8))); break;
    case emf::kRoundRect: {
      const Point corner = PointL(r, 24);
      canvas.FillAndStroke(canvas.RoundRectPath(RectL(r, 8), corner.x, corner.y));
      break;
    }
    case emf::kArc:
      canvas.Stroke(canvas.ArcPath(RectL(r, 8), PointL(r, 24), PointL(r, 32), ArcKind::kArc));
      break;
    case emf::kChord:
      canvas.FillAndStroke(canvas.ArcPath(RectL(r, 8), PointL(r, 24), PointL(r, 32), ArcKind::kChord));
      break;
    case emf::kPie:
      canvas.FillAndStroke(canvas.ArcPath(RectL(r, 8), PointL(r, 24), PointL(r, 32), ArcKind::kPie));
      break;
    case emf::kAngleArc: {  // a line from the current position, then the arc; it ends there
      const Point center = PointL(r, 8);
      const double radius = r.U32(16), start = r.F32(20), sweep = r.F32(24);
      // A NaN or infinite angle would otherwise reach the current position through the sine and
      // cosine below.
      if (!std::isfinite(start) || !std::isfinite(sweep)) break;
      Path path = canvas.AngleArcPath(center, radius, start, sweep);
      if (path.empty()) break;
      // Has to run before dc.current is overwritten, as the path starts from the old position.
      path.insert(path.begin(), {PathOp::kMove, {canvas.ToCanvas(dc.current)}});
      const double end = (start + sweep) * 3.14159265358979323846 / 180;
      // Angles run counter-clockwise while y grows downwards, so the sine is subtracted. Centre
      // (100, 100), radius 50, start 0 and sweep 90 end at (100, 50).
      dc.current = {center.x + radius * std::cos(end), center.y - radius * std::sin(end)};
      canvas.Stroke(path);
      break;
    }
    case emf::kSetArcDirection: dc.clockwiseArcs = r.U32(8) == 2; break;
    case emf::kBeginPath: canvas.BeginPath(); break;
    case emf::kEndPath: canvas.EndPath(); break;
    case emf::kCloseFigure: canvas.CloseFigure(); break;
    case emf::kFillPath: canvas.FillPath(); break;
    case emf::kStrokeAndFillPath: canvas.StrokeAndFillPath(); break;
    case emf::kStrokePath: canvas.StrokePath(); break;
    case emf::kSelectClipPath: canvas.ClipToPath(); break;
    case emf::kAbortPath: canvas.AbortPath(); break;
    case emf::kExtTextOutA: PlayText(canvas, r, false); break;
    case emf::kExtTextOutW: PlayText(canvas, r, true); break;
    case emf::kBitBlt:
    case emf::kStretchBlt:
    case emf::kSetDiBitsToDevice:
    case emf::kStretchDiBits: PlayBlit(canvas, r, type); break;
    default: break;  // not drawn: skipped
  }
}

}  // namespace

// Sizes the object table from the header, works out the mapping from device pixels to the canvas,
// plays the records in file order and hands the finished rows to takeRow. The mapping must be set
// before the first record, because paths are converted to canvas pixels as they are built.
PlayResult PlayEmf(std::span<const uint8_t> metafile, int32_t width, int32_t height, const RowSink& takeRow) {
  Canvas canvas(width, height);
  if (!canvas.Ok()) return PlayResult::kNoCanvas;
  const Bytes file(metafile);
  canvas.SetTableSize(file.U16(56));

  // The picture frame (hundredths of a millimetre) in reference-device pixels fills the canvas;
  // without a usable frame the bounds (device pixels) do.
  const double deviceX = file.S32(72), deviceY = file.S32(76), mmX = file.S32(80), mmY = file.S32(84);
  // Without usable device sizes, 96 pixels per inch is assumed. A device of 1920 pixels over 480
  // mm gives 4 pixels per mm, so a frame edge at 10000 lands at 10000 * 4 / 100 = 400 pixels.
  const bool reference = deviceX > 0 && deviceY > 0 && mmX > 0 && mmY > 0;
  const double pxPerMmX = reference ? deviceX / mmX : 96 / 25.4, pxPerMmY = reference ? deviceY / mmY : 96 / 25.4;
  canvas.SetReferencePixelsPerMm(pxPerMmX, pxPerMmY);
  Rect area = RectL(file, 24);
  area = {area.left * pxPerMmX / 100, area.top * pxPerMmY / 100, area.right * pxPerMmX / 100,
          area.bottom * pxPerMmY / 100};
  if (!(area.right > area.left && area.bottom > area.top)) area = RectL(file, 8);
  // The last fallback is the canvas itself, so that an empty frame and empty bounds do not lead to
  // a division by zero below.
  if (!(area.right > area.left && area.bottom > area.top)) area = {0, 0, double(width), double(height)};
  // An area from 100 to 500 on a canvas 800 wide gives sx = 2 and an offset of -200, so 100 maps
  // to 0 and 500 to 800.
  const double sx = width / (area.right - area.left), sy = height / (area.bottom - area.top);
  canvas.SetDeviceToCanvas({sx, 0, 0, sy, -area.left * sx, -area.top * sy});

  uint64_t offset = 0;
  // The header is itself a record, so the walk starts at 0 and PlayRecord skips it like other
  // types it does not draw.
  while (file.Has(offset, 8) && canvas.Ok()) {
    const uint32_t type = file.U32(offset), size = file.U32(offset + 4);
    // A size below 8 could not cover the record's own type and size, and zero would keep the loop
    // on the same record forever.
    if (size < 8 || size % 4 || !file.Has(offset, size) || type == emf::kEof) break;  // damaged, or the end
    PlayRecord(canvas, Bytes(file.Slice(offset, size)), type);
    offset += size;
  }
  // Checked before the rows are handed over, so takeRow is not called for a picture that ran out
  // of budget.
  if (canvas.DrawBudgetSpent()) return PlayResult::kTooMuchDrawing;
  canvas.TakeRows(takeRow);
  return PlayResult::kPlayed;
}

}  // namespace metafile
