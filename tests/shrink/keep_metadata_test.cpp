// Metadata in the copies: none by default; with keepMetadata the source's EXIF and XMP,
// brought up to date with the shrink, read back by exiftool (another program than the one
// that wrote them); Exiv2's failures cost the metadata, never the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/copy_metadata.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

using support::ReadFileBytes;
using support::SaveJpeg;
using Tags = std::map<std::string, std::string>;

struct ClosePipe {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// The standard output of a shell command.
std::string Output(const std::string& command) {
  std::unique_ptr<FILE, ClosePipe> pipe(::popen(command.c_str(), "r"));
  if (!pipe) return {};
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  return text;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Every EXIF and XMP tag of the file as exiftool reads it, numbers as numbers, keyed
// "Group:Tag" with the directory as group (IFD0, ExifIFD, GPS, IFD1, XMP-dc...).
Tags ExifToolTags(const std::string& path) {
  Tags tags;
  const std::string text = Output("exiftool -args -a -G1 -n -EXIF:all -XMP:all " + Quoted(path) + " 2>/dev/null");
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (line.size() < 2 || line[0] != '-' || equals == std::string::npos) continue;
    tags[line.substr(1, equals - 1)] = line.substr(equals + 1);
  }
  return tags;
}

void RunExifTool(const std::string& arguments, const std::string& path) {
  ASSERT_EQ(std::system(("exiftool -q -q -n -overwrite_original " + arguments + " " + Quoted(path)).c_str()), 0)
      << arguments;
}

bool ExifToolPresent() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

// A camera photo as phones leave it: 300 x 200 stored, Orientation 6 (upright it is 200 x
// 300), 300 dpi across and 72 down as stored, a position, a thumbnail, XMP beside the EXIF.
constexpr char kCameraTags[] =
    "-Orientation=6 -XResolution=300 -YResolution=72 -ResolutionUnit=2 -Make=TestCam -Model=M1 "
    "-Artist=Someone '-DateTimeOriginal=2024:05:06 07:08:09' -ExposureTime=0.01 -ISO=200 "
    "-ExifImageWidth=300 -ExifImageHeight=200 -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=9.1 "
    "-GPSLongitudeRef=E -GPSAltitude=420 '-XMP-dc:Title=A bird' -XMP-dc:Creator=Someone -XMP-tiff:Orientation=6 "
    "-XMP-exif:GPSLatitude=48.5N -XMP-exif:GPSLongitude=9.1E";

bool OneOf(const std::string& key, const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What keepMetadata changes on purpose; every other tag of the source must come back equal.
// In a TIFF copy the first directory describes the copy's own pixels: its structure tags are
// the writer's.
bool ChangedOnPurpose(const std::string& key, const std::string& extension) {
  static const std::vector<std::string> changed = {
      "IFD0:Orientation",      "IFD0:XResolution",          "IFD0:YResolution", "ExifIFD:ExifImageWidth",
      "ExifIFD:ExifImageHeight", "XMP-tiff:Orientation", "XMP-x:XMPToolkit"};
  static const std::vector<std::string> tiffStructure = {"IFD0:ResolutionUnit", "IFD0:YCbCrPositioning"};
  return key.rfind("IFD1:", 0) == 0 || OneOf(key, changed) || (extension == "tif" && OneOf(key, tiffStructure));
}

// Tags of the camera photo that are not about a copy's own pixels.
bool IsSourceTag(const std::string& key) {
  for (const char* group : {"ExifIFD:", "GPS:", "IFD1:", "XMP"})
    if (key.rfind(group, 0) == 0) return true;
  return OneOf(key, {"IFD0:Make", "IFD0:Model", "IFD0:Artist"});
}

bool IsLocation(const std::string& key) { return key.rfind("GPS:", 0) == 0 || key.rfind("XMP-exif:GPS", 0) == 0; }

class KeepMetadata : public support::InTempFolder {
 protected:
  void SetUp() override {
    support::InTempFolder::SetUp();
    if (!ExifToolPresent()) GTEST_SKIP() << "exiftool is not installed (scripts/install-deps.sh installs it)";
  }

  // The camera photo, at `name`.
  std::string CameraPhoto(const std::string& name = "camera.jpg") {
    SaveJpeg("thumb.jpg", 16, 12);
    SaveJpeg(name, 300, 200);
    RunExifTool(std::string(kCameraTags) + " '-ThumbnailImage<=thumb.jpg'", name);
    return name;
  }

  static ShrinkReport Shrink(const std::string& source, const std::string& extension, bool keep,
                             bool stripLocation = false) {
    ShrinkOptions options;
    options.toExtension = extension;
    options.keepMetadata = keep;
    options.stripLocation = stripLocation;
    return ShrinkFileReporting(source, 90, StorageChoice::Prefix, {}, options);
  }
};

// The formats Exiv2 writes both blocks into.
const std::vector<std::string> kExiv2Formats = {"jpg", "png", "tif", "webp", "jp2"};
// Every format that keeps the blocks: those Exiv2 writes and those whose writer stores them.
const std::vector<std::string> kKeepingFormats = {"jpg", "png", "tif", "webp", "jp2", "heic", "avif", "jxl"};

TEST_F(KeepMetadata, CopiesHoldTheSourcesTagsUpdatedForTheCopy) {
  const std::string source = CameraPhoto();
  const Tags original = ExifToolTags(source);
  ASSERT_EQ(original.at("IFD0:Orientation"), "6");
  ASSERT_TRUE(original.count("IFD1:ThumbnailImage"));
  ASSERT_TRUE(original.count("GPS:GPSLatitude"));
  for (const std::string& extension : kKeepingFormats) {
    SCOPED_TRACE(extension);
    const ShrinkReport report = Shrink(source, extension, true);
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    EXPECT_EQ(report.metadataLost, "");
    Picture copy;
    ASSERT_TRUE(LoadFile(copy, report.outputPath, 0));
    ASSERT_EQ(copy.Width(), 60);  // upright: 200 x 300 to 90
    ASSERT_EQ(copy.Height(), 90);

    const Tags tags = ExifToolTags(report.outputPath);
    EXPECT_EQ(tags.count("IFD0:Orientation") ? tags.at("IFD0:Orientation") : "", "1");
    EXPECT_EQ(tags.count("XMP-tiff:Orientation") ? tags.at("XMP-tiff:Orientation") : "", "1");
    EXPECT_EQ(tags.count("ExifIFD:ExifImageWidth") ? tags.at("ExifIFD:ExifImageWidth") : "", "60");
    EXPECT_EQ(tags.count("ExifIFD:ExifImageHeight") ? tags.at("ExifIFD:ExifImageHeight") : "", "90");
    // The resolutions turned with the sides (a TIFF copy's are its own, the reader's).
    const bool tiff = extension == "tif";
    EXPECT_EQ(tags.count("IFD0:XResolution") ? tags.at("IFD0:XResolution") : "",
              tiff ? std::to_string(copy.DpiX()) : "72");
    EXPECT_EQ(tags.count("IFD0:YResolution") ? tags.at("IFD0:YResolution") : "",
              tiff ? std::to_string(copy.DpiY()) : "300");
    for (const auto& [key, value] : tags) EXPECT_NE(key.rfind("IFD1:", 0), 0u) << "thumbnail tag " << key;
    for (const auto& [key, value] : original) {
      if (ChangedOnPurpose(key, extension)) continue;
      const auto found = tags.find(key);
      EXPECT_TRUE(found != tags.end() && found->second == value)
          << key << ": " << value << " became " << (found == tags.end() ? "missing" : found->second);
    }
  }
}

TEST_F(KeepMetadata, StripLocationLeavesNoGpsTag) {
  const std::string source = CameraPhoto();
  for (const std::string& extension : kKeepingFormats) {
    SCOPED_TRACE(extension);
    const ShrinkReport report = Shrink(source, extension, true, true);
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    const Tags tags = ExifToolTags(report.outputPath);
    EXPECT_EQ(tags.count("IFD0:Make") ? tags.at("IFD0:Make") : "", "TestCam");  // the rest is kept
    for (const auto& [key, value] : tags) EXPECT_FALSE(IsLocation(key)) << key << " = " << value;
  }
}

// The blocks are found in sources of other formats too: PNG's eXIf chunk, TIFF, WebP, and
// the HEIF and AVIF of phones.
TEST_F(KeepMetadata, SourcesInOtherFormatsGiveTheirBlocks) {
  SaveJpeg("plain.jpg", 300, 200);
  for (const char* extension : {"png", "tif", "webp", "heic", "avif"}) {
    SCOPED_TRACE(extension);
    const ShrinkReport source = Shrink("plain.jpg", extension, false);
    ASSERT_EQ(source.result, ShrinkResult::Written) << source.reason;
    RunExifTool("-EXIF:Make=TestCam '-XMP-dc:Title=A bird'", source.outputPath);
    const ShrinkReport copy = ShrinkFileReporting(source.outputPath, 45, StorageChoice::Prefix, {}, [] {
      ShrinkOptions options;
      options.toExtension = "jpg";
      options.keepMetadata = true;
      return options;
    }());
    ASSERT_EQ(copy.result, ShrinkResult::Written) << copy.reason;
    EXPECT_EQ(copy.metadataLost, "");
    const Tags tags = ExifToolTags(copy.outputPath);
    EXPECT_EQ(tags.count("IFD0:Make") ? tags.at("IFD0:Make") : "", "TestCam");
    EXPECT_EQ(tags.count("XMP-dc:Title") ? tags.at("XMP-dc:Title") : "", "A bird");
  }
}

// The copy's own blocks stay as its writer made them: a colour profile in the copy comes
// through the metadata write byte for byte.
TEST_F(KeepMetadata, TheCopysColourProfileStays) {
  const std::string source = CameraPhoto();
  // The smallest profile readers take: a 128-byte header (its size, "acsp") and no tags.
  support::Bytes profile(132, 0);
  profile[3] = 132;
  for (size_t i = 0; i < 4; ++i) profile[36 + i] = uint8_t("acsp"[i]);
  for (size_t i = 0; i < 4; ++i) profile[12 + i] = uint8_t("mntr"[i]);
  for (size_t i = 0; i < 4; ++i) profile[16 + i] = uint8_t("RGB "[i]);
  support::WriteFileBytes("profile.icc", profile);
  for (const std::string& extension : kExiv2Formats) {
    SCOPED_TRACE(extension);
    const ShrinkReport plain = Shrink(source, extension, false);
    ASSERT_EQ(plain.result, ShrinkResult::Written) << plain.reason;
    RunExifTool("'-ICC_Profile<=profile.icc'", plain.outputPath);
    const std::string before = Output("exiftool -b -ICC_Profile " + Quoted(plain.outputPath) + " 2>/dev/null");
    ASSERT_EQ(before.size(), profile.size());
    support::Bytes copy = ReadFileBytes(plain.outputPath);
    StdioStream sourceStream;
    ASSERT_TRUE(sourceStream.Open(source.c_str(), "rb"));
    ASSERT_EQ(CarryMetadata(sourceStream, {}, copy, {60, 90, false}).result, MetadataResult::Kept);
    support::WriteFileBytes(plain.outputPath, copy);
    EXPECT_EQ(Output("exiftool -b -ICC_Profile " + Quoted(plain.outputPath) + " 2>/dev/null"), before);
    EXPECT_EQ(ExifToolTags(plain.outputPath)["IFD0:Make"], "TestCam");
  }
}

// Where the writer stores the blocks, the colour profile it writes is the same with them as
// without, and our reader still finds picture and profile (a JPEG XL copy with blocks is in
// the container, one without is a bare codestream).
TEST_F(KeepMetadata, TheWritersStoreTheBlocksBesideTheColourProfile) {
  std::filesystem::copy_file(support::FixturePath("jpeg/display-p3-cjpeg.jpg"), "p3.jpg");
  RunExifTool(kCameraTags, "p3.jpg");
  for (const char* extension : {"heic", "avif", "jxl"}) {
    SCOPED_TRACE(extension);
    const ShrinkReport without = Shrink("p3.jpg", extension, false);
    ASSERT_EQ(without.result, ShrinkResult::Written) << without.reason;
    Picture plain;
    ASSERT_TRUE(LoadFile(plain, without.outputPath, 0));
    const std::vector<uint8_t> profile(plain.IccProfile().begin(), plain.IccProfile().end());
    ASSERT_FALSE(profile.empty());
    const ShrinkReport with = Shrink("p3.jpg", extension, true);
    ASSERT_EQ(with.result, ShrinkResult::Written) << with.reason;
    EXPECT_EQ(with.metadataLost, "");
    Picture kept;
    ASSERT_TRUE(LoadFile(kept, with.outputPath, 0)) << kept.LastError();
    EXPECT_EQ(kept.Width(), plain.Width());
    EXPECT_EQ(kept.Height(), plain.Height());
    EXPECT_EQ(std::vector<uint8_t>(kept.IccProfile().begin(), kept.IccProfile().end()), profile);
    EXPECT_EQ(ExifToolTags(with.outputPath)["IFD0:Make"], "TestCam");
  }
}

// The PNG reader does not turn pictures: a PNG source's copy is as turned as the source, and
// keeps its Orientation and resolutions.
TEST_F(KeepMetadata, AnUnturnedCopyKeepsItsOrientation) {
  SaveJpeg("plain.jpg", 300, 200);
  const ShrinkReport source = Shrink("plain.jpg", "png", false);
  ASSERT_EQ(source.result, ShrinkResult::Written) << source.reason;
  RunExifTool("-EXIF:Orientation=6 -EXIF:XResolution=300 -EXIF:YResolution=72", source.outputPath);
  const ShrinkReport copy = Shrink(source.outputPath, "jpg", true);
  ASSERT_EQ(copy.result, ShrinkResult::Written) << copy.reason;
  Tags tags = ExifToolTags(copy.outputPath);
  EXPECT_EQ(tags["IFD0:Orientation"], "6");
  EXPECT_EQ(tags["IFD0:XResolution"], "300");
  EXPECT_EQ(tags["IFD0:YResolution"], "72");
}

// Every writable format, the ones that cannot hold the blocks included.
const std::vector<std::string> kEveryFormat = {"jpg", "png", "tif", "webp", "jp2", "bmp", "gif", "heic", "avif", "jxl"};

TEST_F(KeepMetadata, ByDefaultCopiesHoldNoExifOrXmp) {
  const std::string source = CameraPhoto();
  for (const std::string& extension : kEveryFormat) {
    SCOPED_TRACE(extension);
    const ShrinkReport report = Shrink(source, extension, false);
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    for (const auto& [key, value] : ExifToolTags(report.outputPath)) EXPECT_FALSE(IsSourceTag(key)) << key << " = " << value;
  }
}

// Asking for metadata a source does not have, or a copy format that cannot hold it, changes
// no byte of the copy.
TEST_F(KeepMetadata, NothingToKeepLeavesTheCopysBytesAsWithout) {
  SaveJpeg("plain.jpg", 300, 200);
  const std::string camera = CameraPhoto();
  struct Case {
    std::string source, extension;
  };
  std::vector<Case> cases;
  for (const std::string& extension : kEveryFormat) cases.push_back({"plain.jpg", extension});
  for (const char* extension : {"bmp", "gif"}) cases.push_back({camera, extension});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " to " + c.extension);
    const ShrinkReport without = Shrink(c.source, c.extension, false);
    ASSERT_EQ(without.result, ShrinkResult::Written) << without.reason;
    const support::Bytes plainCopy = ReadFileBytes(without.outputPath);
    const ShrinkReport with = Shrink(c.source, c.extension, true);
    ASSERT_EQ(with.result, ShrinkResult::Written) << with.reason;
    EXPECT_EQ(with.metadataLost, "");
    EXPECT_TRUE(ReadFileBytes(with.outputPath) == plainCopy);
  }
}

