// ICC profiles through the shrink run: a copy in a format that holds a profile carries its
// source's, one in a format that does not has its colours turned into sRGB, a CMYK photo's
// profile turns its inks into sRGB, and a profile that does not fit or cannot be read is left
// out without touching the copy. Colours are compared the way a colour-managed viewer shows
// them: through their profiles into sRGB with Little CMS.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/icc_profiles.h"
#include "support/pictures.h"

namespace {

using support::Bytes;
using support::Colour;

// Four upright blocks of colours well inside Display P3 and Adobe RGB and outside or at the
// edge of sRGB, so that a profile lost or applied twice shows.
constexpr std::array<Colour, 4> kBlocks{{{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {128, 128, 128}}};
constexpr std::array<uint8_t, 4> kGreyBlocks{30, 90, 160, 230};
// Each block fills whole 16-pixel colour blocks of a JPEG copy at 64 pixels, so that its
// middle is its own colour and not a blend with its neighbours'.
constexpr uint32_t kWidth = 128, kHeight = 32, kBlockWidth = kWidth / 4;

void DrawBlocks(Picture& picture, bool grey) {
  if (grey) {
    support::DrawGrey(picture, kWidth, kHeight, [](uint32_t x, uint32_t) { return kGreyBlocks[x / kBlockWidth]; });
  } else {
    support::DrawRgb(picture, kWidth, kHeight, [](uint32_t x, uint32_t) {
      const Colour& c = kBlocks[x / kBlockWidth];
      return support::Rgb(c[0], c[1], c[2]);
    });
  }
}

// The colour at the middle of block `block`, red-green-blue.
Colour BlockColour(const Picture& picture, int block) {
  const RgbQuad q = support::PixelFromTop(picture, (2 * block + 1) * picture.Width() / 8, picture.Height() / 2);
  return {q.red, q.green, q.blue};
}

testing::AssertionResult Near(Colour expected, Colour actual, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(expected[i]) - int(actual[i])) > tolerance)
      return testing::AssertionFailure() << "(" << int(actual[0]) << "," << int(actual[1]) << "," << int(actual[2])
                                         << ") instead of (" << int(expected[0]) << "," << int(expected[1]) << ","
                                         << int(expected[2]) << ")";
  }
  return testing::AssertionSuccess();
}

Bytes ProfileOf(const Picture& picture) { return Bytes(picture.IccProfile().begin(), picture.IccProfile().end()); }

ShrinkReport Shrink(const std::string& path, int32_t size, const std::string& to = {}, bool fast = false) {
  ShrinkOptions options;
  options.toExtension = to;
  options.fast = fast;
  return ShrinkFileReporting(path, size, StorageChoice::SubFolder, {}, options);
}

// A JPEG as libjpeg reads it: the profile its own reader puts together.
Bytes ProfileAsLibjpegReadsIt(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  jpeg_decompress_struct library{};
  jpeg_error_mgr errors{};
  library.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&library);
  jpeg_stdio_src(&library, file);
  jpeg_save_markers(&library, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&library, TRUE);
  JOCTET* data = nullptr;
  unsigned int length = 0;
  Bytes profile;
  if (jpeg_read_icc_profile(&library, &data, &length)) profile.assign(data, data + length);
  std::free(data);
  jpeg_destroy_decompress(&library);
  std::fclose(file);
  return profile;
}

// A JPEG with the APP2 payloads given put in after its JFIF segment, as a camera places them.
Bytes WithApp2Segments(const Bytes& jpeg, const std::vector<Bytes>& payloads) {
  const size_t afterApp0 = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(afterApp0));
  for (const Bytes& payload : payloads) {
    const size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, 0xE2, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), payload.begin(), payload.end());
  }
  out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(afterApp0), jpeg.end());
  return out;
}

// One ICC piece: the signature, its number, the count, the bytes.
Bytes IccPiece(int number, int count, const uint8_t* bytes, size_t length) {
  Bytes piece{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(number), uint8_t(count)};
  piece.insert(piece.end(), bytes, bytes + length);
  return piece;
}

// The profile cut into pieces of at most `pieceBytes`.
std::vector<Bytes> IccPieces(const Bytes& profile, size_t pieceBytes) {
  const size_t count = (profile.size() + pieceBytes - 1) / pieceBytes;
  std::vector<Bytes> pieces;
  for (size_t i = 0; i < count; ++i) {
    const size_t start = i * pieceBytes;
    pieces.push_back(IccPiece(int(i + 1), int(count), profile.data() + start, std::min(pieceBytes, profile.size() - start)));
  }
  return pieces;
}

