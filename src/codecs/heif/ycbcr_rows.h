// A picture's coded 8-bit YCbCr planes turned into RGB rows one at a time, as libheif 1.15
// turns them when it decodes to RGB: BT.601 at full range, each chroma sample standing for
// the pixels it covers (no interpolation). Measured against libheif's own RGB decode on
// photos: the same levels for all but a few samples in ten thousand, whose blue libheif
// takes further from grey, by up to 20 levels.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>

// The planes of a picture: a chroma sample for every `1 << acrossShift` pixels across and
// `1 << downShift` rows down.
struct YCbCrPlanes {
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  size_t yStride = 0, cbStride = 0, crStride = 0;
  uint32_t width = 0, height = 0;
  uint32_t acrossShift = 0, downShift = 0;
};

class YCbCrToRgb {
 public:
  YCbCrToRgb();

  // Row `y` of the planes as red, green, blue bytes, `planes.width` pixels.
  void Row(const YCbCrPlanes& planes, uint32_t y, uint8_t* rgb) const;

  // Whether every chroma sample is the neutral 128: the rows are then all grey.
  static bool ChromaNeutral(const YCbCrPlanes& planes);

 private:
  // Each sample's share of each channel, in 1/65536 of a level, the rounding half included in
  // the luma's.
  std::array<int32_t, 256> luma_{}, redFromCr_{}, greenFromCb_{}, greenFromCr_{}, blueFromCb_{};
};
