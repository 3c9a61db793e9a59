// TIFF reading and writing. Fixtures are drawn here with libtiff itself; written files are
// inspected with libtiff too.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/files.h"
#include "support/memory_codec.h"
#include "support/pictures.h"
#include "support/shrunk_read.h"

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::DecodeFromMemory;
using support::Encoded;
using support::PixelFromTop;
using support::SamePixels;

// ---------------------------------------------------------------- drawing fixtures

struct PageFixture {
  // The odd default size makes packed rows end inside a byte: five 4-bit samples take 20 bits,
  // which is two and a half bytes.
  uint32_t width = 5;
  uint32_t height = 3;
  uint16_t samples = 1;
  uint16_t bits = 8;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 0;    // 0: no tag
  uint16_t orientation = 0;  // 0: no tag
  uint32_t tileSize = 0;     // square tiles of this size; 0: strips
  // Sample s of pixel (x, y), y counted from the first stored row.
  std::function<uint32_t(uint32_t x, uint32_t y, int s)> sample;
  std::vector<uint16_t> colormap;  // all reds, then greens, then blues
  std::vector<uint16_t> extraSamples;
  std::optional<std::array<float, 2>> resolution;
  // Written only together with `resolution`; a page without one gets neither the unit nor the
  // resolution tags.
  uint16_t resolutionUnit = RESUNIT_INCH;
  std::optional<std::array<float, 2>> position;
};

// libtiff draws and inspects files on disk: they lie in one folder for the whole program.
fs::path TempFile(const std::string& name) {
  // Made on the first call and kept until the program ends. The same name gives the same path
  // again, so a later drawing replaces the earlier one, and callers must take the bytes out before
  // they draw the next file.
  static const support::TempFolder folder;
  return folder / name;
}

// Samples of `count` pixels from `first` on, packed as libtiff wants them in memory.
Bytes PackSamples(const PageFixture& fixture, uint32_t y, uint32_t first, uint32_t count) {
  // The bit count is rounded up to whole bytes: five 4-bit samples are 20 bits, and (20 + 7) / 8
  // gives 3 bytes. The bytes start as 0, which the OR below relies on and which leaves the padding
  // bits 0.
  Bytes out((size_t(count) * fixture.samples * fixture.bits + 7) / 8);
  uint64_t bit = 0;
  for (uint32_t x = first; x < first + count; ++x) {
    // The bit position runs on across samples and pixels without any alignment, so padding occurs
    // only at the end of the row.
    for (int s = 0; s < fixture.samples; ++s, bit += fixture.bits) {
      // Tiles at the right and bottom edges ask for pixels outside the page. Those become 0
      // without a call to `sample`, so a sample function has to handle only coordinates that lie
      // on the page.
      const uint32_t v = x < fixture.width && y < fixture.height ? fixture.sample(x, y, s) : 0;
      if (fixture.bits == 16) {
        // libtiff takes 16-bit samples in the machine's own byte order and swaps them itself if
        // the file needs it, so the value is copied as it lies in memory.
        const uint16_t v16 = uint16_t(v);
        std::memcpy(&out[bit / 8], &v16, 2);
      } else {
        // The first sample goes into the high bits: at 4 bits the shift is 4 for the first and 0
        // for the second. This works for depths that divide 8. An 8-bit value beyond 255 is cut to
        // its low byte, but a narrower sample must fit its depth, or its upper bits would spill
        // into the neighbour.
        out[bit / 8] |= uint8_t(v << (8 - fixture.bits - bit % 8));
      }
    }
  }
  return out;
}

// Draws one page in the order libtiff needs: first the tags, then the pixel data, then the
// directory. Most tags can no longer be changed once data has been written. The function returns
// void because ASSERT_GE needs that; a failed assertion leaves this function only, not the test
// that called it.
void DrawPage(TIFF* tif, const PageFixture& fixture) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, fixture.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, fixture.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, fixture.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, fixture.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, fixture.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, fixture.compression);
  // Must follow the compression tag: libtiff knows the predictor tag only once a codec that uses
  // it has been chosen.
  if (fixture.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, fixture.predictor);
  if (fixture.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, fixture.orientation);
  if (!fixture.colormap.empty()) {
    // The map is one array with three equal parts, while libtiff wants a pointer to each. It
    // copies 2^bits entries from every pointer, so BITSPERSAMPLE has to be set before this, and
    // the map must hold 3 * 2^bits values.
    const size_t n = fixture.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, fixture.colormap.data(), fixture.colormap.data() + n, fixture.colormap.data() + 2 * n);
  }
  if (!fixture.extraSamples.empty())
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(fixture.extraSamples.size()), fixture.extraSamples.data());
  if (fixture.resolution) {
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, fixture.resolutionUnit);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, double((*fixture.resolution)[0]));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, double((*fixture.resolution)[1]));
  }
  if (fixture.position) {
    TIFFSetField(tif, TIFFTAG_XPOSITION, double((*fixture.position)[0]));
    TIFFSetField(tif, TIFFTAG_YPOSITION, double((*fixture.position)[1]));
  }
  if (fixture.tileSize) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, fixture.tileSize);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, fixture.tileSize);
    // Tiles are written at full size even where they reach past the page. A 40 x 20 page with
    // tiles of 16 takes three across and two down; the last column covers x 32 to 47, of which 40
    // to 47 are filled with 0.
    for (uint32_t ty = 0; ty < fixture.height; ty += fixture.tileSize)
      for (uint32_t tx = 0; tx < fixture.width; tx += fixture.tileSize) {
        Bytes tile;
        for (uint32_t r = 0; r < fixture.tileSize; ++r) {
          const Bytes row = PackSamples(fixture, ty + r, tx, fixture.tileSize);
          tile.insert(tile.end(), row.begin(), row.end());
        }
        ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
      }
  } else {
    // JPEG strips have to hold a multiple of 8 rows, the height of a JPEG block. Other pages get
    // two rows per strip, so that even the default three-row page has two strips, the last one
    // short.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, fixture.compression == COMPRESSION_JPEG ? 8u : 2u);
    for (uint32_t y = 0; y < fixture.height; ++y) {
      // Rows go out strictly from the top, since a compressed strip can only be written in
      // sequence.
      Bytes row = PackSamples(fixture, y, 0, fixture.width);
      ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
  }
  // Finishes this page and starts an empty directory, so the next DrawPage on the same handle adds
  // another page instead of changing this one.
  TIFFWriteDirectory(tif);
}

