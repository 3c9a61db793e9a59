// A single HEIF picture of 8-bit colour is decoded as its coded YCbCr planes and converted
// here: its pixels are libheif's own RGB decode within a level or so, whatever its chroma
// sampling and colour description, and the shrinking read gives the copy of the whole read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/heif_coded.h"
#include "support/memory_codec.h"
#include "support/pictures.h"
#include "support/shrunk_read.h"

namespace {

using support::Bytes;
using support::HeifCoding;

// Colour all over the gamut, smooth enough to be coded closely.
void DrawSmoothColour(Picture& picture, uint32_t width, uint32_t height) {
  support::DrawRgb(picture, width, height, [&](uint32_t x, uint32_t y) {
    return support::Rgb(uint8_t(255 * x / width), uint8_t(255 * y / height), uint8_t(255 - 127 * (x + y) / (width + height)));
  });
}

struct Difference {
  double mean = 0;
  int most = 0;
};

Difference Compare(const Picture& read, const std::vector<uint8_t>& expected) {
  Difference d;
  uint64_t sum = 0;
  for (int32_t y = 0; y < read.Height(); ++y)
    for (int32_t x = 0; x < read.Width(); ++x) {
      const RgbQuad pixel = support::PixelFromTop(read, x, y);
      const uint8_t* want = &expected[(size_t(y) * size_t(read.Width()) + size_t(x)) * 3];
      for (const int diff : {pixel.red - want[0], pixel.green - want[1], pixel.blue - want[2]}) {
        sum += uint64_t(std::abs(diff));
        d.most = std::max(d.most, std::abs(diff));
      }
    }
  d.mean = double(sum) / (3.0 * double(read.Width()) * double(read.Height()));
  return d;
}

TEST(HeifCodedPlanes, GiveLibheifsRgbDecode) {
  // libheif codes a HEVC picture of odd sides, or less than 64 pixels, as a grid of one tile,
  // and names no matrix for it (BT.601 at full range); AV1 has both, and odd sides, whose
  // last column and row have chroma samples of their own.
  const struct {
    const char* name;
    HeifCoding coding;
    uint32_t width = 128, height = 96;
  } cases[] = {
      {"Yuv420", {"420", 6, true, false}},
      {"Yuv422", {"422", 6, true, false}},
      {"Yuv444", {"444", 6, true, false}},
      {"Avif420OddSides", {"420", 6, true, true}, 97, 71},
      {"Avif422", {"422", 6, true, true}},
      // libheif 1.15 converts these with BT.601 at full range, as it codes them.
      {"Avif444Bt709LimitedRange", {"444", 1, false, true}},
      {"AvifBt601LimitedRange", {"420", 6, false, true}},
      {"AvifBt2020LimitedRange", {"420", 9, false, true}},
      {"AvifMatrixUnspecified", {"420", 2, false, true}},
      // Read otherwise by libheif, which then decodes it to RGB itself.
      {"AvifIdentityMatrix", {"444", 0, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t kWidth = c.width, kHeight = c.height;
    Picture drawn;
    DrawSmoothColour(drawn, kWidth, kHeight);
    const int32_t id = c.coding.avif ? type_id::kAvif : type_id::kHeic;
    const Bytes file = support::CodedHeif(drawn, c.coding);
    ASSERT_FALSE(file.empty());
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> expected = support::LibheifRgb(file, width, height);
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);

    Picture whole;
    ASSERT_TRUE(support::DecodeFromMemory(whole, file, id)) << whole.LastError();
    ASSERT_EQ(whole.Width(), int32_t(kWidth));
    ASSERT_EQ(whole.Height(), int32_t(kHeight));
    // libheif's blue differs from the one of the chroma sample covering the pixel by up to 30
    // levels on a few strongly blue or yellow pixels; a wrong matrix or range is 5 to 10
    // levels off on average.
    const Difference d = Compare(whole, expected);
    EXPECT_LT(d.mean, 0.5);
    EXPECT_LE(d.most, 32);

    // The rows converted one at a time give the whole read's copy.
    Picture scaled;
    ASSERT_TRUE(support::DecodeFromMemory(scaled, file, id));
    const TargetSize target = ComputeTargetSize(int32_t(kWidth), int32_t(kHeight), 41);
    ASSERT_TRUE(scaled.ScaleTo(target.width, target.height));
    Picture streamed;
    MemoryStream in = ReadOnlyMemory(file.data(), file.size());
    ASSERT_EQ(support::ShrinkWhileDecoding(streamed, in, *FormatForId(id),
                                           [&](PictureSize) { return PictureSize{target.width, target.height}; })
                  .result,
              StreamedResult::Read);
    support::ExpectSameCopy(streamed, scaled);
  }
}

// The file with its pixi property (16 bytes) made an irot one of the same size, turning the
// picture by `quarterTurns` counterclockwise; every offset stays right.
Bytes Turned(Bytes file, uint8_t quarterTurns) {
  const char pixi[] = "pixi";
  const auto at = std::search(file.begin(), file.end(), pixi, pixi + 4);
  if (at == file.end() || at - file.begin() < 4 || *(at - 1) != 16) return {};
  const uint8_t irot[12] = {'i', 'r', 'o', 't', quarterTurns};
  std::copy(irot, irot + 12, at);
  return file;
}

// A single picture turned by its irot: the whole read turns the converted planes, the
// shrinking read leaves the turn to the shrink, and both stand as libheif turns its RGB.
TEST(HeifCodedPlanes, AreTurnedAsTheFileSays) {
  Picture drawn;
  DrawSmoothColour(drawn, 128, 96);
  for (const uint8_t turns : {1, 2, 3}) {
    SCOPED_TRACE(int(turns));
    const Bytes file = Turned(support::CodedHeif(drawn, HeifCoding{}), turns);
    ASSERT_FALSE(file.empty());
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> expected = support::LibheifRgb(file, width, height);
    ASSERT_EQ(width, turns == 2 ? 128u : 96u);
    Picture whole;
    ASSERT_TRUE(support::DecodeFromMemory(whole, file, type_id::kHeic)) << whole.LastError();
    ASSERT_EQ(whole.Width(), int32_t(width));
    ASSERT_EQ(whole.Height(), int32_t(height));
    EXPECT_LT(Compare(whole, expected).mean, 0.5);

    const TargetSize target = ComputeTargetSize(int32_t(width), int32_t(height), 41);
    ASSERT_TRUE(whole.ScaleTo(target.width, target.height));
    Picture streamed;
    MemoryStream in = ReadOnlyMemory(file.data(), file.size());
    ASSERT_EQ(support::ShrinkWhileDecoding(streamed, in, *FormatForId(type_id::kHeic),
                                           [&](PictureSize) { return PictureSize{target.width, target.height}; })
                  .result,
              StreamedResult::Read);
    support::ExpectSameCopy(streamed, whole);
  }
}

}  // namespace
