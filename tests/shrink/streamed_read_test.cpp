// Shrinking while decoding: every format whose table entry can shrink while it decodes gives
// the copy that reading the whole picture and resampling it gives, byte for byte; a picture
// larger than a whole read may hold is shrunk within the memory limit; a header that claims
// a huge picture without the data behind it is refused as a whole read refuses it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/bmp/bitmap_fixtures.h"
#include "codecs/formats.h"
#include "codecs/jpeg/coefficient_room.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/batch.h"
#include "shrink/shrink.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/memory_codec.h"
#include "support/memory_limit.h"
#include "support/pictures.h"
#include "support/shrunk_read.h"

namespace {

using support::ByteWriter;
using support::Bytes;

std::vector<const FormatEntry*> StreamedFormats() {
  std::vector<const FormatEntry*> formats;
  for (const FormatEntry& format : Formats()) {
    if (support::ShrinksWhileDecoding(format)) formats.push_back(&format);
  }
  return formats;
}

std::function<PictureSize(PictureSize)> LongerSideTo(int32_t size) {
  return [size](PictureSize full) {
    const TargetSize target = ComputeTargetSize(full.width, full.height, size);
    return PictureSize{target.width, target.height};
  };
}

bool ReadWholeAndScale(Picture& picture, const Bytes& bytes, int32_t id, int32_t size) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  if (!Decode(picture, &in, id)) return false;
  const PictureSize target = LongerSideTo(size)({picture.Width(), picture.Height()});
  return picture.ScaleTo(target.width, target.height);
}

bool ReadStreamed(Picture& picture, const Bytes& bytes, const FormatEntry& format, int32_t size) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  return support::ReadShrunk(picture, in, format, LongerSideTo(size));
}

// The layouts a reader hands over: true colour, grey, palettes of each depth, with and
// without opacity.
struct Layout {
  const char* name;
  void (*draw)(Picture& picture, uint32_t width, uint32_t height);
};

// A true-colour pattern whose opacity at (x, y), y from the top, is alpha(x, y, width, height).
template <uint8_t (*alpha)(uint32_t x, uint32_t y, uint32_t w, uint32_t h)>
void DrawRgbWithOpacity(Picture& p, uint32_t w, uint32_t h) {
  support::DrawPattern(p, w, h, 24, true);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p.PutAlpha(int32_t(x), int32_t(h - 1 - y), alpha(x, y, w, h));
}

const Layout kLayouts[] = {
    {"Rgb", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 24); }},
    {"RgbAlpha", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 24, true); }},
    // The shrink weighs colours only once a row is not all opaque (or all clear): rows alike
    // at the top, then others, and pictures alike throughout.
    {"RgbAlphaOpaqueTop",
     DrawRgbWithOpacity<[](uint32_t x, uint32_t y, uint32_t, uint32_t h) {
       return uint8_t(y < h / 2 ? 255 : x * 37 + y);
     }>},
    {"RgbAlphaClearTop",
     DrawRgbWithOpacity<[](uint32_t x, uint32_t y, uint32_t, uint32_t h) {
       return uint8_t(y < h / 2 ? 0 : x % 3 == 0 ? 255 : x * 11);
     }>},
    {"RgbAlphaAllClear", DrawRgbWithOpacity<[](uint32_t, uint32_t, uint32_t, uint32_t) { return uint8_t(0); }>},
    {"RgbAlphaAllOpaque", DrawRgbWithOpacity<[](uint32_t, uint32_t, uint32_t, uint32_t) { return uint8_t(255); }>},
    {"Grey",
     [](Picture& p, uint32_t w, uint32_t h) {
       support::DrawGrey(p, w, h, [](uint32_t x, uint32_t y) { return uint8_t(x * 7 + y * 3 + (x * y) % 11); });
     }},
    {"GreyAlpha",
     [](Picture& p, uint32_t w, uint32_t h) {
       support::DrawGrey(p, w, h, [](uint32_t x, uint32_t y) { return uint8_t(x * 5 + y); });
       p.EnsureAlphaPlane();
       for (int32_t y = 0; y < p.Height(); ++y)
         for (int32_t x = 0; x < p.Width(); ++x) p.PutAlpha(x, y, uint8_t(x * 13 + y * 29));
     }},
    {"Palette8", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 8); }},
    {"Palette4", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 4); }},
    {"Palette1", [](Picture& p, uint32_t w, uint32_t h) { support::DrawPattern(p, w, h, 1); }},
    {"PaletteTransparentEntry",
     [](Picture& p, uint32_t w, uint32_t h) {
       support::DrawPattern(p, w, h, 8);
       p.SetTransparentIndex(3);
     }},
};

struct Shape {
  const char* name;
  uint32_t width, height;
  int32_t size;
};

// Sides that split source pixels between copy pixels, whole factors, a thin strip and a
// one-pixel copy.
const Shape kShapes[] = {
    {"Landscape", 301, 199, 97}, {"Portrait", 120, 333, 100}, {"WholeFactor", 64, 48, 16},
    {"Strip", 400, 9, 120},      {"OnePixel", 17, 13, 1},
};

TEST(StreamedRead, GivesTheCopyOfTheWholeReadForEveryLayoutAndShape) {
  for (const FormatEntry* format : StreamedFormats()) {
    for (const Layout& layout : kLayouts) {
      for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(format->name) + " " + layout.name + " " + shape.name);
        Picture drawn;
        layout.draw(drawn, shape.width, shape.height);
        Bytes bytes;
        if (!support::EncodeToMemory(drawn, format->id, bytes)) continue;  // a layout the format cannot store
        Picture whole, streamed;
        ASSERT_TRUE(ReadWholeAndScale(whole, bytes, format->id, shape.size)) << whole.LastError();
        ASSERT_TRUE(ReadStreamed(streamed, bytes, *format, shape.size)) << "declined";
        support::ExpectSameCopy(streamed, whole);
      }
    }
  }
}

