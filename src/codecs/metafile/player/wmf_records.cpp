// WMF records onto the shared drawing model. WMF parameters come in reverse
// order of the drawing call's arguments (y before x, bottom-right before top-left).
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

constexpr uint64_t kParams = 6;  // size (4 bytes) and function (2 bytes) come first

// A view of one record whose parameters are addressed by 16-bit word, counted after the 6-byte
// head. Reads past the end give 0, so handlers check HasParams where a short record should be
// dropped instead of played with zeros.
class WmfRecord {
 public:
  WmfRecord(std::span<const uint8_t> bytes, uint16_t function) : bytes_(bytes), function_(function) {}
  uint16_t Function() const { return function_; }
  const Bytes& Raw() const { return bytes_; }
  // The i-th 16-bit parameter.
  int16_t P(uint64_t i) const { return bytes_.S16(kParams + 2 * i); }
  uint16_t U(uint64_t i) const { return bytes_.U16(kParams + 2 * i); }
  // The index still counts 16-bit words, so U32At(3) covers words 3 and 4.
  uint32_t U32At(uint64_t i) const { return bytes_.U32(kParams + 2 * i); }
  bool HasParams(uint64_t count) const { return bytes_.Has(kParams, 2 * count); }
  // The rest of the record from word i. The size test keeps the subtraction from wrapping when the
  // record ends earlier; the result is then empty.
  std::span<const uint8_t> From(uint64_t i) const {
    const uint64_t at = kParams + 2 * i;
    return at <= bytes_.Size() ? bytes_.Slice(at, bytes_.Size() - at) : std::span<const uint8_t>();
  }
  // Records of the blit family without a bitmap are exactly this long.
  bool WithoutBitmap() const { return bytes_.Size() == 2 * (uint64_t(function_ >> 8) + 3); }

 private:
  Bytes bytes_;
  uint16_t function_;
};

Point Pt(const WmfRecord& r, uint64_t yIndex) { return {double(r.P(yIndex + 1)), double(r.P(yIndex))}; }

// Bottom, right, top, left starting at parameter i.
Rect RectAt(const WmfRecord& r, uint64_t i) {
  return {double(r.P(i + 3)), double(r.P(i + 2)), double(r.P(i + 1)), double(r.P(i))};
}

// Bytes become code points of the same number. A zero byte ends the text, which can leave it
// shorter than the record's length.
std::u32string Latin1(std::span<const uint8_t> bytes) {
  std::u32string text;
  for (uint8_t b : bytes) {
    if (b == 0) break;
    text += char32_t(b);
  }
  return text;
}

// Bytes from 0x80 up need two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b == 0) break;
    if (b < 0x80) {
      out += char(b);
    } else {
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Points as x, y pairs of 16-bit values, `count` of them at byte `offset` of the record.
std::vector<Point> PointsAt(const Bytes& raw, uint64_t offset, uint64_t count) {
  std::vector<Point> points;
  // A count that does not fit gives an empty list and not a partial one; PlayPolyPolygon
  // recognises this by the size.
  if (!raw.Has(offset, count * 4)) return points;
  points.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i)
    points.push_back({double(raw.S16(offset + 4 * i)), double(raw.S16(offset + 4 * i + 2))});
  return points;
}

// The record holds the number of polygons, their point counts, then the points back to back. With
// counts 3 and 4 the points start at byte 12 and the second polygon at byte 24. The parts are
// joined into one path and painted once at the end, so a damaged count leaves nothing half drawn.
void PlayPolyPolygon(Canvas& canvas, const WmfRecord& r) {
  const Bytes& raw = r.Raw();
  const uint64_t polygons = r.U(0);
  if (!raw.Has(kParams + 2, 2 * polygons)) return;
  uint64_t offset = kParams + 2 + 2 * polygons;
  Path path;
  for (uint64_t i = 0; i < polygons; ++i) {
    const uint64_t count = raw.U16(kParams + 2 + 2 * i);
    const std::vector<Point> points = PointsAt(raw, offset, count);
    if (points.size() != count) return;
    const Path part = canvas.Polyline(points, true);
    if (path.size() + part.size() > limits::kMaxShapePoints) return;
    path.insert(path.end(), part.begin(), part.end());
    offset += 4 * count;
  }
  canvas.FillAndStroke(path);
}

void PlayText(Canvas& canvas, const WmfRecord& r) {
  const Bytes& raw = r.Raw();
  const uint64_t length = r.U(0);
  // The string is padded to an even length and the position follows it: 5 characters take 6 bytes,
  // so y is at byte 14 and x at byte 16.
  const uint64_t after = kParams + 2 + ((length + 1) & ~uint64_t(1));
  if (!raw.Has(kParams + 2, length) || !raw.Has(after, 4)) return;
  TextRun run;
  run.text = Latin1(raw.Slice(kParams + 2, length));
  run.reference = {double(raw.S16(after + 2)), double(raw.S16(after))};
  canvas.Text(run);
}

