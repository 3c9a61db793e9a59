/*
 * Converts planar YCbCr to RGB through tables of 16.16 fixed-point shares. The constructor fills
 * the tables once, and each row is then built from lookups, additions and a clamp, with no state
 * changed. The neutrality check needs no tables, so it can run on the planes before a converter
 * exists.
 */
#include "codecs/heif/ycbcr_rows.h"

#include <algorithm>
#include <cmath>

namespace {

// BT.601's weights of red and blue in luma; green's is what is left.
constexpr double kRed = 0.299, kBlue = 0.114, kGreen = 1.0 - kRed - kBlue;
constexpr double kOne = 65536.0;

// The shift rounds down, also below zero, so the half must already be in the sum; 278.55 levels
// become 278, then 255.
uint8_t Clamped(int32_t scaled) { return uint8_t(std::clamp(scaled >> 16, 0, 255)); }

int32_t Scaled(double levels) { return int32_t(std::lround(levels * kOne)); }

}  // namespace

YCbCrToRgb::YCbCrToRgb() {
  for (int v = 0; v < 256; ++v) {
    const double chroma = v - 128;
    luma_[size_t(v)] = Scaled(v + 0.5);
    redFromCr_[size_t(v)] = Scaled(2 * (1 - kRed) * chroma);
    blueFromCb_[size_t(v)] = Scaled(2 * (1 - kBlue) * chroma);
    // Green's shares come from solving the luma equation for green, hence the division by its
    // weight.
    greenFromCb_[size_t(v)] = Scaled(-2 * kBlue * (1 - kBlue) / kGreen * chroma);
    greenFromCr_[size_t(v)] = Scaled(-2 * kRed * (1 - kRed) / kGreen * chroma);
  }
}

void YCbCrToRgb::Row(const YCbCrPlanes& planes, uint32_t y, uint8_t* rgb) const {
  const uint8_t* luma = planes.y + size_t(y) * planes.yStride;
  // With a shift of 1, rows 6 and 7 both read chroma row 3.
  const uint32_t chromaRow = y >> planes.downShift;
  const uint8_t* cb = planes.cb + size_t(chromaRow) * planes.cbStride;
  const uint8_t* cr = planes.cr + size_t(chromaRow) * planes.crStride;
  const uint32_t shift = planes.acrossShift;
  for (uint32_t x = 0; x < planes.width; ++x, rgb += 3) {
    const int32_t l = luma_[luma[x]];
    const uint8_t b = cb[x >> shift], r = cr[x >> shift];
    rgb[0] = Clamped(l + redFromCr_[r]);
    rgb[1] = Clamped(l + greenFromCb_[b] + greenFromCr_[r]);
    rgb[2] = Clamped(l + blueFromCb_[b]);
  }
}

bool YCbCrToRgb::ChromaNeutral(const YCbCrPlanes& planes) {
  // Rounds up so that a partly covered last sample counts: 5 pixels at shift 1 give 3 samples.
  const uint32_t width = (planes.width + (1u << planes.acrossShift) - 1) >> planes.acrossShift;
  const uint32_t height = (planes.height + (1u << planes.downShift) - 1) >> planes.downShift;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* cb = planes.cb + size_t(y) * planes.cbStride;
    const uint8_t* cr = planes.cr + size_t(y) * planes.crStride;
    for (uint32_t x = 0; x < width; ++x)
      if (cb[x] != 128 || cr[x] != 128) return false;
  }
  return true;
}
