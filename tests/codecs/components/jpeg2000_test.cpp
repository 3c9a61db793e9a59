// The JPEG 2000 reader and writer through OpenJPEG: round trips, quality, colour spaces and
// component layouts written here with OpenJPEG directly, and damaged files.
#include <gtest/gtest.h>
#include <openjpeg-2.5/openjpeg.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "codecs/formats.h"
#include "support/bytes.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

using namespace support;

// ---- files made with OpenJPEG directly, for layouts our writer never makes ----

struct TestComponent {
  uint32_t width;
  uint32_t height;
  // Used for both axes. A component with 2 here has one sample for each 2 by 2 block of the
  // canvas.
  uint32_t dx = 1;  // subsampling
  int precision = 8;
  bool isSigned = false;
  // Called with column and row in the component's own grid, not in canvas units.
  std::function<int32_t(uint32_t, uint32_t)> value;
  // Becomes the component's alpha flag in OpenJPEG. A JP2 file can record it, while a bare code
  // stream has no place for it.
  bool alpha = false;
};

// An output that OpenJPEG may seek back into (JP2 patches box lengths).
struct Output {
  Bytes data;
  // Where the next write lands. After a seek it may lie before the end of data, after a skip
  // beyond it.
  size_t position = 0;
};

// Grows the buffer just when a write passes its end, so a write after a seek back replaces bytes
// in place. With 100 bytes stored, 4 bytes written at position 0 leave the size at 100.
OPJ_SIZE_T WriteOut(void* bytes, OPJ_SIZE_T n, void* user) {
  auto* out = static_cast<Output*>(user);
  if (out->data.size() < out->position + n) out->data.resize(out->position + n);
  std::copy_n(static_cast<uint8_t*>(bytes), n, out->data.begin() + long(out->position));
  out->position += n;
  return n;
}
// Moves the position without storing anything; if a gap results, the resize in the next WriteOut
// fills it with zeros.
OPJ_OFF_T SkipOut(OPJ_OFF_T n, void* user) {
  static_cast<Output*>(user)->position += size_t(n);
  return n;
}
OPJ_BOOL SeekOut(OPJ_OFF_T at, void* user) {
  static_cast<Output*>(user)->position = size_t(at);
  return OPJ_TRUE;
}

// A lossless file of the given components (no colour transform), canvas of the first one.
Bytes EncodeComponents(const std::vector<TestComponent>& comps, OPJ_COLOR_SPACE space, OPJ_CODEC_FORMAT format) {
  // Value initialisation below clears the fields that are not set, such as the component offsets
  // x0 and y0.
  std::vector<opj_image_cmptparm_t> parms(comps.size());
  for (size_t i = 0; i < comps.size(); ++i) {
    parms[i] = {};
    parms[i].dx = parms[i].dy = comps[i].dx;
    parms[i].w = comps[i].width;
    parms[i].h = comps[i].height;
    parms[i].prec = OPJ_UINT32(comps[i].precision);
    parms[i].sgnd = comps[i].isSigned;
  }
  std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(
      opj_image_create(OPJ_UINT32(comps.size()), parms.data(), space), opj_image_destroy);
  // The canvas is measured in reference grid units, so the first component should be one that
  // covers it fully. With an 8 wide first component at dx 1 the canvas is 8, which a 4 wide
  // component at dx 2 also spans.
  image->x1 = comps[0].width * comps[0].dx;
  image->y1 = comps[0].height * comps[0].dx;
  for (size_t i = 0; i < comps.size(); ++i) {
    image->comps[i].alpha = comps[i].alpha;
    for (uint32_t y = 0; y < comps[i].height; ++y)
      for (uint32_t x = 0; x < comps[i].width; ++x) image->comps[i].data[y * comps[i].width + x] = comps[i].value(x, y);
  }
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // One resolution means no wavelet halving, which suits components as small as 2 by 1; the
  // library's default is six.
  parameters.numresolution = 1;
  parameters.tcp_numlayers = 1;
  // With allocation by rate switched on in the next line, rate 0 for the single layer means no
  // size limit. The tests compare decoded samples exactly and rely on that.
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_compress(format), opj_destroy_codec);
  Output out;
  // OPJ_FALSE makes this an output stream; 1 << 16 gives it a buffer of 65536 bytes.
  std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(opj_stream_create(1 << 16, OPJ_FALSE), opj_stream_destroy);
  // The null argument is the function that would free the user data. There is none because out is
  // a local that the stream must not release.
  opj_stream_set_user_data(stream.get(), &out, nullptr);
  opj_stream_set_write_function(stream.get(), WriteOut);
  opj_stream_set_skip_function(stream.get(), SkipOut);
  opj_stream_set_seek_function(stream.get(), SeekOut);
  // The calls must run in this order, and the chain stops at the first failure.
  const bool ok = opj_setup_encoder(codec.get(), &parameters, image.get()) &&
                  opj_start_compress(codec.get(), image.get(), stream.get()) && opj_encode(codec.get(), stream.get()) &&
                  opj_end_compress(codec.get(), stream.get());
  // A failure is recorded against the calling test but does not end it; the caller still gets
  // whatever bytes were written.
  EXPECT_TRUE(ok);
  return out.data;
}

