// A folder in a drop or on the command line stands for the pictures inside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <string>
#include <vector>

#include "shrink/folders.h"
#include "shrink/name_sources.h"
#include "shrink/session.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;

class Folders : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"album/b.jpg", "album/a.png", "album/notes.txt", "album/trip/c.jpg", "album/.thumbs/d.jpg",
                             "album/800/b.jpg", "album/1024_x/e.jpg", "album/.hidden.jpg", "loose.jpg"}) {
      fs::create_directories(fs::path(folder / name).parent_path());
      support::SaveJpeg(folder / name, 40, 30);
    }
    fs::create_directory_symlink(folder / "album/trip", folder / "album/link");
  }
  std::string Path(const std::string& name) const { return folder / name; }
  support::TempFolder folder;
};

TEST_F(Folders, PicturesInNameOrderWithoutCopiesOrHiddenOnes) {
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
    EXPECT_EQ(summary.given, 4u) << "the files found";
    EXPECT_EQ(summary.written, 4u);
  }
  // Each copy where it goes for that file dropped alone.
  for (const char* copy : {"album/20/a.png", "album/20/b.jpg", "album/trip/20/c.jpg", "album/1024_x/20/e.jpg"})
    EXPECT_TRUE(fs::is_regular_file(Path(copy))) << copy;
  EXPECT_FALSE(fs::exists(Path("album/20/20")));
  EXPECT_FALSE(fs::exists(Path("album/800/20")));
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