// Several copies from one pass of the rows: each is the copy its size alone gives, byte for
// byte, whichever sizes share the pass (a list of sizes reads the picture once).
TEST(StreamedRead, EachCopyOfOnePassIsTheCopyOfItsSizeAlone) {
  const auto check = [](const Bytes& bytes, const FormatEntry& format, std::vector<int32_t> sizes) {
    std::vector<std::function<PictureSize(PictureSize)>> targetsFor;
    std::vector<std::unique_ptr<Picture>> copies;
    std::vector<Picture*> pointers;
    for (const int32_t size : sizes) {
      targetsFor.push_back(LongerSideTo(size));
      copies.push_back(std::make_unique<Picture>());
      pointers.push_back(copies.back().get());
    }
    MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
    ASSERT_EQ(ReadStreamedCopies(pointers, in, format, format.id, targetsFor, ShrinkMode::Exact, nullptr).result,
              StreamedResult::Read);
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("size " + std::to_string(sizes[i]));
      Picture alone;
      MemoryStream again = ReadOnlyMemory(bytes.data(), bytes.size());
      ASSERT_TRUE(support::ReadShrunk(alone, again, format, targetsFor[i]));
      support::ExpectSameCopy(*copies[i], alone);
    }
  };
  for (const FormatEntry* format : StreamedFormats()) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(format->name) + " " + layout.name);
      Picture drawn;
      layout.draw(drawn, 61, 41);
      Bytes bytes;
      if (!support::EncodeToMemory(drawn, format->id, bytes)) continue;
      check(bytes, *format, {40, 23, 7, 1});
    }
  }
  SCOPED_TRACE("a turn the reader applies");
  check(support::ReadFileBytes(support::FixturePath("heic/turned-irot.heic")), *FormatForId(type_id::kHeic), {7, 5, 2});
}

// All or nothing: a size the rows cannot give (one that does not shrink the picture on both
// sides) leaves every copy to the whole read.
TEST(StreamedRead, ASizeThatDoesNotShrinkLeavesEveryCopyToTheWholeRead) {
  Picture drawn;
  support::DrawPattern(drawn, 120, 80, 24);
  Bytes bytes;
  ASSERT_TRUE(support::EncodeToMemory(drawn, type_id::kPng, bytes));
  const std::function<PictureSize(PictureSize)> targetsFor[] = {LongerSideTo(60), LongerSideTo(240)};
  Picture first, second;
  Picture* const copies[] = {&first, &second};
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  EXPECT_EQ(ReadStreamedCopies(copies, in, *FormatForId(type_id::kPng), type_id::kPng, targetsFor, ShrinkMode::Exact,
                               nullptr)
                .result,
            StreamedResult::NotThisWay);
  EXPECT_FALSE(first.HasPixels());
  EXPECT_FALSE(second.HasPixels());
}

// Files made by the formats' own tools: deeper samples, and a turn the reader applies.
TEST(StreamedRead, GivesTheCopyOfTheWholeReadForToolFiles) {
  const struct {
    const char* path;
    int32_t id;
  } files[] = {
      {"heic/turned-irot.heic", type_id::kHeic},
      {"heic/deep10.heic", type_id::kHeic},
      {"avif/deep10.avif", type_id::kAvif},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const Bytes bytes = support::ReadFileBytes(support::FixturePath(file.path));
    ASSERT_FALSE(bytes.empty());
    Picture whole, streamed;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, file.id, 7)) << whole.LastError();
    ASSERT_TRUE(ReadStreamed(streamed, bytes, *FormatForId(file.id), 7)) << "declined";
    support::ExpectSameCopy(streamed, whole);
  }
}

// ---------------------------------------------------------------- files drawn byte by byte

// The writers make only some of the layouts a reader takes; these files carry the others.
// Sample values come from x, y and the channel, so that neighbouring pixels differ.
uint32_t Sample(uint32_t x, uint32_t y, uint32_t channel) { return x * 7 + y * 13 + x * y + channel * 59; }

struct BmpVariant {
  uint32_t headerSize;   // 12, 40, or a longer one
  uint16_t bits;
  uint32_t compression;  // 0, or 3 for bit fields
  std::vector<uint32_t> masks;  // red, green, blue (and alpha), written with bit fields
  bool topDown = false;
  bool fileHeader = true;
  uint32_t colours = 0;          // palette entries written (0: all of them)
  uint32_t gap = 0;              // bytes between the palette and the pixels
  uint32_t keepAlphaByte = 0xFFFFFFFF;  // 32 bits: 0x00FFFFFF leaves the fourth byte at 0
  bool lastRowPaddingLeftOut = false;
};

// A pixel of 16, 24 or 32 bits as the file stores it.
Bytes StoredPixel(const BmpVariant& v, uint32_t x, uint32_t y) {
  ByteWriter b;
  if (v.bits == 16) return b.Le16(Sample(x, y, 0) * 257 & 0xFFFF).data;
  if (v.bits == 24) return b.U8(Sample(x, y, 0) & 0xFF).U8(Sample(x, y, 1) & 0xFF).U8(Sample(x, y, 2) & 0xFF).data;
  return b.Le32((Sample(x, y, 0) * 2654435761u) & v.keepAlphaByte).data;
}

