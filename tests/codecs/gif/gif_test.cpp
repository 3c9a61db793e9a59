// The GIF reader and writer, the LZW coder between them, and files built here block by block.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/gif/gif_frames.h"
#include "codecs/gif/gif_lzw.h"
#include "codecs/io/byte_stream.h"
#include "picture/picture.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using support::Bytes;
using support::DecodeFromMemory;
using support::Encoded;

// ---------------------------------------------------------------- building GIFs by hand

// LZW data made of literals only: a clear code before every group of (clear - 2) literals keeps
// every code at minimum code size + 1 bits, so the stream does not depend on our coder.
Bytes LiteralCodes(int minCodeSize, const Bytes& indices) {
  // The clear code is 1 << minCodeSize and the end code follows it. minCodeSize must be at least
  // 2, because clear - 2 is used as a divisor below; at 2 that gives clear 4, end 5 and 3-bit
  // codes.
  const int clear = 1 << minCodeSize, size = minCodeSize + 1;
  Bytes packed;
  uint32_t buffer = 0;
  int bits = 0;
  // Codes go in from the low bit up, and whole bytes leave as soon as they are complete, so at
  // most 7 bits wait in the buffer between two calls.
  auto put = [&](int code) {
    buffer |= uint32_t(code) << bits;
    for (bits += size; bits >= 8; bits -= 8, buffer >>= 8) packed.push_back(uint8_t(buffer));
  };
  for (size_t i = 0; i < indices.size(); ++i) {
    // After a clear a decoder's next free code is clear + 2, and each literal but the first
    // defines one entry. A group of clear - 2 literals takes it to 2 * clear - 1, one short of the
    // point where codes grow. With minCodeSize 2, two literals define only code 6, and 3 bits
    // still hold 7. Empty input writes no clear code at all, just the end code.
    if (i % size_t(clear - 2) == 0) put(clear);
    put(indices[i]);
  }
  put(clear + 1);
  // The last code rarely ends on a byte boundary; what is left goes out as one byte with zero bits
  // on top.
  if (bits > 0) packed.push_back(uint8_t(buffer));
  return packed;
}

// Cuts the data into blocks that each start with a length byte and ends the chain with a zero
// length. 300 bytes become 255, 45 and the terminator; empty data becomes the terminator alone.
Bytes SubBlocks(const Bytes& data) {
  Bytes out;
  for (size_t i = 0; i < data.size(); i += 255) {
    // 255 is the largest length one byte can state, so the cast below loses nothing.
    const size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), data.begin() + ptrdiff_t(i), data.begin() + ptrdiff_t(i + n));
  }
  out.push_back(0);
  return out;
}

// Red comes first, as in a GIF colour table. The RgbQuad values the tests compare with list blue
// first, so expected colours look reversed next to these.
struct Rgb {
  uint8_t r, g, b;
};

// Collects a file in one byte vector. Its calls are chained and write at once, in the order they
// are made, with nothing checked: Screen has to come first, and Control directly before the image
// it describes. That freedom is what lets the malformed cases put odd bytes wherever they want.
class GifBuilder {
 public:
  // Writes the signature, the screen size and the global table. Without a table the packed byte is
  // 0; with four colours it is 0x80 | 1 = 0x81. The two zeros after it are the background index
  // and the aspect ratio.
  GifBuilder& Screen(int width, int height, const std::vector<Rgb>& globalTable = {}) {
    Append({'G', 'I', 'F', '8', '9', 'a'});
    Le16(width);
    Le16(height);
    bytes_.push_back(globalTable.empty() ? 0 : uint8_t(0x80 | TableBits(globalTable.size())));
    Append({0, 0});
    Table(globalTable);
    return *this;
  }
  // In flags, bit 0 turns transparency on and the disposal method starts at bit 2, so disposal 2
  // with transparency is 1 | 2 << 2 = 9. The index is written even when bit 0 is clear. The
  // closing 0 is the block terminator.
  GifBuilder& Control(uint8_t flags, int delay, uint8_t index) {
    Append({0x21, 0xF9, 4, flags});
    Le16(delay);
    Append({index, 0});
    return *this;
  }
  // Writes a whole image: descriptor, local table if there is one, code size, then the indices as
  // literal codes. Indices must be below 1 << minCodeSize, or they would be taken for clear, end
  // or table codes. Their count isn't compared with width * height.
  GifBuilder& Image(int left, int top, int width, int height, const Bytes& indices, int minCodeSize = 2,
                    bool interlaced = false, const std::vector<Rgb>& localTable = {}) {
    // 0x80 announces a local table and 0x40 interlacing. Interlacing only sets the flag here: the
    // caller passes the rows already in pass order.
    Descriptor(left, top, width, height,
               uint8_t((localTable.empty() ? 0 : 0x80 | TableBits(localTable.size())) | (interlaced ? 0x40 : 0)));
    Table(localTable);
    bytes_.push_back(uint8_t(minCodeSize));
    return Append(SubBlocks(LiteralCodes(minCodeSize, indices)));
  }
  // Writes the descriptor alone, so a test can follow it with a code size and data of its own
  // through Append. If packed has 0x80 set, the caller has to append the table too.
  GifBuilder& Descriptor(int left, int top, int width, int height, uint8_t packed) {
    bytes_.push_back(0x2C);
    Le16(left);
    Le16(top);
    Le16(width);
    Le16(height);
    bytes_.push_back(packed);
    return *this;
  }
  GifBuilder& Append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  // Ends the file and returns a copy. The trailer stays in the builder, so a second call would add
  // another.
  Bytes Trailer() {
    bytes_.push_back(0x3B);
    return bytes_;
  }
  // Returns the bytes as they stand, for a file that breaks off without a trailer.
  Bytes Unfinished() const { return bytes_; }

 private:
  // Finds the smallest size field whose table, 2 << bits entries, holds the given number of
  // colours. Two colours give 0, three or four give 1, and 256 give 7, the most the three-bit
  // field can state.
  static int TableBits(size_t entries) {
    int bits = 0;
    while ((2u << bits) < entries) ++bits;
    return bits;
  }
  void Le16(int v) { support::PutLe16(bytes_, uint32_t(v)); }
  void Table(const std::vector<Rgb>& table) {
    if (table.empty()) return;
    // The file can only state powers of two, so a shorter list is filled up with black. Three
    // colours are written as four entries, and the reader has no way to tell the last one was
    // added.
    const size_t entries = 2u << TableBits(table.size());
    for (size_t i = 0; i < entries; ++i) {
      const Rgb c = i < table.size() ? table[i] : Rgb{0, 0, 0};
      Append({c.r, c.g, c.b});
    }
  }
  Bytes bytes_;
};

