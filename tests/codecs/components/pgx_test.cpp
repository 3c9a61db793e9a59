// The PGX reader and writer: depths, signs and byte orders of one grey component.
#include <gtest/gtest.h>

#include "codecs/formats.h"
#include "support/bytes.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using namespace support;

// Feeds hand-written PGX files to the reader and checks bit count, type id and raw indices, then
// writes a grey picture and checks its header, size and round trip. The accepted files come as
// rows of this struct from one function and share a single loop, which expects them to be four
// pixels wide and one high. Malformed files have a table of their own that pairs each with its
// exact refusal text.
struct PgxCase {
  const char* name;
  Bytes file;
  uint32_t bitCount;
  std::vector<uint8_t> indices;  // left to right, one row
};

// Signed samples first gain half their range: little-endian 00 F8 is -2048, which becomes 0, and
// FF FF is -1, which becomes 2047 and then 2047 >> 4 = 127. Depths above 8 are shifted without
// rounding, so 0x01FF at 16 bits gives 1. Six bits are scaled by 255 / 63, so 32 becomes 130.
std::vector<PgxCase> PgxCases() {
  return {
      {"unsigned 8 bits, sign apart", Concat("PG ML + 8 4 1\n", {0, 1, 128, 255}), 8, {0, 1, 128, 255}},
      {"no sign", Concat("PG ML 8 4 1\n", {0, 1, 128, 255}), 8, {0, 1, 128, 255}},
      {"signed 8 bits moved to unsigned", Concat("PG ML -8 4 1\n", {0x80, 0xFF, 0x00, 0x7F}), 8, {0, 127, 128, 255}},
      {"unsigned 12 bits big-endian shifted", Concat("PG ML +12 4 1\n", {0x00, 0x00, 0x08, 0x00, 0x0F, 0xFF, 0x00, 0x10}),
       8, {0, 128, 255, 1}},
      {"signed 12 bits little-endian", Concat("PG LM -12 4 1\n", {0x00, 0xF8, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x07}),
       8, {0, 127, 128, 255}},
      {"16 bits", Concat("PG ML +16 4 1\n", {0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x01, 0xFF}), 8, {0, 128, 255, 1}},
      {"4 bits make a 4-bit picture", Concat("PG ML +4 4 1\n", {0, 5, 15, 9}), 4, {0, 5, 15, 9}},
      {"1 bit makes a 1-bit picture", Concat("PG ML +1 4 1\n", {0, 1, 1, 0}), 1, {0, 1, 1, 0}},
      {"6 bits stretched to white", Concat("PG ML +6 4 1\n", {0, 63, 32, 1}), 8, {0, 255, 130, 4}},
  };
}

TEST(PgxReader, DepthsSignsAndByteOrders) {
  for (const PgxCase& c : PgxCases()) {
    Picture p;
    ASSERT_TRUE(DecodeFromMemory(p, c.file, type_id::kPgx)) << c.name << ": " << p.LastError();
    ASSERT_EQ(p.Width(), 4) << c.name;
    EXPECT_EQ(p.BitCount(), c.bitCount) << c.name;
    EXPECT_EQ(p.TypeId(), type_id::kPgx) << c.name;
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(p.RawIndexAt(x, 0), c.indices[size_t(x)]) << c.name << " pixel " << x;
  }
}

TEST(PgxWriter, GreyRoundTrip) {
  Picture p;
  DrawGrey(p, 6, 4, [](uint32_t x, uint32_t y) { return uint8_t(x * 40 + y); });
  Bytes written;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kPgx, written)) << p.LastError();
  EXPECT_EQ(std::string(written.begin(), written.begin() + 14), "PG ML + 8 6 4\n");
  // The 14 header bytes are followed by 6 * 4 samples of one byte, with no row padding.
  EXPECT_EQ(written.size(), 14u + 24);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, written, type_id::kPgx)) << back.LastError();
  ASSERT_TRUE(back.IsIdentityGray());
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(back.RawIndexAt(x, y), p.RawIndexAt(x, y));
}

TEST(PgxReader, RefusesMalformedFiles) {
  // Depths 0 and 17 lie just outside the range 1 to 16. The cut file needs 2 * 2 * 2 = 8 sample
  // bytes and has 7. The huge one claims 10000000000 samples but holds one, and must be refused
  // for its missing data.
  constexpr const char* kBadHeader = "the header is damaged or cut short";
  const struct {
    const char* name;
    Bytes file;
    const char* refusal;
  } cases[] = {
      {"no byte order", ToBytes("PG +8 1 1\n\x01"), kBadHeader},
      {"depth 0", Concat("PG ML +0 1 1\n", {0}), kBadHeader},
      {"depth 17", Concat("PG ML +17 1 1\n", {0, 0, 0, 0}), kBadHeader},
      {"missing height", ToBytes("PG ML +8 1\n"), kBadHeader},
      {"samples cut short", Concat("PG ML +16 2 2\n", {1, 2, 3, 4, 5, 6, 7}), status::text::kEndsBeforeItsPixels},
      {"size far beyond the file", Concat("PG ML +8 100000 100000\n", {1}), status::text::kEndsBeforeItsPixels},
  };
  for (const auto& c : cases) {
    Picture p;
    EXPECT_FALSE(DecodeFromMemory(p, c.file, type_id::kPgx)) << c.name;
    EXPECT_STREQ(p.LastError(), c.refusal) << c.name;
  }
}

}  // namespace