// Walks the record with a running byte offset, because the box is optional and shifts the string
// and the advances behind it.
void PlayExtText(Canvas& canvas, const WmfRecord& r) {
  const Bytes& raw = r.Raw();
  if (!r.HasParams(4)) return;
  TextRun run;
  run.reference = {double(r.P(1)), double(r.P(0))};
  const uint64_t length = r.U(2);
  run.options = r.U(3);
  uint64_t at = kParams + 8;
  // 6 is kOpaque | kClipped: the box is stored when at least one of these options is set. It runs
  // left, top, right, bottom, unlike the reversed parameters.
  if ((run.options & 6) && raw.Has(at, 8)) {
    run.box = Rect{double(raw.S16(at)), double(raw.S16(at + 2)), double(raw.S16(at + 4)), double(raw.S16(at + 6))};
    at += 8;
  }
  if (!raw.Has(at, length)) return;
  run.text = Latin1(raw.Slice(at, length));
  const uint64_t dxAt = at + ((length + 1) & ~uint64_t(1));
  // Advances are optional: dx stays empty unless there is one for each byte of the string. A
  // 3-byte string at byte 14 is padded to 4, so they start at byte 18.
  if (raw.Has(dxAt, 2 * length))
    for (uint64_t i = 0; i < length; ++i) run.dx.push_back(raw.S16(dxAt + 2 * i));
  canvas.Text(run);
}

void PlayDibBlit(Canvas& canvas, const WmfRecord& r) {
  const uint32_t rop = r.U32At(0);
  // The arguments are word indices into the record, so one body serves the three layouts. Word 0
  // belongs to the raster operation, which frees dibAt = 0 to mean that there is no bitmap.
  auto blit = [&](uint64_t srcAt, uint64_t destAt, uint64_t dibAt, uint32_t usage, bool sourceFromBottom,
                  bool stretched) {
    // Parameters from srcAt: [srcH, srcW,] ySrc, xSrc; from destAt: destH, destW, yDest, xDest.
    const Rect dest{double(r.P(destAt + 3)), double(r.P(destAt + 2)), double(r.P(destAt + 3) + r.P(destAt + 1)),
                    double(r.P(destAt + 2) + r.P(destAt))};
    if (dibAt == 0) return canvas.PatternBlit(dest, rop);
    const auto dib = DecodePackedDib(r.From(dibAt), usage);
    if (!dib) return;
    const double srcH = stretched ? r.P(srcAt) : r.P(destAt), srcW = stretched ? r.P(srcAt + 1) : r.P(destAt + 1);
    const uint64_t yAt = stretched ? srcAt + 2 : srcAt;
    const double ySrc = r.P(yAt), xSrc = r.P(yAt + 1);
    // kStretchDib counts ySrc from the bottom row of a bottom-up bitmap; for the other two it is
    // taken from the top.
    const Rect src = sourceFromBottom ? DibSourceRect(*dib, xSrc, ySrc, srcW, srcH)
                                      : Rect{xSrc, ySrc, xSrc + srcW, ySrc + srcH};
    canvas.Blit(*dib, src, dest, rop);
  };
  switch (r.Function()) {
    case wmf::kDibBitBlt:  // rop, ySrc, xSrc, [reserved,] height, width, yDest, xDest, DIB
      // The form without a bitmap has a reserved word before the height, which moves the
      // destination from word 4 to 5. For function 0x0940 that form is 2 * (9 + 3) = 24 bytes
      // long.
      if (r.WithoutBitmap()) return blit(2, 5, 0, 0, false, false);
      return blit(2, 4, 8, 0, false, false);
    case wmf::kDibStretchBlt:  // rop, srcH, srcW, ySrc, xSrc, [reserved,] destH, destW, yDest, xDest, DIB
      if (r.WithoutBitmap()) return blit(2, 7, 0, 0, false, true);
      return blit(2, 6, 10, 0, false, true);
    case wmf::kStretchDib:  // rop, usage, srcH, srcW, ySrc, xSrc, destH, destW, yDest, xDest, DIB
      return blit(3, 7, 11, r.U(2), true, true);
    default: break;
  }
}

void PlaySetDibToDevice(Canvas& canvas, const WmfRecord& r) {
  // usage, scanCount, startScan, yDib, xDib, height, width, yDest, xDest, DIB
  const auto dib = DecodePackedDib(r.From(9), r.U(0));
  if (!dib) return;
  const double width = r.P(6), height = r.P(5);
  const Rect dest{double(r.P(8)), double(r.P(7)), double(r.P(8)) + width, double(r.P(7)) + height};
  canvas.Blit(*dib, DibSourceRect(*dib, r.P(4), r.P(3), width, height), dest, raster_op::kSrcCopy);
}

