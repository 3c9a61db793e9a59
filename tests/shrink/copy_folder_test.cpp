// Where a copy may be written: the folder chain is made and entered without following a link
// that another user could have planted beside a picture (a group share, a sticky folder with
// the kernel's link protection off), and without writing into another user's folder.
#include "shrink/copy_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codecs/picture_files.h"
#include "shrink/session.h"
#include "shrink/shrink.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using support::ReadFileText;
using support::WriteFileText;

constexpr uid_t kOtherUser = 65534;  // nobody

// Every regular file under the folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder).string()] = ReadFileText(entry.path());
  return files;
}

// Made another user's; false when only root could do that.
bool GiveToAnotherUser(const std::string& path) {
  return ::geteuid() == 0 && ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
}

// ---------------------------------------------------------------- the chain itself

using CopyFolders = support::InTempFolder;

TEST_F(CopyFolders, MissingLevelsAreMadeRelativeAndAbsolute) {
  EXPECT_TRUE(OpenCopyFolder("a/b/c", {}).folder);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_TRUE(OpenCopyFolder(folder / "x/y/", {"800"}).folder);
  EXPECT_TRUE(fs::is_directory(folder / "x/y/800"));
  EXPECT_TRUE(OpenCopyFolder("", {"800"}).folder);
  EXPECT_TRUE(fs::is_directory("800"));
  EXPECT_TRUE(OpenCopyFolder("/", {}).folder);
  WriteFileText("file", "a file where a folder should be");
  for (const auto& [named, levels] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"file", {}}, {"file/deeper", {}}, {"", {"file"}}}) {
    const CopyFolder refused = OpenCopyFolder(named, levels);
    EXPECT_FALSE(refused.folder) << named;
    EXPECT_EQ(refused.refusal, named.empty() ? "cannot create the folder file: Not a directory"
                                             : "cannot open the folder file: Not a directory")
        << named;
  }
  EXPECT_EQ(ReadFileText("file"), "a file where a folder should be");
}

// A file is written relative to the folder that was opened: a folder of its path swapped for
// a link after the check changes nothing.
TEST_F(CopyFolders, AFolderSwappedForALinkAfterItWasOpenedChangesNothing) {
  fs::create_directories("share/800");
  fs::create_directory("elsewhere");
  const CopyFolder opened = OpenCopyFolder("share", {"800"});
  ASSERT_TRUE(opened.folder);
  fs::rename("share/800", "share/moved");
  fs::create_directory_symlink("../elsewhere", "share/800");
  WriteOptions options;
  options.folder = opened.folder.Get();
  ASSERT_TRUE(WriteFileReplacing(
      "share/800/a.jpg", [](ByteStream& file) { return file.Write("copy", 1, 4) == 4; }, options));
  EXPECT_EQ(ReadFileText("share/moved/a.jpg"), "copy");
  EXPECT_TRUE(fs::is_empty("elsewhere"));
}

// ---------------------------------------------------------------- links planted beside a picture

struct Plant {
  const char* name;
  // Plants the link (or the folder) in ./share, where the victim's picture is share/holiday.jpg;
  // false when the test needs root (to act as the other user) and does not run as root.
  std::function<bool()> plant;
  std::function<ShrinkReport()> run;
  std::string reason;     // empty: the copy is written
  std::string copy = {};  // then: where it is, a regular file
};

ShrinkReport ShrinkHoliday(StorageChoice storage, const std::string& outputFolder = {}) {
  return ShrinkFileReporting("share/holiday.jpg", 800, storage, outputFolder);
}

// The victim drops the folder (in either front end: both run a session).
ShrinkReport DropShare() {
  ShrinkSession session;
  session.Start({"share"}, "800", BatchSettings{});
  const SessionSummary summary = session.Finish();
  ShrinkReport report;
  report.result = summary.written == summary.given ? ShrinkResult::Written : ShrinkResult::NotWritten;
  for (const SkippedFile& skipped : summary.skipped) report.reason += skipped.reason;
  return report;
}

bool LinkToElsewhere(const std::string& link, bool anotherUsers) {
  fs::create_directory_symlink(fs::absolute("elsewhere"), link);
  return !anotherUsers || GiveToAnotherUser(link);
}

