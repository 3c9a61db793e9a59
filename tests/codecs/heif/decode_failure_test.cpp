// When the video decoder under libheif refuses a picture's data, the refusal says what went
// wrong rather than libheif's "Decoder plugin generated an error: Unspecified: Success".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "picture/picture.h"
#include "picture/size_gate.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/memory_codec.h"
#include "support/memory_limit.h"
#include "support/pictures.h"
#include "support/shrunk_read.h"

namespace {

using support::Bytes;

// The file with every stored size (ispe) made `side` square.
Bytes ClaimingSide(Bytes file, uint32_t side) {
  Bytes size;
  support::PutBe32(size, side);
  support::PutBe32(size, side);
  const char ispe[] = "ispe";
  for (auto at = file.begin(); (at = std::search(at, file.end(), ispe, ispe + 4)) != file.end(); ++at)
    if (file.end() - at >= 16) std::copy(size.begin(), size.end(), at + 8);
  return file;
}

using support::MemoryLimit;

TEST(HeifDecodeFailure, SaysWhatWentWrong) {
  Bytes damaged = support::ReadFileBytes(support::FixturePath("heic/deep10.heic"));
  ASSERT_EQ(damaged.size(), 592u);
  for (const auto& [at, bits] : {std::pair<size_t, uint8_t>{574, 27}, {589, 64}, {302, 188}}) damaged[at] ^= bits;
  Picture read;
  EXPECT_FALSE(support::DecodeFromMemory(read, damaged, type_id::kHeic));
  EXPECT_STREQ(read.LastError(), "HEIC picture data cannot be decoded: its HEVC stream is damaged");

  // A stream whose picture is far larger than the file says, beyond the memory limit.
  Picture drawn;
  support::DrawRgb(drawn, 1400, 1300, [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x), uint8_t(y), 9); });
  const Bytes lying = ClaimingSide(support::Encoded(drawn, type_id::kHeic), 16);
  const MemoryLimit limit(5u << 20);
  Picture refused;
  EXPECT_FALSE(support::DecodeFromMemory(refused, lying, type_id::kHeic));
  EXPECT_STREQ(refused.LastError(), "HEIC picture data cannot be decoded: its HEVC stream holds a picture beyond the size limit");
}

// A second meta box, which libheif may read instead of the first one whose sizes are checked,
// is refused, in the whole read and in the shrinking read.
TEST(HeifDecodeFailure, FileWithTwoMetaBoxesIsRefused) {
  Picture drawn;
  support::DrawRgb(drawn, 40, 30, [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x), uint8_t(y), 9); });
  Bytes file = support::Encoded(drawn, type_id::kHeic);
  const char meta[] = "meta";
  const auto at = std::search(file.begin(), file.end(), meta, meta + 4);
  ASSERT_NE(at, file.end());
  const size_t start = size_t(at - file.begin()) - 4;
  const Bytes box(file.begin() + std::ptrdiff_t(start), file.begin() + std::ptrdiff_t(start + support::Be32At(file, start)));
  file.insert(file.end(), box.begin(), box.end());  // after mdat: every offset stays right
  Picture read;
  EXPECT_FALSE(support::DecodeFromMemory(read, file, type_id::kHeic));
  EXPECT_STREQ(read.LastError(), "HEIF file with more than one meta box");
  Picture shrunk;
  MemoryStream in = ReadOnlyMemory(file.data(), file.size());
  const StreamedOutcome outcome =
      support::ShrinkWhileDecoding(shrunk, in, *FormatForId(type_id::kHeic), [](PictureSize) { return PictureSize{4, 3}; });
  EXPECT_EQ(outcome.result, StreamedResult::Failed);
  EXPECT_EQ(outcome.error.text, "HEIF file with more than one meta box");
}

}  // namespace
