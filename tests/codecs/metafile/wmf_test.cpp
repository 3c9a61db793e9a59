// Metafile reading: headers and sizes, what the player draws, and damaged files. Every fixture
// is assembled here record by record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/metafile/metafile_records.h"
#include "support/memory_codec.h"

// Text goes through cairo's font API, which keeps fontconfig's configuration for the life of
// the process; the leak checker of the sanitizer build would count it as lost. Weak, so that
// another test file may define its own.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace metafile_records;
using support::DecodeFromMemory;

// A 24-bit BITMAPINFOHEADER and bottom-up rows for a 2 x 2 bitmap: top row red, blue; bottom
// row green, white.
Bytes Dib2x2() {
  // The result is 56 bytes: a 40-byte header and 16 bytes of pixels. The fixtures that embed it
  // write these two sizes into their own fields, so a change here has to be carried over to
  // DibRecordEmf and to the dibPatternBrush case.
  Bytes b;
  for (uint32_t v : {40u, 2u, 2u}) PutLe32(b, v);
  PutLe16(b, 1);
  PutLe16(b, 24);
  // Six zero fields complete the 40-byte header. Among them, compression 0 means plain rows and
  // colours used 0 means no palette at 24 bits, so the pixels start right after the header.
  for (int i = 0; i < 6; ++i) PutLe32(b, 0);
  // Blue, green, red per pixel, rows padded to 8 bytes; the bottom row comes first.
  const uint8_t bottom[8] = {0, 255, 0, 255, 255, 255, 0, 0}, top[8] = {0, 0, 255, 255, 0, 0, 0, 0};
  b.insert(b.end(), bottom, bottom + 8);
  b.insert(b.end(), top, top + 8);
  return b;
}

// What one read left behind. The plain fields are copied out of the picture after decoding, so a
// test can compare them even when the read failed; At() still needs the picture itself and its
// pixels.
struct Read {
  bool ok = false;
  std::string error;
  int32_t width = 0, height = 0, bits = 0, typeId = 0;
  Picture picture;

  // The pixel as seen on screen: y counts from the top.
  uint32_t At(int32_t x, int32_t y) const {
    // ColorAt counts rows from the bottom, so y is flipped: with a height of 50, y 0 asks for row
    // 49. The channels are then packed with red in the low byte, which makes the result directly
    // comparable with kRed and the other constants.
    const RgbQuad q = picture.ColorAt(x, height - 1 - y, false);
    return uint32_t(q.red) | uint32_t(q.green) << 8 | uint32_t(q.blue) << 16;
  }
};

// Decodes the bytes from memory and gathers the outcome, whether it worked or not; callers check
// `ok` first. The tests here leave `id` at its default, so the enhanced metafiles are read under
// kWmf as well and have to be told apart by their content.
std::unique_ptr<Read> ReadMetafile(const Bytes& bytes, int32_t id = type_id::kWmf) {
  auto result = std::make_unique<Read>();
  result->ok = DecodeFromMemory(result->picture, bytes, id);
  result->error = result->picture.LastError();
  result->width = result->picture.Width();
  result->height = result->picture.Height();
  result->bits = int32_t(result->picture.BitCount());
  result->typeId = result->picture.TypeId();
  return result;
}

// ---- sizes ----

struct SizeCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores and must be unique within its instantiation.
  const char* name;
  Bytes file;
  int32_t width, height;
};
// GoogleTest finds this by argument type and uses it to describe the parameter; without it, the
// struct would be printed as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }


class MetafileSize : public ::testing::TestWithParam<SizeCase> {};

// The files have no drawing records, so the canvas must be plain white. Reading the last corner as
// well as the first checks that the pixels really reach the reported width and height.
TEST_P(MetafileSize, FollowsTheHeaderAt96DpiWithin4000) {
  const auto r = ReadMetafile(GetParam().file);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->width, GetParam().width);
  EXPECT_EQ(r->height, GetParam().height);
  EXPECT_EQ(r->bits, 24);
  EXPECT_EQ(r->typeId, type_id::kWmf);
  EXPECT_EQ(r->At(0, 0), kWhite);
  EXPECT_EQ(r->At(r->width - 1, r->height - 1), kWhite);
}

// Placeable files give box / units per inch * 96, whatever the box's origin or direction: 23 units
// at 1440 make 1.53, so 2 pixels, and 22 make 1.47, so 1. Enhanced files take their bounds as
// pixels, right minus left: -50 to 70 is 120. If a side passes 4000, both shrink by one factor:
// 3000 x 9000 is scaled by 4000/9000 to 1333 x 4000. The sliver's height would come to 0.2 and is
// held at 1 instead of vanishing.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetafileSize,
    ::testing::Values(SizeCase{"wmf1440x720at1440", Wmf().Placeable(0, 0, 1440, 720, 1440), 96, 48},
                      SizeCase{"wmfOffsetBox", Wmf().Placeable(-500, 300, 940, 1020, 1440), 96, 48},
                      SizeCase{"wmfReversedBox", Wmf().Placeable(1440, 720, 0, 0, 1440), 96, 48},
                      SizeCase{"wmfRoundsToNearest", Wmf().Placeable(0, 0, 23, 22, 1440), 2, 1},
                      SizeCase{"wmfMetric", Wmf().Placeable(0, 0, 2540, 1270, 2540), 96, 48},
                      SizeCase{"emf10000x5000", Emf().Build(0, 0, 10000, 5000), 4000, 2000},
                      SizeCase{"emfTall", Emf().Build(0, 0, 5000, 10000), 2000, 4000},
                      SizeCase{"emfBothLimits", Emf().Build(0, 0, 3000, 9000), 1333, 4000},
                      SizeCase{"emfSliver", Emf().Build(0, 0, 20000, 1), 4000, 1},
                      SizeCase{"emfOffsetBounds", Emf().Build(-50, 10, 70, 40), 120, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refused files ----

Bytes Patched(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  // Works on its own copy, so the shared good files stay intact. at() throws when an offset lies
  // past the end, so a wrong offset in a case cannot go unnoticed.
  for (uint8_t v : bytes) b.at(at++) = v;
  return b;
}

struct RefuseCase {
  const char* name;
  Bytes file;
  // Compared as a whole string. "corrupted WMF" stands for a header that cannot be accepted,
  // "empty WMF" for a valid header whose picture has no area.
  const char* error;
};
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }


class MetafileRefused : public ::testing::TestWithParam<RefuseCase> {};

// Besides the text, a refused file must leave no pixels in the picture, so that a caller cannot
// show a half-made canvas.
TEST_P(MetafileRefused, WithItsText) {
  const auto r = ReadMetafile(GetParam().file);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, GetParam().error);
  EXPECT_FALSE(r->picture.HasPixels());
}

