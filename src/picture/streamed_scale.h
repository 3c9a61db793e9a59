// ScaleTo for a picture whose rows arrive top row first, as a decoder delivers them, so that a
// reader can shrink a picture while it decodes it and never hold it whole. The copy is byte for
// byte the one ScaleTo makes of the whole picture, in the cases that rows in order can give:
// - 24 bits, shrunk on both sides: ScaleTo's area average (TopDownAreaShrink); with an alpha
//   plane, the colours weighted by their opacity and the opacity averaged by a second area
//   shrink, as ScaleTo weighs them (opacity_weights.h);
// - a palette (grey included) of 1, 4 or 8 bits, shrunk on both sides: ScaleTo's bilinear
//   resample, each destination row from its two source rows, which come in order too, and
//   with an alpha plane the opacity of the nearest sample, row by row.
// A copy that is not smaller on both sides is left to the whole read (nothing is saved there).
#pragma once

#include <cstdint>
#include <memory>

#include "picture/area_average.h"
#include "picture/picture.h"

class TopDownAreaShrink;
namespace bilinear {
class Scale;
}

class StreamedScale {
 public:
  // Whether rows in order can give ScaleTo's bytes for this picture and copy size.
  static bool Handles(uint32_t bitCount, int64_t width, int64_t height, int64_t newWidth, int64_t newHeight);
  // The most this holds at once besides the reader's own buffers: the copy and the working rows.
  static uint64_t HeldBytes(uint32_t bitCount, bool alpha, int64_t width, int64_t newWidth, int64_t newHeight);

  // `layout` is the picture as a whole read would leave it short of its rows: width, bit
  // count, palette, settings, and an alpha plane when the picture has one (its height and its
  // rows do not matter). The picture is layout.Width() x `height`.
  StreamedScale(const Picture& layout, int32_t height, int32_t newWidth, int32_t newHeight);
  ~StreamedScale();
  StreamedScale(const StreamedScale&) = delete;
  StreamedScale& operator=(const StreamedScale&) = delete;

  // Makes the copy and the working rows; false when memory runs out (or the copy is refused,
  // with the copy's lastError).
  bool Start();
  // The next row, top first, in the layout's row form (`alpha`: width bytes, or null without
  // an alpha plane). At most `height` rows.
  void AddRow(const uint8_t* pixels, const uint8_t* alpha);
  // Completes the copy; rows never given (a file that ended early) leave black behind them,
  // transparent. `opacityUnused`: the reader found the alpha plane to be no opacity (0
  // throughout), which the whole read drops before it resizes: the colours are then averaged
  // unweighted, and the caller drops the copy's plane.
  void Finish(bool opacityUnused = false);
  Picture& Copy() { return scaled_; }
  const char* LastError() const { return scaled_.LastError(); }

 private:
  // What the opacity of the rows given so far has been, all alike or not.
  enum class Opacity { NoRows, AllOpaque, AllClear, Mixed };

  bool StartWeighted();
  void AddWeightedRow(const uint8_t* pixels, const uint8_t* alpha);
  void BeginMixed();
  void FinishWeighted(bool opacityUnused);
  void AddBilinearRow(int64_t r, const uint8_t* pixels);
  void AddAlphaRow(int64_t r, const uint8_t* alpha);

  const Picture& layout_;
  const int64_t width_, height_;
  const int32_t newWidth_, newHeight_;
  const float xScale_, yScale_;
  Picture scaled_;
  std::unique_ptr<TopDownAreaShrink> area_;
  // 24 bits with an alpha plane: while every row so far is opaque (or clear), its colours
  // weighted are the colours themselves (or black) and the opacity shrink is not fed; the rows
  // it missed are given to it (and a clear start's colours weighted) once a row differs. A
  // picture all opaque costs nothing more, and one all clear keeps its colours for a reader
  // that finds its plane no opacity.
  Opacity seen_ = Opacity::NoRows;
  Picture opacity_;
  std::unique_ptr<TopDownAreaShrink> opacityArea_;
  area_average::Array<uint8_t> weighed_, spread_, blank_;  // 3 bytes per source pixel each
  std::unique_ptr<bilinear::Scale> bilinear_;
  area_average::Array<uint8_t> current_, previous_;  // bilinear: rows r and r + 1 (bottom-up)
  int64_t nextRow_ = 0;                              // rows given so far
  int64_t nextY_ = 0;                                // next destination row, going down
  int64_t nextAlphaY_ = 0;
};
