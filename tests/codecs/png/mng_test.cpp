// The MNG writer and the MNG and JNG reader, with streams assembled chunk by chunk: frames,
// loops and what a hostile stream may ask for.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "codecs/formats.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using namespace support;

const Bytes kMngSignature{0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

struct Chunk {
  std::string type;
  Bytes data;
};

Bytes Serialise(const std::vector<Chunk>& chunks) {
  Bytes out = kMngSignature;
  for (const Chunk& c : chunks) {
    PutBe32(out, uint32_t(c.data.size()));
    Bytes typed(c.type.begin(), c.type.end());
    typed.insert(typed.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    PutBe32(out, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
  }
  return out;
}

std::vector<Chunk> Parse(const Bytes& file) {
  std::vector<Chunk> chunks;
  size_t at = kMngSignature.size();
  while (at + 12 <= file.size()) {
    const uint32_t length = Be32At(file, at);
    if (at + 12 + length > file.size()) break;
    chunks.push_back({std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8),
                      Bytes(file.begin() + long(at) + 8, file.begin() + long(at + 8 + length))});
    at += 12 + length;
  }
  return chunks;
}

Bytes U32s(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) PutBe32(out, v);
  return out;
}

Bytes Mhdr(uint32_t w, uint32_t h) { return U32s({w, h, 1000, 0, 0, 0, 1}); }

Bytes Ihdr(uint32_t w, uint32_t h, uint8_t colourType) {
  Bytes out = U32s({w, h});
  for (uint8_t b : {uint8_t(8), colourType, uint8_t(0), uint8_t(0), uint8_t(0)}) out.push_back(b);
  return out;
}

// Rows of one grey level, filter byte 0, zlib-compressed.
Bytes GreyIdat(uint32_t w, uint32_t h, uint8_t level) {
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), w, level);
  }
  Bytes out(compressBound(uLong(raw.size())));
  uLongf size = uLongf(out.size());
  compress(out.data(), &size, raw.data(), uLong(raw.size()));
  out.resize(size);
  return out;
}

TEST(MngWriter, WritesMhdrDefiImageAndMendWithRowsOfFilterByteAndRgb) {
  // 801 pixels: rows of 1 + 2403 bytes, not a multiple of four.
  Picture p;
  DrawRgb(p, 801, 3, [](uint32_t x, uint32_t y) { return Rgb(uint8_t(x), uint8_t(y * 40), uint8_t(x >> 2)); });
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kMng, file));
  ASSERT_TRUE(std::equal(kMngSignature.begin(), kMngSignature.end(), file.begin()));
  const std::vector<Chunk> chunks = Parse(file);
  std::vector<std::string> types;
  for (const Chunk& c : chunks) types.push_back(c.type);
  EXPECT_EQ(types, (std::vector<std::string>{"MHDR", "DEFI", "IHDR", "IDAT", "IEND", "MEND"}));
  EXPECT_EQ(chunks[0].data, U32s({801, 3, 1000, 0, 0, 0, 3}));  // 1000 ticks a second, MNG-LC
  EXPECT_EQ(chunks[2].data, Ihdr(801, 3, 2));

  Bytes raw(3 * 2404 + 1);
  uLongf rawSize = uLongf(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &rawSize, chunks[3].data.data(), uLong(chunks[3].data.size())), Z_OK);
  ASSERT_EQ(rawSize, 3u * (1 + 2403));
  for (uint32_t y = 0; y < 3; ++y) {
    const uint8_t* row = &raw[y * 2404];
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1 + 3 * 800], uint8_t(800));       // red of the last pixel
    EXPECT_EQ(row[1 + 3 * 800 + 1], uint8_t(y * 40));  // green
    EXPECT_EQ(row[1 + 3 * 800 + 2], uint8_t(200));     // blue
  }
}

// The rows carry alpha when some pixel is not opaque; a picture read back keeps its opacity.
struct MngAlphaCase {
  const char* name;
  bool alphaPlane;
  uint8_t (*opacity)(uint32_t x, uint32_t y);
  uint8_t colourType;
};

class MngWriterAlpha : public ::testing::TestWithParam<MngAlphaCase> {};

