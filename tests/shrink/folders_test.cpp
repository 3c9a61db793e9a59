// A folder in a drop or on the command line stands for the pictures inside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "shrink/copy_size.h"
#include "shrink/folders.h"
#include "shrink/name_sources.h"
#include "shrink/session.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;

// Builds a small album tree afresh for each test and checks which pictures a folder stands for.
// One test reads the list from ExpandFolders, the other runs whole sessions on the album and looks
// at the copies on disk. Both count on the same four album pictures, so a change to the tree
// changes both expectations.
class Folders : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"album/b.jpg", "album/a.png", "album/notes.txt", "album/trip/c.jpg", "album/.thumbs/d.jpg",
                             "album/800/b.jpg", "album/1024_x/e.jpg", "album/.hidden.jpg", "loose.jpg"}) {
      fs::create_directories(fs::path(folder / name).parent_path());
      // Even notes.txt gets JPEG bytes, so only its name can rule it out.
      support::SaveJpeg(folder / name, 40, 30);
    }
    // If followed, the link would list c.jpg twice.
    fs::create_directory_symlink(folder / "album/trip", folder / "album/link");
  }
  std::string Path(const std::string& name) const { return folder / name; }
  support::TempFolder folder;
};

TEST_F(Folders, PicturesInNameOrderWithoutCopiesOrHiddenOnes) {
  // Sorting stays within a folder: loose.jpg keeps its place before album, and the missing
  // gone.jpg stays last.
  EXPECT_EQ(ExpandFolders({Path("loose.jpg"), Path("album"), Path("gone.jpg")}),
            (std::vector<std::string>{Path("loose.jpg"), Path("album/1024_x/e.jpg"), Path("album/a.png"),
                                      Path("album/b.jpg"), Path("album/trip/c.jpg"), Path("gone.jpg")}));
  EXPECT_EQ(ExpandFolders({Path("album/trip/")}), (std::vector<std::string>{Path("album/trip/c.jpg")}));
}

TEST_F(Folders, ASecondDropOfTheSameFolderMakesNoCopiesOfCopies) {
  for (int drop = 0; drop < 2; ++drop) {
    ShrinkSession session;
    ASSERT_EQ(session.Start({Path("album")}, "20", BatchSettings{}), SessionStart::Started);
    const SessionSummary summary = session.Finish();
    // On the second pass the 20 folders already hold four copies; entering them would give 8.
    EXPECT_EQ(summary.given, 4u) << "the files found";
    EXPECT_EQ(summary.written, 4u);
  }
  // Each copy where it goes for that file dropped alone.
  for (const char* copy : {"album/20/a.png", "album/20/b.jpg", "album/trip/20/c.jpg", "album/1024_x/20/e.jpg"})
    EXPECT_TRUE(fs::is_regular_file(Path(copy))) << copy;
  EXPECT_FALSE(fs::exists(Path("album/20/20")));
  EXPECT_FALSE(fs::exists(Path("album/800/20")));
}

// ---------------------------------------------------------------- copies told apart by what they are

// The pictures of a folder are found, and Pixtrim's copies of them left out, by what they are:
// a copy stands in a folder named as a size with its source one level up, or is named
// SIZE_name beside name. A name alone makes nothing a copy.
TEST(FolderCopies, CopiesAreLeftOutByTheirSources) {
  struct Case {
    const char* layout;
    std::vector<std::string> files;  // made under the folder searched
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"a size folder of copies", {"IMG_1.jpg", "800/IMG_1.jpg"}, {"IMG_1.jpg"}},
      {"a copy in another format", {"IMG_1.heic", "800/IMG_1.jpg"}, {"IMG_1.heic"}},
      {"a prefixed copy", {"IMG_1.jpg", "800_IMG_1.jpg"}, {"IMG_1.jpg"}},
      {"copies of copies", {"x.jpg", "800_x.jpg", "800_800_x.jpg", "1024_800_800_x.jpg", "800/800_x.jpg",
                            "800/x.jpg", "800/800/x.jpg"},
       {"x.jpg"}},
      {"percentages and boxes", {"a.jpg", "50%/a.jpg", "1920x1080/a.jpg", "50%_a.jpg", "1920x1080_a.jpg"},
       {"a.jpg"}},
      {"year and date folders", {"2024/07/15/IMG_1.jpg", "2024/07/16/IMG_2.jpg"},
       {"2024/07/15/IMG_1.jpg", "2024/07/16/IMG_2.jpg"}},
      {"a folder 800 of one's own", {"800/holiday.jpg", "800/beach.png"}, {"800/beach.png", "800/holiday.jpg"}},
      {"a size folder with copies and pictures of one's own", {"a.jpg", "800/a.jpg", "800/own.jpg"},
       {"800/own.jpg", "a.jpg"}},
      {"a prefix alone", {"2024_trip.jpg", "800_.jpg"}, {"2024_trip.jpg", "800_.jpg"}},
      {"names Pixtrim never gives a size", {"a.jpg", "0800/a.jpg", "5/a.jpg", "800px/a.jpg", "0800_a.jpg"},
       {"0800/a.jpg", "0800_a.jpg", "5/a.jpg", "800px/a.jpg", "a.jpg"}},
      {"a source that is no picture", {"a.txt", "800/a.jpg", "800_a.jpg"}, {"800/a.jpg", "800_a.jpg"}},
      // The rule's one doubt: a day folder named like a size, whose pictures stand one level up
      // under the same names too, is taken for copies of them.
      {"a day folder beside pictures of the same names", {"07/IMG_1.jpg", "07/15/IMG_1.jpg"}, {"07/IMG_1.jpg"}},
  };
  for (const Case& c : cases) {
    support::TempFolder folder;
    for (const std::string& file : c.files) {
      fs::create_directories(fs::path(folder / file).parent_path());
      support::WriteFileText(folder / file, "picture");
    }
    std::vector<std::string> found = ExpandFolders({folder.Path()});
    for (std::string& path : found) path.erase(0, folder.Path().size() + 1);
    EXPECT_EQ(found, c.found) << c.layout;
  }
}