// Draws the pages into one file, in order, and returns its bytes. A null handle is reported with
// EXPECT_NE because the ASSERT macros cannot be used in a function that returns a value.
Bytes DrawTiff(const std::vector<PageFixture>& pages) {
  const fs::path path = TempFile("draw.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  for (const PageFixture& page : pages) DrawPage(tif, page);
  // Closing flushes what libtiff still holds, so the file may be read back only after this.
  TIFFClose(tif);
  return support::ReadFileBytes(path);
}

Bytes DrawTiff(const PageFixture& page) { return DrawTiff(std::vector<PageFixture>{page}); }

// What libtiff finds in a written file's first page.
struct Inspection {
  uint16_t compression = 0, predictor = 0, photometric = 0, samples = 0, bits = 0, orientation = 0, unit = 0;
  // 99 is a start value no test expects: if the tag is absent it stays, and so cannot pass for a
  // written 0.
  uint32_t rowsPerStrip = 0, subfileType = 99;
  float xResolution = 0, yResolution = 0;
  std::vector<uint16_t> colormapRed;
  std::vector<uint16_t> extraSamples;
  Bytes firstRow;
};

// Writes the bytes to disk, opens them with libtiff and copies out what the tests look at. If the
// file does not open, the test is marked as failed and the default values are returned, so the
// caller carries on with fields that match hardly any expectation.
Inspection Inspect(const Bytes& bytes) {
  const fs::path path = TempFile("inspect.tif");
  support::WriteFileBytes(path, bytes);
  Inspection in;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    ADD_FAILURE() << "written file does not open";
    return in;
  }
  // The defaulted getter fills in the value the TIFF standard gives when the tag is absent. The
  // plain getter used below leaves the variable alone in that case, so a missing tag shows as the
  // field's start value.
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &in.compression);
  // The predictor tag belongs to the LZW and Deflate codecs, so libtiff is asked only for those
  // two; pages in other schemes report PREDICTOR_NONE.
  in.predictor = PREDICTOR_NONE;
  if (in.compression == COMPRESSION_LZW || in.compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &in.predictor);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &in.photometric);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &in.samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &in.bits);
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &in.orientation);
  TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &in.unit);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &in.rowsPerStrip);
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &in.subfileType);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &in.xResolution);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &in.yResolution);
  uint16_t extraCount = 0;
  // This pointer, like the three colour map pointers below, leads into memory that the TIFF handle
  // owns. The values must be copied before TIFFClose.
  uint16_t* extraKinds = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) && extraKinds)
    in.extraSamples.assign(extraKinds, extraKinds + extraCount);
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  // Each channel has 2^bits entries, 256 for an 8-bit page, so `bits` has to be read first. Red
  // alone is kept; it is enough to check the scaling.
  if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) in.colormapRed.assign(red, red + (1u << in.bits));
  // Keeps the first row as the file's decoded samples, before any conversion to colours. It has
  // meaning only for pages in strips, as libtiff reads no scanlines from tiles, and it stays empty
  // for JPEG.
  if (in.compression != COMPRESSION_JPEG) {
    in.firstRow.resize(size_t(TIFFScanlineSize(tif)));
    TIFFReadScanline(tif, in.firstRow.data(), 0, 0);
  }
  TIFFClose(tif);
  return in;
}

// ---------------------------------------------------------------- pages drawn here

uint8_t Level(uint32_t x, uint32_t y) { return uint8_t(37 * x + 61 * y + 3); }

// Sets only what tells the kinds of page apart; size, compression, tiling and the optional tags
// keep PageFixture's defaults until the caller changes them.
PageFixture Page(uint16_t photometric, uint16_t samples, uint16_t bits,
              std::function<uint32_t(uint32_t, uint32_t, int)> sample) {
  PageFixture p;
  p.photometric = photometric;
  p.samples = samples;
  p.bits = bits;
  p.sample = std::move(sample);
  return p;
}

// Red is the level, green 40 and blue 80 more, so swapped channels show. The sum may pass 255 and
// is cut to a byte when packed: at (4, 1) the level is 212, and blue becomes 292 - 256 = 36.
// Expected values have to wrap the same way.
PageFixture Rgb(uint16_t compression = COMPRESSION_NONE) {
  PageFixture p = Page(PHOTOMETRIC_RGB, 3, 8, [](uint32_t x, uint32_t y, int s) { return uint32_t(Level(x, y) + 40 * s); });
  p.compression = compression;
  return p;
}

PageFixture Grey(uint16_t compression = COMPRESSION_NONE) {
  PageFixture p = Page(PHOTOMETRIC_MINISBLACK, 1, 8, [](uint32_t x, uint32_t y, int) { return uint32_t(Level(x, y)); });
  p.compression = compression;
  return p;
}

// Scale 257 spreads 0 to 255 over the full 16-bit range, as 255 * 257 = 65535; scale 1 leaves
// 8-bit values in the 16-bit entries. The three channels follow different rules, so a swapped
// channel or a wrong index shows up.
std::vector<uint16_t> ColorMap(uint32_t count, uint16_t scale) {
  std::vector<uint16_t> map(3 * count);
  for (uint32_t i = 0; i < count; ++i) {
    map[i] = uint16_t((i * 7 % 256) * scale);
    map[count + i] = uint16_t((255 - i % 256) * scale);
    map[2 * count + i] = uint16_t((i * 3 % 256) * scale);
  }
  return map;
}

// The 8-bit colour of ColorMap's entry i, in blue, green, red order. The two must change together.
// Entry 20 is red 140, green 235 and blue 60; entry 1000 wraps to red 88, green 23 and blue 184.
RgbQuad MapEntry(uint32_t i) { return RgbQuad{uint8_t(i * 3 % 256), uint8_t(255 - i % 256), uint8_t(i * 7 % 256), 0}; }

// ---------------------------------------------------------------- reading variants

struct ReadCase {
  // Also becomes part of the test's name, for which googletest accepts only letters, digits and
  // underscores, each name once.
  const char* name;
  PageFixture page;
  // Depth of the decoded picture, which can differ from the file's: 2-bit grey becomes 8 bits, and
  // both 16-bit palette indices and 16-bit RGB become 24.
  uint32_t bitCount;
  bool alphaPlane;
  // For RGB pages with alpha the opacity is left 0 here, and the test puts in the 200 + y that
  // those fixtures store.
  std::function<RgbQuad(uint32_t x, uint32_t y)> expected;  // blue, green, red, opacity
};

RgbQuad GreyQuad(uint8_t v, uint8_t a = 0) { return RgbQuad{v, v, v, a}; }