// Sound files without drawing records, from which the refused cases are cut or patched. This one
// has 46 bytes: 22 of placeable header, 18 of metafile header and 6 of end record.
const Bytes kGoodWmf = Wmf().Placeable(0, 0, 1440, 720, 1440);
// 128 bytes: the 108-byte header record and the 20-byte end record.
const Bytes kGoodEmf = Emf().Build(0, 0, 100, 50);

// The placeable checksum sits at byte 20 and covers only the 20 bytes before it. Patches at 22
// (metafile type) and 28 (metafile size) therefore leave it valid and reach their own checks, and
// Placeable() computes a matching one for the units of 0 and 2541. 2541 is just past the 2540 that
// wmfMetric reads successfully. In the enhanced file, byte 40 begins the signature and byte 0 the
// record type. wmfBelowHalfPixel has 7 * 96 / 1440 = 0.47 pixels of width, which rounds to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetafileRefused,
    ::testing::Values(
        RefuseCase{"wmfWithoutPlaceableHeader", Wmf().Rectangle(0, 0, 10, 10).Plain(), "corrupted WMF"},
        RefuseCase{"badChecksum", Patched(kGoodWmf, 20, {0x12, 0x34}), "corrupted WMF"},
        RefuseCase{"unitsPerInchZero", Wmf().Placeable(0, 0, 10, 10, 0), "corrupted WMF"},
        RefuseCase{"unitsPerInchAbove2540", Wmf().Placeable(0, 0, 10, 10, 2541), "corrupted WMF"},
        RefuseCase{"metafileType3", Patched(kGoodWmf, 22, {3, 0}), "corrupted WMF"},
        RefuseCase{"metafileSizeBeyondFile", Patched(kGoodWmf, 28, {0xFF, 0xFF, 0, 0}), "corrupted WMF"},
        RefuseCase{"placeableHeaderOnly", Bytes(kGoodWmf.begin(), kGoodWmf.begin() + 30), "corrupted WMF"},
        RefuseCase{"emfBadSignature", Patched(kGoodEmf, 40, {'X'}), "corrupted WMF"},
        RefuseCase{"emfNotHeaderRecord", Patched(kGoodEmf, 0, {2}), "corrupted WMF"},
        RefuseCase{"emfShorterThanHeader", Bytes(kGoodEmf.begin(), kGoodEmf.begin() + 100), "corrupted WMF"},
        RefuseCase{"emptyFile", Bytes(), "corrupted WMF"},
        RefuseCase{"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "corrupted WMF"},
        RefuseCase{"wmfZeroWidth", Wmf().Placeable(5, 0, 5, 720, 1440), "empty WMF"},
        RefuseCase{"wmfBelowHalfPixel", Wmf().Placeable(0, 0, 7, 720, 1440), "empty WMF"},
        RefuseCase{"emfZeroHeight", Emf().Build(0, 7, 100, 7), "empty WMF"},
        RefuseCase{"emfNegativeWidth", Emf().Build(100, 0, 0, 50), "empty WMF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Drawing work is bounded per file: fills count the canvas area of their box, strokes their
// length times the pen. 20 KB of fills over the whole canvas are refused instead of keeping
// the player busy for minutes (a megabyte of them would take minutes), while thousands of
// long thin lines, whose boxes also cover the canvas, are drawn.
TEST(MetafileRead, DrawingWorkIsBounded) {
  Wmf floods;
  floods.RedNoPen();
  // The raster operation comes low word first, then height, width, y and x. Each fill covers 2048
  // x 2048, about 4.2 million pixels, so 1100 of them ask for some 4.6 billion, from records of
  // only 18 bytes each.
  for (int i = 0; i < 1100; ++i) floods.Add(0x061D, {0x0021, 0x00F0, 2048, 2048, 0, 0});  // PATBLT, PATCOPY
  const auto refused = ReadMetafile(floods.Placeable(0, 0, 2048, 2048, 96));
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "WMF: more drawing than a file may ask for");
  EXPECT_FALSE(refused->picture.HasPixels());

  Wmf lines;
  lines.Pen(0, 1, kBlack).Select(0);
  // Each diagonal is about 2900 pixels long, so 5000 of them at width 1 come to roughly 14.5
  // million pixels. Counted by their boxes they would come to about 21 billion, more than the
  // refused fills above, so this half fails if strokes are ever charged by box.
  for (int i = 0; i < 5000; ++i) lines.Add(0x0214, {0, 0}).Add(0x0213, {2047, 2047});  // MOVETO, LINETO
  const auto drawn = ReadMetafile(lines.Placeable(0, 0, 2048, 2048, 96));
  ASSERT_TRUE(drawn->ok) << drawn->error;
  EXPECT_EQ(drawn->width, 2048);
}

// ---- drawing ----

struct Probe {
  int32_t x, y;  // from the top
  // In the layout that Read::At returns, red in the low byte.
  uint32_t color;
};

// A file and the points to look at after playing it. Points outside a shape matter as much as
// those inside: they show that the shape ended where it should.
struct DrawCase {
  const char* name;
  Bytes file;
  std::vector<Probe> probes;
};
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }


class MetafileDrawing : public ::testing::TestWithParam<DrawCase> {};

// Colours are compared exactly, so a probe must lie where one colour covers the whole pixel; a
// blended edge pixel would not match.
TEST_P(MetafileDrawing, PutsColoursWhereTheRecordsSay) {
  const auto r = ReadMetafile(GetParam().file);
  ASSERT_TRUE(r->ok) << r->error;
  for (const Probe& p : GetParam().probes)
    EXPECT_EQ(r->At(p.x, p.y), p.color) << "at " << p.x << ", " << p.y;
}

// A red rectangle over x 20..60, y 10..40 of a 100 x 50 canvas: inside, and outside on each side.
const std::vector<Probe> kRectProbes = {{40, 25, kRed}, {22, 12, kRed},  {57, 37, kRed},  {10, 25, kWhite},
                                        {70, 25, kWhite}, {40, 5, kWhite}, {40, 45, kWhite}};

Bytes DibRecordEmf(uint32_t type) {
  // STRETCHDIBITS (81): the 2 x 2 bitmap stretched over 20..60 x 10..50.
  const Bytes dib = Dib2x2();
  // The payload starts after the 8 bytes of type and size that AddBytes writes, while the offsets
  // in it count from the start of the record. The 18 fields below take 72 bytes, so the bitmap
  // header lies at 8 + 72 = 80 and the pixels at 80 + 40 = 120.
  Bytes p;
  for (int32_t v : {0, 0, 100, 50}) PutLe32(p, uint32_t(v));  // bounds
  // Destination x and y, source x and y, then source width and height. The destination size comes
  // last, after the raster operation.
  for (int32_t v : {20, 10, 0, 0, 2, 2}) PutLe32(p, uint32_t(v));
  PutLe32(p, 80);        // offBmi
  PutLe32(p, 40);        // cbBmi
  PutLe32(p, 120);       // offBits
  PutLe32(p, 16);        // cbBits
  PutLe32(p, 0);         // usage
  PutLe32(p, 0xCC0020);  // SRCCOPY
  // Destination width and height: from 20, 10 this reaches 60, 50, the lower edge of the canvas.
  PutLe32(p, 40);
  PutLe32(p, 40);
  p.insert(p.end(), dib.begin(), dib.end());
  return Emf().AddBytes(type, p).Build(0, 0, 100, 50);
}

Bytes StretchDibWmf() {
  Bytes p;
  PutLe32(p, 0xCC0020);
  // Parameters in reverse order, as Windows metafiles store them: colour usage, source height and
  // width, source y and x, destination height and width, destination y and x. The target is thus x
  // 20..60, y 10..50, the same as in DibRecordEmf. No offsets are stored; the bitmap simply
  // follows.
  for (int16_t v : {0, 2, 2, 0, 0, 40, 40, 10, 20}) PutLe16(p, uint16_t(v));
  const Bytes dib = Dib2x2();
  p.insert(p.end(), dib.begin(), dib.end());
  return Wmf().AddBytes(0x0F43, p).Placeable(0, 0, 100, 50, 96);
}

// Each bitmap pixel becomes a 20 x 20 block, probed at its middle. Red at the upper left and green
// below it show that the bottom-up rows were turned the right way; a flipped bitmap would swap
// them.
const std::vector<Probe> kDibProbes = {{30, 20, kRed}, {50, 20, kBlue}, {30, 40, kGreen}, {50, 40, kWhite},
                                       {10, 20, kWhite}};

// Scalar parameters are stored last one first, so MOVETO {25, 10} means x 10, y 25, while polygon
// points keep x before y. Objects take the lowest free slot in order of creation. In
// windowOrgAndExt, x 0 maps to (0 + 100) * 100 / 500 = 20 and y -50 to (-50 + 100) * 50 / 250 =
// 10. The 6-wide pen at y 25 covers about 22 to 28, so 23 is green and 30 white. The damaged
// record claims 65535 words, and the rectangle before it must survive.
INSTANTIATE_TEST_SUITE_P(
    Wmf, MetafileDrawing,
    ::testing::Values(
        DrawCase{"rectangle", Wmf().RedNoPen().Rectangle(20, 10, 60, 40).Placeable(0, 0, 100, 50, 96), kRectProbes},
        DrawCase{"boxScaledToCanvas",  // 1000 x 500 units at 960 per inch: one pixel is ten units
                 Wmf().RedNoPen().Rectangle(200, 100, 600, 400).Placeable(0, 0, 1000, 500, 960), kRectProbes},
        DrawCase{"windowOrgAndExt",
                 Wmf().Add(0x020B, {-100, -100}).Add(0x020C, {250, 500})
                     .RedNoPen().Rectangle(0, -50, 200, 100).Placeable(0, 0, 100, 50, 96),
                 kRectProbes},
        DrawCase{"polygon",
                 Wmf().RedNoPen().Add(0x0324, {4, 20, 10, 60, 10, 60, 40, 20, 40}).Placeable(0, 0, 100, 50, 96),
                 kRectProbes},
        DrawCase{"ellipse",
                 Wmf().RedNoPen().Add(0x0418, {40, 60, 10, 20}).Placeable(0, 0, 100, 50, 96),
                 {{40, 25, kRed}, {21, 11, kWhite}, {59, 39, kWhite}}},
        DrawCase{"thickPenLine",
                 Wmf().Pen(0, 6, kGreen).Select(0).Add(0x0214, {25, 10}).Add(0x0213, {25, 90})
                     .Placeable(0, 0, 100, 50, 96),
                 {{50, 25, kGreen}, {50, 23, kGreen}, {50, 30, kWhite}, {95, 25, kWhite}}},
        DrawCase{"saveAndRestoreContext",
                 Wmf().Brush(0, kBlue).Select(0).Pen(5, 0, 0).Select(1).Add(0x001E, {}).Brush(0, kRed).Select(2)
                     .Add(0x0127, {-1}).Rectangle(20, 10, 60, 40).Placeable(0, 0, 100, 50, 96),
                 {{40, 25, kBlue}}},
        DrawCase{"deletedSlotIsReused",  // the third object lands in the freed slot 0
                 Wmf().Brush(0, kBlue).Pen(5, 0, 0).Select(1).Add(0x01F0, {0}).Brush(0, kRed).Select(0)
                     .Rectangle(20, 10, 60, 40).Placeable(0, 0, 100, 50, 96),
                 {{40, 25, kRed}}},
        DrawCase{"stretchDib", StretchDibWmf(), kDibProbes},
        DrawCase{"damagedRecordEndsPlayback",
                 Wmf().RedNoPen().Rectangle(20, 10, 60, 40).Raw({0xFF, 0xFF, 0, 0, 0x1B, 0x04})
                     .Placeable(0, 0, 100, 50, 96),
                 kRectProbes}),
    [](const auto& info) { return std::string(info.param.name); });

// Here records name their object slot themselves, from 1 up, and a set top bit picks a stock
// object: 0x80000004 black brush, 0x80000005 null brush, 0x80000008 null pen. offsetBounds
// subtracts the bounds' origin, 120 - 100 = 20. Between records 59 and 60 shapes only build a
// path, which 62 fills and 64 strokes. In restoreDropsClipAndBrush, the probe at 5, 5 lies outside
// the dropped clip, and blue there proves both parts of the restore. Hatch lines fall where a
// coordinate modulo 8 is 4, as for x 44 and y 20.
INSTANTIATE_TEST_SUITE_P(
    Emf, MetafileDrawing,
    ::testing::Values(
        DrawCase{"rectangle", Emf().RedNoPen().Rectangle(20, 10, 60, 40).Build(0, 0, 100, 50), kRectProbes},
        DrawCase{"offsetBounds", Emf().RedNoPen().Rectangle(120, 110, 160, 140).Build(100, 100, 200, 150),
                 kRectProbes},
        DrawCase{"polygon16",
                 Emf().RedNoPen().Add(86, {0, 0, 0, 0, 4, 20 | 10 << 16, 60 | 10 << 16, 60 | 40 << 16, 20 | 40 << 16})
                     .Build(0, 0, 100, 50),
                 kRectProbes},
        DrawCase{"polyPolygonWithHole",  // even-odd: the inner square stays white
                 Emf().RedNoPen().Add(8, {0, 0, 0, 0, 2, 8, 4, 4, 20, 10, 60, 10, 60, 40, 20, 40, 30, 20, 50, 20,
                                          50, 30, 30, 30})
                     .Build(0, 0, 100, 50),
                 {{22, 12, kRed}, {40, 25, kWhite}, {70, 25, kWhite}}},
        DrawCase{"anisotropicMapping",  // window 0..1000 onto viewport 0..100
                 Emf().Add(17, {8}).Add(9, {1000, 1000}).Add(11, {100, 100}).RedNoPen()
                     .Rectangle(200, 100, 600, 400).Build(0, 0, 100, 50),
                 kRectProbes},
        DrawCase{"metricMappingPointsUp",  // 0.1 mm units, y up: 1 unit is one pixel here
                 Emf().Add(17, {2}).RedNoPen().Rectangle(20, -10, 60, -40).Build(0, 0, 100, 50),
                 kRectProbes},
        DrawCase{"worldTransform",  // scale 2, then moved by 20, 10
                 Emf().AddBytes(35, [] {
                        Bytes b;
                        // The order is m11, m12, m21, m22, dx, dy. The rectangle's far corner 20,
                        // 15 lands on 20 * 2 + 20 = 60 and 15 * 2 + 10 = 40.
                        for (float f : {2.0f, 0.0f, 0.0f, 2.0f, 20.0f, 10.0f}) {
                          uint32_t u;
                          // The record stores the float's bits, so they are copied unchanged; a
                          // conversion to uint32_t would turn 2.0 into the integer 2.
                          std::memcpy(&u, &f, 4);
                          PutLe32(b, u);
                        }
                        return b;
                      }()).RedNoPen().Rectangle(0, 0, 20, 15).Build(0, 0, 100, 50),
                 kRectProbes},
        DrawCase{"pathBracket",
                 Emf().RedNoPen().Add(59, {}).Rectangle(20, 10, 60, 40).Add(60, {}).Add(62, {0, 0, 0, 0})
                     .Build(0, 0, 100, 50),
                 kRectProbes},
        DrawCase{"strokedPathIsNotFilled",
                 Emf().RedNoPen().Pen(2, 0, 4, kBlack).Select(2).Add(59, {}).Rectangle(20, 10, 60, 40).Add(60, {})
                     .Add(64, {0, 0, 0, 0}).Build(0, 0, 100, 50),
                 {{40, 25, kWhite}, {20, 25, kBlack}}},
        DrawCase{"clipRectangle",
                 Emf().Add(30, {20, 10, 60, 40}).RedNoPen().Rectangle(0, 0, 100, 50).Build(0, 0, 100, 50),
                 kRectProbes},
        DrawCase{"restoreDropsClipAndBrush",
                 Emf().Brush(1, 0, kBlue).Select(1).Select(0x80000008).Add(33, {}).Add(30, {20, 10, 60, 40})
                     .Brush(2, 0, kRed).Select(2).Add(34, {-1}).Rectangle(0, 0, 100, 50).Build(0, 0, 100, 50),
                 {{5, 5, kBlue}, {40, 25, kBlue}}},
        DrawCase{"pieLeftHalf",  // from the top point counter-clockwise to the bottom point
                 Emf().RedNoPen().Add(47, {0, 0, 100, 50, 50, 0, 50, 50}).Build(0, 0, 100, 50),
                 {{30, 25, kRed}, {70, 25, kWhite}}},
        DrawCase{"clockwisePieRightHalf",
                 Emf().Add(57, {2}).RedNoPen().Add(47, {0, 0, 100, 50, 50, 0, 50, 50}).Build(0, 0, 100, 50),
                 {{30, 25, kWhite}, {70, 25, kRed}}},
        DrawCase{"roundRectCornersStayWhite",
                 Emf().RedNoPen().Add(44, {20, 10, 60, 40, 20, 20}).Build(0, 0, 100, 50),
                 {{40, 25, kRed}, {21, 11, kWhite}, {40, 11, kRed}}},
        DrawCase{"stockBlackBrush", Emf().Select(0x80000004).Select(0x80000008).Rectangle(20, 10, 60, 40)
                                        .Build(0, 0, 100, 50),
                 {{40, 25, kBlack}, {10, 25, kWhite}}},
        DrawCase{"nullBrushLeavesInside",
                 Emf().Select(0x80000005).Pen(1, 0, 3, kRed).Select(1).Rectangle(20, 10, 60, 40).Build(0, 0, 100, 50),
                 {{40, 25, kWhite}, {20, 25, kRed}, {40, 10, kRed}}},
        DrawCase{"stretchDibits", DibRecordEmf(81), kDibProbes},
        DrawCase{"hatchedBrushCross",  // 8 x 8 tiles from the canvas corner, lines at 4
                 Emf().Brush(1, 2, kBlue, 4).Select(1).Select(0x80000008).Rectangle(20, 10, 60, 40)
                     .Build(0, 0, 100, 50),
                 {{44, 19, kBlue}, {41, 20, kBlue}, {41, 19, kWhite}, {10, 20, kWhite}}},
        DrawCase{"dibPatternBrush",  // the 2 x 2 bitmap repeated from the canvas corner
                 Emf().AddBytes(94, [] {
                        Bytes p;
                        // Slot 1, colour usage 0, then offset and size of the bitmap header and of
                        // the pixels. Six fields after the 8-byte record head put the header at 32
                        // and the pixels at 32 + 40 = 72. Even canvas columns and rows then show
                        // the bitmap's left column and top row.
                        for (uint32_t v : {1u, 0u, 32u, 40u, 72u, 16u}) PutLe32(p, v);
                        const Bytes dib = Dib2x2();
                        p.insert(p.end(), dib.begin(), dib.end());
                        return p;
                      }()).Select(1).Select(0x80000008).Rectangle(20, 10, 60, 40).Build(0, 0, 100, 50),
                 {{40, 20, kRed}, {41, 20, kBlue}, {40, 21, kGreen}, {41, 21, kWhite}, {10, 20, kWhite}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- text ----

Bytes Utf16(const std::u16string& s) {
  // No terminator is added. Text records carry their own character count, and the face name is
  // padded with zeros by its caller.
  Bytes b;
  for (char16_t c : s) PutLe16(b, c);
  return b;
}

// EXTCREATEFONTINDIRECTW in slot 1 with the given face, then EXTTEXTOUTW of "HHHH" at 10, 10.
Bytes EmfText(const std::u16string& face, int32_t height) {
  Bytes font;
  // Slot, height, width, escapement, orientation and weight. A negative height gives the size of
  // the characters themselves, so -20 asks for 20 units without the internal leading.
  for (int32_t v : {1, height, 0, 0, 0, 700}) PutLe32(font, uint32_t(v));
  // These two zero fields stand for the eight one-byte settings, from italic to pitch and family.
  PutLe32(font, 0);
  PutLe32(font, 0);
  Bytes name = Utf16(face);
  // The face field is fixed at 32 UTF-16 units. A name of 32 units or more would fill it or be
  // cut, leaving no terminating zero.
  name.resize(64, 0);
  font.insert(font.end(), name.begin(), name.end());
  Bytes text;
  // Bounds, graphics mode, two scales, the reference point 10, 10, 4 characters, the string's
  // offset, options, a rectangle and the offset of the spacing array. These 17 fields and the
  // record head take 68 + 8 = 76 bytes, which is where the string starts. The spacing offset is 0,
  // so the advances have to come from the font.
  for (int32_t v : {0, 0, 100, 50, 1, 0, 0, 10, 10, 4, 76, 0, 0, 0, 0, 0, 0}) PutLe32(text, uint32_t(v));
  const Bytes chars = Utf16(u"HHHH");
  text.insert(text.end(), chars.begin(), chars.end());
  // The font has to be selected before the text record is played. Record 22 with 0 aligns the
  // text's top left corner to the reference point, which the pixel checks rely on, and record 18
  // with 1 makes the background transparent.
  return Emf().AddBytes(82, font).Select(1).Add(22, {0}).Add(18, {1}).AddBytes(84, text).Build(0, 0, 100, 50);
}

// Counts pixels in a box whose right and lower edges are excluded. Only the red byte is looked at,
// which is enough for black text on white; red text would not be counted.
int DarkPixels(const Read& r, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  int dark = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) dark += (r.At(x, y) & 0xFF) < 128;
  return dark;
}

TEST(MetafileText, DrawsWithAnyFontNameBelowAndRightOfTheReference) {
  // Whichever font ends up being used, the exact glyphs are unknown, so the test asks only for
  // some dark pixels in the text area. The boxes that must stay clean stop before row 9 and column
  // 9, which leaves one pixel for glyph edges that bleed over the reference point.
  for (const std::u16string face : {u"DejaVu Sans", u"No Such Font At All", u""}) {
    const auto r = ReadMetafile(EmfText(face, -20));
    ASSERT_TRUE(r->ok) << r->error;
    EXPECT_GT(DarkPixels(*r, 10, 10, 100, 35), 20);  // top-aligned: the glyphs hang below y 10
    EXPECT_EQ(DarkPixels(*r, 0, 0, 100, 9), 0);
    EXPECT_EQ(DarkPixels(*r, 0, 0, 9, 50), 0);
  }
}

TEST(MetafileText, WmfTextOut) {
  Bytes p;
  // TEXTOUT holds the length, the string filled up to an even number of bytes, then y and x. The
  // zero after the three letters is that filler and is not counted in the length.
  PutLe16(p, 3);
  p.insert(p.end(), {'H', 'H', 'H', 0});
  for (int16_t v : {10, 10}) PutLe16(p, uint16_t(v));
  Bytes font;
  // Height, width, escapement, orientation and weight, 16 bits each here. Eight one-byte settings
  // follow, then a 32-byte face name: 5 letters of "Arial" and 27 zeros.
  for (int16_t v : {-20, 0, 0, 0, 400}) PutLe16(font, uint16_t(v));
  font.resize(font.size() + 8, 0);
  for (char c : std::string("Arial")) font.push_back(uint8_t(c));
  font.resize(font.size() + 27, 0);
  // The font is the first object created, so it sits in slot 0. No alignment record is needed,
  // because the default already hangs the text below and to the right of its reference point.
  const auto r = ReadMetafile(Wmf().AddBytes(0x02FB, font).Select(0).AddBytes(0x0521, p).Placeable(0, 0, 100, 50, 96));
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_GT(DarkPixels(*r, 10, 10, 100, 35), 20);
}

// ---- damaged records: read safely, what came before them still drawn ----

struct DamageCase {
  const char* name;
  Bytes file;
  // The default is the inside of the red rectangle each case draws first, x 20..60 and y 10..40. A
  // case names another colour only where its odd record is still expected to paint over that
  // point.
  uint32_t center = kRed;  // what (40, 25) shows afterwards
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }


class MetafileDamage : public ::testing::TestWithParam<DamageCase> {};

// Damage after a valid header must not turn the read into a failure: the picture drawn so far is
// the result.
TEST_P(MetafileDamage, ReadsWithoutHarm) {
  const auto r = ReadMetafile(GetParam().file);
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->At(40, 25), GetParam().center);  // the rectangle drawn before the damage, as a rule
}

// The smallest value is built by subtraction because 0x80000000 is an unsigned literal, which the
// braced int32_t lists of the cases would reject as narrowing.
constexpr int32_t kMax = 0x7FFFFFFF, kMin = -0x7FFFFFFF - 1;

// Returned by value, so each case appends its damage to a builder of its own.
Emf RedRect() { return Emf().RedNoPen().Rectangle(20, 10, 60, 40); }
Wmf RedRectWmf() { return Wmf().RedNoPen().Rectangle(20, 10, 60, 40); }

// A STRETCHDIBITS record with a bitmap header chosen by the case, stretched over the whole 100 x
// 50 canvas. If such a bitmap were painted, the centre would lose its red, so an unchanged centre
// shows that it was skipped.
Bytes DibEmf(std::initializer_list<int32_t> header, uint32_t bitsSize) {
  Bytes p;
  for (int32_t v : {0, 0, 100, 50, 0, 0, 0, 0, 2, 2, 80, 40, 120, int32_t(bitsSize), 0, 0xCC0020, 100, 50})
    PutLe32(p, uint32_t(v));
  for (int32_t v : header) PutLe32(p, uint32_t(v));
  // 72 bytes of fields and a 40-byte bitmap header make 112, so `header` must hold ten values; any
  // other number would shift the pixels away from offset 120. The rest is filled with 0x55 up to
  // the size the record claims.
  p.resize(112 + bitsSize, 0x55);
  return RedRect().AddBytes(81, p).Build(0, 0, 100, 50);
}

// Sizes and counts are set beyond what follows them: emfRecordLongerThanFile claims 256 bytes
// where 28 are left. A record size of 0 would keep a player that trusted it on the same spot
// forever. dibBitsShort needs 200 rows of 600 bytes but brings 16 in all, and dibHeightMinInt has
// a height whose negation does not fit 32 bits. Text cases place their text at 60, 45, below and
// right of the probed point, so glyphs that do get drawn cannot disturb it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetafileDamage,
    ::testing::Values(
        DamageCase{"emfRecordLongerThanFile", RedRect().Raw({43, 0, 0, 0, 0, 1, 0, 0}).Build(0, 0, 100, 50)},
        DamageCase{"emfRecordSizeZero", RedRect().Raw({43, 0, 0, 0, 0, 0, 0, 0}).Build(0, 0, 100, 50)},
        DamageCase{"emfRecordSizeUnaligned", RedRect().Raw({43, 0, 0, 0, 10, 0, 0, 0}).Build(0, 0, 100, 50)},
        DamageCase{"emfTruncatedEnd", [] {
                     Bytes b = RedRect().Build(0, 0, 100, 50);
                     // Leaves 7 of the end record's 20 bytes, fewer than the 8 that type and size
                     // alone need.
                     b.erase(b.end() - 13, b.end());
                     return b;
                   }()},
        DamageCase{"polygonCountBeyondRecord", RedRect().Add(3, {0, 0, 0, 0, kMax, 1, 1}).Build(0, 0, 100, 50)},
        DamageCase{"polyPolygonCountsBeyondTotal",
                   RedRect().Add(8, {0, 0, 0, 0, 2, 3, kMax, 3, 1, 1, 2, 2, 3, 3}).Build(0, 0, 100, 50)},
        DamageCase{"polyPolygonTooManyPolygons", RedRect().Add(91, {0, 0, 0, 0, kMax, 0}).Build(0, 0, 100, 50)},
        DamageCase{"objectIndicesOutOfRange",
                   RedRect().Select(9999).Add(40, {kMax}).Brush(70000, 0, kBlue).Select(70000).Select(0x80001234)
                       .Build(0, 0, 100, 50, 4)},
        DamageCase{"hugeCoordinates",
                   RedRect().Pen(2, 0, kMax, kBlue).Select(2).Add(42, {kMin, kMin, kMax, kMax})
                       .Add(54, {kMax, kMin}).Add(45, {kMin, 0, kMax, 1, 0, 0, 5, 5}).Build(0, 0, 100, 50),
                   kBlue},  // the widest pen's line from 0, 0 runs across
        DamageCase{"degenerateMappings",
                   RedRect().Add(17, {8}).Add(9, {0, 0}).Add(11, {kMax, kMin}).Rectangle(0, 0, 1, 1)
                       .Add(36, {0, 0, 0, 0, 0, 0, 4}).Add(17, {7}).Add(9, {1, kMax}).Rectangle(kMin, kMin, kMax, kMax)
                       .Add(32, {1, 0, 1, 0}).Build(0, 0, 100, 50)},
        DamageCase{"nanWorldTransformIgnored",
                   RedRect().Add(35, {0x7FC00000, 0, 0, 0x7FC00000, 0, 0}).Add(43, {0, 0, 1, 1})
                       .Build(0, 0, 100, 50)},
        DamageCase{"restoreWithoutSaveAndDeepSaves", [] {
                     Emf e = RedRect();
                     // Nothing has been saved yet, so none of these three restores has a state to
                     // return to. Negative numbers count back from the latest save, positive ones
                     // count from the first.
                     e.Add(34, {-5}).Add(34, {kMax}).Add(34, {kMin});
                     for (int i = 0; i < 3000; ++i) e.Add(33, {});
                     // Level 1 is the first of the 3000 saves, so this unwinds the whole stack at
                     // once; the -1 then asks for one more.
                     e.Add(34, {1}).Add(34, {-1});
                     return e.Build(0, 0, 100, 50);
                   }()},
        DamageCase{"hugeFontAndText",
                   RedRect().Add(82, {1, kMin, 0, 0, 0, 0, 0, 0}).Select(1)
                       .Add(84, {0, 0, 0, 0, 1, 0, 0, 60, 45, kMax, 76, 0, 0, 0, 0, 0, 0})
                       .Add(84, {0, 0, 0, 0, 1, 0, 0, 60, 45, 2, kMax, 0, 0, 0, 0, 0, kMax})
                       .Add(84, {0, 0, 0, 0, 1, 0, 0, 60, 45, 1, 76, 0, 0, 0, 0, 0, 0, 'W'})
                       .Build(0, 0, 100, 50)},
        DamageCase{"lonelySurrogatesAndNul", [] {
                     Bytes text;
                     for (int32_t v : {0, 0, 0, 0, 1, 0, 0, 60, 45, 4, 76, 0, 0, 0, 0, 0, 0}) PutLe32(text, uint32_t(v));
                     // A high surrogate without its partner, a zero inside the counted text, a low
                     // surrogate on its own, then a plain A.
                     for (int c : {0xD800, 0, 0xDC00, 0x41}) PutLe16(text, c);
                     return RedRect().AddBytes(84, text).Build(0, 0, 100, 50);
                   }()},
        DamageCase{"dibTooWide", DibEmf({40, 1 << 30, 2, 1 | 24 << 16, 0, 0, 0, 0, 0, 0}, 16)},
        DamageCase{"dibBitsShort", DibEmf({40, 200, 200, 1 | 24 << 16, 0, 0, 0, 0, 0, 0}, 16)},
        DamageCase{"dibHeightMinInt", DibEmf({40, 2, kMin, 1 | 24 << 16, 0, 0, 0, 0, 0, 0}, 16)},
        DamageCase{"dibRleNotTaken", DibEmf({40, 2, 2, 1 | 8 << 16, 1, 0, 0, 0, 0, 0}, 16)},
        DamageCase{"dibPaletteBeyondInfo", DibEmf({40, 2, 2, 1 | 8 << 16, 0, 0, 0, 0, kMax, 0}, 16),
                   kBlack},  // drawn, with the missing palette black
        DamageCase{"dibOffsetsOutside", RedRect().Add(81, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, kMax, 40, kMax, 16, 0,
                                                           0xCC0020, 10, 10})
                                            .Build(0, 0, 100, 50)},
        DamageCase{"clipRegionCountBeyondRecord",
                   RedRect().Add(75, {48, 5, 32, 1, kMax, 0, 0, 0, 0, 0}).Build(0, 0, 100, 50)},
        DamageCase{"wmfRecordLongerThanFile", RedRectWmf().Raw({0, 0, 1, 0, 0x1B, 0x04}).Placeable(0, 0, 100, 50, 96)},
        DamageCase{"wmfRecordSizeZero", RedRectWmf().Raw({0, 0, 0, 0, 0x1B, 0x04}).Placeable(0, 0, 100, 50, 96)},
        DamageCase{"wmfPolygonCountBeyondRecord", RedRectWmf().Add(0x0324, {30000, 1, 1}).Placeable(0, 0, 100, 50, 96)},
        DamageCase{"wmfPolyPolygonCounts",
                   RedRectWmf().Add(0x0538, {2, 2, 30000, 1, 1, 2, 2}).Add(0x0538, {30000})
                       .Placeable(0, 0, 100, 50, 96)},
        DamageCase{"wmfTextLengthBeyondRecord",
                   RedRectWmf().Add(0x0521, {30000, 0x4141}).Add(0x0A32, {0, 0, 30000, 6})
                       .Placeable(0, 0, 100, 50, 96)},
        DamageCase{"wmfObjectTableFull", [] {
                     Wmf w = RedRectWmf();
                     // The header announces only two objects, and the red brush and null pen
                     // already hold both slots, so none of these brushes has a place to go. The
                     // index 60000 used below lies far outside the table.
                     for (int i = 0; i < 20; ++i) w.Brush(0, kBlue);
                     return w.Select(60000).Add(0x01F0, {60000}).Placeable(0, 0, 100, 50, 96, 2);
                   }()},
        DamageCase{"wmfTruncatedDib", RedRectWmf().Add(0x0F43, {0x20, 0xCC, 0, 2, 2, 0, 0, 40, 40, 0, 0, 40, 0, 2, 0, 2})
                                          .Placeable(0, 0, 100, 50, 96)},
        DamageCase{"wmfZeroWindowExt",
                   RedRectWmf().Add(0x020C, {0, 0}).Rectangle(0, 0, 10, 10).Add(0x0410, {0, 1, 0, 1})
                       .Placeable(0, 0, 100, 50, 96)}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte of a metafile that uses most record kinds, set in turn to values that break
// sizes, counts and offsets: each read either fails with a text or succeeds, and never
// touches memory outside its buffers (the sanitizer build checks that).
TEST(MetafileDamage, EveryByteChangedReadsSafely) {
  // The three files come to 384, 162 and 264 bytes, so the loops below make 2430 reads. Every
  // record added here costs three more reads per byte.
  const Bytes dibRecord = DibRecordEmf(81);
  const Bytes emf = Emf()
                        .RedNoPen()
                        .Rectangle(20, 10, 60, 40)
                        .Add(86, {0, 0, 0, 0, 3, 1 | 1 << 16, 5 | 1 << 16, 5 | 5 << 16})
                        .Add(8, {0, 0, 0, 0, 1, 3, 3, 1, 1, 5, 1, 5, 5})
                        .Add(47, {0, 0, 100, 50, 50, 0, 50, 50})
                        .Add(30, {1, 1, 99, 49})
                        .Add(33, {})
                        .Add(34, {-1})
                        .Build(0, 0, 100, 50);
  const Bytes wmf = RedRectWmf()
                        .Add(0x0324, {3, 1, 1, 5, 1, 5, 5})
                        .Add(0x0538, {1, 3, 1, 1, 5, 1, 5, 5})
                        .Add(0x0521, {2, 0x4141, 5, 5})
                        .Placeable(0, 0, 100, 50, 96);
  for (const Bytes& original : {emf, wmf, dibRecord}) {
    for (size_t at = 0; at < original.size(); ++at) {
      // Placed in the top byte of a 32-bit field, 0x7F gives a huge positive number and 0xFF a
      // negative one; 0x00 clears sizes and counts.
      for (uint8_t value : {uint8_t(0x00), uint8_t(0x7F), uint8_t(0xFF)}) {
        // A fresh copy each time, so that exactly one position differs from the good file and a
        // failure points to a single byte.
        Bytes file = original;
        file[at] = value;
        const auto r = ReadMetafile(file);
        // Both outcomes are allowed, since many bytes are harmless to change or already hold the
        // value. Success still has to respect the 4000-pixel limit, whatever size the changed
        // header claims.
        if (r->ok) {
          EXPECT_LE(r->width, 4000);
          EXPECT_LE(r->height, 4000);
        } else {
          EXPECT_FALSE(r->error.empty());
        }
      }
    }
  }
}

}  // namespace