TEST_P(MngWriterAlpha, RoundTripKeepsPixelsAndOpacity) {
  const MngAlphaCase& c = GetParam();
  Picture p;
  DrawRgb(p, 7, 5, [](uint32_t x, uint32_t y) { return Rgb(uint8_t(30 * x), uint8_t(50 * y), 99); });
  if (c.alphaPlane) {
    ASSERT_TRUE(p.EnsureAlphaPlane());
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x) p.PutAlpha(x, y, c.opacity(uint32_t(x), uint32_t(y)));
  }
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(p, type_id::kMng, file));
  const std::vector<Chunk> chunks = Parse(file);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].type, "IHDR");
  EXPECT_EQ(chunks[2].data[9], c.colourType);
  for (const Chunk& chunk : chunks) EXPECT_NE(chunk.type, "tRNS");

  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, file, type_id::kMng)) << back.LastError();
  ASSERT_EQ(back.Width(), 7);
  ASSERT_EQ(back.Height(), 5);
  EXPECT_EQ(back.BitCount(), 24u);
  EXPECT_EQ(back.TypeId(), type_id::kMng);
  EXPECT_EQ(back.Settings().frameCount, 1);
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 7; ++x) {
      const uint8_t opacity = c.alphaPlane ? c.opacity(uint32_t(x), uint32_t(y)) : 255;
      EXPECT_EQ(back.AlphaAt(x, y), opacity) << x << "," << y;
      if (opacity != 0) {
        EXPECT_EQ(PixelFromTop(back, x, y), PixelFromTop(p, x, y)) << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mng, MngWriterAlpha,
    ::testing::Values(MngAlphaCase{"NoAlphaPlane", false, nullptr, 2},
                      MngAlphaCase{"OpaquePlane", true, [](uint32_t, uint32_t) { return uint8_t(255); }, 2},
                      MngAlphaCase{"SeeThroughPixels", true,
                                   [](uint32_t x, uint32_t y) { return uint8_t(x == 0 ? 0 : 40 * y + 7 * x); }, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MngReader, JngGivesColourWithAlphaPlaneOnWhiteBackground) {
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, ReadFixture("mng/imagemagick_alpha.jng"), type_id::kMng)) << p.LastError();
  EXPECT_EQ(p.Width(), 5);
  EXPECT_EQ(p.Height(), 4);
  EXPECT_EQ(p.BitCount(), 24u);
  ASSERT_TRUE(p.HasAlphaPlane());
  EXPECT_NEAR(p.AlphaAt(0, 0), 128, 1);
  EXPECT_GT(PixelFromTop(p, 0, 0).red, 200);  // a gradient from red at the top
  EXPECT_EQ(p.Settings().transparentIndex, -1);
}

// White is no transparency: a white frame, and white beside other colours, stay opaque in the
// picture read and in a PNG copy of it.
TEST(MngReader, WhitePixelsStayOpaque) {
  const std::vector<std::pair<const char*, Bytes>> files = {
      {"white frame",
       Serialise({{"MHDR", Mhdr(3, 2)}, {"IHDR", Ihdr(3, 2, 0)}, {"IDAT", GreyIdat(3, 2, 255)}, {"IEND", {}}, {"MEND", {}}})},
      // A header that says nothing of the stream's features (simplicity 0, as some writers
      // leave it): libmng's canvas then holds no opacity under white.
      {"white frame, features unsaid",
       Serialise({{"MHDR", U32s({3, 2, 0, 0, 0, 0, 0})}, {"IHDR", Ihdr(3, 2, 0)}, {"IDAT", GreyIdat(3, 2, 255)},
                  {"IEND", {}}, {"MEND", {}}})},
      {"white and grey", [] {
         Picture p;
         DrawRgb(p, 4, 3, [](uint32_t x, uint32_t) { return x % 2 ? Rgb(255, 255, 255) : Rgb(40, 50, 60); });
         return Encoded(p, type_id::kMng);
       }()}};
  for (const auto& [name, file] : files) {
    Picture read;
    ASSERT_TRUE(DecodeFromMemory(read, file, type_id::kMng)) << name << ": " << read.LastError();
    EXPECT_EQ(read.Settings().transparentIndex, -1) << name;
    Picture png;
    ASSERT_TRUE(DecodeFromMemory(png, Encoded(read, type_id::kPng), type_id::kPng)) << name;
    for (int32_t y = 0; y < read.Height(); ++y)
      for (int32_t x = 0; x < read.Width(); ++x) {
        EXPECT_EQ(png.AlphaAt(x, y), 255) << name << " " << x << "," << y;
        EXPECT_EQ(PixelFromTop(png, x, y), PixelFromTop(read, x, y)) << name << " " << x << "," << y;
      }
  }
}

// A still picture whose image data comes in several IDAT chunks is one frame, drawn whole:
// 512 x 512 squares of 32 pixels, white and grey 90 in turn, in two chunks.
TEST(MngReader, ImageDataInSeveralChunksIsDrawnWhole) {
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, ReadFixture("mng/white-squares-two-idat.mng"), type_id::kMng)) << p.LastError();
  ASSERT_EQ(p.Width(), 512);
  ASSERT_EQ(p.Height(), 512);
  EXPECT_EQ(p.Settings().frameCount, 1);
  for (int32_t y = 16; y < 512; y += 32)
    for (int32_t x = 16; x < 512; x += 32) {
      const uint8_t level = (x / 32 + y / 32) % 2 ? 255 : 90;
      ASSERT_EQ(PixelFromTop(p, x, y), Rgb(level, level, level)) << x << "," << y;
      ASSERT_EQ(p.AlphaAt(x, p.Height() - 1 - y), 255) << x << "," << y;
    }
}

