// The program's quality (--quality, 1 to 100; 90 unless asked otherwise) on a lossy writer's
// own scale: libwebp's and libheif's quality numbers, libjxl's distance. Each writer lists
// points measured so that its copies of photos look as good as the JPEG copy at the same
// quality (bench/copy-quality.sh measures them); between two points the scale is a straight
// line, beyond the ends it stays at the end's value.
#pragma once

#include <span>

struct QualityPoint {
  float quality;  // the program's
  float value;    // the writer's
};

// The points in rising quality.
inline float OnWriterScale(float quality, std::span<const QualityPoint> points) {
  if (points.empty()) return quality;
  if (quality <= points.front().quality) return points.front().value;
  for (size_t i = 1; i < points.size(); ++i) {
    const QualityPoint& low = points[i - 1];
    const QualityPoint& high = points[i];
    if (quality <= high.quality)
      return low.value + (quality - low.quality) * (high.value - low.value) / (high.quality - low.quality);
  }
  return points.back().value;
}