// Tests depend on this order as well as on the count: the clipped mosaic expects index 1 to be red
// and index 2 green.
const std::vector<Rgb> kFourColors = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Indices of a paletted picture as displayed, top row first.
std::vector<Bytes> DisplayedRows(const Picture& p) {
  std::vector<Bytes> rows;
  // Row 0 of a Picture is the bottom one, so counting down from Height() - 1 gives the order in
  // which rows stand in a GIF.
  for (int32_t y = p.Height() - 1; y >= 0; --y) {
    Bytes row;
    for (int32_t x = 0; x < p.Width(); ++x) row.push_back(p.RawIndexAt(x, y));
    rows.push_back(row);
  }
  return rows;
}

// ---------------------------------------------------------------- the written file, block by block

struct WrittenImage {
  int left, top, width, height;
  uint8_t packed;
  int minCodeSize;
  // Lengths of the data sub-blocks in file order, without the zero that ends them.
  std::vector<size_t> subBlockSizes;
};

struct WrittenFile {
  uint8_t screenPacked = 0;
  std::vector<Bytes> extensions;  // label and first sub-block
  std::vector<WrittenImage> images;
  // Set only when the trailer is the very last byte, so extra bytes after it leave this false.
  bool trailer = false;
};

// Walks the writer's output without using the reader under test, so a mistake shared by reader and
// writer can't hide. Most reads go through at(), which throws and fails the test if the file ends
// early.
WrittenFile ParseWritten(const Bytes& b) {
  WrittenFile f;
  auto le16 = [&](size_t at) { return int(b.at(at) | b.at(at + 1) << 8); };
  f.screenPacked = b.at(10);
  // The signature and screen descriptor take 13 bytes, and the flags are at offset 10. A table
  // holds 2 << (flags & 7) entries of three bytes: for 0x81 that is 12 bytes, and the blocks begin
  // at 25.
  size_t at = 13 + ((b[10] & 0x80) ? 3u * (2u << (b[10] & 7)) : 0);
  // Expects the position at a length byte and leaves it just past the zero terminator, noting the
  // lengths on the way if asked to.
  auto skipBlocks = [&](std::vector<size_t>* sizes) {
    while (b.at(at) != 0) {
      if (sizes) sizes->push_back(b[at]);
      at += 1 + b[at];
    }
    ++at;
  };
  while (at < b.size()) {
    const uint8_t introducer = b[at++];
    if (introducer == 0x3B) {
      f.trailer = at == b.size();
      break;
    }
    if (introducer == 0x21) {
      // The position is at the label, with the first length one byte on and its data two bytes on.
      // A graphic control without transparency is therefore kept as F9, 0, 0, 0, FF.
      Bytes ext{b.at(at)};
      ext.insert(ext.end(), b.begin() + ptrdiff_t(at + 2), b.begin() + ptrdiff_t(at + 2 + b.at(at + 1)));
      f.extensions.push_back(ext);
      // Steps over the label only. The first sub-block has been copied but not passed, so the skip
      // has to start at its length byte.
      ++at;
      skipBlocks(nullptr);
      continue;
    }
    // This doesn't stop the walk: an unknown introducer is reported and then parsed as if it were
    // an image.
    EXPECT_EQ(introducer, 0x2C);
    WrittenImage img{le16(at), le16(at + 2), le16(at + 4), le16(at + 6), b.at(at + 8), 0, {}};
    at += 9;
    // The local table stands between the descriptor and the code size, so it has to be passed
    // before the code size is read.
    if (img.packed & 0x80) at += 3u * (2u << (img.packed & 7));
    img.minCodeSize = b.at(at++);
    skipBlocks(&img.subBlockSizes);
    f.images.push_back(img);
  }
  return f;
}

// ---------------------------------------------------------------- LZW

