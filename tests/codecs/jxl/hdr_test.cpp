// HDR JPEG XL pictures (PQ transfer) are read as the sRGB rendering libjxl makes of them,
// tone mapped to an SDR display, where libjxl can render them: the levels djxl gives for
// --color_space=RGB_D65_SRG_Rel_SRG --display_nits=255. A picture libjxl cannot render keeps
// its PQ samples and the profile that says what they are.
#include <gtest/gtest.h>
#include <jxl/encode.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codecs/formats.h"
#include "picture/picture.h"
#include "support/bytes.h"
#include "support/memory_codec.h"

namespace {

using support::Bytes;

constexpr uint32_t kWidth = 256, kHeight = 8;

// The PQ signal for a luminance in nits.
double PqSignal(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(nits / 10000, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

// A grey ramp in BT.2100 PQ: column x holds the light of sRGB level x on a 203-nit display
// (HDR's reference white), as test pictures of HDR gradients do.
Bytes PqGradient(bool lossless) {
  std::vector<uint16_t> samples(size_t(kWidth) * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const double level = x / 255.0;
      const double linear = level <= 0.04045 ? level / 12.92 : std::pow((level + 0.055) / 1.055, 2.4);
      const auto signal = uint16_t(std::lround(PqSignal(203 * linear) * 65535));
      for (size_t c = 0; c < 3; ++c) samples[(size_t(y) * kWidth + x) * 3 + c] = signal;
    }
  JxlEncoder* encoder = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = kWidth;
  info.ysize = kHeight;
  info.bits_per_sample = 16;
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  info.intensity_target = 10000;
  JxlColorEncoding colour{};
  colour.color_space = JXL_COLOR_SPACE_RGB;
  colour.white_point = JXL_WHITE_POINT_D65;
  colour.primaries = JXL_PRIMARIES_2100;
  colour.transfer_function = JXL_TRANSFER_FUNCTION_PQ;
  colour.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  const JxlPixelFormat format{3, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  Bytes file(1 << 16);
  uint8_t* next = file.data();
  size_t room = file.size();
  const bool made = JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS &&
                    JxlEncoderSetColorEncoding(encoder, &colour) == JXL_ENC_SUCCESS &&
                    (lossless ? JxlEncoderSetFrameLossless(settings, JXL_TRUE)
                              : JxlEncoderSetFrameDistance(settings, 0.5f)) == JXL_ENC_SUCCESS &&
                    JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size() * 2) == JXL_ENC_SUCCESS;
  JxlEncoderCloseInput(encoder);
  const bool written = made && JxlEncoderProcessOutput(encoder, &next, &room) == JXL_ENC_SUCCESS;
  JxlEncoderDestroy(encoder);
  EXPECT_TRUE(written);
  file.resize(size_t(next - file.data()));
  return file;
}

TEST(JxlHdr, PqPictureIsReadAsLibjxlsSrgbRendering) {
  Picture read;
  ASSERT_TRUE(support::DecodeFromMemory(read, PqGradient(false), type_id::kJxl)) << read.LastError();
  EXPECT_TRUE(read.IccProfile().empty());  // sRGB, as the levels are
  // djxl's levels for the same file, rendered to sRGB for a 255-nit display.
  const struct {
    int32_t x;
    int level;
  } expected[] = {{0, 0}, {34, 30}, {68, 61}, {102, 91}, {136, 121}, {170, 145}, {204, 161}, {255, 173}};
  for (const auto& point : expected) {
    SCOPED_TRACE(point.x);
    const RgbQuad c = read.ColorAt(point.x, 0, false);
    EXPECT_NEAR(c.red, point.level, 2);
    EXPECT_EQ(c.red, c.green);
    EXPECT_EQ(c.red, c.blue);
  }
}

TEST(JxlHdr, PqPictureLibjxlCannotRenderKeepsItsProfile) {
  Picture read;
  ASSERT_TRUE(support::DecodeFromMemory(read, PqGradient(true), type_id::kJxl)) << read.LastError();
  EXPECT_FALSE(read.IccProfile().empty());
}

}  // namespace