// A CMYK JPEG as Adobe's programs write it (samples inverted, 255 = no ink), at quality 100,
// with `profile` when it is not empty; its blocks hold the inks given.
void SaveCmykJpeg(const std::string& path, const std::array<std::array<uint8_t, 4>, 4>& inks, const Bytes& profile) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct library{};
  jpeg_error_mgr errors{};
  library.err = jpeg_std_error(&errors);
  jpeg_create_compress(&library);
  jpeg_stdio_dest(&library, file);
  library.image_width = kWidth;
  library.image_height = kHeight;
  library.input_components = 4;
  library.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&library);
  jpeg_set_quality(&library, 100, TRUE);
  jpeg_start_compress(&library, TRUE);
  if (!profile.empty()) jpeg_write_icc_profile(&library, profile.data(), unsigned(profile.size()));
  std::vector<JSAMPLE> row(4 * kWidth);
  for (uint32_t x = 0; x < kWidth; ++x)
    for (int i = 0; i < 4; ++i) row[4 * x + i] = JSAMPLE(255 - inks[x / kBlockWidth][i]);
  JSAMPROW rows[1] = {row.data()};
  for (uint32_t y = 0; y < kHeight; ++y) jpeg_write_scanlines(&library, rows, 1);
  jpeg_finish_compress(&library);
  jpeg_destroy_compress(&library);
  std::fclose(file);
}

class IccProfiles : public support::InTempFolder {
 protected:
  // Draws the blocks, gives them the profile and saves them as `name`.
  std::string SaveSource(const std::string& name, int32_t id, const Bytes& profile, bool grey = false) {
    Picture picture;
    DrawBlocks(picture, grey);
    picture.SetIccProfile(profile);
    EXPECT_TRUE(SaveFile(picture, name, id)) << picture.LastError();
    return name;
  }

  static void Load(const std::string& path, Picture& picture) {
    EXPECT_TRUE(LoadFile(picture, path, type_id::kNone)) << path << ": " << picture.LastError();
  }

  // The copy of `source` as the shrink run writes it, read back.
  static void Copy(Picture& copy, const std::string& source, int32_t size, const std::string& to = {},
                   bool fast = false) {
    const ShrinkReport report = Shrink(source, size, to, fast);
    EXPECT_EQ(report.result, ShrinkResult::Written) << source << ": " << report.reason;
    Load(report.outputPath, copy);
  }
};

// ---------------------------------------------------------------- carried into the copy

struct CarriedCase {
  const char* name;
  Bytes (*profile)();
  const char* source;  // its extension names the format it is saved in
  const char* to;      // the copy's format (--to); empty for the source's own
  int32_t size;        // 64 shrinks while decoding; 256 reads whole and enlarges
  bool fast;
  bool grey;
  int tolerance;  // the lossy writers move colours a little
  bool renamed = false;
};

Bytes LargeDisplayP3() { return support::WithPadding(support::DisplayP3Profile(), 150000); }

const CarriedCase kCarried[] = {
    {"DisplayP3Jpeg", support::DisplayP3Profile, "p3.jpg", "", 64, false, false, 5},
    {"DisplayP3JpegFast", support::DisplayP3Profile, "p3.jpg", "", 64, true, false, 5},
    {"DisplayP3JpegEnlarged", support::DisplayP3Profile, "p3.jpg", "", 256, false, false, 5},
    {"AdobeRgbJpeg", support::AdobeRgbProfile, "adobe.jpg", "", 64, false, false, 5},
    {"ThreeSegmentJpeg", LargeDisplayP3, "large.jpg", "", 64, false, false, 5},
    {"GreyJpeg", support::GreyProfile, "grey.jpg", "", 64, false, true, 3},
    {"PngWithIccp", support::DisplayP3Profile, "p3.png", "", 64, false, false, 0},
    {"GreyPng", support::GreyProfile, "grey.png", "", 64, false, true, 0},
    {"TiffWithProfile", support::AdobeRgbProfile, "adobe.tif", "", 64, false, false, 5},
    {"JpegToPng", support::DisplayP3Profile, "p3.jpg", "png", 64, false, false, 5},
    {"PngToTiff", support::AdobeRgbProfile, "adobe.png", "tif", 64, false, false, 5},
    {"WebP", support::DisplayP3Profile, "p3.webp", "", 64, false, false, 6},
    {"Heic", support::DisplayP3Profile, "p3.heic", "", 64, false, false, 6},
    {"Avif", support::AdobeRgbProfile, "adobe.avif", "", 64, false, false, 6},
    {"JpegXl", support::DisplayP3Profile, "p3.jxl", "", 64, false, false, 6, true},
    {"JpegToWebP", support::AdobeRgbProfile, "adobe.jpg", "webp", 64, false, false, 6},
};