class VectorSource : public LzwByteSource {
 public:
  explicit VectorSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  // Once the bytes run out, every further call returns -1 again. The int result keeps that apart
  // from a data byte of 255.
  int NextByte() override { return at_ < bytes_.size() ? bytes_[at_++] : -1; }

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// Codes the indices with our coder and decodes them again, through real sub-blocks.
Bytes LzwRoundTrip(int minCodeSize, const Bytes& indices, std::vector<size_t>* blockSizes = nullptr) {
  MemoryStream out;
  out.Open();
  LzwEncoder encoder(out, minCodeSize);
  encoder.Put(indices.data(), indices.size());
  EXPECT_TRUE(encoder.Finish());
  const Bytes data(out.GetData(), out.GetData() + out.Size());
  if (blockSizes) {
    // Hops from length byte to length byte up to the terminator. If the coder forgot the
    // terminator, at() throws instead of running off the end.
    for (size_t at = 0; data.at(at) != 0; at += 1 + data[at]) blockSizes->push_back(data[at]);
  }
  MemoryStream in = ReadOnlyMemory(data.data(), data.size());
  GifSubBlockReader blocks(in);
  LzwDecoder decoder(blocks, minCodeSize);
  // The 16 spare bytes ask for more than was coded. A decoder that yields too much then shows it
  // in the result, and one that yields the right amount has to go on to the end code, which the
  // state check below needs.
  Bytes decoded(indices.size() + 16);
  decoded.resize(decoder.Read(decoded.data(), decoded.size()));
  EXPECT_EQ(decoder.state(), LzwDecoder::State::kEndCode);
  // The decoder stops at the end code, which may leave the terminator unread. After skipping the
  // rest, the stream must stand exactly behind the last byte.
  blocks.SkipRest();
  EXPECT_EQ(in.Tell(), int32_t(data.size())) << "the terminator ends the data";
  return decoded;
}

struct LzwCase {
  const char* name;
  int minCodeSize;
  size_t count;
  int kind;  // 0 random, 1 one long run, 2 slowly repeating pattern
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LzwCase& c, std::ostream* os) { *os << c.name; }

class LzwRoundTripTest : public ::testing::TestWithParam<LzwCase> {};

TEST_P(LzwRoundTripTest, DecodesWhatTheCoderWrote) {
  const LzwCase& c = GetParam();
  // The seed is fixed and the values come straight from the generator, whose sequence the C++
  // standard defines, so every run codes the same data.
  std::mt19937 random(7);
  Bytes indices(c.count);
  for (size_t i = 0; i < c.count; ++i) {
    const int range = 1 << c.minCodeSize;
    // The run uses the highest index, range - 1. The pattern mixes a slow and a fast counter: for
    // i = 10 and 4-bit indices it gives (3 + 3) % 16 = 6.
    indices[i] = uint8_t(c.kind == 0 ? random() % range : c.kind == 1 ? range - 1 : (i / 3 + i % 7) % range);
  }
  EXPECT_EQ(LzwRoundTrip(c.minCodeSize, indices), indices);
}

// In the long run each new table string is one index longer than the last. With 8-bit indices the
// codes 258 to 4095 can stand for lengths 2 to 3839, about 7.4 million indices in all, so 10
// million are enough to fill a table that way. The empty case has nothing between the coder's
// start and its end code.
INSTANTIATE_TEST_SUITE_P(
    Gif, LzwRoundTripTest,
    ::testing::Values(LzwCase{"empty", 8, 0, 0}, LzwCase{"single", 2, 1, 0},
                      LzwCase{"random2bit_manyClears", 2, 200000, 0}, LzwCase{"random8bit", 8, 100000, 0},
                      LzwCase{"longRun_maxLengthStrings", 8, 10000000, 1}, LzwCase{"pattern4bit", 4, 60000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// LZW data of literals only and no clear code after the first: the table fills up, is then
// used frozen, and the code size grows as a decoder's table grows.
Bytes LiteralsWithoutClears(int minCodeSize, const Bytes& indices) {
  const int clear = 1 << minCodeSize;
  // Mirrors the decoder's table: next is the code it would define next, starting after the clear
  // and end codes.
  int size = minCodeSize + 1, next = clear + 2;
  Bytes packed;
  uint32_t buffer = 0;
  int bits = 0;
  auto put = [&](int code) {
    buffer |= uint32_t(code) << bits;
    for (bits += size; bits >= 8; bits -= 8, buffer >>= 8) packed.push_back(uint8_t(buffer));
  };
  put(clear);
  for (size_t i = 0; i < indices.size(); ++i) {
    put(indices[i]);
    // The first literal has no predecessor, so it defines nothing. At 4096 the table is full and
    // neither next nor the code size changes any more.
    if (i == 0 || next >= 4096) continue;
    // The size grows once the next free code no longer fits. For minCodeSize 2, next starts at 6,
    // the second literal makes it 7 and the third 8, so the fourth literal is the first with 4
    // bits. Growth ends at 12 bits, the format's limit.
    if (++next == (1 << size) && size < 12) ++size;
  }
  put(clear + 1);
  if (bits > 0) packed.push_back(uint8_t(buffer));
  return packed;
}

// Minimum code sizes above 8 are read, and a table that fills without a clear code goes on
// being used as it stands.
class GifLargeCodeSize : public ::testing::TestWithParam<int> {};

TEST_P(GifLargeCodeSize, ReadsPastAFullTable) {
  constexpr int kWidth = 60, kHeight = 80;  // more literals than a table of 4096 codes takes
  Bytes indices;
  // Pixel values stay within 0 to 3, the size of the colour table, even where the code size would
  // allow far larger literals.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) indices.push_back(uint8_t((x + 2 * y) % 4));
  // Built from Descriptor and Append because Image would code the pixels with frequent clear
  // codes, and then the table would never fill.
  const Bytes gif = GifBuilder()
                        .Screen(kWidth, kHeight, kFourColors)
                        .Descriptor(0, 0, kWidth, kHeight, 0)
                        .Append({uint8_t(GetParam())})
                        .Append(SubBlocks(LiteralsWithoutClears(GetParam(), indices)))
                        .Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif)) << p.LastError();
  std::vector<Bytes> expected;
  for (int y = 0; y < kHeight; ++y) expected.emplace_back(indices.begin() + y * kWidth, indices.begin() + (y + 1) * kWidth);
  EXPECT_EQ(DisplayedRows(p), expected);
}

// At 11 the codes have 12 bits from the start and the clear code is 2048, so the size never grows.
// At 2 it grows through every step from 3 to 12 bits.
INSTANTIATE_TEST_SUITE_P(Gif, GifLargeCodeSize, ::testing::Values(2, 8, 9, 10, 11),
                         [](const auto& info) { return "minCodeSize" + std::to_string(info.param); });

TEST(GifLzw, SubBlocksAre254BytesExceptTheLast) {
  std::mt19937 random(3);
  // Random bytes hardly compress, so these 5000 give far more than the three blocks the check
  // below needs.
  Bytes indices(5000);
  for (auto& i : indices) i = uint8_t(random());
  std::vector<size_t> sizes;
  LzwRoundTrip(8, indices, &sizes);
  ASSERT_GT(sizes.size(), 2u);
  // Written as i + 1 < size so that the last block is left out without subtracting from an
  // unsigned size.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 254u);
  EXPECT_LE(sizes.back(), 254u);
}

// A code that equals the next free one stands for the previous string plus that string's own first
// index. Here 6 becomes 1 1 and 7 becomes 1 1 1, which makes 1 + 2 + 3 = 6 indices. Defining 7
// takes the next free code to 8, which is why the end code already has 4 bits.
TEST(GifLzw, DecodesTheStringBeingDefined) {
  // Codes (minimum size 2): clear, 1, 6, 7 in 3 bits, then the end code in 4 bits. Both 6 and 7
  // arrive while they are the next free code: 1, 1 1, 1 1 1.
  const Bytes packed = {0x8C, 0x5F};
  VectorSource source(packed);
  LzwDecoder decoder(source, 2);
  Bytes out(16);
  out.resize(decoder.Read(out.data(), out.size()));
  EXPECT_EQ(out, Bytes({1, 1, 1, 1, 1, 1}));
}

struct BadStreamCase {
  const char* name;
  Bytes packed;
  Bytes expected;
  // Tells a code that can't be valid from data that merely ran out; the decoded indices alone
  // would look the same.
  LzwDecoder::State state;
};
void PrintTo(const BadStreamCase& c, std::ostream* os) { *os << c.name; }

class LzwBadStreamTest : public ::testing::TestWithParam<BadStreamCase> {};

// Indices decoded before the fault must still be delivered, and the state must name the reason for
// stopping.
TEST_P(LzwBadStreamTest, StopsAtTheFault) {
  const BadStreamCase& c = GetParam();
  VectorSource source(c.packed);
  LzwDecoder decoder(source, 2);
  Bytes out(64);
  out.resize(decoder.Read(out.data(), out.size()));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(decoder.state(), c.state);
  EXPECT_EQ(decoder.Read(out.data(), 1), 0u) << "a stopped decoder stays stopped";
}

// 3-bit codes, least significant bit first.
INSTANTIATE_TEST_SUITE_P(
    Gif, LzwBadStreamTest,
    ::testing::Values(
        // clear, then 6 with no previous code
        BadStreamCase{"tableCodeRightAfterClear", {0x34}, {}, LzwDecoder::State::kBadCode},
        // clear, 2, 7: 7 is past the next free code 6
        BadStreamCase{"codePastNextFree", {0xD4, 0x01}, {2}, LzwDecoder::State::kBadCode},
        // clear, 3, and the data ends
        BadStreamCase{"noEndCode", {0x1C}, {3}, LzwDecoder::State::kDataEnded},
        BadStreamCase{"noDataAtAll", {}, {}, LzwDecoder::State::kDataEnded}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- paletted round trips

struct PalettedCase {
  uint32_t bits;
  // The low three bits give the global table size: 0 for 2 entries, 3 for 16 and 7 for 256.
  uint8_t packed;
  // One-bit pictures use 2 here, because GIF allows no smaller code size, even for two colours.
  int minCodeSize;
};

class GifPalettedTest : public ::testing::TestWithParam<PalettedCase> {};

TEST_P(GifPalettedTest, WritesHeaderCodeSizeAndReadsBackEveryPixel) {
  const PalettedCase& c = GetParam();
  Picture p(37, 23, c.bits, 0);
  const uint32_t colors = p.ColorsUsed();
  // The red and blue values wrap at 256, but green is 255 - i, so no two entries are alike and a
  // swapped entry is noticed.
  for (uint32_t i = 0; i < colors; ++i) p.SetPaletteEntry(uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7));
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x) p.RawPutIndex(x, y, uint8_t((x * 7 + y * 3) % colors));

  const Bytes bytes = Encoded(p, type_id::kGif);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
  EXPECT_EQ(bytes[10], c.packed);
  const WrittenFile f = ParseWritten(bytes);
  ASSERT_EQ(f.images.size(), 1u);
  EXPECT_EQ(f.images[0].minCodeSize, c.minCodeSize);
  // Zero means no local table and no interlacing: the image relies on the global table.
  EXPECT_EQ(f.images[0].packed, 0);
  ASSERT_EQ(f.extensions.size(), 1u);
  EXPECT_EQ(f.extensions[0], Bytes({0xF9, 0, 0, 0, 0xFF})) << "no transparency: flags 0, index 0xFF";
  EXPECT_TRUE(f.trailer);

  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, bytes, type_id::kGif)) << back.LastError();
  EXPECT_EQ(back.BitCount(), c.bits);
  EXPECT_EQ(back.TypeId(), type_id::kGif);
  EXPECT_EQ(back.Settings().frameCount, 1);
  EXPECT_EQ(back.Settings().transparentIndex, -1);
  EXPECT_EQ(DisplayedRows(back), DisplayedRows(p));
  // Entries are compared one by one as well, because equal indices over a changed palette would
  // still show different colours.
  for (uint32_t i = 0; i < colors; ++i) EXPECT_EQ(back.PaletteEntry(uint8_t(i)), p.PaletteEntry(uint8_t(i)));
}