// One list serves two tests. At the drawn size the pixels are compared with `expected`; the
// shrinking test enlarges the same pages to 61 x 37 and ignores `expected`, so the sample
// functions must also give usable values out to x = 60 and y = 36.
std::vector<ReadCase> ReadCases() {
  const auto level = [](uint32_t x, uint32_t y) { return GreyQuad(Level(x, y)); };
  const auto checker = [](uint32_t x, uint32_t y, int) { return (x + y) & 1; };
  PageFixture palette8 = Page(PHOTOMETRIC_PALETTE, 1, 8, [](uint32_t x, uint32_t y, int) { return 20 * x + y; });
  palette8.colormap = ColorMap(256, 257);
  PageFixture palette4 = Page(PHOTOMETRIC_PALETTE, 1, 4, [](uint32_t x, uint32_t y, int) { return (3 * x + y) % 16; });
  palette4.colormap = ColorMap(16, 1);  // values up to 255: taken as they are
  // 16-bit indices need a map of 65536 entries. They exceed what an 8-bit palette can hold, which
  // is why the picture is expected in true colour.
  PageFixture palette16 = Page(PHOTOMETRIC_PALETTE, 1, 16, [](uint32_t x, uint32_t y, int) { return 1000 * x + y; });
  palette16.colormap = ColorMap(65536, 257);
  PageFixture greyAlpha = Page(PHOTOMETRIC_MINISBLACK, 2, 8, [](uint32_t x, uint32_t y, int s) { return s ? 50 * x : Level(x, y); });
  greyAlpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  // On the drawn page the colours go up to 42 and alpha starts at 200, so each stored colour is a
  // possible product with alpha. The stored 42 in row 0 is expected back as (42 * 255 + 100) / 200
  // = 54.
  PageFixture rgba = Page(PHOTOMETRIC_RGB, 4, 8, [](uint32_t x, uint32_t y, int s) { return s == 3 ? 200 + y : x * 10 + s; });
  rgba.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  // The samples are exactly those of `rgba`; only the tag differs. Any difference in the expected
  // colours therefore comes from the kind of alpha alone.
  PageFixture unassociated = rgba;
  unassociated.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  // Colours stored multiplied by alpha 200 + y come back whole, rounded to the nearest.
  const auto whole = [](uint32_t v, uint32_t y) { return uint8_t((v * 255 + (200 + y) / 2) / (200 + y)); };
  // Times 257 puts the same byte into both halves of the sample: 3 becomes 0x0303. Taking the high
  // byte and dividing by 257 then give the same 8-bit value.
  PageFixture rgb16 = Page(PHOTOMETRIC_RGB, 3, 16, [](uint32_t x, uint32_t y, int s) { return uint32_t(Level(x, y) + s) * 257; });
  PageFixture tiledGrey = Grey(COMPRESSION_LZW);
  tiledGrey.width = 40;
  tiledGrey.height = 20;
  tiledGrey.tileSize = 16;
  PageFixture tiledRgb = Rgb(COMPRESSION_ADOBE_DEFLATE);
  // 20 x 17 with tiles of 16 leaves a single page row in the lower tiles and four page columns in
  // the right ones, so both edges have tiles that are mostly filling.
  tiledRgb.width = 20;
  tiledRgb.height = 17;
  tiledRgb.tileSize = 16;
  PageFixture predicted = Grey(COMPRESSION_LZW);
  // The file now stores differences between neighbouring pixels, yet the case expects the plain
  // levels: decoding has to undo the predictor.
  predicted.predictor = PREDICTOR_HORIZONTAL;

  // Narrow grey samples are expected stretched to the full range: 4 bits times 17 and 2 bits times
  // 85, both ending at 255. Min-is-white pages are expected inverted, so that a stored 1 in a
  // bilevel page shows black.
  return {
      {"GreyMinIsBlack", Grey(), 8, false, level},
      {"GreyMinIsWhite", Page(PHOTOMETRIC_MINISWHITE, 1, 8, [](uint32_t x, uint32_t y, int) { return uint32_t(Level(x, y)); }),
       8, false, [](uint32_t x, uint32_t y) { return GreyQuad(uint8_t(255 - Level(x, y))); }},
      {"GreyLzwPredictor", predicted, 8, false, level},
      {"BilevelMinIsWhite", Page(PHOTOMETRIC_MINISWHITE, 1, 1, checker), 1, false,
       [](uint32_t x, uint32_t y) { return GreyQuad((x + y) & 1 ? 0 : 255); }},
      {"BilevelMinIsBlackG4", [&] { PageFixture p = Page(PHOTOMETRIC_MINISBLACK, 1, 1, checker); p.compression = COMPRESSION_CCITTFAX4; return p; }(),
       1, false, [](uint32_t x, uint32_t y) { return GreyQuad((x + y) & 1 ? 255 : 0); }},
      {"Grey4", Page(PHOTOMETRIC_MINISBLACK, 1, 4, [](uint32_t x, uint32_t y, int) { return (x + 5 * y) % 16; }), 4, false,
       [](uint32_t x, uint32_t y) { return GreyQuad(uint8_t(17 * ((x + 5 * y) % 16))); }},
      // Two-bit samples are stretched over the grey ramp rather than read as dark indices.
      {"Grey2", Page(PHOTOMETRIC_MINISBLACK, 1, 2, [](uint32_t x, uint32_t y, int) { return (x + y) % 4; }), 8, false,
       [](uint32_t x, uint32_t y) { return GreyQuad(uint8_t(85 * ((x + y) % 4))); }},
      {"Palette8WideColorMap", palette8, 8, false, [](uint32_t x, uint32_t y) { return MapEntry(20 * x + y); }},
      {"Palette4NarrowColorMap", palette4, 4, false, [](uint32_t x, uint32_t y) { return MapEntry((3 * x + y) % 16); }},
      {"Palette16BecomesTrueColour", palette16, 24, false, [](uint32_t x, uint32_t y) { return MapEntry(1000 * x + y); }},
      {"GreyAlpha", greyAlpha, 8, true, [](uint32_t x, uint32_t y) { return GreyQuad(Level(x, y), uint8_t(50 * x)); }},
      {"Rgb", Rgb(), 24, false,
       [](uint32_t x, uint32_t y) { return RgbQuad{uint8_t(Level(x, y) + 80), uint8_t(Level(x, y) + 40), Level(x, y), 0}; }},
      {"Rgb16", rgb16, 24, false,
       [](uint32_t x, uint32_t y) { return RgbQuad{uint8_t(Level(x, y) + 2), uint8_t(Level(x, y) + 1), Level(x, y), 0}; }},
      {"RgbWithAssociatedAlpha", rgba, 24, true,
       [whole](uint32_t x, uint32_t y) { return RgbQuad{whole(10 * x + 2, y), whole(10 * x + 1, y), whole(10 * x, y), 0}; }},
      // Unassociated alpha: the colours are the file's, not darkened by the alpha.
      {"RgbWithUnassociatedAlpha", unassociated, 24, true,
       [](uint32_t x, uint32_t) { return RgbQuad{uint8_t(10 * x + 2), uint8_t(10 * x + 1), uint8_t(10 * x), 0}; }},
      {"TiledGrey", tiledGrey, 8, false, level},
      {"TiledRgb", tiledRgb, 24, false,
       [](uint32_t x, uint32_t y) { return RgbQuad{uint8_t(Level(x, y) + 80), uint8_t(Level(x, y) + 40), Level(x, y), 0}; }},
  };
}

