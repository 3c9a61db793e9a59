// A folder in a drop or on the command line stands for the pictures inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shrink/folders.h"
#include "shrink/session.h"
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

}  // namespace