// A looping three-frame animation written by another program: red, green, blue.
TEST(MngReader, FrameIndexPicksEachFrameOfAnAnimation) {
  const Bytes file = ReadFixture("mng/imagemagick_three_frames.mng");
  const RgbQuad expected[] = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255)};
  for (int32_t index = 0; index < 3; ++index) {
    Picture p;
    p.Settings().frameIndex = index;
    ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kMng)) << index << ": " << p.LastError();
    EXPECT_EQ(p.Settings().frameCount, 3);
    EXPECT_EQ(PixelFromTop(p, 3, 2), expected[index]) << index;
  }
  Picture p;
  p.Settings().frameIndex = 3;
  EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kMng));
  EXPECT_STREQ(p.LastError(), "Error: frame not present in MNG file");
  EXPECT_EQ(p.Settings().frameCount, 3);
}

struct BadMng {
  const char* name;
  Bytes file;
};

std::vector<BadMng> BadMngFiles() {
  Picture p;
  DrawRgb(p, 40, 30, [](uint32_t x, uint32_t y) { return Rgb(uint8_t(x * y), 0, uint8_t(x)); });
  Bytes good;
  EncodeToMemory(p, type_id::kMng, good);
  const Bytes idat = GreyIdat(2, 2, 7);
  return {
      {"empty", {}},
      {"signature only", kMngSignature},
      {"cut in the image data", Bytes(good.begin(), good.begin() + long(good.size() / 2))},
      {"cut before MEND", Bytes(good.begin(), good.end() - 12)},
      {"DEFI without MHDR",
       Serialise({{"DEFI", {0, 0, 0, 0}}, {"IHDR", Ihdr(2, 2, 0)}, {"IDAT", idat}, {"IEND", {}}})},
      {"frame beyond the picture limit", Serialise({{"MHDR", Mhdr(100000, 100000)}, {"IHDR", Ihdr(2, 2, 0)},
                                                    {"IDAT", idat}, {"IEND", {}}, {"MEND", {}}})},
      {"image far larger than memory", Serialise({{"MHDR", Mhdr(2, 2)}, {"IHDR", Ihdr(0x7FFFFFF0, 0x7FFFFFF0, 6)},
                                                  {"IDAT", idat}, {"IEND", {}}, {"MEND", {}}})},
      {"zero frame size", Serialise({{"MHDR", Mhdr(0, 0)}, {"IHDR", Ihdr(2, 2, 0)}, {"IDAT", idat},
                                     {"IEND", {}}, {"MEND", {}}})},
      {"garbage IDAT", Serialise({{"MHDR", Mhdr(2, 2)}, {"IHDR", Ihdr(2, 2, 0)}, {"IDAT", {1, 2, 3, 4, 5}},
                                  {"IEND", {}}, {"MEND", {}}})},
  };
}

TEST(MngReader, RefusesMalformedStreamsCleanly) {
  for (const BadMng& bad : BadMngFiles()) {
    Picture p;
    EXPECT_FALSE(DecodeFromMemory(p, bad.file, type_id::kMng)) << bad.name;
    EXPECT_STRNE(p.LastError(), "") << bad.name;
    EXPECT_FALSE(p.HasPixels()) << bad.name;
  }
}

// LOOP without end around one frame: with a delay every frame comes back to us, without
// one libmng would loop inside a single call.
Bytes EndlessLoop(uint32_t delayTicks) {
  Bytes loop{0};
  PutBe32(loop, 0x7FFFFFFF);
  Bytes fram{1, 0, 2, 0, 0, 0};  // framing mode 1, no name, new delay for all frames
  PutBe32(fram, delayTicks);
  return Serialise({{"MHDR", Mhdr(16, 16)}, {"LOOP", loop}, {"FRAM", fram}, {"IHDR", Ihdr(16, 16, 0)},
                    {"IDAT", GreyIdat(16, 16, 9)}, {"IEND", {}}, {"ENDL", {0}}, {"MEND", {}}});
}

TEST(MngReader, EndlessAnimationsStop) {
  Picture withDelay;
  ASSERT_TRUE(DecodeFromMemory(withDelay, EndlessLoop(10), type_id::kMng)) << withDelay.LastError();
  EXPECT_EQ(withDelay.Settings().frameCount, 10000);  // counting stops there
  EXPECT_EQ(PixelFromTop(withDelay, 0, 0), Rgb(9, 9, 9));

  Picture withoutDelay;
  EXPECT_FALSE(DecodeFromMemory(withoutDelay, EndlessLoop(0), type_id::kMng));
  EXPECT_STREQ(withoutDelay.LastError(), "MNG: the animation draws without end (it loops with no delay)");
}

