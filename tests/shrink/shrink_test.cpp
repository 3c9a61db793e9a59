// The shrink run: size text, target size, path parts, folders and the per-file work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using ShrinkRun = support::InTempFolder;
using support::ReadFileText;
using support::SaveJpeg;

// ---------------------------------------------------------------- target size

TEST(ShrinkTargetSize, RoundsFromTheFloatScale) {
  // newW and newH are the sides expected once the longer side has been brought to size, whichever
  // of w and h that is.
  struct Case {
    int32_t w, h, size, newW, newH;
  };
  // The shorter side is scaled and rounded: 3000 x 2000 at 800 gives 533.33, so 533, and 1600 x
  // 1001 gives exactly 500.5, so 501. 192 x 3 would also land on a half, 12.5, but 800/192 as a
  // float lies just under 25/6, so 12 is expected; computing in double could turn it into 13. 5000
  // x 1 gives 0.16 and is held at 1. 640 x 480 is enlarged, so the function itself does not refuse
  // growth. INT32_MAX becomes 2^31 as a float, one more than an int32_t holds, and must still come
  // back as INT32_MAX.
  const std::vector<Case> cases = {
      {3000, 2000, 800, 800, 533}, {2000, 3000, 800, 533, 800},  {4000, 3000, 800, 800, 600},
      {3264, 2448, 1024, 1024, 768}, {3000, 3000, 600, 600, 600}, {640, 480, 800, 800, 600},
      {1600, 1001, 800, 800, 501}, {192, 3, 800, 800, 12},       {800, 600, 800, 800, 600},
      {5000, 1, 800, 800, 1},      {2, 1000, 100, 1, 100},      {1, 1, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    const TargetSize t = ComputeTargetSize(c.w, c.h, c.size);
    EXPECT_EQ(t.width, c.newW) << c.w << "x" << c.h << " at " << c.size;
    EXPECT_EQ(t.height, c.newH) << c.w << "x" << c.h << " at " << c.size;
  }
}

// ---------------------------------------------------------------- path parts

TEST(ShrinkPaths, SplitAtTheLastSlashAndTheLastDot) {
  struct Case {
    std::string path, ext, folder, nameExt;
  };
  // 302 characters with its slashes. The path is only text here and no such folder is made, so no
  // file system limit on names comes into play.
  const std::string longFolder = "/" + std::string(300, 'f') + "/";
  // In each row folder + nameExt is the path again, because the folder keeps its last slash. The
  // extension keeps its dot, so "dir/name." has "." and "dir/noext" style names have an empty one.
  // A dot before the last slash does not count: "a.b/noext" has no extension. A leading dot does,
  // so ".hidden" is all extension.
  const std::vector<Case> cases = {
      {"/photos/IMG_0001.JPG", ".JPG", "/photos/", "IMG_0001.JPG"},
      {"IMG.jpeg", ".jpeg", "", "IMG.jpeg"},
      {"a.b/noext", "", "a.b/", "noext"},
      {"dir/name.", ".", "dir/", "name."},
      {"dir/.hidden", ".hidden", "dir/", ".hidden"},
      {"dir/", "", "dir/", ""},
      {"C:\\photos\\a.jpg", ".jpg", "", "C:\\photos\\a.jpg"},  // a backslash is an ordinary character of a name
      {"/\xe7\x85\xa7\xe7\x89\x87/\xe7\x8c\xab.Tiff", ".Tiff", "/\xe7\x85\xa7\xe7\x89\x87/", "\xe7\x8c\xab.Tiff"},
      {longFolder + "x.png", ".png", longFolder, "x.png"},  // a path of any length is kept whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFileExt(c.path), c.ext) << c.path;
    EXPECT_EQ(GetFileFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(GetFileNameExt(c.path), c.nameExt) << c.path;
  }
}

TEST(ShrinkPaths, OutputPathByStorageChoice) {
  EXPECT_EQ(OutputPathFor("/photos/IMG_0001.JPG", 800, StorageChoice::Prefix), "/photos/800_IMG_0001.JPG");
  EXPECT_EQ(OutputPathFor("/photos/IMG_0001.JPG", 800, StorageChoice::SubFolder), "/photos/800/IMG_0001.JPG");
  // The folder comes without a closing slash, unlike what GetFileFolder returns.
  EXPECT_EQ(OutputFolderFor("/photos/IMG_0001.JPG", 800, StorageChoice::SubFolder), "/photos/800");
  EXPECT_EQ(OutputPathFor("a.jpg", 64, StorageChoice::SubFolder), "64/a.jpg");
  // An output folder given by the caller replaces the storage choice: Prefix is asked for, yet the
  // name gets no "64_". With or without its closing slash the folder gives the same path.
  EXPECT_EQ(OutputPathFor("/photos/a.jpg", 64, StorageChoice::Prefix, "out"), "out/a.jpg");
  EXPECT_EQ(OutputPathFor("/photos/a.jpg", 64, StorageChoice::Prefix, "out/"), "out/a.jpg");
  EXPECT_EQ(StorageChoiceFromInt(0), StorageChoice::Prefix);
  // A number that names no choice, such as 7, falls to SubFolder and is not refused.
  EXPECT_EQ(StorageChoiceFromInt(7), StorageChoice::SubFolder);
}

// Where each copy goes for each size form, storage choice and tree; the folder as named and
// the levels below it are what OpenCopyFolder walks without following links.
TEST(ShrinkPaths, PlaceOfEachCopy) {
  struct Case {
    std::string path;
    // Index in path where the part below the tree begins: 3 skips "/m/" in "/m/DCIM/IMG_1.JPG", so
    // DCIM is repeated under the output folder. npos marks a file named by itself, whose folders
    // are not repeated.
    size_t treeStart;
    std::string size;
    CopyLayout layout;
    std::string folder;
    std::vector<std::string> levels;
    std::string copy;
  };
  const size_t named = std::string::npos;
  const CopyLayout prefix{StorageChoice::Prefix, "", "", false};
  const CopyLayout subFolder{StorageChoice::SubFolder, "", "", false};
  // With an output folder and no size level, the size appears nowhere in the copy's path, so
  // copies of two sizes would share one name.
  const CopyLayout intoOut{StorageChoice::SubFolder, "out", "", false};
  // The last two values give the copies a new extension, .HEIC becoming .jpg, and put a level for
  // the size above the tree's own folders.
  const CopyLayout sizesIntoOut{StorageChoice::Prefix, "out", "jpg", true};
  // Empty and "." parts of a path make no level. A ".." is dropped without taking back the level
  // before it, so "a/../../IMG_1.JPG" still lands in out/a.
  const std::vector<Case> cases = {
      {"p/IMG_1.jpg", named, "50%", prefix, "p/", {}, "p/50%_IMG_1.jpg"},
      {"p/IMG_1.jpg", named, "1920x1080", subFolder, "p/", {"1920x1080"}, "p/1920x1080/IMG_1.jpg"},
      {"IMG_1.jpg", named, "800", subFolder, "", {"800"}, "800/IMG_1.jpg"},
      {"/m/DCIM/100APPLE/IMG_1.JPG", 3, "800", intoOut, "out", {"DCIM", "100APPLE"}, "out/DCIM/100APPLE/IMG_1.JPG"},
      {"/m/DCIM/100APPLE/IMG_1.JPG", named, "800", intoOut, "out", {}, "out/IMG_1.JPG"},
      {"/m/DCIM/IMG_1.JPG", 3, "800", intoOut, "out", {"DCIM"}, "out/DCIM/IMG_1.JPG"},
      {"DCIM//100APPLE/./IMG_1.JPG", 0, "800", intoOut, "out", {"DCIM", "100APPLE"}, "out/DCIM/100APPLE/IMG_1.JPG"},
      {"a/../../IMG_1.JPG", 0, "800", intoOut, "out", {"a"}, "out/a/IMG_1.JPG"},  // never out of the tree
      {"DCIM/100APPLE/IMG_1.HEIC", 0, "50%", sizesIntoOut, "out", {"50%", "DCIM", "100APPLE"},
       "out/50%/DCIM/100APPLE/IMG_1.jpg"},
  };
  for (const Case& c : cases) {
    // at(0) throws if the size text gives no size, so a bad row fails the test where [0] would
    // read past the end.
    const CopyPlace place = PlaceOfCopy(c.path, c.treeStart, ParseCopySizes(c.size).sizes.at(0), c.layout);
    EXPECT_EQ(place.folder, c.folder) << c.path << " at " << c.size;
    EXPECT_EQ(place.levels, c.levels) << c.path << " at " << c.size;
    EXPECT_EQ(place.Path(), c.copy) << c.path << " at " << c.size;
  }
}

// ---------------------------------------------------------------- the run

TEST_F(ShrinkRun, RunCountsEveryPathAndSkipsSmallSizes) {
  SaveJpeg("a.jpg", 40, 30);
  // One picture, one name that is not there and one extension without a format: the run must count
  // all three.
  const std::vector<std::string> paths = {"a.jpg", "missing.jpg", "notes.txt"};
  // No size text at all gives nullopt, which a caller can tell from a count of 0.
  EXPECT_EQ(ShrinkFiles(paths, "", StorageChoice::SubFolder), std::nullopt);
  for (const char* text : {"10", "0", "-5", "letters", "11px"}) {
    // A size that is refused still returns the number of paths, so the count says nothing about
    // copies written.
    EXPECT_EQ(ShrinkFiles(paths, text, StorageChoice::SubFolder), 3) << text;
  }
  // The one entry is a.jpg itself; a size folder made for a refused size would be the second.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator("."), {}).size(), 1u) << "nothing was written";
  // 11 is accepted where 10 was not. The result is again 3, though only a.jpg can give a copy.
  EXPECT_EQ(ShrinkFiles(paths, "11", StorageChoice::SubFolder), 3);
  EXPECT_TRUE(fs::exists("11/a.jpg"));
}

TEST_F(ShrinkRun, CopiesKeepNameAndExtensionText) {
  const std::string chinese = "\xe7\x85\xa7\xe7\x89\x87.JPG";  // 照片.JPG
  for (const std::string& name : std::vector<std::string>{"a.jpg", "b.jpeg", chinese}) SaveJpeg(name, 64, 48);
  fs::create_directory("sub");
  SaveJpeg("sub/c.Jpe", 64, 48);
  // The last path goes through the test's folder, and its copy is expected in sub/32, beside the
  // source and not in the working folder's 32.
  for (const std::string& path : std::vector<std::string>{"a.jpg", "b.jpeg", chinese, folder / "sub/c.Jpe"})
    EXPECT_EQ(ShrinkFileReporting(path, 32, StorageChoice::SubFolder).result, ShrinkResult::Written) << path;
  for (const std::string& copy : std::vector<std::string>{"32/a.jpg", "32/b.jpeg", "32/" + chinese, "sub/32/c.Jpe"})
    EXPECT_TRUE(fs::is_regular_file(copy)) << copy;

  ShrinkFile("a.jpg", 32, StorageChoice::Prefix);
  EXPECT_TRUE(fs::is_regular_file("32_a.jpg"));
  // The source is itself a copy, already 32 x 24. It is written again at its own size, and the
  // size folder nests under the one it lies in.
  ShrinkFile("32/a.jpg", 32, StorageChoice::SubFolder);
  EXPECT_TRUE(fs::is_regular_file("32/32/a.jpg"));
}

TEST_F(ShrinkRun, SkippedFilesMakeNoFolder) {
  // Each temporary stream closes at the end of its statement, so the bytes are on disk before
  // anything reads them.
  std::ofstream("notes.jpg") << "just text";
  std::ofstream("noext") << "x";
  std::ofstream("trailing.") << "x";
  std::ofstream("picture.psd") << "8BPS";
  fs::create_directory("folder.jpg");
  const std::vector<std::pair<std::string, ShrinkResult>> cases = {
      {"notes.jpg", ShrinkResult::NotRead},   {"missing.jpg", ShrinkResult::NotRead},
      {"noext", ShrinkResult::NoFormat},      {"trailing.", ShrinkResult::NoFormat},
      {"picture.psd", ShrinkResult::NoFormat}, {"folder.jpg", ShrinkResult::NotRead},
      {"missing-folder", ShrinkResult::NotRead}, {"", ShrinkResult::Ignored},
  };
  for (const auto& [path, result] : cases) {
    const ShrinkReport report = ShrinkFileReporting(path, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, result) << path;
    // The cases share one folder, so the check comes after each file; a size folder made by one
    // would fail the later ones as well.
    EXPECT_FALSE(fs::exists("800")) << path;
  }
  // The two bytes are the "ju" of "just text": the content decides, not the .jpg in the name.
  EXPECT_EQ(ShrinkFileReporting("notes.jpg", 800, StorageChoice::SubFolder).reason,
            "Not a JPEG file: starts with 0x6a 0x75");
  EXPECT_EQ(ShrinkFileReporting("noext", 800, StorageChoice::SubFolder).reason, "no picture format for this extension");
  // A name that is not there is missing, whatever its extension: a folder misspelt on the
  // command line is no picture of an unknown format.
  EXPECT_EQ(ShrinkFileReporting("missing-folder", 800, StorageChoice::SubFolder).reason,
            "cannot be opened: No such file or directory");
  // No a.jpg is made in this test, yet the result is Ignored and not NotRead: the size is judged
  // before the file is looked for.
  EXPECT_EQ(ShrinkFileReporting("a.jpg", 0, StorageChoice::SubFolder).result, ShrinkResult::Ignored);
}

// A file that opens but is refused gives its reader's text; an open's error text is given only
// for a file that cannot be opened.
TEST_F(ShrinkRun, ReasonOfAFileNotReadIsTheReadersOrTheOpens) {
  // The signature is whole, but the file stops one byte into the 7-byte screen descriptor that
  // must follow it.
  std::ofstream("screen-cut.gif") << "GIF89a\x01";
  // The length is passed because a plain literal would end at its first zero byte. The 6 bytes
  // announce one image and stop before its directory entry.
  std::ofstream("directory-cut.ico", std::ios::binary) << std::string("\0\0\1\0\1\0", 6);
  // Signature, screen descriptor and the closing ';' make 14 bytes: a complete GIF stream that
  // holds no image.
  std::ofstream("no-image.gif", std::ios::binary) << std::string("GIF89a\1\0\1\0\0\0\0;", 14);
  fs::create_directory("folder.gif");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"screen-cut.gif", "Not a GIF file"},
      {"no-image.gif", "GIF: no image could be read"},
      {"directory-cut.ico", "ICO: the directory is cut short"},
      {"missing.gif", "cannot be opened: No such file or directory"},
      {"folder.gif", "is a folder, not a picture file"},
  };
  for (const auto& [path, reason] : cases) {
    const ShrinkReport report = ShrinkFileReporting(path, 800, StorageChoice::SubFolder);
    EXPECT_EQ(report.result, ShrinkResult::NotRead) << path;
    EXPECT_EQ(report.reason, reason) << path;
  }
}