class CarriedProfile : public IccProfiles, public testing::WithParamInterface<CarriedCase> {};

TEST_P(CarriedProfile, CopyHoldsTheSameProfileAndShowsTheSameColours) {
  const CarriedCase& c = GetParam();
  const Bytes profile = c.profile();
  const std::string extension = std::string(c.source).substr(std::string(c.source).find('.') + 1);
  const std::string source = SaveSource(c.source, TypeIdFromExtension(extension), profile, c.grey);
  Picture read;
  Load(source, read);
  // libjxl keeps a colour space it can name by numbers and gives its own profile for it.
  if (!c.renamed) {
    ASSERT_EQ(ProfileOf(read), profile) << "the source's profile as read";
  }

  Picture copy;
  Copy(copy, source, c.size, c.to, c.fast);
  EXPECT_EQ(ProfileOf(copy), ProfileOf(read));
  for (int block = 0; block < 4; ++block) {
    const Colour seen = support::ToSrgb(profile, BlockColour(read, block));
    EXPECT_TRUE(Near(seen, support::ToSrgb(ProfileOf(copy), BlockColour(copy, block)), c.tolerance)) << "block " << block;
  }
}

INSTANTIATE_TEST_SUITE_P(Shrink, CarriedProfile, testing::ValuesIn(kCarried),
                         [](const auto& info) { return std::string(info.param.name); });

// Another reader (libjpeg's) finds the same profile in a copy that needs three segments for it.
TEST_F(IccProfiles, LargeProfileIsSplitOverSegmentsLibjpegPutsBackTogether) {
  const Bytes profile = LargeDisplayP3();
  ASSERT_GT(profile.size(), 2u * 65519u);
  const ShrinkReport report = Shrink(SaveSource("large.jpg", type_id::kJpeg, profile), 64);
  ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
  EXPECT_EQ(ProfileAsLibjpegReadsIt(report.outputPath), profile);
}

// ---------------------------------------------------------------- converted to sRGB

struct ConvertedCase {
  const char* name;
  Bytes (*profile)();
  const char* source;
  const char* to;
  bool grey;
  int tolerance;
};

const ConvertedCase kConverted[] = {
    {"DisplayP3JpegToBmp", support::DisplayP3Profile, "p3.jpg", "bmp", false, 2},
    {"DisplayP3JpegToGif", support::DisplayP3Profile, "p3.jpg", "gif", false, 2},
    {"AdobeRgbPngToBmp", support::AdobeRgbProfile, "adobe.png", "bmp", false, 1},
    {"AdobeRgbPngToTga", support::AdobeRgbProfile, "adobe.png", "tga", false, 1},
    {"GreyPngToGif", support::GreyProfile, "grey.png", "gif", true, 1},
};

class ConvertedProfile : public IccProfiles, public testing::WithParamInterface<ConvertedCase> {};

TEST_P(ConvertedProfile, CopyWithoutRoomForAProfileShowsItsColoursInSrgb) {
  const ConvertedCase& c = GetParam();
  const Bytes profile = c.profile();
  const std::string extension = std::string(c.source).substr(std::string(c.source).find('.') + 1);
  Picture read;
  Load(SaveSource(c.source, TypeIdFromExtension(extension), profile, c.grey), read);
  Picture copy;
  Copy(copy, c.source, 64, c.to);
  EXPECT_TRUE(copy.IccProfile().empty());
  for (int block = 0; block < 4; ++block) {
    const Colour expected = support::ToSrgb(profile, BlockColour(read, block));
    EXPECT_TRUE(Near(expected, BlockColour(copy, block), c.tolerance)) << "block " << block;
  }
}

INSTANTIATE_TEST_SUITE_P(Shrink, ConvertedProfile, testing::ValuesIn(kConverted),
                         [](const auto& info) { return std::string(info.param.name); });

// An sRGB profile changes nothing in a copy without one: the same bytes as without it.
TEST_F(IccProfiles, SrgbProfileLeavesPixelsAsTheyAre) {
  const ShrinkReport plain = Shrink(SaveSource("plain.png", type_id::kPng, {}), 32, "bmp");
  const ShrinkReport srgb = Shrink(SaveSource("srgb.png", type_id::kPng, support::SrgbProfile()), 32, "bmp");
  ASSERT_EQ(plain.result, ShrinkResult::Written);
  ASSERT_EQ(srgb.result, ShrinkResult::Written);
  EXPECT_EQ(support::ReadFileBytes(srgb.outputPath), support::ReadFileBytes(plain.outputPath));
}

