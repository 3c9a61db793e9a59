// What holds for every format of the format table: a writer refuses what it cannot write and
// writes nothing then, a written file is recognised by its content, a picture saved to a file
// of each of the format's extensions loads back, and the malformed files kept for a format are
// refused or read safely. The rows come from the format table and the samples of
// tests/support; the cases particular to a format are further rows of the same tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/metafile/metafile_records.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/format_samples.h"
#include "support/memory_codec.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::DecodeFromMemory;
using support::DrawPattern;
using support::DrawSample;
using support::EncodeToMemory;
using support::FormatName;
using support::SampleFor;
using support::SampleKind;
using support::WriteRefusal;

using Draw = std::function<void(Picture&)>;

constexpr int32_t kSampleWidth = 60, kSampleHeight = 40;

Draw SampleOf(SampleKind kind, int32_t width = kSampleWidth, int32_t height = kSampleHeight) {
  return [=](Picture& p) { DrawSample(p, kind, width, height); };
}

Draw SampleOf(int32_t id) { return SampleOf(SampleFor(id).kind); }

// A 1-bit picture of the pattern in black and white, as the files keep it.
Draw BlackAndWhitePattern(uint32_t width, uint32_t height) {
  return [=](Picture& p) {
    DrawPattern(p, width, height, 1);
    p.SetPaletteEntry(0, 0, 0, 0);
    p.SetPaletteEntry(1, 255, 255, 255);
  };
}

// A metafile for the format that has no writer: a placeable Windows metafile and an enhanced one.
const Bytes kWmf = metafile_records::Wmf().Placeable(0, 0, 1440, 720, 1440);
const Bytes kEmf = metafile_records::Emf().Build(0, 0, 100, 50);

// ---------------------------------------------------------------- the samples

// The tables below draw each format's picture from its sample in tests/support.
TEST(FormatSamples, EveryFormatOfTheTableHasOne) {
  for (const int32_t id : support::FormatIds()) EXPECT_TRUE(support::HasSample(id)) << FormatName(id);
}

// ---------------------------------------------------------------- writer refusals

struct RefusalCase {
  std::string name;
  int32_t id;
  Draw draw;            // empty: a picture without pixels
  bool withStream;      // false: Encode is given no stream at all
  std::string text;     // what the write leaves in the picture; it starts as "before"
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases;
  for (const int32_t id : support::FormatIds()) {
    const char* refusal = WriteRefusal(id);
    const std::string name = FormatName(id);
    cases.push_back({name + "_EmptyPicture", id, nullptr, true, refusal ? refusal : "null image!!!"});
    // The format without a writer leaves the text alone when there is no stream.
    cases.push_back({name + "_NoStream", id, SampleOf(id), false, refusal ? "before" : "null file handler"});
  }
  const auto sized = [](uint32_t width, uint32_t height, uint32_t bits) {
    return [=](Picture& p) { p.Create(width, height, bits, 0); };
  };
  const std::vector<RefusalCase> particular = {
      {"GIF_WiderThan65535", type_id::kGif, sized(70000, 1, 1), true,
       "GIF Images must be at most 65535 pixels wide and high"},
      {"JPEG_ColourPalette", type_id::kJpeg,
       [](Picture& p) {
         p.Create(8, 8, 8, 0);
         p.SetPaletteEntry(1, 255, 0, 0);
       },
       true, "JPEG can save only RGB or GreyScale images"},
      {"PNG_ColourPaletteWithAlphaPlane", type_id::kPng,
       [](Picture& p) {
         p.Create(2, 2, 8, 0);
         p.SetPaletteEntry(1, 200, 0, 0);
         p.EnsureAlphaPlane();
       },
       true, "Error saving PNG file"},
      {"TGA_OneBit", type_id::kTga, sized(4, 1, 1), true, "Bit depth must be 8 or 24"},
      {"TGA_FourBits", type_id::kTga, sized(4, 1, 4), true, "Bit depth must be 8 or 24"},
      {"TGA_WiderThan65535", type_id::kTga, sized(65536, 1, 8), true, "Image too large for TGA"},
      {"WBMP_FourBits", type_id::kWbmp, sized(3, 3, 4), true, "Can't save this image as WBMP"},
      {"WBMP_EightBits", type_id::kWbmp, sized(3, 3, 8), true, "Can't save this image as WBMP"},
      {"WBMP_TrueColour", type_id::kWbmp, sized(3, 3, 24), true, "Can't save this image as WBMP"},
      {"SKA_TrueColour", type_id::kSka, sized(4, 4, 24), true, "SKA Images must be 8 bit or less"},
      {"SKA_WiderThan32767", type_id::kSka, sized(32768, 1, 8), true,
       "SKA Images must be at most 32767 pixels wide and high"},
      {"SKA_HigherThan32767", type_id::kSka, sized(1, 40000, 1), true,
       "SKA Images must be at most 32767 pixels wide and high"},
      {"MNG_Paletted", type_id::kMng,
       [](Picture& p) {
         p.Create(4, 4, 8, 0);
         p.FillGrayRamp();
       },
       true, "MNG encoder can save only RGB images"},
      {"PGX_Colour", type_id::kPgx,
       [](Picture& p) { support::DrawRgb(p, 2, 2, [](uint32_t, uint32_t) { return RgbQuad{1, 2, 3, 0}; }); }, true,
       "PGX can save only GrayScale images"},
      {"WMF_TrueColour", type_id::kWmf, sized(4, 4, 24), true, "Save WMF not supported"},
  };
  cases.insert(cases.end(), particular.begin(), particular.end());

