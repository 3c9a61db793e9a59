// Every format with a writer, end to end through the shrink run: the format's sample picture
// is saved, shrunk by ShrinkFile into the size sub-folder, and the copy read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/format_samples.h"

namespace {

namespace fs = std::filesystem;

double MeanLevel(const Picture& p) {
  double sum = 0;
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x) {
      const RgbQuad c = p.ColorAt(x, y, false);
      sum += c.red + c.green + c.blue;
    }
  return sum / (3.0 * p.Width() * p.Height());
}

class FormatRoundTrip : public testing::TestWithParam<int32_t> {
 protected:
  support::TempFolder folder;
};

TEST_P(FormatRoundTrip, ShrunkCopyReadsBackInItsOwnFormat) {
  const int32_t id = GetParam();
  const support::FormatSample sample = support::SampleFor(id);
  Picture source;
  support::DrawSample(source, sample.kind, 60, 40);
  const std::string extension(FormatForId(id)->extensions.front());
  const std::string path = folder / ("picture." + extension);
  ASSERT_TRUE(SaveFile(source, path, id)) << source.LastError();

  ShrinkFile(path, 30, StorageChoice::SubFolder);

  Picture copy;
  const std::string copyPath = folder / ("30/picture." + extension);
  ASSERT_TRUE(fs::exists(copyPath));
  ASSERT_TRUE(LoadFile(copy, copyPath, id)) << copy.LastError();
  EXPECT_EQ(copy.Width(), 30);
  EXPECT_EQ(copy.Height(), 20);
  EXPECT_EQ(copy.TypeId(), id);
  // A shrink keeps the mean level of a smooth picture; a lossy coder moves it a little more.
  EXPECT_NEAR(MeanLevel(copy), MeanLevel(source), sample.lossy ? 12.0 : 6.0);
}

INSTANTIATE_TEST_SUITE_P(Shrink, FormatRoundTrip, testing::ValuesIn(support::WritableFormatIds()),
                         [](const auto& info) { return support::FormatName(info.param); });

}  // namespace
