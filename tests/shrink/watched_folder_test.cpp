// A watched folder as the source of a session: the pictures there first, then each one that
// lands once it is complete; never the session's own copies or temporary files.
#include "shrink/watched_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shrink/copy_fingerprint.h"
#include "shrink/session.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using support::SaveJpeg;
using namespace std::chrono_literals;

// A session shrinking what lands in "in" to 32 pixels, with its results as they come.
class WatchRun : public support::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    fs::create_directory("in");
    SaveJpeg("picture.jpg", 64, 48);  // the bytes every test drops in
    settings_.sizes = {CopySize::LongerSide(32)};  // tells the session's own copies apart
    settings_.storage = StorageChoice::Prefix;
    settings_.skipExisting = true;
  }
  void TearDown() override {
    session_.Stop();
    session_.Finish();
    InTempFolder::TearDown();
  }

  void Start(bool recursive = false) {
    WatchSettings watch;
    watch.folder = "in";
    watch.recursive = recursive;
    watch.settle = 50ms;
    std::string error;
    std::unique_ptr<WatchedFolder> folder = WatchedFolder::Open(watch, settings_, error);
    ASSERT_TRUE(folder) << error;
    SessionHandlers handlers;
    handlers.onResult = [this](size_t, const ShrinkReport& report) {
      {
        std::lock_guard lock(mutex_);
        results_.push_back(report);
      }
      arrived_.notify_all();
    };
    ASSERT_EQ(session_.StartStream(std::move(folder), "32", settings_, std::move(handlers)), SessionStart::Started);
  }

  // The results so far, once there are `count` (or after ten seconds, whatever came).
  std::vector<ShrinkReport> Results(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 10s, [&] { return results_.size() >= count; });
    return results_;
  }
  std::vector<std::string> Sources(size_t count) {
    std::vector<std::string> sources;
    for (const ShrinkReport& report : Results(count)) sources.push_back(report.source);
    return sources;
  }

  // Lands a picture the way a program that writes it elsewhere and renames it into place does.
  static void RenameIn(const std::string& name) {
    fs::copy_file("picture.jpg", "in/.incoming");
    fs::rename("in/.incoming", name);
  }

  void CheckCopiesAreNotTaken(bool recursive);

  BatchSettings settings_;
  ShrinkSession session_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ShrinkReport> results_;
};

TEST_F(WatchRun, ThePicturesThereAreDoneFirstAndUpToDateCopiesKept) {
  fs::copy_file("picture.jpg", "in/old.jpg");
  BatchSettings once = settings_;
  once.sizes = {CopySize::LongerSide(32)};
  ASSERT_EQ(RunBatch({"in/old.jpg"}, once)[0].result, ShrinkResult::Written);
  fs::copy_file("picture.jpg", "in/new.jpg");
  support::WriteFileText("in/notes.txt", "not a picture");
  Start();
  const std::vector<ShrinkReport> results = Results(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].source, "in/new.jpg");
  EXPECT_EQ(results[0].result, ShrinkResult::Written);
  EXPECT_EQ(results[1].source, "in/old.jpg");
  EXPECT_EQ(results[1].result, ShrinkResult::Unchanged) << "its copy 32_old.jpg was not taken either";
}

TEST_F(WatchRun, AFileRenamedInIsTakenOnce) {
  Start();
  RenameIn("in/a.jpg");
  const std::vector<ShrinkReport> results = Results(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source, "in/a.jpg");
  EXPECT_EQ(results[0].result, ShrinkResult::Written);
  EXPECT_TRUE(fs::is_regular_file("in/32_a.jpg"));
  RenameIn("in/z.jpg");  // landed after: comes after anything a.jpg's copy could have started
  EXPECT_EQ(Sources(2), (std::vector<std::string>{"in/a.jpg", "in/z.jpg"}));
}

// A file that lands again under its name is taken again, also where every copy goes into one
// output folder (it is not another file with the same copy).
TEST_F(WatchRun, AFileThatLandsAgainIsTakenAgain) {
  settings_.outputFolder = "out";
  Start();
  RenameIn("in/a.jpg");
  ASSERT_EQ(Results(1).size(), 1u);
  RenameIn("in/a.jpg");
  const std::vector<ShrinkReport> results = Results(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].source, "in/a.jpg");
  EXPECT_EQ(results[1].result, ShrinkResult::Written) << results[1].reason;
}

