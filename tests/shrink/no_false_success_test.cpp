// No failure passes for success. Files that end early: a copy from part of a picture is
// written but named as damaged, with the reader's text; a file without any of its picture
// data gets no copy. A picture that cannot be resized gets no copy either.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/batch.h"
#include "shrink/session.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/format_samples.h"

namespace {

namespace fs = std::filesystem;

// The cut tests write a sound picture with the library's own writer, drop bytes from its end,
// shrink what is left and check result, damage and reason together. A cut that leaves some pixels
// must come out as Written with a damage text, and one that leaves none as NotRead. The
// parameterized suite takes format and cut from CutCase, while the later tests build their own
// files because they need an exact cut point or exact reason text. Each test works in a temporary
// folder of its own, so a copy made by one cannot satisfy the file checks of another.
struct CutCase {
  int32_t id;
  const char* extension;
  int percentKept;  // of the whole file
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CutCase. A failing case then reads "jpg cut to 50%" instead of a dump of bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.extension << " cut to " << c.percentKept << "%"; }

class DamagedFile : public testing::TestWithParam<CutCase> {
 protected:
  // A 320 x 240 sample written by the format's own writer; returns its bytes.
  support::Bytes WriteSample(const std::string& path) {
    Picture picture;
    support::DrawSample(picture, support::SampleFor(GetParam().id).kind, 320, 240);
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and this method
    // returns bytes.
    EXPECT_TRUE(SaveFile(picture, path, GetParam().id)) << picture.LastError();
    return support::ReadFileBytes(path);
  }
  support::TempFolder folder;
};

TEST_P(DamagedFile, PartOfThePictureIsWrittenAndNamedDamaged) {
  const CutCase& c = GetParam();
  const std::string whole = folder / (std::string("whole.") + c.extension);
  const support::Bytes bytes = WriteSample(whole);
  const std::string cut = folder / (std::string("cut.") + c.extension);
  // Multiplying before dividing loses less than one byte: 1001 bytes at 50 percent keep 500, where
  // dividing first would give 10 * 50 = 500 only by luck and 1099 would give 500 instead of 549.
  support::WriteFileBytes(cut, support::Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(bytes.size() * c.percentKept / 100)));

  // The control: without it, a reader that calls every file damaged would pass the checks on the
  // cut file.
  const ShrinkReport wholeReport = ShrinkFileReporting(whole, 100, StorageChoice::Prefix);
  EXPECT_EQ(wholeReport.result, ShrinkResult::Written);
  EXPECT_EQ(wholeReport.damage, "") << "a whole file is not damaged";

  const ShrinkReport report = ShrinkFileReporting(cut, 100, StorageChoice::Prefix);
  EXPECT_EQ(report.result, ShrinkResult::Written) << report.reason;
  // Only the presence of a text is checked, because the wording differs from reader to reader.
  EXPECT_NE(report.damage, "");
  EXPECT_TRUE(fs::is_regular_file(report.outputPath));
}

// Each share has to reach past the headers into the pixel data and still stop before its end. Too
// small a share would leave no picture data, which is the NotRead case tested below.
INSTANTIATE_TEST_SUITE_P(EveryReaderThatCanEndEarly, DamagedFile,
                         testing::Values(CutCase{type_id::kJpeg, "jpg", 50}, CutCase{type_id::kBmp, "bmp", 60},
                                         CutCase{type_id::kGif, "gif", 50}, CutCase{type_id::kWbmp, "wbm", 70}));

// The JPEG's header in whole, its scan's header, and not one byte of the picture's data.
TEST(DamagedFiles, AHeaderWithoutPictureDataIsSkipped) {
  support::TempFolder folder;
  Picture picture;
  support::DrawSample(picture, support::SampleKind::Colour, 320, 240);
  const std::string whole = folder / "whole.jpg";
  ASSERT_TRUE(SaveFile(picture, whole, type_id::kJpeg));
  const support::Bytes bytes = support::ReadFileBytes(whole);
  // Becomes the offset of the start-of-scan marker, 0xFF 0xDA. The bound of scan + 3 also keeps
  // the two length bytes behind the marker inside the file.
  size_t scan = 0;
  while (scan + 3 < bytes.size() && !(bytes[scan] == 0xFF && bytes[scan + 1] == 0xDA)) ++scan;
  // Stops the test if no marker was found, as the next line would then read past the end.
  ASSERT_LT(scan + 3, bytes.size());
  // The length is big-endian and counts its own two bytes but not the marker, hence the extra 2.
  // Length bytes 0x00 0x0C give 12, so the header ends at scan + 14.
  const size_t scanHeaderEnd = scan + 2 + (size_t(bytes[scan + 2]) << 8 | bytes[scan + 3]);
  const std::string head = folder / "head.jpg";
  support::WriteFileBytes(head, support::Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(scanHeaderEnd)));

  for (const bool fast : {false, true}) {
    ShrinkOptions options;
    options.fast = fast;
    const ShrinkReport report = ShrinkFileReporting(head, 100, StorageChoice::Prefix, {}, options);
    EXPECT_EQ(report.result, ShrinkResult::NotRead);
    EXPECT_EQ(report.reason, "no picture data: Premature end of JPEG file");
    EXPECT_FALSE(fs::exists(folder / "100_head.jpg"));
  }
}