INSTANTIATE_TEST_SUITE_P(Gif, GifPalettedTest,
                         ::testing::Values(PalettedCase{1, 0x80, 2}, PalettedCase{4, 0xE3, 4},
                                           PalettedCase{8, 0xE7, 8}));

TEST(Gif, GraphicControlCarriesTransparencyDelayAndDisposal) {
  Picture p(5, 4, 8, 0);
  p.FillPixels(5);
  // One pixel differs from the transparent fill, so the comparison at the end covers a drawn pixel
  // as well as untouched canvas.
  p.RawPutIndex(0, 0, 1);
  p.Settings().transparentIndex = 5;
  p.Settings().frameDelay = 10;
  p.Settings().disposalMethod = 2;
  const Bytes bytes = Encoded(p, type_id::kGif);
  // The flags are 1 for transparency plus disposal 2 moved up two bits, 9 in all. The delay
  // follows low byte first, then the index.
  EXPECT_EQ(ParseWritten(bytes).extensions.at(0), Bytes({0xF9, 1 + 2 * 4, 10, 0, 5}));

  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, bytes, type_id::kGif));
  EXPECT_EQ(back.Settings().transparentIndex, 5);
  EXPECT_EQ(back.Settings().frameDelay, 10u);
  EXPECT_EQ(back.Settings().disposalMethod, 2);
  // The canvas starts as the transparent index, and transparent pixels leave it as it is.
  EXPECT_EQ(DisplayedRows(back), DisplayedRows(p));
}

// 60000 random bytes need more than 50000 codes, while a table has room for only 3838 new ones, so
// it fills many times over.
TEST(Gif, NoisyPictureNeedsManyClearCodesAndStillReadsBack) {
  Picture p(300, 200, 8, 0);
  std::mt19937 random(11);
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x) p.RawPutIndex(x, y, uint8_t(random()));
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, Encoded(p, type_id::kGif), type_id::kGif));
  EXPECT_EQ(DisplayedRows(back), DisplayedRows(p));
}

TEST(Gif, OffsetPictureGetsAScreenThatHoldsIt) {
  Picture p(4, 3, 8, 0);
  p.FillPixels(7);
  p.SetFrameOffset(10, 20);
  const Bytes bytes = Encoded(p, type_id::kGif);
  const WrittenFile f = ParseWritten(bytes);
  // The screen has to reach the far edge of the picture: 10 + 4 = 14 wide and 20 + 3 = 23 high.
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 14);
  EXPECT_EQ(bytes[8] | bytes[9] << 8, 23);
  EXPECT_EQ(f.images.at(0).left, 10);
  EXPECT_EQ(f.images.at(0).top, 20);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, bytes, type_id::kGif));
  // The frame covers rows 20 to 22 from the top of a 23-row canvas. Counted from the bottom those
  // are 2 to 0, so (10, 2) is its top left pixel.
  EXPECT_EQ(back.RawIndexAt(10, 2), 7);
}

// ---------------------------------------------------------------- true-colour mosaics

void FillNoise(Picture& p, unsigned seed) {
  std::mt19937 random(seed);
  for (int32_t y = 0; y < p.Height(); ++y) {
    uint8_t* row = p.RowStart(y);
    // Writes three bytes for each pixel, so the picture has to have 24 bits per pixel.
    for (int32_t i = 0; i < 3 * p.Width(); ++i) row[i] = uint8_t(random());
  }
}

// Same bit count and colours: a true-colour picture written as a mosaic comes back whole.
void ExpectSamePixels(const Picture& expected, const Picture& actual) {
  EXPECT_EQ(actual.BitCount(), expected.BitCount());
  EXPECT_TRUE(support::SamePixels(expected, actual));
}

// The mosaic writer, which code asks for by name: the format's writer quantises instead.
Bytes MosaicEncoded(Picture& p) {
  MemoryStream out;
  EXPECT_TRUE(out.Open());
  EXPECT_TRUE(WriteGifMosaic(p, out)) << p.LastError();
  return Bytes(out.GetData(), out.GetData() + out.Size());
}

