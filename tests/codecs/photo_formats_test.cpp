// WebP, HEIC, AVIF and JPEG XL: what their readers and writers keep (size, alpha, grey,
// orientation, deeper samples), which files they are told by, and what they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/interleaved.h"
#include "picture/size_gate.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/format_samples.h"
#include "support/memory_codec.h"
#include "support/memory_limit.h"
#include "support/pictures.h"

namespace {

using support::Bytes;
using support::DecodeFromMemory;
using support::Encoded;
using support::FormatName;

constexpr int32_t kPhotoFormats[] = {type_id::kWebp, type_id::kHeic, type_id::kAvif, type_id::kJxl};

// The largest difference of any channel (opacity included) between two pictures of one size.
int LargestDifference(const Picture& expected, const Picture& actual) {
  const std::vector<RgbQuad> a = support::DisplayColors(expected);
  const std::vector<RgbQuad> b = support::DisplayColors(actual);
  int largest = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    largest = std::max({largest, std::abs(a[i].red - b[i].red), std::abs(a[i].green - b[i].green),
                        std::abs(a[i].blue - b[i].blue), std::abs(a[i].reserved - b[i].reserved)});
  }
  return largest;
}

// ---------------------------------------------------------------- round trips

enum class Kind { Colour, Alpha, Grey };

struct RoundTrip {
  int32_t id;
  Kind kind;
  int tolerance;  // the coder's loss at quality 90 on a smooth picture
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << FormatName(c.id); }

// Odd sides, so that 4:2:0 chroma and block edges fall inside the picture.
void DrawKind(Picture& p, Kind kind) {
  constexpr uint32_t kWidth = 37, kHeight = 21;
  if (kind == Kind::Grey) {
    support::DrawGrey(p, kWidth, kHeight, [](uint32_t x, uint32_t y) { return uint8_t(40 + 4 * x + 2 * y); });
    return;
  }
  support::DrawRgb(p, kWidth, kHeight, [](uint32_t x, uint32_t y) {
    return support::Rgb(uint8_t(60 + 3 * x), uint8_t(200 - 4 * y), uint8_t(100 + 2 * x + y));
  });
  if (kind == Kind::Alpha && p.EnsureAlphaPlane()) {
    for (int32_t y = 0; y < p.Height(); ++y)
      for (int32_t x = 0; x < p.Width(); ++x) p.PutAlpha(x, y, uint8_t(x < 18 ? 255 : 64));
  }
}

std::vector<RoundTrip> RoundTrips() {
  std::vector<RoundTrip> cases;
  const struct {
    int32_t id;
    int tolerance;
  } losses[] = {{type_id::kWebp, 12}, {type_id::kHeic, 12}, {type_id::kAvif, 12}, {type_id::kJxl, 12}};
  for (const auto& loss : losses)
    for (const Kind kind : {Kind::Colour, Kind::Alpha, Kind::Grey}) cases.push_back({loss.id, kind, loss.tolerance});
  return cases;
}

std::string RoundTripName(const testing::TestParamInfo<RoundTrip>& info) {
  static const char* const kKinds[] = {"Colour", "Alpha", "Grey"};
  return FormatName(info.param.id) + "_" + kKinds[int(info.param.kind)];
}

class PhotoRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Size, the presence of alpha and every pixel (within the coder's loss) come back, read as the
// format and by recognition alike.
TEST_P(PhotoRoundTrip, KeepsSizeAlphaAndPixels) {
  const RoundTrip& c = GetParam();
  Picture drawn;
  DrawKind(drawn, c.kind);
  const Bytes file = Encoded(drawn, c.id);
  for (const int32_t asked : {c.id, type_id::kNone}) {
    SCOPED_TRACE(asked ? "as " + FormatName(asked) : "by recognition");
    Picture read;
    ASSERT_TRUE(DecodeFromMemory(read, file, asked)) << read.LastError();
    EXPECT_EQ(read.TypeId(), c.id);
    ASSERT_EQ(read.Width(), drawn.Width());
    ASSERT_EQ(read.Height(), drawn.Height());
    EXPECT_EQ(read.HasAlphaPlane(), c.kind == Kind::Alpha);
    // WebP has no grey; HEVC stores a grey picture as colour with neutral chroma.
    EXPECT_EQ(IsGreyPicture(read), c.kind == Kind::Grey && c.id != type_id::kWebp);
    EXPECT_LE(LargestDifference(drawn, read), c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(PhotoFormats, PhotoRoundTrip, testing::ValuesIn(RoundTrips()), RoundTripName);

class TinyPicture : public testing::TestWithParam<int32_t> {};

// Sides below the coders' block sizes (a copy of a thin strip) write and read back whole,
// with and without alpha.
TEST_P(TinyPicture, WritesAndReadsBack) {
  const struct {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {2, 3}, {17, 1}, {1, 9}};
  for (const auto& size : sizes)
    for (const bool alpha : {false, true}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + (alpha ? " with alpha" : ""));
      Picture drawn;
      support::DrawPattern(drawn, size.width, size.height, 24, alpha);
      Picture read;
      ASSERT_TRUE(DecodeFromMemory(read, Encoded(drawn, GetParam()), GetParam())) << read.LastError();
      EXPECT_EQ(read.Width(), drawn.Width());
      EXPECT_EQ(read.Height(), drawn.Height());
      EXPECT_EQ(read.HasAlphaPlane(), alpha);
    }
}

INSTANTIATE_TEST_SUITE_P(PhotoFormats, TinyPicture, testing::ValuesIn(kPhotoFormats),
                         [](const auto& info) { return FormatName(info.param); });

// ---------------------------------------------------------------- files made by the libraries' tools

struct ToolFile {
  const char* path;  // under tests/data
  int32_t id;
  int32_t width, height;
  RgbQuad first, last;  // the top-left and bottom-right pixels as displayed
};

void PrintTo(const ToolFile& c, std::ostream* os) { *os << c.path; }

const RgbQuad kRed = support::Rgb(220, 30, 30);
const RgbQuad kBlue = support::Rgb(30, 30, 220);
const RgbQuad kOrange = support::Rgb(0xE0, 0x80, 0x20);
const RgbQuad kTeal = support::Rgb(0x20, 0x80, 0xE0);

// The turned files store a picture 32 x 16, red left, with orientation 6: upright it is
// 16 x 32, red on top. The deep ones hold 10 or 16 bits a sample.
const ToolFile kToolFiles[] = {
    {"webp/turned-exif6.webp", type_id::kWebp, 16, 32, kRed, kBlue},
    {"heic/turned-irot.heic", type_id::kHeic, 16, 32, kRed, kBlue},
    {"jxl/turned6.jxl", type_id::kJxl, 16, 32, kRed, kBlue},
    {"heic/deep10.heic", type_id::kHeic, 32, 16, kOrange, kTeal},
    {"avif/deep10.avif", type_id::kAvif, 32, 16, kOrange, kTeal},
    {"jxl/deep16.jxl", type_id::kJxl, 32, 16, kOrange, kTeal},
    {"webp/animated-red-blue.webp", type_id::kWebp, 12, 8, kRed, kRed},
    // A grid of one turned 64 x 64 tile, its canvas 16 x 32 (a fuzzed file: the tile's data
    // are no picture, and the colours are what the HEVC decoder makes of them).
    {"heic/grid-one-tile.heic", type_id::kHeic, 32, 16, support::Rgb(0, 83, 0), support::Rgb(125, 125, 125)},
};

testing::AssertionResult Near(RgbQuad expected, RgbQuad actual) {
  constexpr int kTolerance = 16;
  if (std::abs(expected.red - actual.red) <= kTolerance && std::abs(expected.green - actual.green) <= kTolerance &&
      std::abs(expected.blue - actual.blue) <= kTolerance)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected " << int(expected.red) << "," << int(expected.green) << ","
                                     << int(expected.blue) << " got " << int(actual.red) << "," << int(actual.green)
                                     << "," << int(actual.blue);
}

class ToolMadeFile : public testing::TestWithParam<ToolFile> {};

TEST_P(ToolMadeFile, ReadsUprightIn8BitColour) {
  const ToolFile& c = GetParam();
  const Bytes file = support::ReadFixture(c.path);
  for (const int32_t asked : {c.id, type_id::kNone}) {
    Picture read;
    ASSERT_TRUE(DecodeFromMemory(read, file, asked)) << read.LastError();
    EXPECT_EQ(read.TypeId(), c.id);
    ASSERT_EQ(read.Width(), c.width);
    ASSERT_EQ(read.Height(), c.height);
    EXPECT_TRUE(Near(c.first, support::PixelFromTop(read, 0, 0)));
    EXPECT_TRUE(Near(c.last, support::PixelFromTop(read, c.width - 1, c.height - 1)));
  }
}

INSTANTIATE_TEST_SUITE_P(PhotoFormats, ToolMadeFile, testing::ValuesIn(kToolFiles));

TEST(WebpAnimation, GivesItsFirstFrameAndTheFrameCount) {
  Picture read;
  ASSERT_TRUE(DecodeFromMemory(read, support::ReadFixture("webp/animated-red-blue.webp"), type_id::kWebp));
  EXPECT_EQ(read.Settings().frameCount, 2);
  EXPECT_FALSE(read.HasAlphaPlane());
}

// ---------------------------------------------------------------- lossless WebP

bool HasChunk(const Bytes& file, const char* fourcc) {
  return std::search(file.begin(), file.end(), fourcc, fourcc + 4) != file.end();
}

// A copy of a lossless WebP is written lossless, pixel for pixel; every other picture lossy.
TEST(WebpLossless, FollowsTheSource) {
  Picture drawn;
  DrawKind(drawn, Kind::Alpha);
  const Bytes lossy = Encoded(drawn, type_id::kWebp);
  EXPECT_TRUE(HasChunk(lossy, "VP8 "));

  const size_t slot = size_t(TypeSlotFromId(type_id::kWebp));
  drawn.Settings().codecOptions[slot] = 1;
  const Bytes lossless = Encoded(drawn, type_id::kWebp);
  EXPECT_TRUE(HasChunk(lossless, "VP8L"));
  Picture read;
  ASSERT_TRUE(DecodeFromMemory(read, lossless, type_id::kWebp));
  EXPECT_TRUE(support::SamePixels(drawn, read));
  EXPECT_EQ(read.Settings().codecOptions[slot], 1u);

  Picture readLossy;
  ASSERT_TRUE(DecodeFromMemory(readLossy, lossy, type_id::kWebp));
  EXPECT_EQ(readLossy.Settings().codecOptions[slot], 0u);
}

// ---------------------------------------------------------------- refusals

class PhotoRefusal : public testing::TestWithParam<int32_t> {};

// Cut anywhere, a file is refused with a text and no pixels (or, cut in trailing bytes the
// picture does not need, still read whole).
TEST_P(PhotoRefusal, TruncatedFileFailsWithItsText) {
  Picture drawn;
  DrawKind(drawn, Kind::Colour);
  const Bytes file = Encoded(drawn, GetParam());
  for (const size_t keep : {size_t(0), size_t(1), size_t(12), size_t(40), file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE("first " + std::to_string(keep) + " of " + std::to_string(file.size()) + " bytes");
    const Bytes cut(file.begin(), file.begin() + long(keep));
    for (const int32_t asked : {GetParam(), type_id::kNone}) {
      Picture read;
      testing::internal::CaptureStderr();
      const bool ok = DecodeFromMemory(read, cut, asked);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      if (ok) {
        EXPECT_EQ(read.Width(), drawn.Width());
        continue;
      }
      EXPECT_STRNE(read.LastError(), "");
      EXPECT_FALSE(read.HasPixels());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PhotoFormats, PhotoRefusal, testing::ValuesIn(kPhotoFormats),
                         [](const auto& info) { return FormatName(info.param); });

// Bits written least significant first, as JPEG XL's headers are.
struct BitWriter {
  Bytes bytes;
  int used = 8;
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() = uint8_t(bytes.back() | (((value >> i) & 1) << used++));
    }
  }
};

// A JPEG XL code stream whose header claims a picture `side` pixels square, and no more.
Bytes JxlClaiming(uint32_t side) {
  BitWriter bits;
  bits.bytes = {0xFF, 0x0A};
  bits.Put(0, 1);          // not a small size
  bits.Put(3, 2);          // height: 30 bits follow
  bits.Put(side - 1, 30);  // height minus one
  bits.Put(1, 3);          // width by ratio 1:1
  bits.Put(1, 1);          // default metadata
  bits.Put(0, 32);
  return bits.bytes;
}

// A lossless WebP whose headers claim a 16384 x 16384 picture, and a few bytes of data.
Bytes WebpClaimingLargest() {
  Bytes vp8l = {0x2F};
  const uint32_t bits = (16383u) | (16383u << 14);
  support::PutLe32(vp8l, bits);
  vp8l.resize(vp8l.size() + 15, 0);  // an even chunk: no padding byte
  Bytes file = {'R', 'I', 'F', 'F'};
  support::PutLe32(file, uint32_t(4 + 8 + vp8l.size()));
  file.insert(file.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  support::PutLe32(file, uint32_t(vp8l.size()));
  file.insert(file.end(), vp8l.begin(), vp8l.end());
  return file;
}

// An extended WebP whose VP8X canvas holds more than the 2^32 pixels libwebp itself takes
// (70000 x 70000): libwebp calls it no WebP at all, the program calls it too large.
Bytes WebpCanvasBeyondLibwebp() {
  Bytes file = {'R', 'I', 'F', 'F'};
  support::PutLe32(file, 4 + 8 + 10);
  file.insert(file.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'});
  support::PutLe32(file, 10);
  file.insert(file.end(), {0, 0, 0, 0});
  for (int side = 0; side < 2; ++side) file.insert(file.end(), {uint8_t((69999) & 0xFF), uint8_t((69999 >> 8) & 0xFF), uint8_t(69999 >> 16)});
  return file;
}

// Our own HEIC or AVIF with every stored size ('ispe') raised to 60000 x 60000.
Bytes HeifClaiming(int32_t id) {
  Picture drawn;
  DrawKind(drawn, Kind::Colour);
  Bytes file = Encoded(drawn, id);
  Bytes size;
  support::PutBe32(size, 60000);
  support::PutBe32(size, 60000);
  const char ispe[] = "ispe";
  int patched = 0;
  for (auto at = file.begin(); (at = std::search(at, file.end(), ispe, ispe + 4)) != file.end(); ++at, ++patched)
    if (file.end() - at >= 16) std::copy(size.begin(), size.end(), at + 8);
  EXPECT_GT(patched, 0);
  return file;
}

struct Bomb {
  const char* name;
  int32_t id;
  Bytes file;
};

void PrintTo(const Bomb& c, std::ostream* os) { *os << c.name; }

class PhotoBomb : public testing::TestWithParam<Bomb> {};

// A header that claims a picture beyond the size gate is refused before any decoding.
TEST_P(PhotoBomb, IsRefusedByTheSizeGate) {
  for (const int32_t asked : {GetParam().id, type_id::kNone}) {
    Picture read;
    EXPECT_FALSE(DecodeFromMemory(read, GetParam().file, asked));
    if (asked) {
      EXPECT_STREQ(read.LastError(), status::text::kPictureTooLarge);
    }
    EXPECT_FALSE(read.HasPixels());
  }
}

INSTANTIATE_TEST_SUITE_P(PhotoFormats, PhotoBomb,
                         testing::Values(Bomb{"WebP", type_id::kWebp, WebpClaimingLargest()},
                                         Bomb{"WebPCanvas", type_id::kWebp, WebpCanvasBeyondLibwebp()},
                                         Bomb{"HEIC", type_id::kHeic, HeifClaiming(type_id::kHeic)},
                                         Bomb{"AVIF", type_id::kAvif, HeifClaiming(type_id::kAvif)},
                                         Bomb{"JXL", type_id::kJxl, JxlClaiming(100000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- what the decoders hold

using support::MemoryLimit;

// The video decoders under libheif and libjxl hold several times the picture: a picture is
// refused when they would hold more than the memory limit, though its pixels alone would fit
// it, and the refusal says what they would hold. A single HEIF picture of 8-bit colour is
// decoded as its planes, which hold less than its RGB would. Grey JPEG XL pictures are decoded as colour,
// for which libjxl holds the least.
TEST(PhotoDecoderMemory, IsHeldToTheMemoryLimit) {
  const struct {
    const char* name;
    int32_t id;
    Kind kind;
    uint32_t width, height;
    uint64_t limit;
    bool read;
  } cases[] = {
      {"HeicFits", type_id::kHeic, Kind::Colour, 300, 200, 6u << 20, true},
      // Decoded as its YCbCr planes, the picture fits where its decode to RGB would not.
      {"HeicPlanesFit", type_id::kHeic, Kind::Colour, 700, 500, 6u << 20, true},
      {"AvifPlanesFit", type_id::kAvif, Kind::Colour, 700, 500, 6u << 20, true},
      {"HeicDecoderTooLarge", type_id::kHeic, Kind::Colour, 900, 700, 6u << 20, false},
      {"AvifDecoderTooLarge", type_id::kAvif, Kind::Colour, 900, 700, 6u << 20, false},
      {"JxlFits", type_id::kJxl, Kind::Colour, 400, 300, 4u << 20, true},
      {"JxlGreyFits", type_id::kJxl, Kind::Grey, 400, 300, 4u << 20, true},
      {"JxlDecoderTooLarge", type_id::kJxl, Kind::Colour, 900, 700, 4u << 20, false},
      {"JxlGreyDecoderTooLarge", type_id::kJxl, Kind::Grey, 900, 700, 4u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture drawn;
    if (c.kind == Kind::Grey) {
      support::DrawGrey(drawn, c.width, c.height, [](uint32_t x, uint32_t y) { return uint8_t(x + 3 * y); });
    } else {
      support::DrawRgb(drawn, c.width, c.height, [](uint32_t x, uint32_t y) {
        return support::Rgb(uint8_t(x), uint8_t(y), uint8_t(x ^ y));
      });
    }
    const Bytes file = Encoded(drawn, c.id);
    const MemoryLimit limit(c.limit);
    ASSERT_LT(uint64_t(c.width) * c.height * 3, c.limit);  // the pixels alone fit
    Picture read;
    EXPECT_EQ(DecodeFromMemory(read, file, c.id), c.read) << read.LastError();
    if (!c.read) {
      EXPECT_NE(std::string(read.LastError()).find("decoder would hold"), std::string::npos) << read.LastError();
    }
  }
}

// ---------------------------------------------------------------- names and signatures

TEST(PhotoExtensions, AreMatchedWholeAndInAnyCase) {
  const struct {
    const char* extension;
    int32_t id;
  } cases[] = {
      {"webp", type_id::kWebp}, {"WebP", type_id::kWebp}, {"heic", type_id::kHeic}, {"HEIC", type_id::kHeic},
      {"heif", type_id::kHeic}, {"hif", type_id::kHeic},   {"avif", type_id::kAvif}, {"AVIF", type_id::kAvif},
      {"jxl", type_id::kJxl},   {"JXL", type_id::kJxl},     {"avi", type_id::kNone},  {"web", type_id::kNone},
      {"heics", type_id::kNone}, {"avifs", type_id::kNone}, {"jx", type_id::kNone},   {"webpx", type_id::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeIdFromExtension(c.extension), c.id) << c.extension;
}

const FormatEntry& EntryOf(int32_t id) { return *FormatForId(id); }

Bytes Head(std::initializer_list<const char*> boxes) {
  Bytes head;
  for (const char* part : boxes) head.insert(head.end(), part, part + 4);
  return head;
}

// The HEIF check takes HEIF's brands wherever the file type box lists them, and leaves
// videos and other ISO media files to others.
TEST(HeifSignature, TakesStillPictureBrandsOnly) {
  const auto withSize = [](Bytes box) {
    box[0] = 0, box[1] = 0, box[2] = 0, box[3] = uint8_t(box.size());
    return box;
  };
  const struct {
    Bytes head;
    bool heif;
  } cases[] = {
      {withSize(Head({"....", "ftyp", "heic", "\0\0\0\0", "mif1", "heic"})), true},
      {withSize(Head({"....", "ftyp", "mif1", "\0\0\0\0", "mif1", "miaf"})), true},
      {withSize(Head({"....", "ftyp", "avif", "\0\0\0\0", "avif", "mif1"})), true},
      {withSize(Head({"....", "ftyp", "isom", "\0\0\0\0", "isom", "avc1"})), false},
      {withSize(Head({"....", "ftyp", "mp42", "\0\0\0\0", "mp41", "isom"})), false},
      {withSize(Head({"....", "moov", "heic", "\0\0\0\0"})), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntryOf(type_id::kHeic).signature(c.head), c.heif);
    EXPECT_EQ(EntryOf(type_id::kAvif).signature(c.head), c.heif);
  }
}

}  // namespace