// The level is captured by value, so the function stays valid after this call returns.
TestComponent Flat(uint32_t w, uint32_t h, int32_t level) { return {w, h, 1, 8, false, [=](uint32_t, uint32_t) { return level; }}; }

// Noise hardly compresses, so the size of a file made from it follows the quality setting rather
// than the content. The fixed seed repeats the sequence from run to run, and the returned
// reference lets a caller chain settings.
Picture& Noise(Picture& p) {
  std::srand(7);
  DrawRgb(p, 64, 64, [](uint32_t, uint32_t) { return Rgb(uint8_t(std::rand()), uint8_t(std::rand()), uint8_t(std::rand())); });
  return p;
}

// ---- our writer and reader ----

// Colour and grey, each with and without an alpha plane, come back exactly.
TEST(Jpeg2000, ColourAndGreyRoundTripsAtFullQuality) {
  for (int32_t id : {type_id::kJp2, type_id::kJpc}) {
    for (const bool withAlpha : {false, true}) {
      Picture colour;
      Noise(colour).Settings().jpegQuality = 100;
      Picture grey;
      DrawGrey(grey, 33, 17, [](uint32_t x, uint32_t y) { return uint8_t(x * 7 + y); });
      grey.Settings().jpegQuality = 100;
      for (Picture* p : {&colour, &grey}) {
        if (withAlpha) {
          // The plane must exist before AlphaPointer is used to fill it. The opacities wrap at
          // 256: at x 63, y 63 the sum 882 is stored as 114.
          ASSERT_TRUE(p->EnsureAlphaPlane());
          for (int32_t y = 0; y < p->Height(); ++y)
            for (int32_t x = 0; x < p->Width(); ++x) p->AlphaPointer(0, y)[x] = uint8_t(x * 11 + y * 3);
        }
        Bytes file;
        ASSERT_TRUE(EncodeToMemory(*p, id, file)) << p->LastError();
        Picture back;
        ASSERT_TRUE(DecodeFromMemory(back, file, id)) << back.LastError();
        EXPECT_EQ(back.TypeId(), id);
        EXPECT_EQ(back.BitCount(), p->BitCount());
        // Of the two sources just the grey one has a palette, so IsPaletted tells which result
        // should be identity grey.
        EXPECT_EQ(back.IsIdentityGray(), p->IsPaletted());
        ASSERT_EQ(back.Width(), p->Width());
        // Stops the test here on a mismatch, before the loop below reads an alpha plane that might
        // not be there.
        ASSERT_EQ(back.HasAlphaPlane(), withAlpha) << id;
        for (int32_t y = 0; y < p->Height(); ++y)
          for (int32_t x = 0; x < p->Width(); ++x) {
            ASSERT_EQ(PixelFromTop(back, x, y), PixelFromTop(*p, x, y)) << id << " " << x << "," << y;
            if (withAlpha) {
              ASSERT_EQ(back.AlphaAt(x, y), p->AlphaAt(x, y)) << id << " " << x << "," << y;
            }
          }
      }
    }
  }
}