// ---------------------------------------------------------------- CMYK photos

constexpr std::array<std::array<uint8_t, 4>, 4> kInks{{{0, 180, 180, 0}, {200, 0, 160, 20}, {180, 120, 0, 10}, {0, 0, 0, 128}}};

TEST_F(IccProfiles, CmykJpegIsTurnedIntoSrgbThroughItsProfile) {
  const Bytes profile = support::CmykProfile();
  SaveCmykJpeg("cmyk.jpg", kInks, profile);
  for (const char* to : {"", "png"}) {
    Picture copy;
    Copy(copy, "cmyk.jpg", 64, to);
    EXPECT_TRUE(copy.IccProfile().empty()) << to;
    for (int block = 0; block < 4; ++block) {
      EXPECT_TRUE(Near(support::CmykToSrgb(profile, kInks[block]), BlockColour(copy, block), 4))
          << to << " block " << block;
    }
  }
}

// Without a profile the inks are mixed as they always were: each channel is what neither its
// ink nor black take away.
TEST_F(IccProfiles, CmykJpegWithoutProfileKeepsThePlainConversion) {
  SaveCmykJpeg("cmyk.jpg", kInks, {});
  Picture copy;
  Copy(copy, "cmyk.jpg", 64, "png");
  for (int block = 0; block < 4; ++block) {
    const auto& ink = kInks[block];
    const auto plain = [&](int i) { return uint8_t((255 - ink[3]) * (255 - ink[i]) / 255); };
    EXPECT_TRUE(Near({plain(0), plain(1), plain(2)}, BlockColour(copy, block), 2)) << "block " << block;
  }
}

// ---------------------------------------------------------------- left out

// Each source has a profile that cannot be kept; its copy is the one of the same picture
// without the profile, byte for byte.
struct DroppedCase {
  const char* name;
  bool grey;
  std::vector<Bytes> (*segments)();
};

Bytes Garbage() { return Bytes(3000, 0x47); }

const DroppedCase kDropped[] = {
    {"PieceMissing", false, [] { auto p = IccPieces(LargeDisplayP3(), 65519); p.erase(p.begin() + 1); return p; }},
    {"PieceTwice", false, [] { auto p = IccPieces(LargeDisplayP3(), 65519); p[1] = p[0]; return p; }},
    {"NumberBeyondCount", false, [] { const Bytes b = support::DisplayP3Profile(); return std::vector<Bytes>{IccPiece(2, 1, b.data(), b.size())}; }},
    {"NotAProfile", false, [] { const Bytes b = Garbage(); return std::vector<Bytes>{IccPiece(1, 1, b.data(), b.size())}; }},
    {"CutShort", false, [] { const Bytes b = support::DisplayP3Profile(); return std::vector<Bytes>{IccPiece(1, 1, b.data(), b.size() / 2)}; }},
    {"Oversized", false, [] { return IccPieces(support::WithPadding(support::DisplayP3Profile(), 4u << 20), 65519); }},
    {"GreyProfileOnColour", false, [] { return IccPieces(support::GreyProfile(), 65519); }},
    {"RgbProfileOnGrey", true, [] { return IccPieces(support::DisplayP3Profile(), 65519); }},
    {"CmykProfileOnColour", false, [] { return IccPieces(support::CmykProfile(), 65519); }},
    {"CurveRunningAway", false, [] { return IccPieces(support::RunawayCurveProfile(), 65519); }},
};

class DroppedProfile : public IccProfiles, public testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedProfile, CopyIsTheOneWithoutTheProfile) {
  const DroppedCase& c = GetParam();
  const Bytes plain = support::ReadFileBytes(SaveSource("plain.jpg", type_id::kJpeg, {}, c.grey));
  support::WriteFileBytes("with.jpg", WithApp2Segments(plain, c.segments()));
  // JPEG XL encodes in absolute colour: a profile it was given would change its pixels.
  for (const char* to : {"", "bmp", "jxl"}) {
    const ShrinkReport without = Shrink("plain.jpg", 32, to);
    const ShrinkReport with = Shrink("with.jpg", 32, to);
    ASSERT_EQ(with.result, ShrinkResult::Written) << with.reason;
    EXPECT_EQ(support::ReadFileBytes(with.outputPath), support::ReadFileBytes(without.outputPath)) << to;
  }
}

INSTANTIATE_TEST_SUITE_P(Shrink, DroppedProfile, testing::ValuesIn(kDropped),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
