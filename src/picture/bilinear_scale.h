// The bilinear resample of ScaleTo, one destination row at a time from its two source rows.
// ScaleTo gives it rows of the whole picture; a reader that shrinks while it decodes gives it
// the rows it holds in flight. Both give the same bytes: each destination row depends only on
// its two source rows (and the source's palette and transparency).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "picture/area_average.h"
#include "picture/picture.h"

namespace bilinear {

// Position of a destination column or row in the source: the float sample point, its whole
// part and the float fraction, as the per-pixel form computes them.
struct SamplePoint {
  int64_t low, high;
  float fraction;
};

SamplePoint SampleAt(int64_t destIndex, float scale, int64_t last);

class ClosestIndexCache;
class SeeThroughEntries;

class Scale {
 public:
  // `source` gives the bit count, the palette and its transparency; its rows are not read.
  // The source is width x height; `scaled` is the new picture, already made.
  Scale(const Picture& source, int64_t width, int64_t height, Picture& scaled, float xScale, float yScale);
  ~Scale();
  Scale(const Scale&) = delete;
  Scale& operator=(const Scale&) = delete;

  // Makes the working rows; false when memory runs out.
  bool Start();
  // The two source rows (bottom-up indices) destination row y is made of.
  SamplePoint RowsFor(int64_t y) const { return SampleAt(y, yScale_, height_ - 1); }
  // Writes destination row y (bottom-up) from the source rows RowsFor(y) names.
  void WriteRow(int64_t y, const uint8_t* low, const uint8_t* high);

 private:
  bool PlanColumns();
  void InterpolateRows(const uint8_t* low, const uint8_t* high, float dy);
  void WriteColours(int64_t y);
  RgbQuad SourceColor(const uint8_t* row, int64_t x) const;
  void KeepTransparencyOfNearestSample(int64_t y, const uint8_t* nearest);

  const Picture& source_;
  Picture& scaled_;
  const int64_t width_, height_, newWidth_, newHeight_;
  const float xScale_, yScale_;
  area_average::Array<SamplePoint> columns_;
  area_average::Array<int64_t> usedColumns_;  // source columns that some destination column reads
  int64_t usedCount_ = 0;
  area_average::Array<float> vertical_;  // per source column and channel: the vertical pass of this row
  std::array<RgbQuad, 256> palette_{};
  std::unique_ptr<SeeThroughEntries> seeThrough_;
  std::unique_ptr<ClosestIndexCache> cache_;
  area_average::Array<RgbQuad> interpolated_;  // this row's colours before the palette match
};

}  // namespace bilinear
