/*
 * Composites animation frames on two planes, three colour bytes and one opacity byte per pixel,
 * and hands the result out row by row. CanvasFrameReader::Start allocates the planes and a one-row
 * layout picture; Clear, Save and Restore then work on planes that Allocate has already made.
 * ShownRow supplies pixels in the same byte order by flattening a stored picture's palette,
 * transparency and alpha plane.
 */
#include "codecs/io/frame_canvas.h"

#include <algorithm>
#include <cstring>

#include "picture/size_gate.h"

bool FrameCanvas::Allocate(int32_t width, int32_t height) {
  const size_t pixels = size_t(width) * size_t(height);
  colour_ = TryAllocate(3 * pixels);
  alpha_ = TryAllocate(pixels);
  if (!colour_ || !alpha_) return false;
  width_ = width;
  height_ = height;
  std::memset(colour_.get(), 0, 3 * pixels);
  std::memset(alpha_.get(), 0, pixels);
  return true;
}

void FrameCanvas::Clear(int64_t left, int64_t top, int64_t width, int64_t height) {
  // Both edges are clamped on their own, so a frame hanging over the border keeps its inner part:
  // left -10 and width 30 on a canvas 100 wide give x0 = 0 and x1 = 20.
  const int64_t x0 = std::clamp<int64_t>(left, 0, width_), x1 = std::clamp<int64_t>(left + width, 0, width_);
  const int64_t y0 = std::clamp<int64_t>(top, 0, height_), y1 = std::clamp<int64_t>(top + height, 0, height_);
  // A negative width would otherwise become a huge size_t in the memsets; an empty height needs no
  // test because the loop does not run.
  if (x0 >= x1) return;
  for (int64_t y = y0; y < y1; ++y) {
    std::memset(Colour(int32_t(y)) + 3 * x0, 0, size_t(3 * (x1 - x0)));
    std::memset(Alpha(int32_t(y)) + x0, 0, size_t(x1 - x0));
  }
}

bool FrameCanvas::Save() {
  const size_t pixels = size_t(width_) * size_t(height_);
  // The copies are made at the first Save and reused by later ones, so an animation that never
  // saves does not pay for them.
  if (!savedColour_) savedColour_ = TryAllocate(3 * pixels);
  if (!savedAlpha_) savedAlpha_ = TryAllocate(pixels);
  if (!savedColour_ || !savedAlpha_) return false;
  std::memcpy(savedColour_.get(), colour_.get(), 3 * pixels);
  std::memcpy(savedAlpha_.get(), alpha_.get(), pixels);
  return true;
}

void FrameCanvas::Restore() {
  if (!savedColour_ || !savedAlpha_) return;
  const size_t pixels = size_t(width_) * size_t(height_);
  std::memcpy(colour_.get(), savedColour_.get(), 3 * pixels);
  std::memcpy(alpha_.get(), savedAlpha_.get(), pixels);
}

bool FrameCanvas::HandOut(RowSink& sink, bool withAlpha) const {
  for (int32_t y = 0; y < height_; ++y) {
    const size_t start = size_t(y) * size_t(width_);
    if (!sink.Row(colour_.get() + 3 * start, withAlpha ? alpha_.get() + start : nullptr)) return false;
  }
  return true;
}

bool MakeFrameLayout(Picture& layout, int32_t width, bool alpha, int32_t typeId) {
  if (!layout.Create(uint32_t(width), 1, 24, typeId)) return false;
  return !alpha || layout.EnsureAlphaPlane();
}

void ShownRow(const Picture& picture, int32_t y, uint8_t* colour, uint8_t* alpha) {
  const int32_t width = picture.Width();
  const int32_t transparent = picture.Settings().transparentIndex;
  const bool paletteAlpha = picture.Settings().paletteAlphaOn;
  if (picture.IsPaletted()) {
    const RgbQuad* palette = picture.Palette();
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t index = picture.RawIndexAt(x, y);
      const RgbQuad c = palette[index];
      colour[3 * x] = c.blue;
      colour[3 * x + 1] = c.green;
      colour[3 * x + 2] = c.red;
      // With palette opacity on, the transparent index is ignored.
      alpha[x] = paletteAlpha ? c.reserved : index == transparent ? 0 : 255;
    }
  } else {
    std::memcpy(colour, picture.RowStart(y), 3 * size_t(width));
    const RgbQuad key = picture.TransparentColor();
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* p = colour + 3 * x;
      alpha[x] = transparent >= 0 && p[0] == key.blue && p[1] == key.green && p[2] == key.red ? 0 : 255;
    }
  }
  if (picture.HasAlphaPlane()) {
    const uint8_t* plane = picture.AlphaPointer(0, y);
    // The lower opacity wins: a key-coloured pixel stays 0 even where the plane says 200.
    for (int32_t x = 0; x < width; ++x) alpha[x] = std::min(alpha[x], plane[x]);
  }
}

RowAnswer CanvasFrameReader::Start() {
  if (!canvas_.Allocate(int32_t(facts_.width), int32_t(facts_.height)) ||
      !MakeFrameLayout(layout_, int32_t(facts_.width), facts_.alpha, layout_.TypeId()))
    return RowAnswer::Failed(noMemory_);
  return RowAnswer::Ready();
}
