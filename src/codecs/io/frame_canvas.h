// The canvas an animation reader composites its frames on, as a viewer does: blue, green, red
// and an opacity plane, top row first, starting fully transparent. Frames draw into it, their
// disposal clears a rectangle or brings back the canvas as it was before the frame, and each
// composited frame is handed out as rows in the layout of a 24-bit picture with alpha.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/row_reader.h"
#include "picture/picture.h"

class FrameCanvas {
 public:
  // What a canvas of this size holds, with the copy kept for a frame disposed to the previous
  // canvas.
  static uint64_t HeldBytes(int64_t width, int64_t height) { return 8 * uint64_t(width) * uint64_t(height); }

  // False when memory runs out.
  bool Allocate(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  uint8_t* Colour(int32_t y) { return colour_.get() + 3 * size_t(y) * size_t(width_); }
  uint8_t* Alpha(int32_t y) { return alpha_.get() + size_t(y) * size_t(width_); }

  // The part of the rectangle inside the canvas made transparent.
  void Clear(int64_t left, int64_t top, int64_t width, int64_t height);
  // Keeps the canvas as it is, for Restore; false when memory runs out.
  bool Save();
  void Restore();

  // The rows into `sink`, top first, with the opacity plane when `withAlpha`; false when the
  // sink stopped them.
  bool HandOut(RowSink& sink, bool withAlpha) const;

 private:
  int32_t width_ = 0, height_ = 0;
  std::unique_ptr<uint8_t[]> colour_, alpha_, savedColour_, savedAlpha_;
};

// The layout of the rows a FrameCanvas hands out: 24 bits, one row high, an alpha plane when
// asked; false when it cannot be made.
bool MakeFrameLayout(Picture& layout, int32_t width, bool alpha, int32_t typeId);

// What every reader that composites its frames on a FrameCanvas does alike: the canvas and the
// layout made at Start, the canvas handed out as each frame's rows, the file's damage (a frame
// broke off: the frames given hold what could be read) and its failure (the read is refused).
class CanvasFrameReader : public RowReader {
 public:
  const RowFacts& Facts() const override { return facts_; }
  uint64_t HeldBytes(uint64_t) override { return FrameCanvas::HeldBytes(facts_.width, facts_.height) + 64 * 1024; }
  RowAnswer Start() override;
  const Picture& Layout() const override { return layout_; }
  RowAnswer ReadRows(RowSink& sink) override {
    return canvas_.HandOut(sink, facts_.alpha) ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }
  RowAnswer Finish() override { return failed_ ? RowAnswer::Failed(failed_) : RowAnswer::Ready(); }
  std::string Damage() const override { return damage_ ? damage_ : ""; }

 protected:
  // `noMemory` is the format's text for a canvas that cannot be made.
  CanvasFrameReader(int32_t typeId, const char* noMemory) : layout_(typeId), noMemory_(noMemory) {}
  // The first damage is the one said.
  void Damaged(const char* text) {
    if (!damage_) damage_ = text;
  }

  RowFacts facts_;
  FrameCanvas canvas_;
  Picture layout_;
  const char* noMemory_;
  const char* damage_ = nullptr;
  const char* failed_ = nullptr;
};

// Row `y` (stored, bottom-up) of any picture as a viewer shows it: blue, green, red in
// `colour` and opacity in `alpha` (width bytes each), from its palette and the palette's
// opacity, its transparent index or colour, and its alpha plane.
void ShownRow(const Picture& picture, int32_t y, uint8_t* colour, uint8_t* alpha);