// A picture found in a folder named keeps, for a tree of copies, its path from that folder's
// own name on; a file named itself keeps none. The output folder is not searched.
TEST(FolderCopies, TheTreeKeptBelowAnOutputFolder) {
  support::TempFolder folder;
  for (const char* name : {"DCIM/100APPLE/IMG_0001.JPG", "DCIM/out/IMG_0002.JPG", "loose.jpg"}) {
    fs::create_directories(fs::path(folder / name).parent_path());
    support::WriteFileText(folder / name, "picture");
  }
  std::vector<size_t> treeStarts;
  FolderSearchSettings search;
  search.treeStarts = &treeStarts;
  search.leaveOut = folder / "DCIM/out";
  const std::vector<std::string> found = ExpandFolders({folder / "DCIM", folder / "loose.jpg"}, search);
  ASSERT_EQ(found, (std::vector<std::string>{folder / "DCIM/100APPLE/IMG_0001.JPG", folder / "loose.jpg"}));
  ASSERT_EQ(treeStarts.size(), 2u);
  EXPECT_EQ(found[0].substr(treeStarts[0]), "DCIM/100APPLE/IMG_0001.JPG");
  EXPECT_EQ(treeStarts[1], std::string::npos);

  struct Case {
    std::string named;
    std::string kept;  // of the picture named/100APPLE/a.jpg
  };
  for (const Case& c : std::vector<Case>{{"DCIM", "DCIM/100APPLE/a.jpg"},
                                         {"DCIM/", "DCIM/100APPLE/a.jpg"},
                                         {"./DCIM", "DCIM/100APPLE/a.jpg"},
                                         {"/media/card/DCIM/", "DCIM/100APPLE/a.jpg"},
                                         {".", "100APPLE/a.jpg"},
                                         {"card/..", "100APPLE/a.jpg"},
                                         {"/", "100APPLE/a.jpg"}}) {
    const std::string path = (c.named.back() == '/' ? c.named : c.named + "/") + "100APPLE/a.jpg";
    EXPECT_EQ(path.substr(TreeStartOf(c.named)), c.kept) << c.named;
  }
}

// A folder shrunk twice: the second run rewrites the copies of the first and nothing else, in
// both storage modes, with one size or several, and with an output folder inside the folder.
TEST(FolderCopies, ARerunRewritesTheCopiesAndNothingElse) {
  struct Case {
    const char* name;
    StorageChoice storage;
    const char* sizes;
    const char* outputFolder;  // below the folder; empty: beside each source
  };
  const std::vector<Case> cases = {
      {"prefix", StorageChoice::Prefix, "32", ""},
      {"size folders", StorageChoice::SubFolder, "32", ""},
      {"prefixes of three forms", StorageChoice::Prefix, "32,50%,40x40", ""},
      {"size folders of two forms", StorageChoice::SubFolder, "32,50%", ""},
      {"an output folder in the tree", StorageChoice::SubFolder, "32", "small"},
      {"two sizes into an output folder in the tree", StorageChoice::Prefix, "32,50%", "small"},
  };
  for (const Case& c : cases) {
    support::TempFolder folder;
    for (const char* name : {"2024/07/a.jpg", "2024/07/b.jpg", "2024/08/c.jpg"}) {
      fs::create_directories(fs::path(folder / name).parent_path());
      support::SaveJpeg(folder / name, 64, 48);
    }
    BatchSettings settings;
    settings.storage = c.storage;
    if (c.outputFolder[0] != '\0') settings.outputFolder = folder / c.outputFolder;
    std::vector<std::string> afterFirst;
    for (int run = 0; run < 2; ++run) {
      ShrinkSession session;
      ASSERT_EQ(session.Start({folder.Path()}, c.sizes, settings), SessionStart::Started) << c.name;
      const SessionSummary summary = session.Finish();
      EXPECT_EQ(summary.given, 3u) << c.name << ", run " << run;
      EXPECT_EQ(summary.written, summary.Copies()) << c.name << ", run " << run;
      EXPECT_EQ(summary.NotWritten(), 0u) << c.name << ", run " << run;
      std::vector<std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(folder.Path()))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
      std::sort(files.begin(), files.end());
      if (run == 0) afterFirst = files;
      else EXPECT_EQ(files, afterFirst) << c.name << ": no copy of a copy";
    }
    EXPECT_EQ(afterFirst.size(), 3 * (1 + ParseCopySizes(c.sizes).sizes.size())) << c.name;
  }
}

