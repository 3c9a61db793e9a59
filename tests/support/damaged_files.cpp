/*
 * Tests a reader with bad input, either one file with an exact expected error or a sweep of cut
 * and altered copies of a good one.
 */
#include "support/damaged_files.h"

#include <gtest/gtest.h>

#include <random>

#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/memory_codec.h"

namespace support {

void ExpectRefused(const RefusedFile& c, int32_t id) {
  Picture picture;
  EXPECT_FALSE(DecodeFromMemory(picture, c.file, id));
  EXPECT_STREQ(picture.LastError(), c.error);
  EXPECT_FALSE(picture.HasPixels());
}

void SweepDamagedCopies(const Bytes& good, int32_t id, size_t firstChanged) {
  const auto check = [&](const Bytes& bytes) {
    Picture picture;
    if (DecodeFromMemory(picture, bytes, id)) {
      EXPECT_TRUE(picture.HasPixels());
      EXPECT_GT(picture.Width(), 0);
    } else {
      EXPECT_NE(picture.LastError()[0], '\0');
    }
    // The result of this second read is ignored; it only has to return.
    UnsizedStream unsized(bytes);
    Picture other;
    Decode(other, &unsized, id);
  };
  for (size_t n = 0; n < good.size(); ++n) check(Bytes(good.begin(), good.begin() + ptrdiff_t(n)));
  // The fixed seed repeats the same copies on each run.
  std::mt19937 random(12345);
  for (int round = 0; round < 600; ++round) {
    Bytes bytes = good;
    const int changes = 1 + int(random() % 4);
    // Needs firstChanged below the file size, or the modulo divides by zero. Positions may repeat.
    for (int c = 0; c < changes; ++c)
      bytes[firstChanged + random() % (bytes.size() - firstChanged)] = uint8_t(random());
    check(bytes);
  }
}

}  // namespace support