// A true-colour picture is one image of one palette, dithered: a smooth ramp comes back within
// a few levels on average, and its colour key as the image's transparent index.
TEST(GifTrueColour, IsOneImageOfOnePalette) {
  Picture p;
  // Red runs from 0 to 252 across and green from 0 to 235 over the rows, while blue stays the
  // same. No two pixels share a colour, so the key taken from (0, 0) belongs to that pixel alone.
  support::DrawRgb(p, 64, 48, [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x * 4), uint8_t(y * 5), 128); });
  const RgbQuad key = p.RawColorAt(0, 0, false);
  // The opaque pass has to come first: the keyed one changes p and doesn't undo it.
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "opaque");
    if (keyed) p.SetTransparentColor(key), p.Settings().transparentIndex = 0;
    const Bytes bytes = Encoded(p, type_id::kGif);
    const WrittenFile f = ParseWritten(bytes);
    ASSERT_EQ(f.images.size(), 1u);
    EXPECT_EQ(f.images[0].width, 64);
    Picture back;
    ASSERT_TRUE(DecodeFromMemory(back, bytes, type_id::kGif)) << back.LastError();
    ASSERT_EQ(back.BitCount(), 8u);
    double error = 0;
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        const RgbQuad a = p.RawColorAt(x, y, false), b = back.RawColorAt(x, y, false);
        error += std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
      }
    // The mean over every channel of every pixel. Single pixels may be further off, since
    // dithering spreads the error among neighbours.
    EXPECT_LT(error / (64 * 48 * 3), 3.0);
    if (keyed) {
      ASSERT_GE(back.Settings().transparentIndex, 0);
      EXPECT_EQ(back.RawIndexAt(0, 0), back.Settings().transparentIndex);
      // The neighbour differs from the key only slightly, so it must get an ordinary entry and not
      // be drawn into transparency.
      EXPECT_NE(back.RawIndexAt(1, 0), back.Settings().transparentIndex);
    }
  }
}

// A tile of 17 by 15 has 255 pixels and so at most 255 colours. A table of 256 entries holds them
// all and still has one to spare for transparency, which is why noise can come back without loss.
TEST(GifMosaic, TrueColorIsCutIntoTilesOf17By15) {
  Picture p(34, 16, 24, 0);
  FillNoise(p, 1);
  const Bytes bytes = MosaicEncoded(p);
  const WrittenFile f = ParseWritten(bytes);
  // Bit 0x80 is clear: there is no global table, as every tile brings its own.
  EXPECT_EQ(f.screenPacked, 0x11);
  ASSERT_EQ(f.images.size(), 4u);
  // Left, top, width and height of each tile. 34 by 16 gives two columns, one full row of tiles
  // and a second row only one pixel high.
  const int expected[4][4] = {{0, 0, 17, 15}, {17, 0, 17, 15}, {0, 15, 17, 1}, {17, 15, 17, 1}};
  for (size_t i = 0; i < 4; ++i) {
    const WrittenImage& img = f.images[i];
    EXPECT_EQ((std::vector<int>{img.left, img.top, img.width, img.height}),
              std::vector<int>(expected[i], expected[i] + 4));
    // A local table with size field 7, that is 256 entries, and no interlacing.
    EXPECT_EQ(img.packed, 0x87);
    EXPECT_EQ(img.minCodeSize, 8);
    EXPECT_EQ(f.extensions[i], Bytes({0xF9, 0, 0, 0, 0xFF}));
  }
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, bytes, type_id::kGif)) << back.LastError();
  ExpectSamePixels(back, p);
  // Four images make up one picture here, and a mosaic reports 0 instead of counting its tiles as
  // frames.
  EXPECT_EQ(back.Settings().frameCount, 0);
  EXPECT_EQ(back.Settings().transparentIndex, -1);
}

struct MosaicSize {
  int32_t width, height;
};

class GifMosaicSizeTest : public ::testing::TestWithParam<MosaicSize> {};

// Pictures one tile high or one tile wide are mosaics too: every tile comes back.
TEST_P(GifMosaicSizeTest, EveryPixelComesBack) {
  Picture p(uint32_t(GetParam().width), uint32_t(GetParam().height), 24, 0);
  FillNoise(p, 5);
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, MosaicEncoded(p), type_id::kGif)) << back.LastError();
  if (p.Width() <= 17 && p.Height() <= 15) {
    // a single tile is an ordinary 8-bit picture holding every colour
    ASSERT_EQ(back.BitCount(), 8u);
    // Colours are compared, not indices: the order of the palette is the writer's choice.
    for (int32_t y = 0; y < p.Height(); ++y)
      for (int32_t x = 0; x < p.Width(); ++x)
        EXPECT_EQ(back.RawColorAt(x, y, false), p.RawColorAt(x, y, false));
    return;
  }
  ExpectSamePixels(back, p);
}

// 34 by 15 is two tiles side by side, 17 by 40 three on top of each other with the last 10 high.
// 100 by 61 needs 6 by 5 tiles, with a last column 15 wide and a last row 1 high. The other two
// fit into a single tile.
INSTANTIATE_TEST_SUITE_P(Gif, GifMosaicSizeTest,
                         ::testing::Values(MosaicSize{34, 15}, MosaicSize{17, 40}, MosaicSize{1, 1},
                                           MosaicSize{16, 14}, MosaicSize{100, 61}));

TEST(GifMosaic, TransparentColorBecomesEntryZeroOfEveryTile) {
  Picture p(20, 20, 24, 0);
  FillNoise(p, 9);
  const RgbQuad key{10, 20, 30, 0};
  // Makes sure the key colour is really in the picture, inside the first tile; noise alone would
  // hardly produce it.
  p.RawPutColor(3, 3, key);
  p.Settings().transparentIndex = 0;
  p.SetTransparentColor(key);
  const Bytes bytes = MosaicEncoded(p);
  // All tiles must carry flag 1 and index 0, also those in which the key colour doesn't occur.
  for (const Bytes& ext : ParseWritten(bytes).extensions) EXPECT_EQ(ext, Bytes({0xF9, 1, 0, 0, 0}));
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, bytes, type_id::kGif));
  ExpectSamePixels(back, p);
  EXPECT_EQ(back.Settings().transparentIndex, 0);
  EXPECT_EQ(back.TransparentColor(), key);
}

TEST(GifMosaic, ImagesWithOwnTablesArePaintedIntoOneTrueColorPicture) {
  const Bytes gif = GifBuilder()
                        .Screen(4, 2)
                        .Image(0, 0, 2, 1, {1, 0}, 2, false, {{1, 2, 3}, {200, 100, 50}})
                        .Image(2, 1, 2, 1, {0, 1}, 2, false, {{9, 9, 9}, {7, 8, 9}})
                        .Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  ASSERT_EQ(p.BitCount(), 24u);
  // The image at the top is at y = 1 here, and its first index 1 picks {200, 100, 50}, listed blue
  // first as 50, 100, 200.
  EXPECT_EQ(p.RawColorAt(0, 1, false), (RgbQuad{50, 100, 200, 0}));
  EXPECT_EQ(p.RawColorAt(1, 1, false), (RgbQuad{3, 2, 1, 0}));
  EXPECT_EQ(p.RawColorAt(3, 0, false), (RgbQuad{9, 8, 7, 0}));
  EXPECT_EQ(p.RawColorAt(0, 0, false), RgbQuad{}) << "not reached by any image";
}