TEST_F(ShrinkRun, SourcesAreNeverChanged) {
  SaveJpeg("a.jpg", 64, 48);
  const std::string before = ReadFileText("a.jpg");
  ::chmod("a.jpg", 0444);
  // The source is read-only by now, so this also shows that reading it is enough; the copy goes
  // into a new folder, 32.
  EXPECT_EQ(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder).result, ShrinkResult::Written);
  // A copy whose name leads back to the source: a hard link, or an output folder that
  // is the source's own folder.
  fs::create_hard_link("a.jpg", "32_a.jpg");
  // 32_a.jpg is the name Prefix gives, and it is the same file as a.jpg under another name.
  // Comparing the paths as text would miss this, and writing through the link would overwrite the
  // source.
  EXPECT_EQ(ShrinkFileReporting("a.jpg", 32, StorageChoice::Prefix).result, ShrinkResult::WouldReplaceSource);
  EXPECT_EQ(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder, ".").result,
            ShrinkResult::WouldReplaceSource);
  EXPECT_EQ(ReadFileText("a.jpg"), before);
}

TEST_F(ShrinkRun, CopyHasTheTargetSizeAndTheSourceDensity) {
  SaveJpeg("wide.jpg", 300, 200);
  SaveJpeg("thin.jpg", 500, 1);
  ShrinkFile("wide.jpg", 80, StorageChoice::SubFolder);
  // The reporting form is used here so that a failure below can show its reason.
  const ShrinkReport thin = ShrinkFileReporting("thin.jpg", 80, StorageChoice::SubFolder);
  Picture wide;
  // ASSERT ends the test at a copy that cannot be loaded, since the sizes checked next would mean
  // nothing. 200 * 80 / 300 is 53.33, hence the height of 53.
  ASSERT_TRUE(LoadFile(wide, "80/wide.jpg", type_id::kJpeg));
  EXPECT_EQ(wide.Width(), 80);
  EXPECT_EQ(wide.Height(), 53);
  EXPECT_EQ(wide.DpiX(), 72);
  // A strip thinner than one pixel at the copy's scale keeps one pixel across.
  EXPECT_EQ(thin.result, ShrinkResult::Written) << thin.reason;
  Picture strip;
  ASSERT_TRUE(LoadFile(strip, "80/thin.jpg", type_id::kJpeg));
  EXPECT_EQ(strip.Width(), 80);
  EXPECT_EQ(strip.Height(), 1);
}

}  // namespace