Bytes BmpFile(const BmpVariant& v, uint32_t width, uint32_t height) {
  const uint32_t colours = v.bits > 8 ? 0 : v.colours ? v.colours : 1u << v.bits;
  const bool core = v.headerSize == 12;
  ByteWriter header;
  if (core) {
    header.Le32(12).Le16(width).Le16(height).Le16(1).Le16(v.bits);
  } else {
    header = bitmap_fixtures::InfoHeader(40, int32_t(width), v.topDown ? -int32_t(height) : int32_t(height), v.bits,
                                         v.compression, 0, v.colours, 3780, 2835);
    for (const uint32_t mask : v.masks) header.Le32(mask);  // inside a longer header, or after the 40 bytes
    if (header.Size() < v.headerSize) header.Fill(v.headerSize - header.Size());
  }
  ByteWriter palette;
  for (uint32_t i = 0; i < colours; ++i) {
    palette.U8(i * 37 + 5).U8(i * 11 + 200).U8(255 - i * 3);
    if (!core) palette.U8(0);
  }
  const uint32_t stride = StrideFor(width, v.bits);
  ByteWriter pixels;
  for (uint32_t stored = 0; stored < height; ++stored) {
    const uint32_t y = v.topDown ? stored : height - 1 - stored;  // from the top
    Bytes row(stride, 0);
    for (uint32_t x = 0; x < width; ++x) {
      if (v.bits <= 8) {
        const uint32_t index = Sample(x, y, 0) % colours;
        const uint32_t bit = x * v.bits;
        row[bit / 8] |= uint8_t(index << (8 - v.bits - bit % 8));
      } else {
        const Bytes pixel = StoredPixel(v, x, y);
        std::copy(pixel.begin(), pixel.end(), row.begin() + x * pixel.size());
      }
    }
    pixels.Raw(row);
  }
  if (v.lastRowPaddingLeftOut) pixels.data.resize(pixels.Size() - (stride - (width * v.bits + 7) / 8));
  ByteWriter file;
  if (v.fileHeader) file = bitmap_fixtures::FileHeader(uint32_t(14 + header.Size() + palette.Size() + v.gap));
  file.Raw(header.data).Raw(palette.data).Fill(v.gap, 0xEE).Raw(pixels.data);
  return file.data;
}

// A PNM file of the given form ("P1" to "P6") and maxval.
Bytes PnmFile(int form, uint32_t maxval, uint32_t width, uint32_t height) {
  const bool bitmap = form == 1 || form == 4;
  const uint32_t channels = form == 3 || form == 6 ? 3 : 1;
  std::string head = "P" + std::to_string(form) + "\n# drawn by the test\n" + std::to_string(width) + " " +
                     std::to_string(height) + "\n";
  if (!bitmap) head += std::to_string(maxval) + "\n";
  ByteWriter body;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes packed((width + 7) / 8, 0);
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t v = bitmap ? Sample(x, y, c) % 3 == 0 : Sample(x, y, c) * 97 % (maxval + 1);
        if (form == 4) {
          packed[x / 8] |= uint8_t(v << (7 - x % 8));
        } else if (form <= 3) {
          body.Text(std::to_string(v)).Text(x % 9 == 8 ? "\n" : " ");
        } else if (maxval > 255) {
          body.Be16(v);
        } else {
          body.U8(v);
        }
      }
    }
    if (form == 4) body.Raw(packed);
  }
  return support::Concat(head, body.data);
}

// A PGX file: grey samples of `depth` bits, signed or not, in either byte order.
Bytes PgxFile(uint32_t depth, bool isSigned, bool bigEndian, uint32_t width, uint32_t height) {
  const std::string head = std::string("PG ") + (bigEndian ? "ML " : "LM ") + (isSigned ? "-" : "+") +
                           std::to_string(depth) + " " + std::to_string(width) + " " + std::to_string(height) + "\n";
  ByteWriter body;
  const int32_t low = isSigned ? -(1 << (depth - 1)) : 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = uint32_t(low + int32_t(Sample(x, y, 0) * 97 % (1u << depth)));
      if (depth <= 8) {
        body.U8(v & 0xFF);
      } else if (bigEndian) {
        body.Be16(v & 0xFFFF);
      } else {
        body.Le16(v & 0xFFFF);
      }
    }
  return support::Concat(head, body.data);
}

struct DrawnFile {
  const char* name;
  int32_t id;  // the entry the file is read as
  std::function<Bytes(uint32_t width, uint32_t height)> make;
};