// Both TEST_P bodies below run for each ReadCase.
class TiffReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TiffReadTest, GivesThePicturesPixels) {
  const ReadCase& c = GetParam();
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, DrawTiff(c.page), type_id::kTiff)) << picture.LastError();
  EXPECT_EQ(picture.TypeId(), type_id::kTiff);
  EXPECT_EQ(picture.BitCount(), c.bitCount);
  EXPECT_EQ(picture.HasAlphaPlane(), c.alphaPlane);
  // The reader leaves the file's compression scheme here, and the writer takes it up again when
  // the picture is saved as TIFF, as the round trip test shows.
  EXPECT_EQ(picture.Settings().codecOptions[type_id::kTiff], c.page.compression);
  EXPECT_EQ(picture.Settings().frameCount, 1);
  EXPECT_EQ(picture.Settings().transparentIndex, -1);
  for (uint32_t y = 0; y < c.page.height; ++y)
    for (uint32_t x = 0; x < c.page.width; ++x) {
      RgbQuad got = PixelFromTop(picture, int32_t(x), int32_t(y), true);
      RgbQuad want = c.expected(x, y);
      // Without an alpha plane the fourth byte says nothing about the picture, so it is taken out
      // of the comparison on both sides.
      if (!c.alphaPlane) got.reserved = want.reserved = 0;
      // The RGB alpha fixtures store 200 + y as their fourth sample. The grey alpha case brings
      // its opacity in `expected` and must not be overwritten.
      if (c.alphaPlane && c.page.photometric == PHOTOMETRIC_RGB) want.reserved = uint8_t(200 + y);
      ASSERT_EQ(got.AsU32(), want.AsU32()) << "pixel " << x << "," << y;
    }
}

// ---------------------------------------------------------------- shrinking while decoding

// The copy whose longer side is `size`, as the shrink run asks for it.
PictureSize LongerSideTo(PictureSize full, int32_t size) {
  // Both ways of shrinking take their target from here, so their sizes agree to the pixel. For 61
  // x 37 and 23 the scale is 23 / 61, and the height 13.95 rounds to 14. A tall page is measured
  // by its height instead.
  const bool wide = full.width >= full.height;
  const double scale = double(size) / double(wide ? full.width : full.height);
  return {int32_t(float(scale) * full.width + 0.5), int32_t(float(scale) * full.height + 0.5)};
}

// The reference for the shrinking tests: the whole page is decoded first and scaled afterwards.
bool ReadWholeAndScale(Picture& picture, const Bytes& bytes, int32_t size) {
  if (!DecodeFromMemory(picture, bytes, type_id::kTiff)) return false;
  const PictureSize target = LongerSideTo({picture.Width(), picture.Height()}, size);
  return picture.ScaleTo(target.width, target.height);
}

// Makes the copy while decoding. The target size comes from a callback because the page's full
// size is known only once the reader has seen the header. False means that the reader left the
// page to the whole read.
bool ReadShrunk(Picture& picture, const Bytes& bytes, int32_t size) {
  MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
  return support::ReadShrunk(picture, in, *FormatForId(type_id::kTiff),
                             [size](PictureSize full) { return LongerSideTo(full, size); });
}

void ExpectSameCopy(const Picture& streamed, const Picture& whole) {
  // Qualified on purpose: without `support::` this function would call itself. The local version
  // adds the frame count to the comparison.
  support::ExpectSameCopy(streamed, whole);
  EXPECT_EQ(streamed.Settings().frameCount, whole.Settings().frameCount);
}

// Every kind of page, in strips and in tiles, larger than the drawn ones so that rows and
// columns of the copy split source pixels: the copy made while decoding is the whole read's.
TEST_P(TiffReadTest, ShrinkingReadGivesTheCopyOfTheWholeRead) {
  for (const uint32_t tiles : {0u, 16u}) {
    SCOPED_TRACE(tiles ? "tiles" : "strips");
    PageFixture page = GetParam().page;
    page.width = 61;
    page.height = 37;
    if (page.compression == COMPRESSION_CCITTFAX4 && tiles) continue;
    // Replaces the fixture's own tile size, so the cases drawn in tiles also run in strips, and
    // the other way round.
    page.tileSize = tiles;
    // Uncompressed RGB tiles whose last column of tiles is partly outside the page are refused
    // by the whole read too ("Corrupted TIFF file!"): the tiles are compressed here.
    if (tiles && page.compression == COMPRESSION_NONE) page.compression = COMPRESSION_ADOBE_DEFLATE;
    const Bytes bytes = DrawTiff(page);
    Picture whole, streamed;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, 23)) << whole.LastError();
    ASSERT_TRUE(ReadShrunk(streamed, bytes, 23)) << "declined";
    ExpectSameCopy(streamed, whole);
  }
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffReadTest, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each Orientation value, on a grey page (placed by us) and an RGB page (libtiff's RGBA
// reader): the displayed picture is what TIFF 6.0 says the stored rows mean, and a quarter
// turn swaps the resolutions with the sides.
TEST(TiffRead, OrientationTurnsThePictureUpright) {
  // Unequal sides make a missing quarter turn show in the size as well as in the pixels.
  constexpr uint32_t W = 4, H = 3;
  // Gives 1 to 4, 11 to 14 and 21 to 24, so each value names its own stored row and column.
  const auto stored = [](uint32_t c, uint32_t r) { return uint8_t(10 * r + c + 1); };
  // Stored (column, row) shown at displayed (x, y), per orientation.
  const auto source = [](uint16_t o, uint32_t x, uint32_t y) -> std::pair<uint32_t, uint32_t> {
    // From 5 on the sides are swapped: x runs over the stored rows and y over the stored columns.
    // For orientation 6 the displayed corner (0, 0) comes from column 0 of the last row, H - 1 =
    // 2, which holds 21.
    switch (o) {
      case 2: return {W - 1 - x, y};
      case 3: return {W - 1 - x, H - 1 - y};
      case 4: return {x, H - 1 - y};
      case 5: return {y, x};
      case 6: return {y, H - 1 - x};
      case 7: return {W - 1 - y, H - 1 - x};
      case 8: return {W - 1 - y, x};
      default: return {x, y};
    }
  };
  for (uint16_t photometric : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_RGB}) {
    for (uint16_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE("photometric " + std::to_string(photometric) + " orientation " + std::to_string(o));
      // An RGB page gets the same value in all three samples, so checking red is enough for both
      // kinds of page.
      PageFixture page = Page(photometric, photometric == PHOTOMETRIC_RGB ? 3 : 1, 8,
                           [&](uint32_t x, uint32_t y, int) { return uint32_t(stored(x, y)); });
      page.width = W;
      page.height = H;
      page.orientation = o;
      page.resolution = std::array<float, 2>{300, 72};
      Picture picture;
      ASSERT_TRUE(DecodeFromMemory(picture, DrawTiff(page), type_id::kTiff)) << picture.LastError();
      const bool turned = o >= 5;
      ASSERT_EQ(uint32_t(picture.Width()), turned ? H : W);
      ASSERT_EQ(uint32_t(picture.Height()), turned ? W : H);
      // The stored 300 by 72 must follow the sides: after a quarter turn the horizontal resolution
      // is the one stored as vertical.
      EXPECT_EQ(picture.DpiX(), turned ? 72 : 300);
      EXPECT_EQ(picture.DpiY(), turned ? 300 : 72);
      for (uint32_t y = 0; y < uint32_t(picture.Height()); ++y)
        for (uint32_t x = 0; x < uint32_t(picture.Width()); ++x) {
          const auto [c, r] = source(o, x, y);
          ASSERT_EQ(PixelFromTop(picture, int32_t(x), int32_t(y), true).red, stored(c, r)) << "displayed " << x << "," << y;
        }
    }
  }
}