std::vector<Plant> Plants() {
  return {
      {"SizeFolderIsALink", [] { return LinkToElsewhere("share/800", false); },
       [] { return ShrinkHoliday(StorageChoice::SubFolder); },
       "the copy folder share/800 is a symbolic link"},
      {"SizeFolderOfADroppedFolderIsALink", [] { return LinkToElsewhere("share/800", false); }, DropShare,
       "the copy folder share/800 is a symbolic link"},
      {"SizeFolderOfASubFolderIsALink",
       [] {
         fs::create_directory("share/trip");
         fs::copy_file("share/holiday.jpg", "share/trip/beach.jpg");
         fs::create_directory("share/800");
         return LinkToElsewhere("share/trip/800", false);
       },
       DropShare, "the copy folder share/trip/800 is a symbolic link"},
      {"SizeFolderOfAnotherUser",
       [] { return fs::create_directory("share/800") && GiveToAnotherUser("share/800"); },
       [] { return ShrinkHoliday(StorageChoice::SubFolder); },
       "the copy folder share/800 belongs to another user"},
      {"OutputFolderIsAnotherUsersLink", [] { return LinkToElsewhere("share/out", true); },
       [] { return ShrinkHoliday(StorageChoice::SubFolder, "share/out"); },
       "the copy folder share/out is a symbolic link of another user"},
      {"ParentOfAnOutputFolderIsAnotherUsersLink",
       [] { return fs::create_directory("elsewhere/thumbs") && LinkToElsewhere("share/out", true); },
       [] { return ShrinkHoliday(StorageChoice::SubFolder, "share/out/thumbs"); },
       "the copy folder share/out is a symbolic link of another user"},
      {"SourceFolderIsAnotherUsersLink",
       [] {
         fs::copy_file("share/holiday.jpg", "elsewhere/holiday.jpg");
         fs::rename("share", "real-share");
         return LinkToElsewhere("share", true);
       },
       [] { return ShrinkHoliday(StorageChoice::Prefix); },
       "the copy folder share is a symbolic link of another user"},
      // Where the user's own link leads is the user's choice.
      {"OutputFolderIsTheUsersOwnLink",
       [] {
         fs::create_directory("thumbs");
         fs::create_directory_symlink("../thumbs", "share/mine");
         return true;
       },
       [] { return ShrinkHoliday(StorageChoice::SubFolder, "share/mine"); }, "", "thumbs/holiday.jpg"},
      // The copy's own name as a link: the rename replaces the link, never its target.
      {"CopyNameIsALink",
       [] {
         WriteFileText("elsewhere/holiday.jpg", "the victim's own file");
         fs::create_directory("share/800");
         fs::create_symlink(fs::absolute("elsewhere/holiday.jpg"), "share/800/holiday.jpg");
         return true;
       },
       [] { return ShrinkHoliday(StorageChoice::SubFolder); }, "", "share/800/holiday.jpg"},
      {"PrefixedCopyNameIsALink",
       [] {
         WriteFileText("elsewhere/holiday.jpg", "the victim's own file");
         fs::create_symlink(fs::absolute("elsewhere/holiday.jpg"), "share/800_holiday.jpg");
         return true;
       },
       [] { return ShrinkHoliday(StorageChoice::Prefix); }, "", "share/800_holiday.jpg"},
  };
}

class PlantedLink : public support::InTempFolder, public testing::WithParamInterface<Plant> {};

TEST_P(PlantedLink, NeverLeadsACopyElsewhere) {
  fs::create_directory("share");
  fs::permissions("share", fs::perms::all);  // a group share: anyone may write here
  fs::create_directory("elsewhere");
  support::SaveJpeg("share/holiday.jpg", 1200, 900);
  if (!GetParam().plant()) GTEST_SKIP() << "only root can act as another user here";
  const auto before = Snapshot("elsewhere");

  const ShrinkReport report = GetParam().run();
  EXPECT_EQ(Snapshot("elsewhere"), before) << "nothing written through the link";
  if (!GetParam().reason.empty()) {
    EXPECT_EQ(report.result, ShrinkResult::NotWritten);
    EXPECT_EQ(report.reason, GetParam().reason);
    return;
  }
  ASSERT_EQ(report.result, ShrinkResult::Written) << report.reason;
  struct stat copy {};
  ASSERT_EQ(::lstat(GetParam().copy.c_str(), &copy), 0);
  EXPECT_TRUE(S_ISREG(copy.st_mode)) << "a link where the copy goes is replaced by the copy";
  EXPECT_GT(copy.st_size, 100);
}

INSTANTIATE_TEST_SUITE_P(CopyFolders, PlantedLink, testing::ValuesIn(Plants()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
