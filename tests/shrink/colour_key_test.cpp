// A colour key (PNG's tRNS for an RGB picture) means transparency: the copy shows it as a
// viewer does. The key becomes opacity before the shrink and the colours are weighted by it,
// so the key's colour never rings the edges of a shrunk copy, whether the copy keeps the
// opacity (PNG) or is laid on white (JPEG).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

TEST(ColourKey, NeverBleedsIntoTheEdgesOfAShrunkCopy) {
  support::TempFolder folder;
  // A red square on the green key, its edges falling inside the copy's pixels; interlaced too,
  // which the whole read takes.
  for (const bool interlaced : {false, true}) {
    Picture drawn;
    support::DrawRgb(drawn, 33, 33, [](uint32_t x, uint32_t y) {
      return x >= 7 && x < 26 && y >= 5 && y < 24 ? support::Rgb(200, 0, 0) : support::Rgb(0, 255, 0);
    });
    drawn.SetTransparentColor(support::Rgb(0, 255, 0));
    drawn.Settings().transparentIndex = 0;
    drawn.Settings().codecOptions[size_t(TypeSlotFromId(type_id::kPng))] = interlaced ? 1 : 0;
    const std::string path = folder / (interlaced ? "keyed-interlaced.png" : "keyed.png");
    ASSERT_TRUE(SaveFile(drawn, path, type_id::kPng));
    for (const char* to : {"", "jpg"}) {
      SCOPED_TRACE(std::string(interlaced ? "interlaced " : "") + (*to ? to : "png"));
      ShrinkOptions options;
      options.toExtension = to;
      const ShrinkReport report = ShrinkFileReporting(path, 11, StorageChoice::SubFolder, {}, options);
      ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
      Picture copy;
      ASSERT_TRUE(LoadFile(copy, report.outputPath, *to ? type_id::kJpeg : type_id::kPng));
      EXPECT_EQ(copy.HasAlphaPlane(), !*to);
      int transparent = 0, partly = 0;
      for (int32_t y = 0; y < copy.Height(); ++y)
        for (int32_t x = 0; x < copy.Width(); ++x) {
          const RgbQuad c = copy.ColorAt(x, y, true);
          const int alpha = copy.HasAlphaPlane() ? c.reserved : 255;
          transparent += alpha == 0;
          partly += alpha > 0 && alpha < 255;
          if (alpha == 0) continue;
          // Red laid on white lifts green and blue alike (within JPEG's halved colour); the key
          // would lift green alone, by 85 levels and more.
          EXPECT_LE(std::abs(int(c.green) - int(c.blue)), 20) << x << "," << y;
          if (!*to) {
            EXPECT_LE(c.green, 8) << x << "," << y;
          }
        }
      if (!*to) {
        EXPECT_GT(transparent, 0);
        EXPECT_GT(partly, 0);  // edges that fall inside a pixel are partly opaque
      }
    }
  }
}

}  // namespace