TEST(Jpeg2000, QualityIsTheShareOfTheRawSize) {
  Picture p;
  Noise(p);
  const size_t raw = 64 * 64 * 3;
  size_t previous = 0;
  // The qualities must fall, since each file is expected to be smaller than the one before it.
  for (float quality : {100.0f, 50.0f, 10.0f}) {
    p.Settings().jpegQuality = quality;
    Bytes file;
    ASSERT_TRUE(EncodeToMemory(p, type_id::kJpc, file));
    if (quality < 100) {
      // The 100 bytes leave room for headers. At quality 10 the limit is 12288 * 10 / 100 = 1228,
      // plus 100, so 1328 bytes.
      EXPECT_LE(file.size(), size_t(raw * quality / 100) + 100) << quality;
    }
    // Zero marks the first round, which has nothing to compare with.
    if (previous) {
      EXPECT_LT(file.size(), previous) << quality;
    }
    previous = file.size();
  }
}

TEST(Jpeg2000, KindComesFromTheContentWhateverIdIsAsked) {
  Picture colour;
  DrawRgb(colour, 4, 4, [](uint32_t, uint32_t) { return Rgb(1, 2, 3); });
  Bytes jp2;
  ASSERT_TRUE(EncodeToMemory(colour, type_id::kJp2, jp2));
  Picture back;
  // Asking for PNM must neither stop the JP2 content from being read nor change the type id of a
  // colour result.
  ASSERT_TRUE(DecodeFromMemory(back, jp2, type_id::kPnm)) << back.LastError();
  EXPECT_EQ(back.TypeId(), type_id::kJp2);
  EXPECT_EQ(back.BitCount(), 24u);

  // A grey result takes the id asked for: 0 during recognition.
  Picture grey;
  DrawGrey(grey, 4, 4, [](uint32_t x, uint32_t) { return uint8_t(x); });
  Bytes j2c;
  ASSERT_TRUE(EncodeToMemory(grey, type_id::kJpc, j2c));
  Picture asPnm, recognised;
  ASSERT_TRUE(DecodeFromMemory(asPnm, j2c, type_id::kPnm));
  EXPECT_EQ(asPnm.TypeId(), type_id::kPnm);
  ASSERT_TRUE(DecodeFromMemory(recognised, j2c, type_id::kNone)) << recognised.LastError();
  EXPECT_EQ(recognised.TypeId(), type_id::kNone);
  EXPECT_EQ(recognised.BitCount(), 8u);
}

TEST(Jpeg2000, SyccWithSubsampledChromaBecomesRgb) {
  // Red in full-range YCbCr: Y 76, Cb 85, Cr 255; chroma at half resolution.
  const std::vector<TestComponent> comps{Flat(8, 8, 76), {4, 4, 2, 8, false, [](uint32_t, uint32_t) { return 85; }},
                                         {4, 4, 2, 8, false, [](uint32_t, uint32_t) { return 255; }}};
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, EncodeComponents(comps, OPJ_CLRSPC_SYCC, OPJ_CODEC_JP2), type_id::kJp2)) << p.LastError();
  ASSERT_EQ(p.BitCount(), 24u);
  ASSERT_EQ(p.Width(), 8);
  // The last pixel takes its chroma from the last sample, (3, 3), so the enlarged chroma planes
  // have to reach the far edge.
  const RgbQuad c = PixelFromTop(p, 7, 7);
  // Red is 76 + 1.402 * (255 - 128), about 254. Green is 76 + 0.344 * 43 - 0.714 * 127, about 0,
  // and blue is 76 - 1.772 * 43, just below 0 and so clamped. The tolerance allows for rounding.
  EXPECT_NEAR(c.red, 254, 2);
  EXPECT_NEAR(c.green, 0, 2);
  EXPECT_NEAR(c.blue, 0, 2);
}

// Opacity is the alpha plane: a channel a JP2 file names so, or in a code stream the second of
// two components or the fourth of four.
struct OpacityCase {
  const char* name;
  OPJ_CODEC_FORMAT format;
  OPJ_COLOR_SPACE space;
  std::vector<int32_t> levels;  // one flat component each, the last is the opacity
  bool named;                   // the file names the last component as opacity
  uint32_t bitCount;
};

class Jpeg2000Opacity : public ::testing::TestWithParam<OpacityCase> {};