// Select and delete records name objects by slot number, so objects that cannot be drawn with
// still take a slot, as a placeholder or a grey brush. Otherwise later numbers would point at the
// wrong object.
void PlayCreateObject(Canvas& canvas, const WmfRecord& r) {
  switch (r.Function()) {
    case wmf::kCreatePenIndirect: {  // style, width (x, y), colour
      if (!r.HasParams(5)) return;
      const double width = r.P(1);
      canvas.AddToFreeSlot(Pen{r.U(0), width, width <= 0, r.U32At(3)});
      return;
    }
    case wmf::kCreateBrushIndirect:  // style, colour, hatch
      if (!r.HasParams(4)) return;
      canvas.AddToFreeSlot(Brush{r.U(0), r.U32At(1), r.U(3), nullptr});
      return;
    case wmf::kCreateFontIndirect: {
      if (!r.HasParams(9)) return;
      const Bytes& raw = r.Raw();
      Font font;
      font.height = r.P(0);
      font.escapement = r.P(2);
      font.weight = r.P(4);
      // From here the fields are single bytes, addressed by byte offset and not by word.
      font.italic = raw.U8(kParams + 10) != 0;
      font.underline = raw.U8(kParams + 11) != 0;
      font.strikeout = raw.U8(kParams + 12) != 0;
      const uint64_t faceAt = kParams + 18;
      if (faceAt < raw.Size()) font.face = Latin1ToUtf8(raw.Slice(faceAt, std::min<uint64_t>(32, raw.Size() - faceAt)));
      canvas.AddToFreeSlot(font);
      return;
    }
    case wmf::kDibCreatePatternBrush: {  // style, usage, DIB
      // This grey brush is stored without a pattern when the bitmap is refused or has a side over
      // the limit.
      Brush brush{5, 0x808080, 0, nullptr};
      if (r.U(0) != 3) {  // BS_PATTERN carries a device-dependent bitmap, not drawn: grey
        auto dib = DecodePackedDib(r.From(2), r.U(1));
        if (dib && dib->width <= limits::kMaxPatternSide && dib->height <= limits::kMaxPatternSide)
          brush.pattern = std::make_shared<const Dib>(std::move(*dib));
      }
      canvas.AddToFreeSlot(brush);
      return;
    }
    case wmf::kCreatePatternBrush:
      canvas.AddToFreeSlot(Brush{0, 0x808080, 0, nullptr});
      return;
    default:  // palettes and regions hold a slot
      canvas.AddToFreeSlot(Placeholder{});
  }
}