TEST(TiffRead, SixteenBitGreyRowsShareOneScale) {
  // The largest sample of the page sets one shift of 8 for both rows. Row 1, with 200 to 204,
  // therefore has to come out as 0; if each row were scaled by itself, it would show as light
  // grey.
  PageFixture page = Page(PHOTOMETRIC_MINISBLACK, 1, 16, [](uint32_t x, uint32_t y, int) {
    return y == 0 ? 0xFF00u - 0x1000 * x : 200 + x;  // row 0 needs a shift of 8, row 1 none
  });
  page.height = 2;
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, DrawTiff(page), type_id::kTiff)) << picture.LastError();
  for (uint32_t x = 0; x < page.width; ++x) {
    EXPECT_EQ(PixelFromTop(picture, int32_t(x), 0, true).red, (0xFF00u - 0x1000 * x) >> 8);
    EXPECT_EQ(PixelFromTop(picture, int32_t(x), 1, true).red, (200 + x) >> 8);
  }
}

// Lossy pages too: libtiff's RGBA reader asked for one band at a time gives the pixels it gives
// the whole page.
TEST(TiffShrunkRead, JpegCompressedPagesGiveTheCopyOfTheWholeRead) {
  // 83 x 45 is no multiple of a block or a tile, so the last strip has five rows and the edge
  // tiles are partly filling. Two decoded copies are compared, not the drawn samples, so the loss
  // from JPEG does not matter.
  for (const uint32_t tiles : {0u, 16u}) {
    SCOPED_TRACE(tiles ? "tiles" : "strips");
    PageFixture page = Rgb(COMPRESSION_JPEG);
    page.width = 83;
    page.height = 45;
    page.tileSize = tiles;
    const Bytes bytes = DrawTiff(page);
    Picture whole, streamed;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, 29)) << whole.LastError();
    ASSERT_TRUE(ReadShrunk(streamed, bytes, 29)) << "declined";
    ExpectSameCopy(streamed, whole);
  }
}

// Pages whose rows in order cannot give the whole read's copy are left to it: turned pages
// (turned whole), and grey above 8 bits (its scale comes from the largest sample of the page).
TEST(TiffShrunkRead, LeavesTurnedPagesAndWideGreyToTheWholeRead) {
  std::vector<std::pair<std::string, PageFixture>> cases;
  for (uint16_t orientation = 2; orientation <= 8; ++orientation) {
    // Both kinds are needed, since grey pages and RGB pages take different ways through the
    // reader.
    for (PageFixture page : {Grey(), Rgb()}) {
      page.width = 40;
      page.height = 30;
      page.orientation = orientation;
      cases.emplace_back("orientation " + std::to_string(orientation), page);
    }
  }
  // The largest sample, 300 * 39 + 29 = 11729, is the very last pixel, so the scale is not known
  // before the whole page has been read.
  PageFixture grey16 = Page(PHOTOMETRIC_MINISBLACK, 1, 16, [](uint32_t x, uint32_t y, int) { return 300 * x + y; });
  grey16.width = 40;
  grey16.height = 30;
  cases.emplace_back("grey16", grey16);
  for (const auto& [name, page] : cases) {
    SCOPED_TRACE(name);
    Picture picture;
    EXPECT_FALSE(ReadShrunk(picture, DrawTiff(page), 10));
    // A declined read must leave no pixels behind, so that the caller can tell it from a finished
    // copy and start the whole read.
    EXPECT_FALSE(picture.HasPixels());
  }
}

// A page that claims a huge size without the strips behind it: the read stops at the first
// strip that is missing and leaves the file to the whole read, which refuses it for its size.
TEST(TiffShrunkRead, StopsAtTheFirstMissingStrip) {
  for (const uint32_t tiles : {0u, 16u}) {
    PageFixture page = Grey(COMPRESSION_LZW);
    page.width = 64;
    page.height = 64;
    page.tileSize = tiles;
    Bytes bytes = DrawTiff(page);
    // The page's length, patched in the first directory: 64 becomes 60000 rows.
    const Inspection before = Inspect(bytes);
    ASSERT_EQ(before.bits, 8);
    bool patched = false;
    // Looks for the 12-byte directory entry of tag 257, the image length: two bytes of tag, two of
    // type, four of count, then the value at offset 8. The search starts after the 8-byte header
    // and goes in steps of two, because directories begin at even offsets. The byte pattern
    // supposes a little-endian file, which libtiff writes on a little-endian machine.
    for (size_t i = 8; i + 12 <= bytes.size() && !patched; i += 2) {
      if (bytes[i] == 0x01 && bytes[i + 1] == 0x01 && bytes[i + 8] == 64 && bytes[i + 9] == 0) {
        // 60000 is 0xEA60, stored low byte first.
        bytes[i + 8] = 0x60, bytes[i + 9] = 0xEA;
        patched = true;
      }
    }
    ASSERT_TRUE(patched);
    Picture picture;
    EXPECT_FALSE(ReadShrunk(picture, bytes, 800));
    EXPECT_FALSE(picture.HasPixels());
  }
}

// The conversion has no linear segment near black, so L* 0 comes out as a very dark grey
// (8, 8, 8) rather than black: the tolerance allows for that, not for a wrong channel.
TEST(TiffRead, CieLabBecomesRgb) {
  struct Case {
    // L* from 0 to 100 is spread over 0 to 255: 53.2 * 2.55 is about 136, and 87.7 * 2.55 about
    // 224. The a* and b* values are stored as signed bytes without scaling.
    uint8_t l;
    int8_t a, b;
    RgbQuad rgb;  // blue, green, red
  };
  const Case cases[] = {
      {255, 0, 0, {255, 255, 255, 0}},
      {0, 0, 0, {0, 0, 0, 0}},
      {136, 80, 67, {0, 0, 255, 0}},   // sRGB red is L* 53.2, a* 80.1, b* 67.2
      {224, -86, 83, {0, 255, 0, 0}},  // sRGB green is L* 87.7, a* -86.2, b* 83.2
  };
  PageFixture page = Page(PHOTOMETRIC_CIELAB, 3, 8, [&](uint32_t x, uint32_t, int s) {
    const Case& c = cases[x];
    // The cast keeps the two's complement byte that the file stores: -86 becomes 170.
    return uint32_t(s == 0 ? c.l : uint8_t(s == 1 ? c.a : c.b));
  });
  // One column per case, so `x` serves as the index into `cases` both when drawing and when
  // checking.
  page.width = std::size(cases);
  page.height = 1;
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, DrawTiff(page), type_id::kTiff)) << picture.LastError();
  ASSERT_EQ(picture.BitCount(), 24u);
  for (uint32_t x = 0; x < std::size(cases); ++x) {
    const RgbQuad got = PixelFromTop(picture, int32_t(x), 0, true);
    EXPECT_NEAR(got.red, cases[x].rgb.red, 9) << x;
    EXPECT_NEAR(got.green, cases[x].rgb.green, 9) << x;
    EXPECT_NEAR(got.blue, cases[x].rgb.blue, 9) << x;
  }
}