// ---------------------------------------------------------------- hand-made files

TEST(GifRead, InterlacedRowsComeInFourPasses) {
  const int height = 10;
  Bytes passOrder;
  // The passes take rows 0 and 8, then 4, then 2 and 6, then the odd ones. Each row carries its
  // own number as y % 4 and y / 4, so row 9 is 1, 2; a misplaced row shows, and the values stay
  // within four colours.
  for (int y : {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}) passOrder.insert(passOrder.end(), {uint8_t(y % 4), uint8_t(y / 4)});
  const Bytes gif = GifBuilder().Screen(2, height, kFourColors).Image(0, 0, 2, height, passOrder, 2, true).Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  const auto rows = DisplayedRows(p);
  for (int y = 0; y < height; ++y) EXPECT_EQ(rows[size_t(y)], Bytes({uint8_t(y % 4), uint8_t(y / 4)})) << y;
}

TEST(GifRead, SmallFrameSitsOnACanvasOfTheTransparentIndex) {
  const Bytes gif =
      GifBuilder().Screen(4, 3, kFourColors).Control(1, 0, 3).Image(1, 1, 2, 1, {1, 2}).Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  // Only the two drawn pixels differ from 3. A canvas that started at 0 would show black around
  // the frame.
  EXPECT_EQ(DisplayedRows(p), (std::vector<Bytes>{{3, 3, 3, 3}, {3, 1, 2, 3}, {3, 3, 3, 3}}));
  EXPECT_EQ(p.Settings().transparentIndex, 3);
  EXPECT_EQ(p.BitCount(), 4u);
}

TEST(GifRead, WithoutGraphicControlTheCanvasStartsAtZero) {
  const Bytes gif = GifBuilder().Screen(3, 1, kFourColors).Image(2, 0, 1, 1, {2}).Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  EXPECT_EQ(DisplayedRows(p), (std::vector<Bytes>{{0, 0, 2}}));
}

TEST(GifRead, TransparencyFillsUnusedEntriesWithWhite) {
  const Bytes gif = GifBuilder().Screen(1, 1, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}).Control(1, 0, 0).Image(0, 0, 1, 1, {1}).Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  // Four table entries end up in a 4-bit picture with 16, so entries 4 to 15 have no colour in the
  // file.
  ASSERT_EQ(p.ColorsUsed(), 16u);
  EXPECT_EQ(p.PaletteEntry(2), (RgbQuad{9, 8, 7, 0}));
  EXPECT_EQ(p.PaletteEntry(3), (RgbQuad{0, 0, 0, 0})) << "the table itself has 4 entries";
  EXPECT_EQ(p.PaletteEntry(4), (RgbQuad{255, 255, 255, 0}));
}

// Three frames on a 4 x 2 screen: frame 0 paints the left half with 1 (disposal 1), frame 1
// the right half with 2 (disposal under test), frame 2 one pixel with 0 next to a transparent one.
Bytes ThreeFrames(uint8_t secondDisposal) {
  // The flags put disposal at bit 2: 1 | 1 << 2 = 5. The delays 5, 6 and 7 differ, so a test can
  // tell which frame's control block was used.
  return GifBuilder()
      .Screen(4, 2, kFourColors)
      .Control(1 | 1 << 2, 5, 3)
      .Image(0, 0, 2, 2, {1, 1, 1, 1})
      .Control(uint8_t(1 | secondDisposal << 2), 6, 3)
      .Image(2, 0, 2, 2, {2, 2, 2, 2})
      .Control(1, 7, 3)
      .Image(1, 1, 2, 1, {0, 3})
      .Trailer();
}

struct DisposalCase {
  uint8_t disposal;
  std::vector<Bytes> third;
};

class GifDisposalTest : public ::testing::TestWithParam<DisposalCase> {};

TEST_P(GifDisposalTest, ThirdFrameShowsWhatTheSecondLeft) {
  Picture p;
  // Counted from 0 and set before decoding: it tells the reader which frame to build, with the
  // earlier ones drawn first.
  p.Settings().frameIndex = 2;
  ASSERT_TRUE(DecodeFromMemory(p, ThreeFrames(GetParam().disposal), type_id::kGif));
  EXPECT_EQ(DisplayedRows(p), GetParam().third);
  EXPECT_EQ(p.Settings().frameCount, 3);
  EXPECT_EQ(p.Settings().frameDelay, 7u);
}

// Disposal 0 and 1 keep the second frame, so the right half stays 2. Disposal 3 brings back what
// was there before it: 1 on the left and the untouched 3 on the right. In every case the third
// frame sets the second pixel of the lower row to 0, and its transparent pixel leaves the one
// beside it alone.
INSTANTIATE_TEST_SUITE_P(Gif, GifDisposalTest,
                         ::testing::Values(DisposalCase{0, {{1, 1, 2, 2}, {1, 0, 2, 2}}},
                                           DisposalCase{1, {{1, 1, 2, 2}, {1, 0, 2, 2}}},
                                           DisposalCase{2, {{3, 3, 3, 3}, {3, 0, 3, 3}}},
                                           DisposalCase{3, {{1, 1, 3, 3}, {1, 0, 3, 3}}}));

TEST(GifRead, FirstFrameOfAnAnimationIsWrittenBackAsOneStillImage) {
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, ThreeFrames(0), type_id::kGif));
  EXPECT_EQ(p.Settings().frameCount, 3);
  // Frame 0 covers only the left half; the right half still shows the canvas start value, its
  // transparent index 3.
  EXPECT_EQ(DisplayedRows(p), (std::vector<Bytes>{{1, 1, 3, 3}, {1, 1, 3, 3}}));
  const WrittenFile f = ParseWritten(Encoded(p, type_id::kGif));
  ASSERT_EQ(f.images.size(), 1u);
  ASSERT_EQ(f.extensions.size(), 1u) << "only the graphic control, no application extension";
  // The first frame's settings survive the round trip: transparency with disposal 1, delay 5,
  // index 3.
  EXPECT_EQ(f.extensions[0], Bytes({0xF9, 1 | 1 << 2, 5, 0, 3}));
}

TEST(GifRead, FrameIndexPastTheCountFailsAndReportsTheCount) {
  Picture p;
  // An old message is planted so the check below proves that the failure replaces it.
  p.SetLastError("before");
  p.Settings().frameIndex = 3;
  EXPECT_FALSE(DecodeFromMemory(p, ThreeFrames(0), type_id::kGif));
  // The count is reported although decoding fails, so a caller can learn the valid range, here 0
  // to 2.
  EXPECT_EQ(p.Settings().frameCount, 3);
  EXPECT_STREQ(p.LastError(), "GIF: the file holds no such image");
  EXPECT_FALSE(p.HasPixels());
}

