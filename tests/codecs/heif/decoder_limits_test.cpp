// The HEVC decoder under libheif is held to the picture size gate by the size a sequence
// parameter set declares, before libde265 allocates a frame for it.
#include <gtest/gtest.h>
#include <libde265/de265.h>

#include <cstdint>
#include <vector>

#include "codecs/heif/decoder_limits.h"

namespace {

// Bits written most significant first, with Exp-Golomb codes.
class BitWriter {
 public:
  BitWriter& Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() = uint8_t(bytes_.back() | (((value >> i) & 1u) << (7 - used_ % 8)));
      ++used_;
    }
    return *this;
  }
  BitWriter& Golomb(uint32_t value) {
    const uint64_t coded = uint64_t(value) + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    Bits(0, length);
    return Bits(uint32_t(coded), length + 1);
  }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

// A sequence parameter set NAL unit up to the picture size (libde265 would want the rest).
std::vector<uint8_t> SpsNal(uint32_t width, uint32_t height, uint32_t subLayersMinus1) {
  BitWriter bits;
  bits.Bits(33 << 1, 8).Bits(1, 8);              // NAL header: SPS, layer 0, temporal id 1
  bits.Bits(0, 4).Bits(subLayersMinus1, 3).Bits(1, 1);
  bits.Bits(0x01, 8).Bits(0x60000000, 32).Bits(0x9, 4).Bits(0x5A5A5, 20).Bits(0x5A5A5A, 24).Bits(0x5D, 8);
  for (uint32_t i = 0; i < subLayersMinus1; ++i) bits.Bits(3, 2);  // profile and level present
  if (subLayersMinus1 > 0) bits.Bits(0, 2 * int(8 - subLayersMinus1));
  for (uint32_t i = 0; i < subLayersMinus1; ++i) bits.Bits(0x01, 8).Bits(0x60000000, 32).Bits(0x9A5A5A, 24).Bits(0x5A5A5A, 24).Bits(0x5D, 8);
  bits.Golomb(0).Golomb(1).Golomb(width).Golomb(height).Bits(1, 1);
  return bits.Bytes();
}

// Refused units never reach libde265, so no decoder context is needed to see them refused.
TEST(HevcDecoderLimits, SequenceBeyondTheGateIsNotPassedOn) {
  const struct {
    const char* name;
    uint32_t width, height, subLayersMinus1;
  } cases[] = {
      {"Square", 30000, 30000, 0},
      {"WithSubLayers", 25000, 27000, 2},
      {"Strip", 4000000, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> nal = SpsNal(c.width, c.height, c.subLayersMinus1);
    EXPECT_FALSE(HevcPictureSizeAllowed(c.width, c.height));
    EXPECT_EQ(de265_push_NAL(nullptr, nal.data(), int(nal.size()), 0, nullptr), DE265_ERROR_CODED_PARAMETER_OUT_OF_RANGE);
  }
  EXPECT_TRUE(HevcPictureSizeAllowed(4032, 3024));
}

}  // namespace