// A photo whose EXIF block is broken (its TIFF header no longer says 42) still reads: the
// copy is written as without the option, and the report says the metadata was not kept.
TEST_F(KeepMetadata, UnreadableMetadataGivesTheCopyWithoutItAndSaysSo) {
  const std::string source = CameraPhoto("broken.jpg");
  support::Bytes bytes = ReadFileBytes(source);
  const std::string text(bytes.begin(), bytes.end());
  const size_t header = text.find(std::string("Exif\0\0", 6));
  ASSERT_NE(header, std::string::npos);
  bytes[header + 6 + 3] ^= 0x40;  // "MM\0*" or "II*\0": the 42 is gone either way
  bytes[header + 6 + 2] ^= 0x40;
  support::WriteFileBytes(source, bytes);

  for (const char* extension : {"jpg", "heic", "jxl"}) {
    SCOPED_TRACE(extension);
    const ShrinkReport without = Shrink(source, extension, false);
    ASSERT_EQ(without.result, ShrinkResult::Written) << without.reason;
    const support::Bytes plainCopy = ReadFileBytes(without.outputPath);
    const ShrinkReport with = Shrink(source, extension, true);
    ASSERT_EQ(with.result, ShrinkResult::Written) << with.reason;
    EXPECT_NE(with.metadataLost, "");
    EXPECT_TRUE(ReadFileBytes(with.outputPath) == plainCopy);
  }
}