TEST(TiffRead, PagesAndFrameIndex) {
  std::vector<PageFixture> pages;
  // The pages differ in width (2, 3, 4) and in grey (100, 101, 102), so picking the wrong page
  // fails twice.
  for (uint32_t i = 0; i < 3; ++i) {
    PageFixture p = Page(PHOTOMETRIC_MINISBLACK, 1, 8, [i](uint32_t, uint32_t, int) { return 100 + i; });
    p.width = 2 + i;
    pages.push_back(p);
  }
  const Bytes tiff = DrawTiff(pages);
  for (int32_t index = 0; index < 3; ++index) {
    Picture picture;
    // Chosen before decoding and counted from 0.
    picture.Settings().frameIndex = index;
    ASSERT_TRUE(DecodeFromMemory(picture, tiff, type_id::kTiff)) << picture.LastError();
    EXPECT_EQ(picture.Settings().frameCount, 3);
    EXPECT_EQ(picture.Width(), 2 + index);
    EXPECT_EQ(PixelFromTop(picture, 0, 0, true).red, 100 + index);
  }
  // The first index past the end and a negative one. The count is still expected to be 3 after the
  // refusal, so a caller can learn which pages exist.
  for (int32_t index : {3, -1}) {
    Picture picture;
    picture.Settings().frameIndex = index;
    EXPECT_FALSE(DecodeFromMemory(picture, tiff, type_id::kTiff));
    EXPECT_STREQ(picture.LastError(), "TIFF: the file holds no such page");
    EXPECT_EQ(picture.Settings().frameCount, 3);
    EXPECT_FALSE(picture.HasPixels());
  }
}

TEST(TiffRead, ResolutionAndPosition) {
  struct Case {
    uint16_t unit;
    float x, y;
    int32_t dpiX, dpiY;
  };
  // Resolutions per centimetre are multiplied by 2.54 and rounded: 118.11 gives 299.9994 and so
  // 300, 28.35 gives 72.009 and so 72.
  const Case cases[] = {{RESUNIT_INCH, 300, 150, 300, 150}, {RESUNIT_CENTIMETER, 118.11f, 28.35f, 300, 72}};
  for (const Case& c : cases) {
    PageFixture page = Grey();
    page.resolution = std::array<float, 2>{c.x, c.y};
    page.resolutionUnit = c.unit;
    page.position = std::array<float, 2>{1.75f, 2.5f};
    Picture picture;
    ASSERT_TRUE(DecodeFromMemory(picture, DrawTiff(page), type_id::kTiff));
    EXPECT_EQ(picture.DpiX(), c.dpiX);
    EXPECT_EQ(picture.DpiY(), c.dpiY);
    // The position is cut to whole numbers, not rounded: 1.75 becomes 1. Neither the unit nor the
    // resolution changes it.
    EXPECT_EQ(picture.Settings().offsetX, 1);
    EXPECT_EQ(picture.Settings().offsetY, 2);
  }
  // A file without resolution tags must leave the value that the picture had before the read.
  Picture untouched;
  untouched.SetDpiX(120);
  ASSERT_TRUE(DecodeFromMemory(untouched, DrawTiff(Grey()), type_id::kTiff));
  EXPECT_EQ(untouched.DpiX(), 120);
}

