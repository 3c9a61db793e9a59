// The search for a copy within a number of bytes, against writers whose bytes follow a known
// rule; and the byte counts as typed and as shown.
#include "shrink/size_bound.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A writer whose bytes grow with the quality (or not: lossless) and the pixels, plus a header.
CopyEncoder Writer(bool lossless, size_t header = 100) {
  return [lossless, header](Picture& picture, std::vector<uint8_t>& bytes) {
    const int quality = lossless ? 90 : int(picture.Settings().jpegQuality);
    bytes.assign(header + size_t(quality) * size_t(picture.Width()) * size_t(picture.Height()) / 100, 7);
    return true;
  };
}

TEST(SizeBound, TheBestCopyWithinTheBound) {
  struct Case {
    const char* name;
    bool lossless;
    uint64_t bound;
    BoundFit fit;
    int quality;      // 0: not looked at
    int32_t longest;  // of the copy made; 0: smaller than 200 and as large as fits
  };
  // 200 x 100 at quality q: 100 + 200 q bytes.
  const std::vector<Case> cases = {
      {"as asked", false, 100 + 200 * 90, BoundFit::AsAsked, 90, 200},
      {"the highest quality that fits", false, 100 + 200 * 63 + 199, BoundFit::LowerQuality, 63, 200},
      {"at the lowest quality", false, 100 + 200 * 40, BoundFit::LowerQuality, 40, 200},
      {"fewer pixels", false, 100 + 200 * 20, BoundFit::Smaller, 0, 0},
      {"a lossless writer", true, 100 + 180 * 50, BoundFit::Smaller, 90, 0},
      {"nothing fits", false, 90, BoundFit::Over, 40, 0},  // less than the writer's header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture copy(200, 100, 24, 0);
    BoundedCopy bounded;
    ASSERT_TRUE(EncodeWithinBound(copy, c.bound, Writer(c.lossless), bounded));
    EXPECT_EQ(bounded.fit, c.fit);
    EXPECT_EQ(bounded.lossless, c.lossless);
    if (c.quality > 0) {
      EXPECT_EQ(bounded.quality, c.quality);
    }
    const Picture& made = bounded.smaller ? *bounded.smaller : copy;
    std::vector<uint8_t> again;
    ASSERT_TRUE(Writer(c.lossless)(const_cast<Picture&>(made), again));
    EXPECT_EQ(again, bounded.bytes) << "the bytes are those of the picture and quality given";
    if (c.fit == BoundFit::Over) {
      EXPECT_GT(bounded.bytes.size(), c.bound);
      EXPECT_LT(made.Width(), 22) << "made as small as a copy may be";
      continue;
    }
    EXPECT_LE(bounded.bytes.size(), c.bound);
    if (c.longest > 0) {
      EXPECT_EQ(made.Width(), c.longest);
    } else {
      EXPECT_LT(made.Width(), 200);
      EXPECT_NEAR(made.Width(), 2 * made.Height(), 1) << "proportions kept";
      // The quality at that size is the highest that fits: one more does not.
      Picture higher(uint32_t(made.Width()), uint32_t(made.Height()), 24, 0);
      higher.Settings().jpegQuality = float(bounded.quality + 1);
      std::vector<uint8_t> more;
      Writer(c.lossless)(higher, more);
      if (!c.lossless && bounded.quality < 90) {
        EXPECT_GT(more.size(), c.bound);
      }
    }
  }
}

TEST(SizeBound, AWriterThatRefusesFailsTheCopy) {
  Picture copy(200, 100, 24, 0);
  BoundedCopy bounded;
  int calls = 0;
  const CopyEncoder refusing = [&](Picture& picture, std::vector<uint8_t>& bytes) {
    bytes.assign(100000, 0);
    if (++calls < 3) return true;
    picture.SetLastError("refused");
    return false;
  };
  EXPECT_FALSE(EncodeWithinBound(copy, 1000, refusing, bounded));
}

TEST(SizeBound, ByteCountsAsTypedAndAsShown) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> typed = {
      {"500K", 500 * 1024}, {"500k", 500 * 1024}, {"500KB", 500 * 1024}, {"500KiB", 500 * 1024},
      {"2M", 2 << 20},      {"1G", 1 << 30},      {"123456", 123456},    {"7B", 7},
      {"0", std::nullopt},  {"", std::nullopt},   {"K", std::nullopt},   {"1.5M", std::nullopt},
      {"500 K", std::nullopt}, {"-5K", std::nullopt}, {"5X", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& [text, bytes] : typed) EXPECT_EQ(ParseByteCount(text), bytes) << '"' << text << '"';
  const std::vector<std::pair<uint64_t, std::string>> shown = {
      {1, "1 byte"},        {812, "812 bytes"},         {1024, "1 KB"},   {1025, "2 KB"},
      {500 * 1024, "500 KB"}, {2 << 20, "2 MB"},        {(2 << 20) + 1, "2.1 MB"},
      {uint64_t(2.4 * (1 << 20)), "2.4 MB"},
  };
  for (const auto& [bytes, text] : shown) EXPECT_EQ(ShownBytes(bytes), text) << bytes;
}

}  // namespace