// Bytes Exiv2 takes for a format but cannot parse: an exception inside, a failure outside, the
// bytes untouched.
TEST_F(KeepMetadata, ExivFailuresLeaveTheBytesAlone) {
  const std::string source = CameraPhoto();
  const std::vector<std::vector<uint8_t>> copies = {
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0xFF, 0xFF, 0xFF, 0xF0, 'I', 'H', 'D', 'R'},
      {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x7F},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00},
  };
  for (const std::vector<uint8_t>& copy : copies) {
    std::vector<uint8_t> bytes = copy;
    StdioStream sourceStream;
    ASSERT_TRUE(sourceStream.Open(source.c_str(), "rb"));
    const MetadataOutcome outcome = CarryMetadata(sourceStream, {}, bytes, {60, 90, false});
    EXPECT_EQ(outcome.result, MetadataResult::Failed);
    EXPECT_NE(outcome.problem, "");
    EXPECT_EQ(bytes, copy);
  }
}

// Blocks given for a format whose writer cannot store them are refused with a text, before a
// byte is written.
TEST_F(KeepMetadata, BlocksForAFormatWithoutAMetadataWriterAreRefused) {
  Picture picture;
  ASSERT_TRUE(LoadFile(picture, CameraPhoto(), 0));
  struct Case {
    const char* extension;
    MetadataBlocks blocks;
  };
  const std::vector<Case> cases = {
      {"bmp", {{}, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"}},
      {"png", {{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    picture.SetLastError("");
    MemoryStream memory;
    ASSERT_TRUE(memory.Open());
    EXPECT_FALSE(EncodeWithMetadata(picture, &memory, TypeIdFromExtension(c.extension), c.blocks));
    EXPECT_STRNE(picture.LastError(), "");
    EXPECT_EQ(memory.Size(), 0);
  }
}

}  // namespace