// A writer that takes its time: nothing is taken while the file is open, and the copy is made
// of the whole file once it is closed.
TEST_F(WatchRun, AFileWrittenSlowlyIsTakenWhenItIsClosed) {
  Start();
  const std::string bytes = support::ReadFileText("picture.jpg");
  {
    std::ofstream slow("in/slow.jpg", std::ios::binary);
    slow.write(bytes.data(), std::streamsize(bytes.size() / 2)).flush();
    std::this_thread::sleep_for(200ms);  // four settle times, the file still open
    EXPECT_TRUE(Results(0).empty());
    slow.write(bytes.data() + bytes.size() / 2, std::streamsize(bytes.size() - bytes.size() / 2));
  }
  const std::vector<ShrinkReport> results = Results(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, ShrinkResult::Written);
  EXPECT_TRUE(results[0].damage.empty());
  EXPECT_EQ(results[0].sourceBytes, bytes.size());
}

// The session's own copies land in the folder it watches (beside their sources, or in a copy
// folder under it); they, temporary files and other programs' hidden files, and any file that
// holds a copy's fingerprint are never taken. A folder made later is watched too.
void WatchRun::CheckCopiesAreNotTaken(bool recursive) {
  Start(recursive);
  RenameIn("in/a.jpg");
  ASSERT_EQ(Results(1).size(), 1u);
  support::WriteFileText("in/.a.jpg.123-abc.tmp", "a temporary file");
  RenameIn("in/.hidden.jpg");
  fs::copy_file(recursive ? "in/32/a.jpg" : "in/32_a.jpg", "in/copied.jpg");
  const std::string fingerprint = "pixtrim=1";
  ASSERT_EQ(::setxattr("in/copied.jpg", kFingerprintAttribute, fingerprint.data(), fingerprint.size(), 0), 0);
  if (recursive) {
    fs::create_directories("in/later/32");
    RenameIn("in/later/32/b.jpg");  // a copy folder's name: not entered
    RenameIn("in/later/b.jpg");
  }
  RenameIn("in/z.jpg");  // settles after everything before it
  const std::vector<std::string> expected = recursive
                                                ? std::vector<std::string>{"in/a.jpg", "in/later/b.jpg", "in/z.jpg"}
                                                : std::vector<std::string>{"in/a.jpg", "in/z.jpg"};
  EXPECT_EQ(Sources(expected.size()), expected);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Results(expected.size()).size(), expected.size()) << "nothing after z.jpg";
}

// The session's own copies land in the folder it watches (beside their sources, or in a copy
// folder under it); they, temporary files and other programs' hidden files, and any file that
// holds a copy's fingerprint are never taken.
TEST_F(WatchRun, CopiesBesideTheirSourcesAndTemporaryFilesAreNotTaken) { CheckCopiesAreNotTaken(false); }

// The same with the copies in sub-folders, where a folder made later is watched too.
TEST_F(WatchRun, CopyFoldersAreNotEnteredAndNewFoldersAreWatched) {
  settings_.storage = StorageChoice::SubFolder;
  CheckCopiesAreNotTaken(true);
}

// Year and date folders are watched like any other; a copy of an earlier run in one is not
// taken again.
TEST_F(WatchRun, DateFoldersAreEntered) {
  settings_.storage = StorageChoice::SubFolder;
  fs::create_directories("in/2024/07/32");
  fs::copy_file("picture.jpg", "in/2024/07/IMG_1.jpg");
  fs::copy_file("picture.jpg", "in/2024/07/32/IMG_1.jpg");
  Start(true);
  EXPECT_EQ(Sources(1), std::vector<std::string>{"in/2024/07/IMG_1.jpg"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Results(1).size(), 1u);
}

TEST_F(WatchRun, AStopEndsTheRunWithoutAPartialCopy) {
  Start();
  RenameIn("in/a.jpg");
  ASSERT_EQ(Results(1).size(), 1u);
  session_.Stop();
  const SessionSummary summary = session_.Finish();
  EXPECT_EQ(summary.given, 1u);
  EXPECT_EQ(summary.written, 1u);
  for (const auto& entry : fs::directory_iterator("in"))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file left: " << entry.path();
}

TEST(WatchedFolderOpen, AFolderThatCannotBeWatchedIsRefused) {
  std::string error;
  EXPECT_FALSE(WatchedFolder::Open({"/nonexistent/folder", false, 50ms}, BatchSettings{}, error));
  EXPECT_EQ(error, "/nonexistent/folder is not a folder");
}

}  // namespace
