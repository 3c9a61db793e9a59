#include "codecs/heif/ycbcr_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct LumaWeights {
  double red, blue;  // Kr and Kb; green's is what is left
};

// H.273's weights for the matrices that are one; "unspecified" read as BT.601, as libheif
// reads it.
std::optional<LumaWeights> WeightsOf(uint32_t matrix) {
  switch (matrix) {
    case 1: return LumaWeights{0.2126, 0.0722};   // BT.709
    case 2:                                       // unspecified
    case 5:                                       // BT.470 System B, G
    case 6: return LumaWeights{0.299, 0.114};     // BT.601
    case 4: return LumaWeights{0.30, 0.11};       // FCC
    case 7: return LumaWeights{0.212, 0.087};     // SMPTE 240M
    case 9: return LumaWeights{0.2627, 0.0593};   // BT.2020 non-constant luminance
    default: return std::nullopt;
  }
}

constexpr double kOne = 65536.0;

uint8_t Clamped(int32_t scaled) {
  return uint8_t(std::clamp(scaled >> 16, 0, 255));
}

}  // namespace

std::optional<YCbCrToRgb> YCbCrToRgb::For(const YCbCrCoding& coding) {
  const std::optional<LumaWeights> weights = WeightsOf(coding.matrix);
  if (!weights) return std::nullopt;
  const double kr = weights->red, kb = weights->blue, kg = 1.0 - kr - kb;
  // Limited range: luma from 16 to 235, chroma from 16 to 240 around 128.
  const double lumaScale = coding.fullRange ? 1.0 : 255.0 / 219.0;
  const double lumaOffset = coding.fullRange ? 0.0 : 16.0;
  const double chromaScale = coding.fullRange ? 1.0 : 255.0 / 224.0;
  YCbCrToRgb table;
  for (int v = 0; v < 256; ++v) {
    const double chroma = (v - 128) * chromaScale;
    table.luma_[size_t(v)] = int32_t(std::lround(((v - lumaOffset) * lumaScale + 0.5) * kOne));
    table.redFromCr_[size_t(v)] = int32_t(std::lround(2 * (1 - kr) * chroma * kOne));
    table.blueFromCb_[size_t(v)] = int32_t(std::lround(2 * (1 - kb) * chroma * kOne));
    table.greenFromCb_[size_t(v)] = int32_t(std::lround(-2 * kb * (1 - kb) / kg * chroma * kOne));
    table.greenFromCr_[size_t(v)] = int32_t(std::lround(-2 * kr * (1 - kr) / kg * chroma * kOne));
  }
  return table;
}

void YCbCrToRgb::Row(const YCbCrPlanes& planes, uint32_t y, uint8_t* rgb) const {
  const uint8_t* luma = planes.y + size_t(y) * planes.yStride;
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