// Carries out one record: state changes go straight into the device context, and longer layouts go
// to the functions above.
void PlayRecord(Canvas& canvas, const WmfRecord& r) {
  DeviceContext& dc = canvas.Dc();
  switch (r.Function()) {
    case wmf::kSetBkColor: dc.bkColor = r.U32At(0); break;
    case wmf::kSetBkMode: dc.bkMode = r.U(0); break;
    case wmf::kSetMapMode: dc.mapMode = r.U(0); break;
    case wmf::kSetPolyFillMode: dc.polyFillMode = r.U(0); break;
    case wmf::kSetTextColor: dc.textColor = r.U32At(0); break;
    case wmf::kSetTextAlign: dc.textAlign = r.U(0); break;
    case wmf::kSetWindowOrg: dc.windowOrg = Pt(r, 0); break;
    case wmf::kSetWindowExt: dc.windowExt = Pt(r, 0); break;
    case wmf::kOffsetWindowOrg: dc.windowOrg = {dc.windowOrg.x + r.P(1), dc.windowOrg.y + r.P(0)}; break;
    case wmf::kScaleWindowExt:  // yDenom, yNum, xDenom, xNum
      // A zero denominator leaves both axes alone. Multiplying in double first keeps fractions: an
      // extent of 100 with 3 over 2 becomes 150.
      if (r.P(0) && r.P(2)) dc.windowExt = {dc.windowExt.x * r.P(3) / r.P(2), dc.windowExt.y * r.P(1) / r.P(0)};
      break;
    case wmf::kSetViewportOrg: dc.viewportOrg = Pt(r, 0); break;
    case wmf::kSetViewportExt: dc.viewportExt = Pt(r, 0); break;
    case wmf::kMoveTo: canvas.MoveTo(Pt(r, 0)); break;
    case wmf::kLineTo: canvas.LineTo(Pt(r, 0)); break;
    case wmf::kRectangle: canvas.FillAndStroke(canvas.RectanglePath(RectAt(r, 0))); break;
    case wmf::kEllipse: canvas.FillAndStroke(canvas.EllipsePath(RectAt(r, 0))); break;
    case wmf::kRoundRect: canvas.FillAndStroke(canvas.RoundRectPath(RectAt(r, 2), r.P(1), r.P(0))); break;
    // The end point comes first, then the start point, then the box. An open arc has no inside, so
    // it is stroked and not filled.
    case wmf::kArc: canvas.Stroke(canvas.ArcPath(RectAt(r, 4), Pt(r, 2), Pt(r, 0), ArcKind::kArc)); break;
    case wmf::kChord:
      canvas.FillAndStroke(canvas.ArcPath(RectAt(r, 4), Pt(r, 2), Pt(r, 0), ArcKind::kChord));
      break;
    case wmf::kPie: canvas.FillAndStroke(canvas.ArcPath(RectAt(r, 4), Pt(r, 2), Pt(r, 0), ArcKind::kPie)); break;
    case wmf::kPolygon:
    case wmf::kPolyline: {
      const std::vector<Point> points = PointsAt(r.Raw(), kParams + 2, r.U(0));
      if (r.Function() == wmf::kPolygon) canvas.FillAndStroke(canvas.Polyline(points, true));
      else canvas.Stroke(canvas.Polyline(points, false));
      break;
    }
    case wmf::kPolyPolygon: PlayPolyPolygon(canvas, r); break;
    case wmf::kSetPixel: canvas.SetPixel(Pt(r, 2), r.U32At(0)); break;
    case wmf::kPatBlt:  // rop, height, width, y, x
      canvas.PatternBlit({double(r.P(5)), double(r.P(4)), double(r.P(5) + r.P(3)), double(r.P(4) + r.P(2))},
                         r.U32At(0));
      break;
    case wmf::kTextOut: PlayText(canvas, r); break;
    case wmf::kExtTextOut: PlayExtText(canvas, r); break;
    case wmf::kSaveDc: canvas.SaveDc(); break;
    // Read as signed: Windows counts negative values back from the current state.
    case wmf::kRestoreDc: canvas.RestoreDc(r.P(0)); break;
    case wmf::kSelectObject: canvas.Select(r.U(0)); break;
    case wmf::kDeleteObject: canvas.Delete(r.U(0)); break;
    case wmf::kIntersectClipRect: canvas.IntersectClip(RectAt(r, 0)); break;
    case wmf::kDibBitBlt:
    case wmf::kDibStretchBlt:
    case wmf::kStretchDib: PlayDibBlit(canvas, r); break;
    case wmf::kSetDibToDevice: PlaySetDibToDevice(canvas, r); break;
    case wmf::kCreatePenIndirect:
    case wmf::kCreateBrushIndirect:
    case wmf::kCreateFontIndirect:
    case wmf::kDibCreatePatternBrush:
    case wmf::kCreatePatternBrush:
    case wmf::kCreatePalette:
    case wmf::kCreateRegion:
      PlayCreateObject(canvas, r);
      break;
    default: break;  // not drawn: skipped
  }
}

}  // namespace

// Sets up the canvas, plays the records in file order and then hands over the rows. A damaged
// record ends playback but keeps what was drawn before it, and the result is still kPlayed.
PlayResult PlayWmf(std::span<const uint8_t> metafile, const Rect& bounds, int32_t width, int32_t height,
                   const RowSink& takeRow) {
  Canvas canvas(width, height);
  if (!canvas.Ok()) return PlayResult::kNoCanvas;
  const Bytes file(metafile);
  canvas.SetFixedViewport(true);
  // The window starts as the placeable box. It is set before playback so that window records can
  // replace it.
  canvas.Dc().windowOrg = {bounds.left, bounds.top};
  canvas.Dc().windowExt = {bounds.right - bounds.left, bounds.bottom - bounds.top};
  canvas.SetTableSize(file.U16(10));

  // The header gives its size in words: 9 means 18 bytes. A smaller value must not start playback
  // inside the header.
  uint64_t offset = std::max<uint64_t>(18, 2 * uint64_t(file.U16(2)));
  while (file.Has(offset, kParams) && canvas.Ok()) {
    // The size counts 16-bit words and includes the 6-byte head. Widening before doubling keeps it
    // from overflowing.
    const uint64_t size = 2 * uint64_t(file.U32(offset));
    const uint16_t function = file.U16(offset + 4);
    // A size of 0 would hold the loop on the same record for good, and one past the end would mean
    // a cut-off record.
    if (size < kParams || !file.Has(offset, size) || function == wmf::kEof) break;  // damaged, or the end
    PlayRecord(canvas, WmfRecord(file.Slice(offset, size), function));
    offset += size;
  }
  // Tested before TakeRows, so the caller gets no rows of a drawing that ran over its budget.
  if (canvas.DrawBudgetSpent()) return PlayResult::kTooMuchDrawing;
  canvas.TakeRows(takeRow);
  return PlayResult::kPlayed;
}

}  // namespace metafile