  // PGX holds one grey component: a colour palette shows no grey it could write.
  for (const auto& [name, palette] : std::vector<std::pair<std::string, Draw>>{
           {"TintedGrey",
            [](Picture& p) {
              DrawPattern(p, 4, 4, 8);
              p.FillGrayRamp();
              p.SetPaletteEntry(3, 3, 3, 4);
            }},
           {"ColourPalette", [](Picture& p) { DrawPattern(p, 4, 4, 8); }}})
    cases.push_back({"PGX_" + name, type_id::kPgx, palette, true, "PGX can save only GrayScale images"});
  return cases;
}

class WriterRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(WriterRefusal, LeavesItsTextAndWritesNothing) {
  const RefusalCase& c = GetParam();
  Picture picture;
  if (c.draw) c.draw(picture);
  picture.SetLastError("before");
  if (c.withStream) {
    Bytes written;
    EXPECT_FALSE(EncodeToMemory(picture, c.id, written));
    EXPECT_TRUE(written.empty()) << written.size() << " bytes written";
  } else {
    EXPECT_FALSE(Encode(picture, static_cast<ByteStream*>(nullptr), c.id));
  }
  EXPECT_EQ(picture.LastError(), c.text);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, WriterRefusal, testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- files of each format

// A file of a format: what its writer makes of a drawn picture, or bytes given as they are
// for a format without a writer.
struct FileCase {
  std::string name;
  int32_t id;
  Draw draw;  // empty: `bytes` is the file
  Bytes bytes;
  bool exact;             // the drawn picture reads back pixel for pixel
  int32_t recognisedAs;   // the type id recognition gives
  std::string extension;  // the name a saved file gets
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The format's sample: its writer's file, or the metafile for the format without a writer.
FileCase SampleFile(int32_t id, const std::string& extension) {
  const support::FormatSample sample = SampleFor(id);
  FileCase c{FormatName(id), id, SampleOf(id), {}, sample.exact, sample.recognisedAs, extension};
  if (WriteRefusal(id)) {
    c.draw = nullptr;
    c.bytes = extension == "emf" ? kEmf : kWmf;
    c.name += extension == "emf" ? "_Enhanced" : "";
  }
  return c;
}

// The file and, when it was written here, the picture it was written from.
Bytes FileOf(const FileCase& c, Picture& drawn) {
  if (!c.draw) return c.bytes;
  c.draw(drawn);
  return support::Encoded(drawn, c.id);
}

// A picture read from a file written from `drawn`: its size, and its pixels, palette and bit
// count too when the format keeps them.
void ExpectReadAsDrawn(const FileCase& c, const Picture& drawn, const Picture& read) {
  EXPECT_EQ(read.Width(), drawn.Width());
  EXPECT_EQ(read.Height(), drawn.Height());
  if (c.exact) {
    EXPECT_TRUE(support::SamePicture(drawn, read));
  }
}

std::vector<FileCase> RecognitionCases() {
  std::vector<FileCase> cases;
  for (const int32_t id : support::FormatIds()) cases.push_back(SampleFile(id, ""));
  const std::vector<FileCase> particular = {
      {"WMF_Enhanced", type_id::kWmf, nullptr, kEmf, false, type_id::kWmf, ""},
      {"TGA_Palette", type_id::kTga, [](Picture& p) { DrawPattern(p, 9, 4, 8); }, {}, true, type_id::kTga, ""},
      {"TGA_Colour", type_id::kTga, [](Picture& p) { DrawPattern(p, 9, 4, 24); }, {}, true, type_id::kTga, ""},
      {"PCX_Mono", type_id::kPcx, BlackAndWhitePattern(9, 4), {}, true, type_id::kPcx, ""},
      {"PCX_Palette4", type_id::kPcx, [](Picture& p) { DrawPattern(p, 9, 4, 4); }, {}, true, type_id::kPcx, ""},
      {"PCX_Palette", type_id::kPcx, [](Picture& p) { DrawPattern(p, 9, 4, 8); }, {}, true, type_id::kPcx, ""},
      {"PCX_Colour", type_id::kPcx, [](Picture& p) { DrawPattern(p, 9, 4, 24); }, {}, true, type_id::kPcx, ""},
      {"WBMP_Pattern", type_id::kWbmp, BlackAndWhitePattern(13, 4), {}, true, type_id::kWbmp, ""},
  };
  cases.insert(cases.end(), particular.begin(), particular.end());
  return cases;
}

class RecognisedByContent : public testing::TestWithParam<FileCase> {};

TEST_P(RecognisedByContent, GivesTheFormatAndThePicture) {
  const FileCase& c = GetParam();
  Picture drawn;
  const Bytes file = FileOf(c, drawn);
  Picture read;
  ASSERT_TRUE(DecodeFromMemory(read, file, type_id::kNone)) << read.LastError();
  EXPECT_EQ(read.TypeId(), c.recognisedAs);
  if (c.draw) ExpectReadAsDrawn(c, drawn, read);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, RecognisedByContent, testing::ValuesIn(RecognitionCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- saving to and loading from a file

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<FileCase> SaveCases() {
  std::vector<FileCase> cases;
  for (const FormatEntry& format : Formats())
    for (const std::string_view extension : format.extensions) {
      FileCase c = SampleFile(format.id, std::string(extension));
      c.name += "_" + std::string(extension);
      cases.push_back(c);
    }
  // The scheme a picture was read with is the one its copy is written with: LZW keeps every pixel.
  constexpr uint32_t kTiffLzw = 5;
  const std::vector<FileCase> particular = {
      {"ICO_Palette_cur", type_id::kIco, [](Picture& p) { DrawPattern(p, 32, 32, 8); }, {}, true, type_id::kIco, "cur"},
      {"GIF_Palette4", type_id::kGif, SampleOf(SampleKind::Palette4, 30, 20), {}, true, type_id::kGif, "gif"},
      {"TIFF_ColourLzw", type_id::kTiff,
       [](Picture& p) {
         DrawSample(p, SampleKind::Colour, kSampleWidth, kSampleHeight);
         p.Settings().codecOptions[type_id::kTiff] = kTiffLzw;
       },
       {}, true, type_id::kTiff, "tif"},
  };
  cases.insert(cases.end(), particular.begin(), particular.end());
  return cases;
}

class SavedFile : public testing::TestWithParam<FileCase> {
 protected:
  support::TempFolder folder;
};

TEST_P(SavedFile, HoldsWhatTheWriterWritesAndLoadsBack) {
  const FileCase& c = GetParam();
  const std::string path = folder / ("picture." + c.extension);
  ASSERT_EQ(TypeIdFromExtension(c.extension), c.id);
  EXPECT_EQ(TypeIdFromExtension(Upper(c.extension)), c.id);
  Picture drawn;
  if (c.draw) {
    const Bytes inMemory = FileOf(c, drawn);
    ASSERT_TRUE(SaveFile(drawn, path, c.id)) << drawn.LastError();
    EXPECT_EQ(support::ReadFileBytes(path), inMemory);
  } else {
    SampleOf(c.id)(drawn);
    EXPECT_FALSE(SaveFile(drawn, path, c.id));
    EXPECT_STREQ(drawn.LastError(), WriteRefusal(c.id));
    EXPECT_TRUE(folder.Names().empty()) << "a refused write leaves no file";
    support::WriteFileBytes(path, c.bytes);
  }

  Picture loaded;
  ASSERT_TRUE(LoadFile(loaded, path, c.id)) << loaded.LastError();
  EXPECT_EQ(loaded.TypeId(), c.id);
  Picture recognised;
  ASSERT_TRUE(LoadFile(recognised, path, type_id::kNone)) << recognised.LastError();
  EXPECT_EQ(recognised.TypeId(), c.recognisedAs);
  if (!c.draw) return;
  ExpectReadAsDrawn(c, drawn, loaded);
  ExpectReadAsDrawn(c, drawn, recognised);
  if (c.exact) {
    // What was read back writes the same file again.
    EXPECT_EQ(support::Encoded(loaded, c.id), support::ReadFileBytes(path));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, SavedFile, testing::ValuesIn(SaveCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- copies of what was read

// Whatever a reader gives, the writer of the same format takes after a resize: a shrink must
// be able to write its copy in the source's own format. The component coders write one byte
// per grey sample or three per colour pixel, so a paletted picture is written as the grey or
// the colours it shows.
struct ShownPaletteCase {
  std::string name;
  int32_t id;
  Draw draw;
};

void PrintTo(const ShownPaletteCase& c, std::ostream* os) { *os << c.name; }

std::vector<ShownPaletteCase> ShownPaletteCases() {
  const std::vector<std::pair<std::string, Draw>> palettes = {
      {"OneBit", BlackAndWhitePattern(37, 3)},
      {"OneBitLevels",
       [](Picture& p) {
         DrawPattern(p, 37, 3, 1);
         p.SetPaletteEntry(0, 0, 0, 0);
         p.SetPaletteEntry(1, 1, 1, 1);
       }},
      {"FourBitGreyRamp",
       [](Picture& p) {
         DrawPattern(p, 9, 4, 4);
         p.FillGrayRamp();
       }},
      {"TintedGrey",
       [](Picture& p) {
         DrawPattern(p, 9, 4, 8);
         p.FillGrayRamp();
         p.SetPaletteEntry(3, 3, 3, 4);
       }},
      {"ColourPalette4", [](Picture& p) { DrawPattern(p, 9, 4, 4); }},
  };
  std::vector<ShownPaletteCase> cases;
  for (const int32_t id : {type_id::kJp2, type_id::kJpc, type_id::kPgx, type_id::kPnm, type_id::kRas})
    for (const auto& [name, draw] : palettes) {
      const bool grey = name != "TintedGrey" && name != "ColourPalette4";
      if (id == type_id::kPgx && !grey) continue;  // refused above
      cases.push_back({FormatName(id) + "_" + name, id, draw});
    }
  return cases;
}

class ShownPalette : public testing::TestWithParam<ShownPaletteCase> {};

TEST_P(ShownPalette, IsWrittenAsTheColoursItShows) {
  const ShownPaletteCase& c = GetParam();
  Picture drawn;
  c.draw(drawn);
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(drawn, c.id, file)) << drawn.LastError();
  Picture read;
  ASSERT_TRUE(DecodeFromMemory(read, file, c.id)) << read.LastError();
  if (!SampleFor(c.id).lossy) {
    EXPECT_TRUE(support::SamePixels(drawn, read));
    return;
  }
  // A lossy coder blurs the pattern's edges: the kind of picture is what can be checked.
  EXPECT_EQ(read.Width(), drawn.Width());
  EXPECT_EQ(read.Height(), drawn.Height());
  EXPECT_EQ(read.BitCount(), c.name.ends_with("TintedGrey") || c.name.ends_with("ColourPalette4") ? 24u : 8u);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ShownPalette, testing::ValuesIn(ShownPaletteCases()),
                         [](const auto& info) { return info.param.name; });

// Files of kinds the writers never make, read, halved and written back in their own format.
struct ReadFileCase {
  std::string name;
  int32_t id;
  Bytes file;
};

void PrintTo(const ReadFileCase& c, std::ostream* os) { *os << c.name; }

Bytes SunRasterHeader(uint32_t width, uint32_t height, uint32_t depth, uint32_t dataBytes, uint32_t mapBytes) {
  support::ByteWriter b;
  b.Be32(0x59A66A95).Be32(width).Be32(height).Be32(depth).Be32(dataBytes).Be32(1).Be32(mapBytes ? 1 : 0).Be32(mapBytes);
  return b.data;
}

std::vector<ReadFileCase> ReadFileCases() {
  return {
      {"PNM_PlainBitmap", type_id::kPnm, support::ToBytes("P1\n4 2\n1 0 1 0\n0 0 1 1\n")},
      {"PNM_RawBitmap", type_id::kPnm, support::Concat("P4\n4 2\n", Bytes{0xA0, 0x30})},
      {"PNM_GreyOfFourLevels", type_id::kPnm, support::ToBytes("P2\n4 2\n3\n0 1 2 3\n3 2 1 0\n")},
      {"PNM_GreyOfSixteenLevels", type_id::kPnm, support::Concat("P5\n4 2\n15\n", Bytes{0, 5, 10, 15, 15, 10, 5, 0})},
      {"RAS_Bitmap", type_id::kRas, support::Concat({SunRasterHeader(4, 2, 1, 4, 0), Bytes{0xA0, 0, 0x30, 0}})},
      {"RAS_ColourMapped", type_id::kRas,
       support::Concat({SunRasterHeader(4, 2, 8, 8, 6), Bytes{255, 0, 0, 255, 0, 0}, Bytes{0, 1, 0, 1, 1, 0, 1, 0}})},
      {"PGX_FourBits", type_id::kPgx, support::Concat("PG ML +4 4 2\n", Bytes{0, 5, 10, 15, 15, 10, 5, 0})},
  };
}

class ReadFileCopy : public testing::TestWithParam<ReadFileCase> {};

TEST_P(ReadFileCopy, IsWritableInItsOwnFormatAfterAResize) {
  const ReadFileCase& c = GetParam();
  Picture read;
  ASSERT_TRUE(DecodeFromMemory(read, c.file, c.id)) << read.LastError();
  Picture halved(read, true, false, true);
  ASSERT_TRUE(halved.ScaleTo(2, 1));
  for (Picture* picture : {&read, &halved}) {
    Bytes copy;
    ASSERT_TRUE(EncodeToMemory(*picture, c.id, copy)) << picture->LastError();
    Picture back;
    ASSERT_TRUE(DecodeFromMemory(back, copy, c.id)) << back.LastError();
    EXPECT_TRUE(support::SamePixels(*picture, back));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ReadFileCopy, testing::ValuesIn(ReadFileCases()),
                         [](const auto& info) { return info.param.name; });

// What a writer wrote, its reader gives back as a picture that, resized, the writer takes again.
class WrittenFileCopy : public testing::TestWithParam<int32_t> {};

TEST_P(WrittenFileCopy, IsWritableAgainAfterAResize) {
  for (const SampleKind kind :
       {SampleKind::Colour, SampleKind::Palette, SampleKind::Palette4, SampleKind::Grey, SampleKind::Mono}) {
    SCOPED_TRACE(int(kind));
    Picture drawn;
    DrawSample(drawn, kind, 9, 6);
    Bytes file;
    if (!EncodeToMemory(drawn, GetParam(), file)) continue;  // a kind this writer refuses
    Picture read;
    ASSERT_TRUE(DecodeFromMemory(read, file, GetParam())) << read.LastError();
    ASSERT_TRUE(read.ScaleTo(5, 3));
    Bytes copy;
    EXPECT_TRUE(EncodeToMemory(read, GetParam(), copy)) << read.LastError();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, WrittenFileCopy, testing::ValuesIn(support::WritableFormatIds()),
                         [](const auto& info) { return FormatName(info.param); });

// What the table says of alpha is what the writer does: a format marked as keeping alpha gives
// back the opacities of a colour and of a grey picture (lossy writers nearly), the others give
// back no alpha plane, so that a copy in such a format is flattened where it must be.
class WrittenAlpha : public testing::TestWithParam<int32_t> {};

// Opacity as a reader may give it: an alpha plane, or a transparent palette index.
int OpacityAt(const Picture& p, int32_t x, int32_t y) {
  if (p.HasAlphaPlane()) return p.AlphaAt(x, y);
  const int32_t index = p.Settings().transparentIndex;
  if (p.IsPaletted() && index >= 0 && p.RawIndexAt(x, y) == index) return 0;
  return 255;
}

TEST_P(WrittenAlpha, FollowsTheTable) {
  const FormatEntry* format = FormatForId(GetParam());
  ASSERT_NE(format, nullptr);
  for (const SampleKind kind : {SampleKind::Colour, SampleKind::Grey}) {
    SCOPED_TRACE(int(kind));
    Picture drawn;
    DrawSample(drawn, kind, 16, 8);
    ASSERT_TRUE(drawn.EnsureAlphaPlane());
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 16; ++x) drawn.PutAlpha(x, y, x < 8 ? 0 : 255);
    drawn.Settings().jpegQuality = 100;
    Bytes file;
    if (!EncodeToMemory(drawn, GetParam(), file)) continue;  // a kind this writer refuses
    Picture read;
    ASSERT_TRUE(DecodeFromMemory(read, file, GetParam())) << read.LastError();
    for (const int32_t x : {0, 7, 8, 15})
      EXPECT_NEAR(OpacityAt(read, x, 4), x < 8 && format->writesAlpha ? 0 : 255, 8) << x;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, WrittenAlpha, testing::ValuesIn(support::WritableFormatIds()),
                         [](const auto& info) { return FormatName(info.param); });

// ---------------------------------------------------------------- malformed files

// The malformed files of a format lie in tests/data/<format name in lower case>/bad.
fs::path BadFolderOf(int32_t id) {
  std::string name = FormatName(id);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return support::FixtureFolder() / name / "bad";
}

struct CorpusCase {
  int32_t id;
  const char* text;  // what every typed refusal says; empty: any text
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << FormatName(c.id); }

std::vector<CorpusCase> CorpusCases() {
  std::vector<CorpusCase> cases;
  for (const int32_t id : support::FormatIds()) {
    if (!fs::is_directory(BadFolderOf(id))) continue;
    cases.push_back({id, id == type_id::kSka ? "SKA file is shorter than its header says" : ""});
  }
  return cases;
}

// Every file is read as the format its extension names and by recognition. A file named
// safe-* must read; every other one must be refused with a text and no pixels. The libraries
// print nothing while reading them. Files whose extension names no format (the scripts that
// made a corpus) are left out.
class BadFileCorpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(BadFileCorpus, RefusedCleanlyOrReadSafely) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(BadFolderOf(GetParam().id))) {
    const std::string extension = entry.path().extension().string();
    const int32_t id = extension.empty() ? type_id::kNone : TypeIdFromExtension(extension.substr(1));
    if (id == type_id::kNone) continue;
    ++files;
    const std::string name = entry.path().filename().string();
    const bool safe = name.rfind("safe-", 0) == 0;
    const Bytes bytes = support::ReadFileBytes(entry.path());
    for (const int32_t asked : {id, type_id::kNone}) {
      SCOPED_TRACE(name + (asked ? " as " + FormatName(asked) : " by recognition"));
      Picture picture;
      testing::internal::CaptureStderr();
      const bool read = DecodeFromMemory(picture, bytes, asked);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      if (safe) {
        EXPECT_TRUE(read) << picture.LastError();
        continue;
      }
      EXPECT_FALSE(read);
      EXPECT_STRNE(picture.LastError(), "");
      // A library's message is one line of text: reports put it after the file's name.
      const std::string text = picture.LastError();
      EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20; })) << text;
      EXPECT_FALSE(picture.HasPixels());
      if (asked == id && *GetParam().text) {
        EXPECT_STREQ(picture.LastError(), GetParam().text);
      }
    }
  }
  EXPECT_GT(files, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, BadFileCorpus, testing::ValuesIn(CorpusCases()),
                         [](const auto& info) { return FormatName(info.param.id); });

// A corpus folder that no format names would be left out of the check above.
TEST(BadFileCorpusFolders, EachIsNamedForAFormat) {
  for (const auto& entry : fs::directory_iterator(support::FixtureFolder())) {
    if (!fs::is_directory(entry.path() / "bad")) continue;
    const std::vector<int32_t> ids = support::FormatIds();
    EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [&](int32_t id) { return BadFolderOf(id) == entry.path() / "bad"; }))
        << entry.path();
  }
}

}  // namespace