TEST_P(Jpeg2000Opacity, BecomesTheAlphaPlane) {
  const OpacityCase& c = GetParam();
  std::vector<TestComponent> comps;
  for (const int32_t level : c.levels) comps.push_back(Flat(3, 2, level));
  // Marks the last component alone; the code stream cases leave it unmarked, so their opacity must
  // be found from the component count.
  comps.back().alpha = c.named;
  const int32_t id = c.format == OPJ_CODEC_JP2 ? type_id::kJp2 : type_id::kJpc;
  Picture p;
  ASSERT_TRUE(DecodeFromMemory(p, EncodeComponents(comps, c.space, c.format), id)) << p.LastError();
  EXPECT_EQ(p.BitCount(), c.bitCount);
  // A grey result reports one component to choose from, a colour result reports 0.
  EXPECT_EQ(p.Settings().frameCount, c.bitCount == 8 ? 1 : 0);
  // With two levels the first is the grey, repeated in all three channels to match what
  // PixelFromTop returns: {120, 77} gives colour (120, 120, 120) and opacity 77.
  const RgbQuad colour = c.levels.size() > 2 ? Rgb(uint8_t(c.levels[0]), uint8_t(c.levels[1]), uint8_t(c.levels[2]))
                                             : Rgb(uint8_t(c.levels[0]), uint8_t(c.levels[0]), uint8_t(c.levels[0]));
  EXPECT_EQ(PixelFromTop(p, 2, 1), colour);
  ASSERT_TRUE(p.HasAlphaPlane());
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(p.AlphaAt(x, y), c.levels.back());
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg2000, Jpeg2000Opacity,
    ::testing::Values(OpacityCase{"Jp2ColourAndNamedOpacity", OPJ_CODEC_JP2, OPJ_CLRSPC_SRGB, {200, 100, 50, 9}, true, 24},
                      OpacityCase{"Jp2GreyAndNamedOpacity", OPJ_CODEC_JP2, OPJ_CLRSPC_GRAY, {120, 77}, true, 8},
                      OpacityCase{"CodeStreamOfTwoComponents", OPJ_CODEC_J2K, OPJ_CLRSPC_UNSPECIFIED, {120, 77}, false, 8},
                      OpacityCase{"CodeStreamOfFourComponents", OPJ_CODEC_J2K, OPJ_CLRSPC_UNSPECIFIED, {200, 100, 50, 9},
                                  false, 24}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Jpeg2000, OtherLayoutsGiveOneComponentAsGrey) {
  // Five components fit neither grey nor colour, with or without opacity. Their distinct levels
  // show which one was read: index 3 must give 40.
  const std::vector<TestComponent> comps{Flat(5, 2, 10), Flat(5, 2, 20), Flat(5, 2, 30), Flat(5, 2, 40), Flat(5, 2, 50)};
  const Bytes file = EncodeComponents(comps, OPJ_CLRSPC_UNSPECIFIED, OPJ_CODEC_J2K);
  for (int32_t index = 0; index < 5; ++index) {
    Picture p;
    p.Settings().frameIndex = index;
    ASSERT_TRUE(DecodeFromMemory(p, file, type_id::kJpc)) << p.LastError();
    EXPECT_EQ(p.Settings().frameCount, 5);
    EXPECT_EQ(p.BitCount(), 8u);
    EXPECT_FALSE(p.HasAlphaPlane());
    EXPECT_EQ(p.RawIndexAt(4, 1), 10 * (index + 1));
  }
  Picture p;
  // One past the last valid index, as the five components are numbered 0 to 4.
  p.Settings().frameIndex = 5;
  EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kJpc));
  EXPECT_STREQ(p.LastError(), "the file holds no such component");
}