// An image reaching outside the logical screen is drawn clipped to it, one wholly outside
// draws nothing; both count as images. An image of no pixels is not counted.
struct OutsideScreenCase {
  const char* name;
  Bytes gif;
  int32_t frameCount;      // 0: not checked (a mosaic is one picture)
  std::vector<Bytes> rows;  // empty: the mosaic's colours are checked
};
void PrintTo(const OutsideScreenCase& c, std::ostream* os) { *os << c.name; }

class GifOutsideScreen : public ::testing::TestWithParam<OutsideScreenCase> {};

TEST_P(GifOutsideScreen, IsClippedToTheScreen) {
  const OutsideScreenCase& c = GetParam();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, c.gif, type_id::kGif)) << p.LastError();
  if (c.frameCount > 0) {
    EXPECT_EQ(p.Settings().frameCount, c.frameCount);
  }
  EXPECT_EQ(p.Width(), 2);
  if (!c.rows.empty()) {
    EXPECT_EQ(DisplayedRows(p), c.rows);
    return;
  }
  // the mosaic: red tile on the left, the green one clipped on the right
  for (int32_t y = 0; y < 2; ++y) {
    EXPECT_EQ(p.ColorAt(0, y, false), (RgbQuad{0, 0, 255, 0}));
    EXPECT_EQ(p.ColorAt(1, y, false), (RgbQuad{0, 255, 0, 0}));
  }
}