// Strips whose data is damaged in place (the file keeps its length and its directory): a
// decoder that fails, or that complains and carries on, leaves a picture marked damaged with
// what it said; a picture with nothing decoded is refused; an intact file is not damaged.
TEST(TiffRead, DamagedStripDataMarksThePictureDamaged) {
  struct Case {
    const char* name;
    // Also decides the codec: a new picture has no scheme of its own, so 24 bits are written as
    // JPEG and 8 bits as LZW.
    uint32_t bits;
    double from, to;  // share of the strip data zeroed
    bool read;
  };
  const Case cases[] = {
      {"jpeg strips, end zeroed", 24, 0.6, 0.9, true},
      {"lzw strips, end zeroed", 8, 0.6, 0.9, true},
      {"jpeg strips, all zeroed", 24, 0.0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture(320, 240, c.bits, 0);
    for (int32_t y = 0; y < 240; ++y)
      for (int32_t x = 0; x < 320; ++x)
        picture.RawPutColor(x, y, RgbQuad{uint8_t(x * 7 + y), uint8_t(x ^ y), uint8_t(y * 3), 0});
    if (c.bits == 8)
      for (uint32_t i = 0; i < 256; ++i) picture.SetPaletteEntry(uint8_t(i), uint8_t(i), uint8_t(i), uint8_t(i));
    Bytes file = Encoded(picture, type_id::kTiff);
    Picture whole;
    // Reads the intact file first, so that the damage found below can come only from the zeroed
    // bytes.
    ASSERT_TRUE(DecodeFromMemory(whole, file, type_id::kTiff)) << whole.LastError();
    EXPECT_EQ(whole.Damage(), "");
    // The writer puts the strips first and the directory at the end.
    const uint32_t directory = uint32_t(file[4]) | uint32_t(file[5]) << 8 | uint32_t(file[6]) << 16 | uint32_t(file[7]) << 24;
    // Bytes 4 to 7 of a TIFF hold the offset of the first directory, read here low byte first. It
    // must lie inside the file for the range below to make sense.
    ASSERT_LT(directory, file.size());
    // The data starts after the 8-byte header. With the directory at 1008 there are 1000 bytes of
    // data, and shares 0.6 to 0.9 zero the bytes from 608 up to, but not including, 908.
    const size_t data = directory - 8;
    std::fill(file.begin() + ptrdiff_t(8 + size_t(double(data) * c.from)),
              file.begin() + ptrdiff_t(8 + size_t(double(data) * c.to)), uint8_t(0));
    Picture damaged;
    EXPECT_EQ(DecodeFromMemory(damaged, file, type_id::kTiff), c.read) << damaged.LastError();
    if (c.read) {
      EXPECT_NE(damaged.Damage(), "");
    } else {
      EXPECT_FALSE(damaged.HasPixels());
    }
  }
}

TEST(TiffRead, NotATiff) {
  const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f'};
  Picture picture;
  // libtiff's own error handler prints to stderr. Capturing it shows that the message ends up in
  // LastError and nowhere else.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DecodeFromMemory(picture, text, type_id::kTiff));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The number is the first two letters read low byte first: 'h' is 0x68 and 'e' is 0x65.
  EXPECT_STREQ(picture.LastError(), "TIFF: Not a TIFF or MDI file, bad magic number 25960 (0x6568)");
}

TEST(TiffRead, ReadsFromTheStreamsPosition) {
  Bytes padded = DrawTiff(Grey());
  // Offsets inside a TIFF count from its own first byte, so after three extra bytes the reader has
  // to add the stream's starting position to every offset it follows.
  padded.insert(padded.begin(), 3, uint8_t(0));
  MemoryStream stream = ReadOnlyMemory(padded.data(), padded.size());
  ASSERT_TRUE(stream.Seek(3, SEEK_SET));
  Picture picture;
  ASSERT_TRUE(ReadTiff(picture, stream, type_id::kTiff)) << picture.LastError();
}

// An archive scan stored uncompressed runs past 2 GiB: its directory and strips there are
// found and read, whole and while shrinking. The file is sparse: 2.4 GiB of nothing, then a
// grey 8 x 8 page.
using TiffLargeFile = support::InTempFolder;

TEST_F(TiffLargeFile, DataBeyondTwoGibibytesIsRead) {
  // Above 2^31 but below 2^32: the 32-bit offset fields of a TIFF can hold it, while a signed
  // 32-bit number would turn negative.
  constexpr uint32_t kDirectory = 0x9C400000;  // 2.44 GiB
  // The directory takes 2 + 9 * 12 + 4 = 114 bytes, so 256 leaves room for it before the pixels.
  constexpr uint32_t kPixels = kDirectory + 256;
  constexpr uint32_t kSide = 8;
  Bytes header = {'I', 'I', 42, 0};
  // Appends the low byte first, to match the 'II' mark in the header.
  const auto put16 = [](Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  const auto put32 = [&](Bytes& b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); };
  put32(header, kDirectory);
  const uint16_t kShort = 3, kLong = 4;
  // TIFF wants directory entries in ascending order of tag, so a new one has to go in its sorted
  // place. The table describes one uncompressed strip of 64 bytes that holds all eight rows.
  const struct {
    uint16_t tag, type;
    uint32_t value;
  } entries[] = {{256, kShort, kSide}, {257, kShort, kSide}, {258, kShort, 8},      {259, kShort, 1},
                 {262, kShort, 1},     {273, kLong, kPixels}, {277, kShort, 1},     {278, kShort, kSide},
                 {279, kLong, kSide * kSide}};
  Bytes directory;
  put16(directory, uint16_t(std::size(entries)));
  for (const auto& e : entries) {
    put16(directory, e.tag), put16(directory, e.type), put32(directory, 1);
    // A short value sits at the start of the four-byte value field, so its filling comes after it.
    if (e.type == kShort) {
      put16(directory, e.value), put16(directory, 0);
    } else {
      put32(directory, e.value);
    }
  }
  // An offset of 0 to the next directory marks the last page.
  put32(directory, 0);
  Bytes pixels(kSide * kSide);
  // 0 to 252 in steps of 4: each pixel has its own value, and none overflows a byte.
  for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 4);
  {
    FILE* out = std::fopen("scan.tif", "wb");
    ASSERT_NE(out, nullptr);
    // The steps stop at the first one that fails. Seeking past the end before writing leaves the
    // gap unwritten, and fseeko takes an off_t where fseek would take a long, which may be too
    // narrow.
    const bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                         ::fseeko(out, off_t(kDirectory), SEEK_SET) == 0 &&
                         std::fwrite(directory.data(), 1, directory.size(), out) == directory.size() &&
                         ::fseeko(out, off_t(kPixels), SEEK_SET) == 0 &&
                         std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    // The close is checked before `written`, so the file is closed even when a write has failed.
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_TRUE(written);
  }

  Picture whole;
  ASSERT_TRUE(LoadFile(whole, "scan.tif", type_id::kTiff)) << whole.LastError();
  ASSERT_EQ(whole.Width(), int32_t(kSide));
  // Column 3 of row 5 is pixel 43, which holds 172. This has to be checked before the picture is
  // scaled to 4 x 4 below.
  EXPECT_EQ(PixelFromTop(whole, 3, 5, false).red, pixels[5 * kSide + 3]);
  ASSERT_TRUE(whole.ScaleTo(4, 4));

  StdioStream in;
  ASSERT_TRUE(in.Open("scan.tif", "rb"));
  Picture streamed;
  ASSERT_TRUE(support::ReadShrunk(streamed, in, *FormatForId(type_id::kTiff), [](PictureSize) { return PictureSize{4, 4}; }));
  ExpectSameCopy(streamed, whole);
}

// ---------------------------------------------------------------- writing

struct RoundTripCase {
  const char* name;
  PageFixture page;
  uint16_t compression;  // written
  // Expected in the written file, whatever the source had: LZW with 8-bit grey or RGB samples gets
  // the horizontal predictor, while the 4-bit palette page and the Deflate page get none.
  uint16_t predictor;
  // Largest difference allowed between the two decoded pictures; 0 asks for equal pixels, and only
  // JPEG needs more.
  int tolerance;
};

TEST(TiffRoundTrip, SchemeOfTheSourceIsKept) {
  PageFixture palette4 = Page(PHOTOMETRIC_PALETTE, 1, 4, [](uint32_t x, uint32_t y, int) { return (x + y) % 16; });
  palette4.colormap = ColorMap(16, 257);
  palette4.compression = COMPRESSION_LZW;
  PageFixture fax = Page(PHOTOMETRIC_MINISWHITE, 1, 1, [](uint32_t x, uint32_t y, int) { return (x * y) & 1; });
  fax.compression = COMPRESSION_CCITTFAX4;
  PageFixture greyAlpha = Page(PHOTOMETRIC_MINISBLACK, 2, 8, [](uint32_t x, uint32_t y, int s) { return s ? 9 * y : Level(x, y); });
  greyAlpha.compression = COMPRESSION_PACKBITS;
  // With alpha at 255 a multiplied colour equals the plain one, so taking the alpha out on reading
  // loses nothing and the comparison can be exact.
  PageFixture rgba = Page(PHOTOMETRIC_RGB, 4, 8, [](uint32_t x, uint32_t y, int s) { return s == 3 ? 255 : Level(x, y) + s; });
  rgba.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  PageFixture jpeg = Rgb(COMPRESSION_JPEG);
  jpeg.sample = [](uint32_t x, uint32_t y, int s) { return 8 * x + 4 * y + 40 * s; };  // smooth: JPEG keeps it close
  jpeg.width = 16;
  jpeg.height = 16;
  const RoundTripCase cases[] = {
      {"rgb uncompressed", Rgb(), COMPRESSION_NONE, PREDICTOR_NONE, 0},
      {"rgb lzw", Rgb(COMPRESSION_LZW), COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0},
      {"grey lzw", Grey(COMPRESSION_LZW), COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0},
      {"grey deflate", Grey(COMPRESSION_ADOBE_DEFLATE), COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 0},
      {"palette 4 lzw", palette4, COMPRESSION_LZW, PREDICTOR_NONE, 0},
      {"bilevel g4", fax, COMPRESSION_CCITTFAX4, PREDICTOR_NONE, 0},
      {"grey alpha packbits", greyAlpha, COMPRESSION_PACKBITS, PREDICTOR_NONE, 0},
      {"rgba uncompressed", rgba, COMPRESSION_NONE, PREDICTOR_NONE, 0},
      {"rgb jpeg", jpeg, COMPRESSION_JPEG, PREDICTOR_NONE, 12},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    Picture original;
    // The scheme travels with the picture: decoding stores it in the settings, and encoding takes
    // it from there. Nothing else tells the writer what the source used.
    ASSERT_TRUE(DecodeFromMemory(original, DrawTiff(c.page), type_id::kTiff)) << original.LastError();
    const Bytes written = Encoded(original, type_id::kTiff);
    const Inspection in = Inspect(written);
    EXPECT_EQ(in.compression, c.compression);
    EXPECT_EQ(in.predictor, c.predictor);
    Picture back;
    ASSERT_TRUE(DecodeFromMemory(back, written, type_id::kTiff)) << back.LastError();
    EXPECT_EQ(back.BitCount(), original.BitCount());
    EXPECT_TRUE(SamePixels(original, back, c.tolerance));
  }
}