// What could be read of a damaged file holds less than a copy made before the damage: that
// copy is kept, and the file skipped with its damage and why. A copy that was itself made of a
// damaged file gives way, as any copy does.
TEST(DamagedFiles, ACopyMadeBeforeTheDamageIsKept) {
  support::TempFolder folder;
  Picture picture;
  support::DrawSample(picture, support::SampleKind::Colour, 320, 240);
  const std::string photo = folder / "photo.jpg";
  const std::string copy = folder / "100/photo.jpg";
  ASSERT_TRUE(SaveFile(picture, photo, type_id::kJpeg));
  const support::Bytes whole = support::ReadFileBytes(photo);
  BatchSettings settings;
  settings.sizes = {CopySize::LongerSide(100)};
  ASSERT_EQ(RunBatch({photo}, settings).at(0).result, ShrinkResult::Written);
  const support::Bytes goodCopy = support::ReadFileBytes(copy);

  support::WriteFileBytes(photo, support::Bytes(whole.begin(), whole.begin() + ptrdiff_t(whole.size() / 2)));
  const ShrinkReport kept = RunBatch({photo}, settings).at(0);
  EXPECT_EQ(kept.result, ShrinkResult::NotWritten);
  EXPECT_EQ(kept.reason, "damaged (Premature end of JPEG file): the copy already at " + copy + " is kept");
  EXPECT_EQ(support::ReadFileBytes(copy), goodCopy);

  fs::remove(copy);
  for (const char* run : {"no copy there", "a copy of the damaged file there"}) {
    const ShrinkReport report = RunBatch({photo}, settings).at(0);
    EXPECT_EQ(report.result, ShrinkResult::Written) << run << ": " << report.reason;
    EXPECT_EQ(report.damage, "Premature end of JPEG file") << run;
  }
}

// A damaged file counts as written too: of three files, the whole and the cut one make written 2,
// and the damaged list marks the second of them. Only the bare file is skipped.
TEST(DamagedFiles, TheSessionListsThemApartFromTheSkipped) {
  support::TempFolder folder;
  Picture picture;
  support::DrawSample(picture, support::SampleKind::Colour, 320, 240);
  const std::string whole = folder / "whole.bmp";
  ASSERT_TRUE(SaveFile(picture, whole, type_id::kBmp));
  const support::Bytes bytes = support::ReadFileBytes(whole);
  support::WriteFileBytes(folder / "cut.bmp", support::Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(bytes.size() / 2)));
  // Headers and not one pixel.
  support::WriteFileBytes(folder / "bare.bmp", support::Bytes(bytes.begin(), bytes.begin() + 54));

  ShrinkSession session;
  session.Start({whole, folder / "cut.bmp", folder / "bare.bmp"}, "100", BatchSettings{});
  const SessionSummary summary = session.Finish();
  EXPECT_EQ(summary.written, 2u);
  ASSERT_EQ(summary.damaged.size(), 1u);
  EXPECT_EQ(summary.damaged[0].index, 1u);
  EXPECT_EQ(summary.damaged[0].reason, "BMP: the file ends before the last row of pixels");
  ASSERT_EQ(summary.skipped.size(), 1u);
  EXPECT_EQ(summary.skipped[0].index, 2u);
  EXPECT_EQ(summary.skipped[0].reason, "BMP: the file ends before its pixel data");
}

// 400 x 300 to 12000 x 9000 pixels: more than a picture may hold.
TEST(ResampleFailure, TheFileIsSkippedAndNothingWritten) {
  support::TempFolder folder;
  Picture picture;
  support::DrawSample(picture, support::SampleKind::Colour, 400, 300);
  for (const char* name : {"photo.png", "photo.jpg"}) {
    const std::string path = folder / name;
    // GetFileExt keeps the dot, so ".png" is cut to "png" before the lookup.
    ASSERT_TRUE(SaveFile(picture, path, TypeIdFromExtension(GetFileExt(path).substr(1))));
    const ShrinkReport report = ShrinkFileReporting(path, 12000, StorageChoice::Prefix);
    EXPECT_EQ(report.result, ShrinkResult::NotWritten) << name;
    // rfind with position 0 can match only at the start, so this is a prefix test and the reason
    // may go on with more detail.
    EXPECT_EQ(report.reason.rfind("cannot resize to 12000x9000", 0), 0u) << report.reason;
    EXPECT_FALSE(fs::exists(report.outputPath)) << name;
  }
}

// "album" has no extension, yet the reason is the folder and not a lacking format, so the folder
// check has to come before the extension is judged.
TEST(FolderGivenAsFile, IsNamedAsAFolder) {
  support::TempFolder folder;
  for (const char* name : {"album", "album.jpg"}) {
    fs::create_directory(folder / name);
    const ShrinkReport report = ShrinkFileReporting(folder / name, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, ShrinkResult::NotRead) << name;
    EXPECT_EQ(report.reason, "is a folder, not a picture file") << name;
  }
}

}  // namespace
