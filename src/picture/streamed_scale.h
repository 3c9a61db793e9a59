// ScaleTo for a picture whose rows arrive top row first, as a decoder delivers them, so that a
// reader can shrink a picture while it decodes it and never hold it whole. The copy is byte for
// byte the one ScaleTo makes of the whole picture, in the cases that rows in order can give:
// - 24 bits, shrunk on both sides: ScaleTo's area average (TopDownAreaShrink);
// - a palette (grey included) of 1, 4 or 8 bits, shrunk on both sides: ScaleTo's bilinear
//   resample, each destination row from its two source rows, which come in order too;
// - either with an alpha plane: opacity taken from the nearest sample, row by row.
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
  // Completes the copy; rows never given (a file that ended early) leave black behind them.
  void Finish();
  Picture& Copy() { return scaled_; }
  const char* LastError() const { return scaled_.LastError(); }

 private:
  void AddBilinearRow(int64_t r, const uint8_t* pixels);
  void AddAlphaRow(int64_t r, const uint8_t* alpha);

  const Picture& layout_;
  const int64_t width_, height_;
  const int32_t newWidth_, newHeight_;
  const float xScale_, yScale_;
  Picture scaled_;
  std::unique_ptr<TopDownAreaShrink> area_;
  std::unique_ptr<bilinear::Scale> bilinear_;
  area_average::Array<uint8_t> current_, previous_;  // bilinear: rows r and r + 1 (bottom-up)
  int64_t nextRow_ = 0;                              // rows given so far
  int64_t nextY_ = 0;                                // next destination row, going down
  int64_t nextAlphaY_ = 0;
};
