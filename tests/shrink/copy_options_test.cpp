// The options that shape the copies of a run: several sizes from one read, copies not
// enlarged, copies with their source's time, copies within a number of bytes, and the words
// each adds to a copy's fingerprint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "shrink/batch.h"
#include "shrink/copy_fingerprint.h"
#include "shrink/session.h"
#include "shrink/size_bound.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using CopyOptions = support::InTempFolder;

BatchSettings WithSizes(const std::string& sizes) {
  BatchSettings settings;
  settings.sizes = ParseCopySizes(sizes).sizes;
  settings.jobs = 1;
  return settings;
}

// A picture whose every pixel differs from its neighbours: a lossy writer's bytes follow its
// quality and its size closely.
void SaveNoisy(const std::string& path, int32_t type, uint32_t width, uint32_t height) {
  Picture picture;
  support::DrawRgb(picture, width, height, [](uint32_t x, uint32_t y) {
    const uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ (x * y * 97u);
    return support::Rgb(uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16));
  });
  ASSERT_TRUE(SaveFile(picture, path, type)) << picture.LastError();
}

TargetSize SizeOf(const std::string& path, int32_t type) {
  Picture picture;
  if (!LoadFile(picture, path, type)) return {};
  return {picture.Width(), picture.Height()};
}

// One read, several copies: each is byte for byte the copy of a run of its size alone, for
// formats shrunk while they are read and formats read whole, sizes that shrink and one that
// enlarges (the whole read then serves them all).
TEST_F(CopyOptions, EachCopyOfASizeListIsTheCopyOfItsSizeAlone) {
  const char* const sizes[] = {"60", "50%", "100x30", "200"};
  for (const char* extension : {"jpg", "png", "bmp", "gif", "tif", "webp"}) {
    SCOPED_TRACE(extension);
    const std::string name = std::string("a.") + extension;
    fs::create_directories("list");
    fs::create_directories("alone");
    SaveNoisy("list/" + name, TypeIdFromExtension(extension), 120, 80);
    fs::copy_file("list/" + name, "alone/" + name, fs::copy_options::overwrite_existing);
    for (const std::string& list : {std::string("60,50%,100x30"), std::string("60,50%,100x30,200")}) {
      const std::vector<ShrinkReport> reports = RunBatch({"list/" + name}, WithSizes(list));
      for (const ShrinkReport& report : reports) EXPECT_EQ(report.result, ShrinkResult::Written) << report.reason;
      for (const char* size : sizes) {
        if (list.find(size) == std::string::npos) continue;
        ASSERT_EQ(RunBatch({"alone/" + name}, WithSizes(size))[0].result, ShrinkResult::Written);
        const std::string copy = std::string(size) + "/" + name;
        EXPECT_EQ(support::ReadFileBytes("list/" + copy), support::ReadFileBytes("alone/" + copy)) << list << ": " << copy;
      }
    }
  }
}

// A picture within the size keeps its own with --shrink-only, and is counted; another size of
// the same run still shrinks it.
TEST_F(CopyOptions, ShrinkOnlyNeverEnlarges) {
  support::SaveJpeg("a.jpg", 64, 48);
  support::SaveJpeg("b.jpg", 400, 300);
  BatchSettings settings = WithSizes("100");
  settings.options.shrinkOnly = true;
  ShrinkSession session;
  ASSERT_EQ(session.Start({"a.jpg", "b.jpg"}, "100,200%,40x40", settings), SessionStart::Started);
  const SessionSummary summary = session.Finish();
  EXPECT_EQ(summary.written, 6u);
  EXPECT_EQ(summary.ownSize, 3u) << "a.jpg at 100 and 200%, b.jpg at 200%";
  const std::vector<std::pair<std::string, TargetSize>> copies = {
      {"100/a.jpg", {64, 48}},    {"200%/a.jpg", {64, 48}},   {"40x40/a.jpg", {40, 30}},
      {"100/b.jpg", {100, 75}},   {"200%/b.jpg", {400, 300}}, {"40x40/b.jpg", {40, 30}},
  };
  for (const auto& [copy, size] : copies) EXPECT_EQ(SizeOf(copy, type_id::kJpeg), size) << copy;
}

// The copy's times are its source's; a re-run that skips up-to-date copies knows them by their
// fingerprint, which tells a copy with its source's time from one without.
TEST_F(CopyOptions, KeepDateGivesTheCopyItsSourcesTime) {
  support::SaveJpeg("a.jpg", 64, 48);
  const struct timespec old[2] = {{1500000000, 250}, {1600000000, 125}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "a.jpg", old, 0), 0);
  BatchSettings settings = WithSizes("32");
  settings.options.keepDate = true;
  settings.skipExisting = true;
  ASSERT_EQ(RunBatch({"a.jpg"}, settings)[0].result, ShrinkResult::Written);
  struct stat copy {};
  ASSERT_EQ(::stat("32/a.jpg", &copy), 0);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 125);
  EXPECT_EQ(RunBatch({"a.jpg"}, settings)[0].result, ShrinkResult::Unchanged);
  settings.options.keepDate = false;
  EXPECT_EQ(RunBatch({"a.jpg"}, settings)[0].result, ShrinkResult::Written) << "a copy of another time";
  // Where the file system keeps no fingerprint, a copy with its source's time counts as made
  // after it only when the run gives copies their source's time.
  ASSERT_EQ(::utimensat(AT_FDCWD, "32/a.jpg", old, 0), 0);
  ::removexattr("32/a.jpg", kFingerprintAttribute);
  const SourceFacts source{fs::file_size("a.jpg"), int64_t(1600000000) * 1000000000 + 125};
  EXPECT_TRUE(CopyIsUpToDate("32/a.jpg", "pixtrim=0", source, type_id::kJpeg, true));
  EXPECT_FALSE(CopyIsUpToDate("32/a.jpg", "pixtrim=0", source, type_id::kJpeg, false));
}