const std::vector<DrawnFile>& DrawnFiles() {
  using V = BmpVariant;
  const auto bmp = [](V v) { return [v](uint32_t w, uint32_t h) { return BmpFile(v, w, h); }; };
  const auto pnm = [](int form, uint32_t maxval) {
    return [form, maxval](uint32_t w, uint32_t h) { return PnmFile(form, maxval, w, h); };
  };
  const auto pgx = [](uint32_t depth, bool isSigned, bool bigEndian) {
    return [=](uint32_t w, uint32_t h) { return PgxFile(depth, isSigned, bigEndian, w, h); };
  };
  static const std::vector<DrawnFile> files = {
      {"Bmp1BitLastPaddingLeftOut", type_id::kBmp, bmp(V{.headerSize = 40, .bits = 1, .compression = 0, .masks = {},
                                                       .lastRowPaddingLeftOut = true})},
      {"Bmp4BitCoreHeader", type_id::kBmp, bmp(V{.headerSize = 12, .bits = 4, .compression = 0, .masks = {}})},
      {"Bmp8BitTopDownFewColoursGap", type_id::kBmp,
       bmp(V{.headerSize = 40, .bits = 8, .compression = 0, .masks = {}, .topDown = true, .colours = 200, .gap = 6})},
      {"Bmp8BitBareHeader", type_id::kBmp,
       bmp(V{.headerSize = 40, .bits = 8, .compression = 0, .masks = {}, .fileHeader = false})},
      {"Bmp16Bit555", type_id::kBmp, bmp(V{.headerSize = 40, .bits = 16, .compression = 0, .masks = {}})},
      {"Bmp16Bit565TopDown", type_id::kBmp,
       bmp(V{.headerSize = 40, .bits = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F}, .topDown = true})},
      {"Bmp16BitV4Masks", type_id::kBmp,
       bmp(V{.headerSize = 108, .bits = 16, .compression = 3, .masks = {0x0F00, 0x00F0, 0x000F, 0xF000}})},
      {"Bmp24BitTopDown", type_id::kBmp, bmp(V{.headerSize = 40, .bits = 24, .compression = 0, .masks = {}, .topDown = true})},
      {"Bmp32BitOpacity", type_id::kBmp, bmp(V{.headerSize = 40, .bits = 32, .compression = 0, .masks = {}})},
      {"Bmp32BitFourthByteUnused", type_id::kBmp,
       bmp(V{.headerSize = 40, .bits = 32, .compression = 0, .masks = {}, .keepAlphaByte = 0x00FFFFFF})},
      {"Bmp32BitTenBitFields", type_id::kBmp,
       bmp(V{.headerSize = 40, .bits = 32, .compression = 3, .masks = {0x3FF00000, 0x000FFC00, 0x000003FF}})},
      {"Bmp32BitV5AlphaMaskTopDown", type_id::kBmp,
       bmp(V{.headerSize = 124, .bits = 32, .compression = 3, .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
             .topDown = true})},
      {"PnmPlainBitmapP1", type_id::kPnm, pnm(1, 1)},
      {"PnmPlainGreyP2Maxval100", type_id::kPnm, pnm(2, 100)},
      {"PnmPlainColourP3Maxval15", type_id::kPnm, pnm(3, 15)},
      {"PnmBitmapP4", type_id::kPnm, pnm(4, 1)},
      {"PnmGreyP5Maxval3", type_id::kPnm, pnm(5, 3)},
      {"PnmGreyP5Maxval4095", type_id::kPnm, pnm(5, 4095)},
      {"PnmColourP6Maxval65535", type_id::kPnm, pnm(6, 65535)},
      {"PnmColourP6Maxval1000", type_id::kPnm, pnm(6, 1000)},
      {"Pgx16BitBigEndian", type_id::kPgx, pgx(16, false, true)},
      {"Pgx12BitSignedLittleEndian", type_id::kPgx, pgx(12, true, false)},
      {"Pgx8BitSigned", type_id::kPgx, pgx(8, true, true)},
      {"Pgx4Bit", type_id::kPgx, pgx(4, false, true)},
      {"Pgx1Bit", type_id::kPgx, pgx(1, false, true)},
      // The kind comes from the content: a grey PGX read as PNM takes the PNM id, as whole.
      {"PgxReadAsPnm", type_id::kPnm, pgx(8, false, true)},
      {"PnmReadAsPgx", type_id::kPgx, pnm(5, 255)},
  };
  return files;
}

TEST(StreamedRead, GivesTheCopyOfTheWholeReadForDrawnFiles) {
  for (const DrawnFile& file : DrawnFiles()) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(file.name) + " " + shape.name);
      const Bytes bytes = file.make(shape.width, shape.height);
      Picture whole, streamed;
      ASSERT_TRUE(ReadWholeAndScale(whole, bytes, file.id, shape.size)) << whole.LastError();
      ASSERT_TRUE(ReadStreamed(streamed, bytes, *FormatForId(file.id), shape.size)) << "declined";
      support::ExpectSameCopy(streamed, whole);
    }
  }
}

// A BMP is read a megabyte of rows at a time: pictures of several bands, the last one part
// full, give the same copy whichever way their rows are stored.
TEST(StreamedRead, GivesTheCopyOfTheWholeReadAcrossBandsOfBmpRows) {
  using V = BmpVariant;
  const struct {
    const char* name;
    V variant;
  } cases[] = {
      {"BottomUp24", V{.headerSize = 40, .bits = 24, .compression = 0, .masks = {}, .lastRowPaddingLeftOut = true}},
      {"TopDown24", V{.headerSize = 40, .bits = 24, .compression = 0, .masks = {}, .topDown = true}},
      {"BottomUp8", V{.headerSize = 40, .bits = 8, .compression = 0, .masks = {}}},
      {"BottomUp32", V{.headerSize = 40, .bits = 32, .compression = 0, .masks = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = BmpFile(c.variant, 2001, 1300);  // 174 rows of 24 bits a band
    Picture whole, streamed;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, type_id::kBmp, 97)) << whole.LastError();
    ASSERT_TRUE(ReadStreamed(streamed, bytes, *FormatForId(type_id::kBmp), 97)) << "declined";
    support::ExpectSameCopy(streamed, whole);
  }
}