TEST(Jpeg2000, PrecisionAboveEightIsShiftedAndSignedIsMoved) {
  // Higher precision drops its low bits: 2048 >> 4 is 128 and 4095 >> 4 is 255. Signed samples are
  // moved up by half the range: -128 + 128 is 0 and 127 + 128 is 255.
  struct Case {
    const char* name;
    TestComponent component;
    uint8_t expectedAt0, expectedAt1;
  } cases[] = {
      {"12-bit", {2, 1, 1, 12, false, [](uint32_t x, uint32_t) { return x ? 4095 : 2048; }}, 128, 255},
      {"signed 8-bit", {2, 1, 1, 8, true, [](uint32_t x, uint32_t) { return x ? 127 : -128; }}, 0, 255},
  };
  for (const Case& c : cases) {
    Picture p;
    ASSERT_TRUE(DecodeFromMemory(p, EncodeComponents({c.component}, OPJ_CLRSPC_GRAY, OPJ_CODEC_J2K), type_id::kJpc))
        << c.name << ": " << p.LastError();
    EXPECT_EQ(p.RawIndexAt(0, 0), c.expectedAt0) << c.name;
    EXPECT_EQ(p.RawIndexAt(1, 0), c.expectedAt1) << c.name;
  }
}

TEST(Jpeg2000, RefusesTooManyComponents) {
  // One more than the limit, and just 2 by 2 samples each, so the picture's size cannot be the
  // cause of the refusal.
  const std::vector<TestComponent> comps(65, Flat(2, 2, 1));
  Picture p;
  EXPECT_FALSE(DecodeFromMemory(p, EncodeComponents(comps, OPJ_CLRSPC_UNSPECIFIED, OPJ_CODEC_J2K), type_id::kJpc));
  EXPECT_STREQ(p.LastError(), "more than 64 components");
}

TEST(Jpeg2000, RefusesAHugeImageBeforeDecoding) {
  Picture grey;
  DrawGrey(grey, 8, 8, [](uint32_t, uint32_t) { return 5; });
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(grey, type_id::kJpc, file));
  // SIZ: image and tile size at offsets 8, 12, 24 and 28.
  for (size_t at : {8u, 12u, 24u, 28u}) {
    // 100000 is 0x000186A0, stored with the high byte first. Changing the tile size along with the
    // image size keeps the picture a single tile, so the header stays consistent and it is the
    // size that gets refused.
    file[at] = 0;
    file[at + 1] = 0x01;
    file[at + 2] = 0x86;
    file[at + 3] = 0xA0;  // 100000
  }
  Picture p;
  EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kJpc));
  EXPECT_STREQ(p.LastError(), status::text::kPictureTooLarge);
}

TEST(Jpeg2000, RefusesDamagedFilesCleanly) {
  Picture colour;
  Noise(colour);
  Bytes jp2, j2c;
  ASSERT_TRUE(EncodeToMemory(colour, type_id::kJp2, jp2));
  ASSERT_TRUE(EncodeToMemory(colour, type_id::kJpc, j2c));
  Bytes scrambled = j2c;
  // The start and size markers of a three-component stream take 2 + 2 + 47 = 51 bytes, so starting
  // at 60 leaves the dimensions readable and puts the damage later. XOR with a nonzero value
  // changes each byte it touches.
  for (size_t i = 60; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5A;
  // The first case keeps 12 bytes, which is exactly the JP2 signature box with nothing after it.
  const std::pair<const char*, Bytes> cases[] = {
      {"JP2 signature only", Bytes(jp2.begin(), jp2.begin() + 12)},
      {"JP2 cut in half", Bytes(jp2.begin(), jp2.begin() + long(jp2.size() / 2))},
      {"code stream markers only", Bytes{0xFF, 0x4F, 0xFF, 0x51}},
      {"code stream cut after the header", Bytes(j2c.begin(), j2c.begin() + 80)},
      {"code stream cut in half", Bytes(j2c.begin(), j2c.begin() + long(j2c.size() / 2))},
      {"scrambled code stream", scrambled},
  };
  // OpenJPEG's own first complaint says what is wrong.
  for (const auto& [name, file] : cases) {
    // A new picture for each file, so an error text cannot carry over from the case before.
    Picture p;
    EXPECT_FALSE(DecodeFromMemory(p, file, type_id::kJp2)) << name;
    // rfind with position 0 matches at the start of the text or not at all. Just the prefix is
    // checked, because the rest is the library's own wording.
    EXPECT_EQ(std::string(p.LastError()).rfind("JPEG 2000: ", 0), 0u) << name << ": " << p.LastError();
  }
}

}  // namespace