// ---------------------------------------------------------------- folders that cannot be read

// A sub-folder the user may not read stands in the list where its pictures would, and the
// session (both front ends) counts it as skipped with its reason, in order with the others.
TEST(UnreadFolders, AFolderClosedToTheUserIsNamedAndSkipped) {
  support::TempFolder folder;
  fs::permissions(folder.Path(), fs::perms::all);  // the ordinary user the child becomes writes here
  for (const char* name : {"album/a.jpg", "album/private/b.jpg", "album/trip/c.jpg"}) {
    fs::create_directories(fs::path(folder / name).parent_path());
    support::SaveJpeg(folder / name, 40, 30);
  }
  fs::permissions(folder / "album", fs::perms::all);
  fs::permissions(folder / "album/trip", fs::perms::all);
  fs::permissions(folder / "album/private", fs::perms::owner_all);
  const int result = support::RunInChild([&] {
    if (!support::GiveUpRoot()) return support::kCannotGiveUpRoot;
    ShrinkSession session;
    session.Start({folder / "album"}, "20", BatchSettings{});
    const SessionSummary summary = session.Finish();
    const std::vector<std::string> expected = {folder / "album/a.jpg", folder / "album/private",
                                               folder / "album/trip/c.jpg"};
    const bool named = summary.skipped.size() == 1 && summary.skipped[0].index == 1 &&
                       summary.skipped[0].reason == "cannot read the folder: Permission denied" &&
                       summary.skipped[0].result == ShrinkResult::NotRead;
    return session.Paths() == expected && summary.given == 3 && summary.written == 2 && named ? 0 : 1;
  });
  if (::geteuid() == 0 && result == support::kCannotGiveUpRoot)
    GTEST_SKIP() << "root cannot become an ordinary user here";
  EXPECT_EQ(result, 0) << "the closed folder is the one skipped file, in its place, with its reason";
  fs::permissions(folder / "album/private", fs::perms::all);
}

// A chain of folders whose path passes PATH_MAX: the folder the system can no longer name is
// named itself (the batch cannot reach the pictures below it either).
TEST(UnreadFolders, AFolderBeyondPathMaxIsNamedAndSkipped) {
  support::TempFolder folder;
  const std::string level(200, 'd');
  int fd = ::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = folder.Path();
  std::vector<int> levels;  // open, for the clean-up: the path is too long for the system
  while (path.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
    levels.push_back(fd);
    fd = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    path += "/" + level;
  }
  ShrinkSession session;
  session.Start({folder.Path()}, "20", BatchSettings{});
  const SessionSummary summary = session.Finish();
  EXPECT_EQ(session.Paths(), std::vector<std::string>{path});
  ASSERT_EQ(summary.skipped.size(), 1u);
  EXPECT_EQ(summary.skipped[0].reason, "cannot read the folder: File name too long");
  // The same folder in a list read as it comes: the one report names it, with that reason.
  std::vector<ShrinkReport> reports;
  SessionHandlers handlers;
  handlers.onResult = [&](size_t, const ShrinkReport& report) { reports.push_back(report); };
  session.StartStream(std::make_unique<GivenNames>(std::vector<std::string>{folder.Path()}), "20", BatchSettings{},
                      handlers);
  EXPECT_EQ(session.Finish().skippedCount, 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, path);
  EXPECT_EQ(reports[0].result, ShrinkResult::NotRead);
  EXPECT_EQ(reports[0].reason, "cannot read the folder: File name too long");
  ::close(fd);
  for (; !levels.empty(); levels.pop_back()) {
    ::unlinkat(levels.back(), level.c_str(), AT_REMOVEDIR);
    ::close(levels.back());
  }
}

}  // namespace