// A BMP header whose width was made smaller than its rows, with an image size that still
// counts the rows the file has: the rows are taken as far apart as the image size says, so the
// picture is the file's own left part, not sheared, in both reads. Bytes after the rows
// (Photoshop writes 2 and counts them in its image size; others pad the file) are no part of
// the picture; an image size the file does not hold says nothing of the rows.
TEST(StreamedRead, BmpRowsAreAsLongAsTheImageSizeSays) {
  constexpr uint32_t kWidth = 301, kHeight = 120;
  struct Case {
    const char* name;
    uint16_t bits;
    uint32_t width;         // the header's
    int64_t imageSize;      // beyond the rows' bytes; -1 for the field left at 0
    uint32_t trailing;      // bytes after the rows
    bool rowsOfTheImageSize;
  };
  const Case cases[] = {
      {"NarrowerWidth24", 24, 290, 0, 0, true},
      {"NarrowerWidth32", 32, 297, 0, 0, true},
      {"NarrowerWidth8", 8, 283, 0, 0, true},
      {"NarrowerWidthTopDown", 24, 290, 0, 0, true},
      {"PhotoshopsTwoBytes", 24, kWidth, 2, 2, false},
      {"PaddedFile", 24, kWidth, -1, 300, false},
      {"ImageSizeBeyondTheFile", 24, 290, kHeight * 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpVariant variant{.headerSize = 40, .bits = c.bits, .compression = 0, .masks = {}};
    variant.topDown = std::string(c.name).ends_with("TopDown");
    Bytes bytes = BmpFile(variant, kWidth, kHeight);
    Picture truth;
    ASSERT_TRUE(support::DecodeFromMemory(truth, bytes, type_id::kBmp));
    const uint64_t rows = uint64_t(StrideFor(kWidth, c.bits)) * kHeight;
    bytes.insert(bytes.end(), c.trailing, 0);
    const auto put32 = [&](size_t at, uint32_t value) {
      for (size_t i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
    };
    put32(18, c.width);
    put32(34, c.imageSize < 0 ? 0 : uint32_t(rows + uint64_t(c.imageSize)));
    Picture whole;
    ASSERT_TRUE(support::DecodeFromMemory(whole, bytes, type_id::kBmp));
    EXPECT_EQ(whole.Damage(), "");
    ASSERT_EQ(whole.Width(), int32_t(c.width));
    int32_t differing = 0;
    for (int32_t y = 0; y < whole.Height(); ++y)
      for (int32_t x = 0; x < whole.Width(); ++x) differing += whole.RawColorAt(x, y, false) != truth.RawColorAt(x, y, false);
    EXPECT_EQ(differing == 0, c.rowsOfTheImageSize || c.width == kWidth) << differing << " pixels differ";

    Picture scaled, streamed;
    ASSERT_TRUE(ReadWholeAndScale(scaled, bytes, type_id::kBmp, 97));
    ASSERT_TRUE(ReadStreamed(streamed, bytes, *FormatForId(type_id::kBmp), 97)) << "declined";
    support::ExpectSameCopy(streamed, scaled);
  }
}

// Rows that do not come in order, and copies that are not smaller on both sides, are left to
// the whole read: the picture is untouched.
TEST(StreamedRead, LeavesToTheWholeReadWhatRowsInOrderCannotGive) {
  struct Case {
    const char* name;
    int32_t id;
    uint32_t width, height;
    int32_t size;
    bool interlaced;
  };
  const Case cases[] = {
      {"InterlacedPng", type_id::kPng, 120, 80, 40, true},
      {"EnlargedPng", type_id::kPng, 40, 30, 80, false},
      {"SameSizePng", type_id::kPng, 40, 30, 40, false},
      {"OneSideOnlyPng", type_id::kPng, 100, 2, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture drawn;
    support::DrawPattern(drawn, c.width, c.height, 24);
    drawn.Settings().codecOptions[size_t(c.id)] = c.interlaced ? 1 : 0;
    const Bytes bytes = support::Encoded(drawn, c.id);
    ASSERT_FALSE(bytes.empty());
    Picture picture;
    picture.SetLastError("before");
    EXPECT_FALSE(ReadStreamed(picture, bytes, *FormatForId(c.id), c.size));
    EXPECT_FALSE(picture.HasPixels());
    EXPECT_STREQ(picture.LastError(), "before");
  }
}

// A stream that cannot seek, as a pipe.
class UnseekableStream : public MemoryStream {
 public:
  explicit UnseekableStream(const Bytes& bytes) : MemoryStream(const_cast<uint8_t*>(bytes.data()), int32_t(bytes.size())) {}
  bool Seek(int32_t, int) override { return false; }
};

// An RLE8 file whose every row is one run of its row number, then the end of the picture.
Bytes RleBmp(uint32_t width, uint32_t height) {
  ByteWriter codes;
  for (uint32_t y = 0; y < height; ++y) codes.U8(width).U8(y).U8(0).U8(0);
  codes.U8(0).U8(1);
  ByteWriter palette;
  for (uint32_t i = 0; i < 256; ++i) palette.U8(i).U8(255 - i).U8(i / 2).U8(0);
  return support::Concat({bitmap_fixtures::FileHeader(54 + 1024).data,
                          bitmap_fixtures::InfoHeader(40, int32_t(width), int32_t(height), 8, 1).data, palette.data,
                          codes.data});
}

// What the shrinking read cannot give row by row is left to the whole read, the picture
// untouched: RLE codes, a bottom-up BMP on a stream that cannot seek to its top rows (beyond
// the first megabyte of rows) or tell its size, a file that ends before its last row. A
// top-down BMP needs no seek.
TEST(StreamedRead, LeavesToTheWholeReadWhatItCannotStream) {
  const BmpVariant bottomUp{.headerSize = 40, .bits = 24, .compression = 0, .masks = {}};
  const BmpVariant topDown{.headerSize = 40, .bits = 24, .compression = 0, .masks = {}, .topDown = true};
  Bytes cut = BmpFile(bottomUp, 120, 90);
  cut.resize(cut.size() - 1);
  enum class Stream { Memory, Unseekable, Unsized };
  const struct {
    const char* name;
    Bytes bytes;
    Stream stream;
    bool streamed;
  } cases[] = {
      {"Rle8", RleBmp(120, 90), Stream::Memory, false},
      {"BottomUpUnseekable", BmpFile(bottomUp, 1000, 400), Stream::Unseekable, false},
      {"BottomUpInOneBandUnseekable", BmpFile(bottomUp, 120, 90), Stream::Unseekable, true},
      {"BottomUpUnsized", BmpFile(bottomUp, 120, 90), Stream::Unsized, false},
      {"CutShort", cut, Stream::Memory, false},
      {"TopDownUnseekable", BmpFile(topDown, 1000, 400), Stream::Unseekable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture whole;
    ASSERT_TRUE(ReadWholeAndScale(whole, c.bytes, type_id::kBmp, 40)) << whole.LastError();
    MemoryStream memory = ReadOnlyMemory(c.bytes.data(), c.bytes.size());
    UnseekableStream unseekable(c.bytes);
    support::UnsizedStream unsized(c.bytes);
    ByteStream& in = c.stream == Stream::Memory ? static_cast<ByteStream&>(memory)
                     : c.stream == Stream::Unseekable ? static_cast<ByteStream&>(unseekable)
                                                      : static_cast<ByteStream&>(unsized);
    Picture picture;
    picture.SetLastError("before");
    ASSERT_EQ(support::ReadShrunk(picture, in, *FormatForId(type_id::kBmp), LongerSideTo(40)),
              c.streamed);
    if (c.streamed) {
      support::ExpectSameCopy(picture, whole);
    } else {
      EXPECT_FALSE(picture.HasPixels());
      EXPECT_STREQ(picture.LastError(), "before");
    }
  }
}

// ---------------------------------------------------------------- the memory limit

using support::MemoryLimit;

using StreamedPanorama = support::InTempFolder;

constexpr uint64_t kLoweredLimit = 3 * 1024 * 1024;
constexpr uint32_t kPanoramaWidth = 3000, kPanoramaHeight = 1100;  // 9.9 MB of 24-bit pixels

struct PanoramaCase {
  const char* name;
  const char* file;
  bool grey;
};

Bytes PanoramaBytes(const PanoramaCase& c, int32_t id) {
  Picture drawn;
  if (c.grey) {
    support::DrawGrey(drawn, kPanoramaWidth, kPanoramaHeight, [](uint32_t x, uint32_t y) { return uint8_t(x / 7 + y); });
  } else {
    support::DrawRgb(drawn, kPanoramaWidth, kPanoramaHeight,
                     [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x / 5), uint8_t(y / 3), uint8_t(x + y)); });
  }
  return support::Encoded(drawn, id);
}

// Beyond what a whole read may hold, the panorama is still shrunk: only its rows in flight,
// the decoder's buffers and the copy are held. The whole read refuses it as it always did.
TEST_F(StreamedPanorama, IsShrunkWithinTheLimitThatRefusesTheWholeRead) {
  const PanoramaCase cases[] = {
      {"Png", "pano.png", false},
      {"GreyPng", "grey.png", true},
      {"Jpeg", "pano.jpg", false},
      {"GreyJpeg", "grey.jpg", true},
      {"Tiff", "pano.tif", false},
      {"GreyTiff", "grey.tif", true},
      {"Bmp", "pano.bmp", false},
      {"GreyBmp", "grey.bmp", true},
      {"Pnm", "pano.ppm", false},
      {"GreyPnm", "grey.pgm", true},
      {"Pgx", "grey.pgx", true},
  };
  for (const PanoramaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t id = TypeIdFromExtension(std::string(c.file).substr(std::string(c.file).find('.') + 1));
    const Bytes bytes = PanoramaBytes(c, id);
    ASSERT_FALSE(bytes.empty());
    support::WriteFileBytes(c.file, bytes);
    const MemoryLimit limit(kLoweredLimit);

    Picture whole;
    MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
    EXPECT_FALSE(Decode(whole, &in, id));

    const ShrinkReport report = ShrinkFileReporting(c.file, 800, StorageChoice::SubFolder);
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    EXPECT_TRUE(report.damage.empty());
    Picture copy;
    ASSERT_TRUE(LoadFile(copy, report.outputPath, id));
    EXPECT_EQ(copy.Width(), 800);
    EXPECT_EQ(copy.Height(), 293);
  }
}

// Where even the shrink while decoding would hold more than the limit, the refusal says so.
TEST_F(StreamedPanorama, RefusalBeyondBothLimitsNamesWhatTheShrinkingReadWouldHold) {
  const struct {
    const char* file;
    const char* held;
  } cases[] = {
      {"pano.png", ", and shrinking it while decoding would hold 1 MiB"},
      {"pano.bmp", ", and shrinking it while decoding would hold 2 MiB"},  // a band of rows read at once
      {"pano.ppm", ", and shrinking it while decoding would hold 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const int32_t id = TypeIdFromExtension(std::string(c.file).substr(5));
    support::WriteFileBytes(c.file, PanoramaBytes({"Pano", c.file, false}, id));
    const MemoryLimit limit(512 * 1024);  // less than the 800 x 293 copy alone
    const ShrinkReport report = ShrinkFileReporting(c.file, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, ShrinkResult::NotRead);
    EXPECT_NE(report.reason.find("the picture is 3000 x 1100 pixels at 24 bits, 9 MiB, more than the 0 MiB"),
              std::string::npos)
        << report.reason;
    EXPECT_NE(report.reason.find(c.held), std::string::npos) << report.reason;
  }
}

// A still WebP goes from libwebp's incremental decoder into the shrink: beyond what a whole
// read may hold it is shrunk, its file and libwebp's rows held. libwebp's lossless decoder
// holds its picture whole (four bytes a pixel) whatever reads its rows: such a panorama is
// refused for that.
TEST_F(StreamedPanorama, WebpIsHeldToWhatItsDecoderHolds) {
  const struct {
    const char* file;
    bool lossless;
    const char* refusal;  // empty when the copy is written
  } cases[] = {
      {"lossy.webp", false, ""},
      {"lossless.webp", true, "shrinking it while decoding would hold 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture drawn;
    support::DrawRgb(drawn, kPanoramaWidth, kPanoramaHeight,
                     [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x / 5), uint8_t(y / 3), uint8_t(x / 9)); });
    drawn.Settings().codecOptions[size_t(TypeSlotFromId(type_id::kWebp))] = c.lossless ? 1 : 0;
    const Bytes bytes = support::Encoded(drawn, type_id::kWebp);
    support::WriteFileBytes(c.file, bytes);
    const MemoryLimit limit(4 * 1024 * 1024);  // libwebp's rows take more than the other readers'
    Picture whole;
    MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
    EXPECT_FALSE(Decode(whole, &in, type_id::kWebp));

    const ShrinkReport report = ShrinkFileReporting(c.file, 800, StorageChoice::SubFolder);
    if (*c.refusal == 0) {
      ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
      Picture copy;
      ASSERT_TRUE(LoadFile(copy, report.outputPath, type_id::kWebp));
      EXPECT_EQ(copy.Width(), 800);
      EXPECT_EQ(copy.Height(), 293);
    } else {
      EXPECT_EQ(report.result, ShrinkResult::NotRead);
      EXPECT_NE(report.reason.find(c.refusal), std::string::npos) << report.reason;
    }
  }
}

// --fast reduces a WebP through libwebp's scaler only where that saves time, by a quarter or
// more: a copy that only a halving would leave twice its size is the exact one.
TEST(StreamedRead, FastWebpIsExactWhereOnlyAHalvingWouldDo) {
  Picture drawn;
  support::DrawRgb(drawn, 640, 480, [](uint32_t x, uint32_t y) { return support::Rgb(uint8_t(x), uint8_t(y), uint8_t(x ^ y)); });
  const Bytes bytes = support::Encoded(drawn, type_id::kWebp);
  const FormatEntry& webp = *FormatForId(type_id::kWebp);
  const struct {
    int32_t side;
    bool exact;
  } cases[] = {{160, true}, {100, true}, {80, false}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    Picture exact, fast;
    MemoryStream exactIn = ReadOnlyMemory(bytes.data(), bytes.size());
    MemoryStream fastIn = ReadOnlyMemory(bytes.data(), bytes.size());
    ASSERT_TRUE(support::ReadShrunk(exact, exactIn, webp, LongerSideTo(c.side)));
    ASSERT_TRUE(support::ReadShrunk(fast, fastIn, webp, LongerSideTo(c.side), ShrinkMode::Fast));
    ASSERT_EQ(fast.Width(), exact.Width());
    ASSERT_EQ(fast.Height(), exact.Height());
    bool same = true;
    for (int32_t y = 0; y < exact.Height(); ++y)
      same = same && std::memcmp(exact.RowStart(y), fast.RowStart(y), 3 * size_t(exact.Width())) == 0;
    EXPECT_EQ(same, c.exact);
  }
}

// A file whose data breaks off is left to the whole read: beyond its limit that read refuses
// the picture as before (for its size, or for the rows the file lacks), and no copy is written.
TEST_F(StreamedPanorama, CutOffBeyondTheWholeLimitIsRefusedAsBefore) {
  const struct {
    const char* file;
    bool grey;
    const char* refusal;
  } cases[] = {
      {"cut.png", false, "3000 x 1100 pixels"},        {"cut.jpg", false, "3000 x 1100 pixels"},
      {"cut.bmp", false, "3000 x 1100 pixels"},        {"cut.ppm", false, status::text::kEndsBeforeItsPixels},
      {"cut.pgx", true, status::text::kEndsBeforeItsPixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const int32_t id = TypeIdFromExtension(std::string(c.file).substr(4));
    Bytes bytes = PanoramaBytes({"Cut", c.file, c.grey}, id);
    bytes.resize(bytes.size() / 2);
    support::WriteFileBytes(c.file, bytes);
    const MemoryLimit limit(kLoweredLimit);
    const ShrinkReport report = ShrinkFileReporting(c.file, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, ShrinkResult::NotRead);
    EXPECT_NE(report.reason.find(c.refusal), std::string::npos) << report.reason;
  }
}

// Within the limit a file cut short is read whole as before: what it holds, marked damaged.
TEST_F(StreamedPanorama, CutOffWithinTheWholeLimitKeepsTheDamagedCopy) {
  Bytes bytes = PanoramaBytes({"Cut", "cut.bmp", false}, type_id::kBmp);
  bytes.resize(bytes.size() / 2);
  support::WriteFileBytes("cut.bmp", bytes);
  const ShrinkReport report = ShrinkFileReporting("cut.bmp", 800, StorageChoice::SubFolder);
  ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
  EXPECT_EQ(report.damage, "BMP: the file ends before the last row of pixels");
}

// Holds the coefficient files of progressive JPEGs to `bytes` together for one test, as a
// temporary folder on a small file system would.
class CoefficientRoom {
 public:
  explicit CoefficientRoom(uint64_t bytes) { SetJpegCoefficientRoom(bytes); }
  ~CoefficientRoom() { SetJpegCoefficientRoom(0); }
  CoefficientRoom(const CoefficientRoom&) = delete;
  CoefficientRoom& operator=(const CoefficientRoom&) = delete;
};

// A progressive panorama keeps its coefficients (10 MiB here) in a temporary file while it is
// shrunk. With room for one such file, a batch that starts several at once still writes every
// copy: a file that found no room is tried again after the others, with fewer at a time. One
// that finds no room alone is skipped for that reason, not for its size.
TEST_F(StreamedPanorama, ProgressiveJpegsWithRoomForOneCoefficientFileAreAllWritten) {
  const Bytes bytes = support::ProgressiveJpeg(kPanoramaWidth, kPanoramaHeight);
  const std::vector<std::string> paths = {"pano0.jpg", "pano1.jpg", "pano2.jpg"};
  for (const std::string& path : paths) support::WriteFileBytes(path, bytes);
  const MemoryLimit limit(kLoweredLimit);
  {
    const CoefficientRoom room(15 * 1024 * 1024);
    BatchSettings settings;
    settings.sizes = {CopySize::LongerSide(400)};
    settings.jobs = int(paths.size());
    for (const ShrinkReport& report : RunBatch(paths, settings))
      EXPECT_EQ(report.result, ShrinkResult::Written) << report.source << ": " << report.reason;
  }
  const CoefficientRoom room(1024 * 1024);
  const ShrinkReport alone = ShrinkFileReporting(paths[0], 400, StorageChoice::Prefix);
  EXPECT_EQ(alone.result, ShrinkResult::NotRead);
  EXPECT_EQ(alone.reason.rfind("no room in the temporary folder ", 0), 0u) << alone.reason;
  EXPECT_NE(alone.reason.find("for the 10 MiB file of its coefficients"), std::string::npos) << alone.reason;
  EXPECT_TRUE(alone.shortOfResources);
}

// ---------------------------------------------------------------- a stop while the file is read

// Every row reader stops between rows (JPEG also while libjpeg takes in the data) and leaves
// the picture as it was; nothing is left to a whole read.
TEST(StreamedRead, StopsWhileTheFileIsDecoded) {
  Picture colour, grey;
  support::DrawPattern(colour, 900, 300, 24);
  support::DrawGrey(grey, 900, 300, [](uint32_t x, uint32_t y) { return uint8_t(x + 3 * y); });
  for (const FormatEntry* format : StreamedFormats()) {
    SCOPED_TRACE(format->name);
    const Bytes bytes = support::Encoded(format->id == type_id::kPgx ? grey : colour, format->id);
    ASSERT_FALSE(bytes.empty());
    std::atomic<bool> stop{false};
    support::StopHalfWay in(bytes, stop);
    Picture picture;
    picture.SetLastError("before");
    const StreamedOutcome outcome = support::ShrinkWhileDecoding(picture, in, *format, LongerSideTo(100),
                                                                 ShrinkMode::Exact, &stop);
    EXPECT_EQ(outcome.result, StreamedResult::Stopped);
    EXPECT_FALSE(picture.HasPixels());
    EXPECT_STREQ(picture.LastError(), "before");
  }
}

using StoppedPanorama = support::InTempFolder;

// A stop that comes while a panorama beyond the whole read's limit is in work: the file comes
// out cancelled, no copy and no temporary file are left, and the older copy stays as it was.
TEST_F(StoppedPanorama, LeavesNoCopyAndTheOlderOneAsItWas) {
  std::vector<std::string> olderCopies;
  for (const char* file : {"pano.bmp", "pano.jpg", "pano.png", "pano.tif"}) {
    SCOPED_TRACE(file);
    const int32_t id = TypeIdFromExtension(std::string(file).substr(5));
    support::WriteFileBytes(file, PanoramaBytes({"Pano", file, false}, id));
    const std::string older = std::string("100/") + file;
    std::filesystem::create_directory("100");
    support::WriteFileBytes(older, Bytes{'o', 'l', 'd'});
    olderCopies.push_back(file);
    const MemoryLimit limit(kLoweredLimit);
    BatchControl control;
    SetFileStartHook([&](const std::string&) { control.cancel = true; });
    BatchSettings settings;
    settings.sizes = {CopySize::LongerSide(100)};
    const std::vector<ShrinkReport> reports = RunBatch({file}, settings, &control);
    SetFileStartHook({});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, ShrinkResult::Cancelled) << reports[0].reason;
    EXPECT_EQ(support::ReadFileBytes(older), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(support::FolderNames("100"), olderCopies);
  }
}

// ---------------------------------------------------------------- headers that claim too much

using LyingHeader = support::InTempFolder;

// A header that claims more rows than the file has bytes for is turned back by the shrinking
// read before any row is read, and the shrink run refuses the file as the whole read does: for
// its size beyond the limit (with nothing said of a shrinking read), or for its missing rows.
TEST_F(LyingHeader, IsRefusedAsTheWholeReadRefusesIt) {
  using bitmap_fixtures::FileHeader;
  using bitmap_fixtures::InfoHeader;
  const auto bmp = [](int32_t height) {
    return support::Concat({FileHeader(54).data, InfoHeader(40, 40000, height, 24).data, Bytes(4096, 0x55)});
  };
  constexpr const char* kBeyondTheLimit =
      "the picture is 40000 x 30000 pixels at 24 bits, 3433 MiB, more than the 256 MiB a picture may take";
  constexpr const char* kRowsMissing = status::text::kEndsBeforeItsPixels;
  const struct {
    const char* file;
    Bytes bytes;
    const char* refusal;
  } cases[] = {
      {"claims.bmp", bmp(30000), kBeyondTheLimit},
      {"claims-top-down.bmp", bmp(-30000), kBeyondTheLimit},
      {"claims.ppm", support::Concat("P6\n40000 30000\n255\n", Bytes(4096, 0x55)), kRowsMissing},
      {"claims-plain.pgm", support::Concat("P2\n40000 30000\n255\n", support::ToBytes(std::string(4096, '7'))),
       kRowsMissing},
      {"claims.pgx", support::Concat("PG ML +16 40000 30000\n", Bytes(4096, 0x55)), kRowsMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const int32_t id = TypeIdFromExtension(std::string(c.file).substr(std::string(c.file).find('.') + 1));
    Picture streamed;
    streamed.SetLastError("before");
    EXPECT_FALSE(ReadStreamed(streamed, c.bytes, *FormatForId(id), 800));
    EXPECT_FALSE(streamed.HasPixels());
    EXPECT_STREQ(streamed.LastError(), "before");

    support::WriteFileBytes(c.file, c.bytes);
    const ShrinkReport report = ShrinkFileReporting(c.file, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, ShrinkResult::NotRead);
    EXPECT_EQ(report.reason, c.refusal);
  }
}

}  // namespace