// TERM: repeat `count` times, then show the last frame, no delay.
Bytes TermRepeat(uint32_t count) {
  Bytes term{3, 0, 0, 0, 0, 0};
  PutBe32(term, count);
  return term;
}

Bytes LoopChunk(uint8_t level, uint32_t iterations) {
  Bytes loop{level};
  PutBe32(loop, iterations);
  return loop;
}

// Loops whose bodies draw nothing, and TERM repeating a stream that draws nothing, are
// replayed by libmng inside one call, 2^31 times if the chunk says so, nested ones multiplied: their counts are lowered before libmng reads
// them, so every read here comes back at once.
TEST(MngReader, LoopsThatDrawNothingEnd) {
  const Bytes nested =
      Serialise({{"MHDR", Mhdr(16, 16)}, {"LOOP", LoopChunk(0, 0x7FFFFFFF)}, {"LOOP", LoopChunk(1, 0x7FFFFFFF)},
                 {"BACK", {0, 0, 0, 0, 0, 0}}, {"ENDL", {1}}, {"ENDL", {0}}, {"IHDR", Ihdr(16, 16, 0)},
                 {"IDAT", GreyIdat(16, 16, 9)}, {"IEND", {}}, {"MEND", {}}});
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, nested, type_id::kMng)) << p.LastError();
  EXPECT_EQ(PixelFromTop(p, 0, 0), Rgb(9, 9, 9));

  // libmng repeats a stream that draws nothing for ever, whatever TERM's count says.
  for (uint32_t count : {0u, 1u, 0x7FFFFFFFu}) {
    const Bytes terminated = Serialise({{"MHDR", Mhdr(16, 16)}, {"TERM", TermRepeat(count)}, {"MEND", {}}});
    Picture nothing;
    DecodeFromMemory(nothing, terminated, type_id::kMng);
  }

  // Counts of 0 around a repeat: the plan of the loops must not divide by them.
  const Bytes zeroAround =
      Serialise({{"MHDR", Mhdr(16, 16)}, {"LOOP", LoopChunk(0, 0)}, {"LOOP", LoopChunk(1, 0x7FFFFFFF)},
                 {"BACK", {0, 0, 0, 0, 0, 0}}, {"ENDL", {1}}, {"ENDL", {0}}, {"MEND", {}}});
  for (const Bytes& file : {zeroAround, ReadFixture("mng/crashers/term_repeating_zero_times.mng"),
                            ReadFixture("mng/crashers/term_repeat_drawing_nothing.mng")}) {
    Picture p;
    DecodeFromMemory(p, file, type_id::kMng);
  }

  Picture found;
  DecodeFromMemory(found, ReadFixture("mng/crashers/loop_over_nothing_drawn.mng"), type_id::kMng);
}

// A TERM that repeats an animation for ever: its frames are counted once.
TEST(MngReader, RepeatedAnimationCountsItsFrames) {
  Bytes fram{1, 0, 2, 0, 0, 0};
  PutBe32(fram, 10);
  const Bytes file = Serialise({{"MHDR", Mhdr(16, 16)}, {"TERM", TermRepeat(0x7FFFFFFF)}, {"FRAM", fram},
                                {"IHDR", Ihdr(16, 16, 0)}, {"IDAT", GreyIdat(16, 16, 9)}, {"IEND", {}},
                                {"IHDR", Ihdr(16, 16, 0)}, {"IDAT", GreyIdat(16, 16, 20)}, {"IEND", {}},
                                {"MEND", {}}});
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kMng)) << p.LastError();
  EXPECT_EQ(p.Settings().frameCount, 2);
  EXPECT_EQ(PixelFromTop(p, 0, 0), Rgb(9, 9, 9));
}

// Loops that show frames keep their counts.
TEST(MngReader, FiniteLoopShowsEachFrame) {
  Bytes fram{1, 0, 2, 0, 0, 0};
  PutBe32(fram, 10);
  const Bytes file = Serialise({{"MHDR", Mhdr(16, 16)}, {"LOOP", LoopChunk(0, 3)}, {"FRAM", fram},
                                {"IHDR", Ihdr(16, 16, 0)}, {"IDAT", GreyIdat(16, 16, 9)}, {"IEND", {}},
                                {"ENDL", {0}}, {"MEND", {}}});
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kMng)) << p.LastError();
  EXPECT_EQ(p.Settings().frameCount, 3);
}

}  // namespace