// A copy made before an option existed stays up to date while the option is off; turning it
// on makes the copy again.
TEST_F(CopyOptions, NewOptionsChangeTheFingerprintOnlyWhenOn) {
  const SourceFacts source{1234, 5678};
  const BatchSettings plain = WithSizes("800");
  const std::string before = CopyFingerprint(plain, plain.sizes[0], type_id::kJpeg, source);
  EXPECT_EQ(before,
            "pixtrim=1 size=800 format=JPEG quality=0 fast=0 keep-metadata=0 strip-location=0 source=1234@5678");
  const std::vector<std::pair<const char*, void (*)(BatchSettings&)>> options = {
      {"shrink only", [](BatchSettings& s) { s.options.shrinkOnly = true; }},
      {"keep date", [](BatchSettings& s) { s.options.keepDate = true; }},
      {"max file size", [](BatchSettings& s) { s.options.maxFileBytes = 500 * 1024; }},
  };
  for (const auto& [name, turnOn] : options) {
    BatchSettings changed = plain;
    turnOn(changed);
    EXPECT_NE(CopyFingerprint(changed, changed.sizes[0], type_id::kJpeg, source), before) << name;
  }
  EXPECT_NE(CopyFingerprint(plain, ParseCopySizes("50%").sizes[0], type_id::kJpeg, source), before);
}

// Copies within a number of bytes: the quality searched first, then fewer pixels; a copy that
// cannot fit is the smallest one made, says what it came to, and is made again by a re-run.
TEST_F(CopyOptions, MaxFileSizeKeepsEachCopyWithinItsBytes) {
  SaveNoisy("photo.jpg", type_id::kJpeg, 320, 240);
  SaveNoisy("drawing.png", type_id::kPng, 320, 240);
  const auto bytesAt = [](const char* source, int quality) {
    BatchSettings settings = WithSizes("200");
    settings.options.quality = quality;
    settings.outputFolder = "probe";
    EXPECT_EQ(RunBatch({source}, settings)[0].result, ShrinkResult::Written);
    return fs::file_size(std::string("probe/") + GetFileNameExt(source));
  };
  const uint64_t at90 = bytesAt("photo.jpg", 90);
  const uint64_t at40 = bytesAt("photo.jpg", 40);
  const uint64_t png = bytesAt("drawing.png", 90);
  ASSERT_LT(at40 * 3 / 2, at90) << "the quality makes a difference to these bytes";
  struct Case {
    const char* name;
    const char* source;
    uint64_t bound;
    TargetSize size;       // 0: smaller than 200 px
    bool madeSmaller;
    bool over;
  };
  const std::vector<Case> cases = {
      {"room for the copy as asked", "photo.jpg", at90, {200, 150}, false, false},
      {"a lower quality", "photo.jpg", (at90 + at40) / 2, {200, 150}, false, false},
      {"fewer pixels", "photo.jpg", at40 / 2, {0, 0}, true, false},
      {"a lossless writer takes fewer pixels", "drawing.png", png / 2, {0, 0}, true, false},
      {"no copy fits", "photo.jpg", 200, {0, 0}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchSettings settings = WithSizes("200");
    settings.options.maxFileBytes = c.bound;
    settings.skipExisting = true;
    const ShrinkReport report = RunBatch({c.source}, settings)[0];
    ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
    const std::string copy = std::string("200/") + c.source;
    EXPECT_EQ(report.madeSmaller, c.madeSmaller);
    EXPECT_EQ(!report.overBound.empty(), c.over) << report.overBound;
    EXPECT_EQ(fs::file_size(copy) <= c.bound, !c.over);
    const TargetSize size = SizeOf(copy, TypeIdFromExtension(GetFileExt(copy).substr(1)));
    EXPECT_EQ((TargetSize{report.width, report.height}), size);
    if (c.size.width > 0) {
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_LT(size.width, 200);
      EXPECT_LE(std::abs(size.width * 3 - size.height * 4), 4) << "proportions kept";
    }
    // A copy over the bound is not whole: the next run makes it again, and says so again.
    EXPECT_EQ(RunBatch({c.source}, settings)[0].result, c.over ? ShrinkResult::Written : ShrinkResult::Unchanged);
  }
  BatchSettings settings = WithSizes("200");
  settings.options.maxFileBytes = 200;
  EXPECT_EQ(RunBatch({"photo.jpg"}, settings)[0].overBound.rfind("200 bytes at ", 0), 0u);
}

}  // namespace