// A Picture from another format has no scheme: the bit count decides, and a scheme libtiff
// cannot write for the Picture as it now is gives way to that default too.
TEST(TiffWrite, CompressionByBitCountAndFallback) {
  struct Case {
    const char* name;
    uint32_t bitCount;
    bool alpha;
    // Scheme placed in the settings before writing; 0 stands for a picture that has none.
    uint32_t sourceScheme;
    uint16_t written;
  };
  const Case cases[] = {
      {"24 bits", 24, false, 0, COMPRESSION_JPEG},
      {"24 bits with alpha", 24, true, 0, COMPRESSION_JPEG},
      {"8 bits", 8, false, 0, COMPRESSION_LZW},
      {"grey with alpha", 8, true, 0, COMPRESSION_LZW},
      {"4 bits", 4, false, 0, COMPRESSION_LZW},
      {"1 bit", 1, false, 0, COMPRESSION_CCITTFAX4},
      {"fax scheme on 8 bits", 8, false, COMPRESSION_CCITTFAX4, COMPRESSION_LZW},
      {"jpeg scheme on a colour palette", 8, false, COMPRESSION_JPEG, COMPRESSION_LZW},
      {"old-style jpeg, decode only", 24, false, COMPRESSION_OJPEG, COMPRESSION_JPEG},
      {"unknown scheme", 24, false, 12345, COMPRESSION_JPEG},
      {"packbits kept", 24, false, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture(24, 20, c.bitCount, 0);
    std::memset(picture.Pixels(), 0x5A, picture.Header().biSizeImage);
    // A red entry keeps the 8-bit palettes from being a plain grey ramp, which the case of the
    // JPEG scheme on a colour palette depends on.
    if (c.bitCount == 8) picture.SetPaletteEntry(3, 200, 10, 10);
    if (c.bitCount < 24) picture.SetPaletteEntry(0, 255, 255, 255);
    if (c.alpha) picture.EnsureAlphaPlane();
    picture.Settings().codecOptions[type_id::kTiff] = c.sourceScheme;
    const Inspection in = Inspect(Encoded(picture, type_id::kTiff));
    EXPECT_EQ(in.compression, c.written);
    // The alpha sample is named as such, so that other readers show the transparency.
    EXPECT_EQ(in.extraSamples, c.alpha ? std::vector<uint16_t>{EXTRASAMPLE_UNASSALPHA} : std::vector<uint16_t>{});
    // JPEG works in blocks of 8 rows, so each strip but the last must hold whole blocks.
    if (c.written == COMPRESSION_JPEG) {
      EXPECT_EQ(in.rowsPerStrip % 8, 0u);
    }
  }
}

TEST(TiffWrite, JpegQualityFollowsTheSetting) {
  // A new 24-bit picture is written as JPEG. The pixels stay the same between the two writes, so
  // only the quality setting can change the size.
  Picture picture(64, 64, 24, 0);
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) picture.RawPutColor(x, y, RgbQuad{uint8_t(x * 4), uint8_t(y * 4), uint8_t(x ^ y), 0});
  picture.Settings().jpegQuality = 20;
  const size_t low = Encoded(picture, type_id::kTiff).size();
  picture.Settings().jpegQuality = 95;
  const size_t high = Encoded(picture, type_id::kTiff).size();
  EXPECT_LT(low, high);
}

TEST(TiffWrite, TagsOfThePage) {
  Picture picture(6, 2, 8, 0);
  // Stops at 255 because a uint8_t counter could never reach 256 and the loop would not end.
  for (uint8_t i = 0; i < 255; ++i) picture.SetPaletteEntry(i, i, uint8_t(255 - i), 9);
  picture.SetDpiX(200);
  picture.SetDpiY(72);
  const Inspection in = Inspect(Encoded(picture, type_id::kTiff));
  EXPECT_EQ(in.photometric, PHOTOMETRIC_PALETTE);
  EXPECT_EQ(in.orientation, ORIENTATION_TOPLEFT);
  EXPECT_EQ(in.unit, RESUNIT_INCH);
  EXPECT_EQ(in.subfileType, 0u);
  EXPECT_FLOAT_EQ(in.xResolution, 200);
  EXPECT_FLOAT_EQ(in.yResolution, 72);
  ASSERT_EQ(in.colormapRed.size(), 256u);
  // 8-bit palette values are widened by 257, so 200 becomes 51400 and 255 would become 65535.
  EXPECT_EQ(in.colormapRed[1], 257);
  EXPECT_EQ(in.colormapRed[200], 200 * 257);

  Picture grey(6, 2, 8, 0);
  // When each index is its own grey level, no colour map is needed and the page is written as
  // plain grey.
  for (uint32_t i = 0; i < 256; ++i) grey.SetPaletteEntry(uint8_t(i), uint8_t(i), uint8_t(i), uint8_t(i));
  EXPECT_EQ(Inspect(Encoded(grey, type_id::kTiff)).photometric, PHOTOMETRIC_MINISBLACK);
}

// Min-is-white wants 0 to be the lighter colour.
TEST(TiffWrite, BilevelZeroIsTheLighterColour) {
  for (bool blackFirst : {true, false}) {
    SCOPED_TRACE(blackFirst ? "black, white" : "white, black");
    Picture picture(8, 1, 1, 0);
    picture.SetPaletteEntry(0, blackFirst ? 0 : 255, blackFirst ? 0 : 255, blackFirst ? 0 : 255);
    picture.SetPaletteEntry(1, blackFirst ? 255 : 0, blackFirst ? 255 : 0, blackFirst ? 255 : 0);
    picture.RowStart(0)[0] = 0b10110001;
    // The colours are noted before encoding, so the last loop can show that writing leaves the
    // picture itself unchanged.
    std::vector<RgbQuad> look;
    for (int32_t x = 0; x < 8; ++x) look.push_back(picture.ColorAt(x, 0, false));

    const Inspection in = Inspect(Encoded(picture, type_id::kTiff));
    EXPECT_EQ(in.photometric, PHOTOMETRIC_MINISWHITE);
    ASSERT_FALSE(in.firstRow.empty());
    // The file's 0 means white. With black as index 0 the bits must go out inverted, 10110001 as
    // 01001110; with white as index 0 they already agree and stay as they are.
    EXPECT_EQ(in.firstRow[0], blackFirst ? 0b01001110 : 0b10110001);
    for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(picture.ColorAt(x, 0, false), look[size_t(x)]);  // looks the same
  }
}

}  // namespace