// In the first case the image starts in column 1: its pixel 2 lands there, and 3 would fall on
// column 2 and is dropped. The image without pixels still has a code size and a terminator, which
// must be read past for the next image to be found. The mosaic's second tile is 3 by 3, of which
// one column and two rows are visible.
INSTANTIATE_TEST_SUITE_P(
    GifRead, GifOutsideScreen,
    ::testing::Values(
        OutsideScreenCase{"ColumnPastTheRightEdge",
                          GifBuilder().Screen(2, 2, kFourColors).Image(1, 0, 2, 1, {2, 3}).Trailer(), 1, {{0, 2}, {0, 0}}},
        OutsideScreenCase{"RowPastTheBottom",
                          GifBuilder().Screen(2, 2, kFourColors).Image(0, 1, 2, 2, {1, 2, 3, 3}).Trailer(), 1,
                          {{0, 0}, {1, 2}}},
        OutsideScreenCase{"WhollyOutside",
                          GifBuilder().Screen(2, 2, kFourColors).Image(2, 2, 2, 2, {1, 2, 3, 3}).Trailer(), 1,
                          {{0, 0}, {0, 0}}},
        OutsideScreenCase{"FarPastTheEdges",
                          GifBuilder().Screen(2, 2, kFourColors).Image(60000, 60000, 2, 1, {1, 2}).Trailer(), 1,
                          {{0, 0}, {0, 0}}},
        OutsideScreenCase{"NoPixelsNotCounted",
                          GifBuilder()
                              .Screen(2, 2, kFourColors)
                              .Descriptor(0, 0, 0, 1, 0)
                              .Append({2, 0})
                              .Image(0, 1, 2, 1, {1, 2})
                              .Trailer(),
                          1, {{0, 0}, {1, 2}}},
        // tiles with tables of their own make one true-colour picture: clipped alike
        OutsideScreenCase{"MosaicTileReachingOut",
                          GifBuilder()
                              .Screen(2, 2)
                              .Image(0, 0, 1, 2, {1, 1}, 2, false, kFourColors)
                              .Image(1, 0, 3, 3, {2, 2, 2, 2, 2, 2, 2, 2, 2}, 2, false, kFourColors)
                              .Trailer(),
                          0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifRead, ScreenOfZeroTakesTheFirstImageSize) {
  const Bytes gif = GifBuilder().Screen(0, 0, kFourColors).Image(0, 0, 3, 2, {1, 2, 3, 3, 2, 1}).Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.Height(), 2);
}

TEST(GifRead, CommentApplicationAndUnknownBytesAreSkipped) {
  // The comment consists of two sub-blocks, 3 and 2 bytes long, so the reader has to follow the
  // chain to its zero. If any of these blocks were misjudged, reading would resume in the wrong
  // place and the image would not come out as expected.
  const Bytes gif = GifBuilder()
                        .Screen(2, 1, kFourColors)
                        .Append({0x21, 0xFE, 3, 'h', 'i', '!', 2, 'x', 'y', 0})
                        .Append({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0})
                        .Append({0x21, 0x01, 2, 9, 9, 0})  // plain text extension
                        .Append({0x55, 0x66, 0x00})        // stray bytes up to a zero
                        .Image(0, 0, 2, 1, {3, 1})
                        .Trailer();
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
  EXPECT_EQ(DisplayedRows(p), (std::vector<Bytes>{{3, 1}}));
}

TEST(GifRead, ImageMadeByAnotherCoderReadsLikeItsPixmap) {
  // Both files are held against the same pixmap, so interlacing may change the order of the rows
  // in the file but not the picture.
  for (const char* name : {"gradient", "gradient_interlaced"}) {
    SCOPED_TRACE(name);
    const Bytes gif = support::ReadFixture("gif/" + std::string(name) + ".gif");
    std::ifstream ppmFile(support::FixturePath("gif/gradient.ppm"), std::ios::binary);
    std::string magic;
    int width, height, maxValue;
    ppmFile >> magic >> width >> height >> maxValue;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace in
    // general could swallow pixel bytes that happen to look like it.
    ppmFile.get();
    Bytes rgb(size_t(width) * height * 3);
    ppmFile.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
    // A short read sets the stream's fail state, so this also proves that the pixmap was complete.
    ASSERT_TRUE(ppmFile);

    Picture p;
    ASSERT_TRUE(DecodeFromMemory(p, gif, type_id::kGif));
    ASSERT_EQ(p.Width(), width);
    ASSERT_EQ(p.Height(), height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t* want = &rgb[(size_t(y) * width + x) * 3];
        // The pixmap starts at the top and with red, the Picture at the bottom and with blue, so
        // both row and channels are turned round.
        ASSERT_EQ(p.ColorAt(x, height - 1 - y, false), (RgbQuad{want[2], want[1], want[0], 0})) << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------- malformed files

struct MalformedCase {
  const char* name;
  Bytes gif;
  bool reads;
  std::vector<Bytes> rows;  // when it reads
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class GifMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(GifMalformedTest, RefusedOrReadSafely) {
  const MalformedCase& c = GetParam();
  Picture p;
  // The case decides whether reading has to succeed; a refusal that should have been a picture
  // fails just like the reverse.
  ASSERT_EQ(DecodeFromMemory(p, c.gif, type_id::kGif), c.reads) << p.LastError();
  if (c.reads) {
    EXPECT_EQ(DisplayedRows(p), c.rows);
  } else {
    EXPECT_STRNE(p.LastError(), "") << "a refusal says why";
  }
}

// The data is 16 one bits, and only the code size varies. At 10 the codes are 11 bits long and the
// first is 2047, while the clear code is 1024 and the first free one 1026, so no string exists for
// it and no pixel is drawn.
Bytes WithCodeSize(int minCodeSize) {
  return GifBuilder()
      .Screen(2, 1, kFourColors)
      .Descriptor(0, 0, 2, 1, 0)
      .Append({uint8_t(minCodeSize), 2, 0xFF, 0xFF, 0})
      .Trailer();
}

// The file has 13 bytes of header, 12 of table, 10 of descriptor, 1 of code size, a length byte, 4
// of data and 2 at the end: 43 in all. keep must not exceed that, or resize would add zeros
// instead of cutting.
Bytes CutOffGif(size_t keep) {
  Bytes gif = GifBuilder().Screen(3, 2, kFourColors).Image(0, 0, 3, 2, {1, 2, 3, 1, 2, 3}).Trailer();
  gif.resize(keep);
  return gif;
}

// dataCut keeps one data byte: a clear code, index 1 and two loose bits, so one pixel is drawn.
// subBlockLongerThanFile keeps three of the four promised bytes, eight codes of which three are
// clears, so five pixels arrive and the sixth stays 0. globalTableCut ends 7 bytes into the table,
// and descriptorCut 5 bytes into the descriptor.
INSTANTIATE_TEST_SUITE_P(
    Gif, GifMalformedTest,
    ::testing::Values(
        MalformedCase{"notGif", {'G', 'I', 'F', '7', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, false, {}},
        MalformedCase{"headerCut", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, false, {}},
        MalformedCase{"globalTableCut", CutOffGif(20), false, {}},
        MalformedCase{"noImage", GifBuilder().Screen(2, 2, kFourColors).Trailer(), false, {}},
        MalformedCase{"onlyZeroSizedImage",
                      GifBuilder().Screen(2, 2, kFourColors).Descriptor(0, 0, 0, 0, 0).Append({2, 0}).Trailer(),
                      false,
                      {}},
        MalformedCase{"descriptorCut", CutOffGif(13 + 12 + 5), false, {}},
        // the data stops after the first pixels: the rest is index 0
        MalformedCase{"dataCut", CutOffGif(13 + 12 + 10 + 1 + 2), true, {{1, 0, 0}, {0, 0, 0}}},
        MalformedCase{"subBlockLongerThanFile", CutOffGif(13 + 12 + 10 + 1 + 4), true, {{1, 2, 3}, {1, 2, 0}}},
        MalformedCase{"codeSizeZero", WithCodeSize(0), true, {{0, 0}}},
        MalformedCase{"codeSizeOne", WithCodeSize(1), true, {{0, 0}}},
        // the only image's data ends or breaks off before its first pixel: no picture
        MalformedCase{"codeSizeTen", WithCodeSize(10), false, {}},
        MalformedCase{"codeSizeMissing",
                      GifBuilder().Screen(2, 1, kFourColors).Descriptor(0, 0, 2, 1, 0).Unfinished(), false, {}},
        // clear then a table code with no string before it
        MalformedCase{"badFirstCode",
                      GifBuilder().Screen(2, 1, kFourColors).Descriptor(0, 0, 2, 1, 0).Append({2, 1, 0x34, 0}).Trailer(),
                      false,
                      {}},
        // no table anywhere: black entries, the indices survive
        MalformedCase{"noColorTable", GifBuilder().Screen(2, 1).Image(0, 0, 2, 1, {1, 0}).Trailer(), true, {{1, 0}}},
        // a graphic control block of 5 bytes ends the reading before anything was drawn
        MalformedCase{"controlBlockSizeFive",
                      GifBuilder().Screen(1, 1, kFourColors).Append({0x21, 0xF9, 5, 0, 0, 0, 0, 0, 0}).Image(0, 0, 1, 1, {1}).Trailer(),
                      false,
                      {}},
        MalformedCase{"applicationBlockSizeTen",
                      GifBuilder().Screen(1, 1, kFourColors).Append({0x21, 0xFF, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Image(0, 0, 1, 1, {1}).Trailer(),
                      false,
                      {}},
        // 65535 x 65535 at 4 bits passes the memory limit: refused before any allocation
        MalformedCase{"hugeScreen", GifBuilder().Screen(65535, 65535, kFourColors).Image(0, 0, 1, 1, {1}).Trailer(), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifMalformed, HugeScreenLeavesTheMemoryLimitText) {
  Picture p;
  EXPECT_FALSE(DecodeFromMemory(p, GifBuilder().Screen(65535, 65535, kFourColors).Image(0, 0, 1, 1, {1}).Trailer(), type_id::kGif));
  // The text has to be the one about the limit: a more general message set later would hide the
  // real reason.
  EXPECT_STREQ(p.LastError(), status::text::kPictureTooLarge);
}

// Every prefix and many single-byte changes of a file with frames, extensions and interlacing:
// whatever happens, nothing is read or written outside a buffer (run under the sanitizers).
TEST(GifMalformed, CutAndDamagedFilesNeverCrash) {
  // Between them the three images cover a full interlaced frame, a frame with a table of its own
  // and disposal 3, and a frame with no control block in front.
  const Bytes good = GifBuilder()
                         .Screen(5, 4, kFourColors)
                         .Append({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0})
                         .Control(1 | 2 << 2, 3, 2)
                         .Image(0, 0, 5, 4, Bytes(20, 1), 2, true)
                         .Control(1 | 3 << 2, 3, 2)
                         .Image(1, 1, 3, 2, {0, 1, 2, 3, 2, 1}, 2, false, kFourColors)
                         .Image(0, 0, 2, 2, {3, 3, 3, 3})
                         .Trailer();
  // With a fixed seed the same damage is done on each run, so a crash can be reproduced.
  std::mt19937 random(1);
  for (int frame = 0; frame < 3; ++frame) {
    // Runs from the empty file up to and including the whole one.
    for (size_t keep = 0; keep <= good.size(); ++keep) {
      Picture p;
      p.Settings().frameIndex = frame;
      // The result is ignored on purpose: a prefix may hold a readable picture or not, and only
      // the memory accesses on the way matter.
      DecodeFromMemory(p, Bytes(good.begin(), good.begin() + ptrdiff_t(keep)), type_id::kGif);
    }
    for (int trial = 0; trial < 2000; ++trial) {
      Bytes damaged = good;
      // Changes up to three bytes; positions may coincide, and a new value may equal the old one.
      for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = uint8_t(random());
      Picture p;
      p.Settings().frameIndex = frame;
      // Damage may well leave a readable file. Success then has to mean that there are pixels.
      if (DecodeFromMemory(p, damaged, type_id::kGif)) {
        EXPECT_TRUE(p.HasPixels());
      }
    }
  }
}

}  // namespace
