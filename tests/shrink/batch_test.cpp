// The batch runner: which items must keep drop order, results in drop order, the same files
// as a sequential run, and cancelling.
#include "shrink/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using ShrinkRun = support::InTempFolder;
using support::ReadFileText;
using support::SaveJpeg;

using Groups = std::vector<std::vector<size_t>>;

// Size is fixed at 32, which is why the expected copies below are called 32_name with Prefix or
// sit in a folder 32 with SubFolder. An empty outputFolder leaves the copy beside its source; the
// jobs setting keeps its default.
BatchSettings SettingsFor(StorageChoice storage, const std::string& outputFolder = {}) {
  BatchSettings settings;
  settings.size = 32;
  settings.storage = storage;
  settings.outputFolder = outputFolder;
  return settings;
}

// Each inner list holds indexes into paths. The comparison is exact, so it also fixes the order:
// indexes rise inside a group, and groups follow their first item.
TEST_F(ShrinkRun, ItemsTouchingTheSameFileKeepDropOrderTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    BatchSettings settings;
    Groups groups;
  };
  // The same file as the relative a.jpg, provided the test runs inside the fixture's folder.
  // OtherSpellings needs both spellings to resolve to one file.
  const std::string absolute = folder / "a.jpg";
  // Items belong together when one's source or copy is another's source or copy, and the link
  // carries on through a chain. In ChainOfCopies, a.jpg writes 32_a.jpg (item 2), whose own copy
  // is 32_32_a.jpg (item 3), so 1, 2 and 3 form one group though 1 and 3 share no file. In
  // OneOutputFolder both a.jpg sources write out/a.jpg. Two empty paths are equal text but stay
  // apart.
  const std::vector<Case> cases = {
      {"Independent", {"a.jpg", "b.jpg", "c.png"}, SettingsFor(StorageChoice::SubFolder), {{0}, {1}, {2}}},
      {"CopyIsALaterSource", {"a.jpg", "b.jpg", "32_a.jpg"}, SettingsFor(StorageChoice::Prefix), {{0, 2}, {1}}},
      {"CopyIsAnEarlierSource", {"32_a.jpg", "a.jpg"}, SettingsFor(StorageChoice::Prefix), {{0, 1}}},
      {"ChainOfCopies", {"c.jpg", "a.jpg", "32_a.jpg", "32_32_a.jpg"}, SettingsFor(StorageChoice::Prefix),
       {{0}, {1, 2, 3}}},
      {"SubFolderCopyDroppedAgain", {"a.jpg", "32/a.jpg"}, SettingsFor(StorageChoice::SubFolder), {{0, 1}}},
      {"OtherSpellings", {absolute, "x/../32_a.jpg", "./b.jpg"}, SettingsFor(StorageChoice::Prefix), {{0, 1}, {2}}},
      {"SameFileTwice", {"a.jpg", "b.jpg", "./a.jpg"}, SettingsFor(StorageChoice::SubFolder), {{0, 2}, {1}}},
      {"OneOutputFolder", {"a.jpg", "sub/a.jpg", "sub/b.jpg"}, SettingsFor(StorageChoice::SubFolder, "out"),
       {{0, 1}, {2}}},
      {"EmptyPathTouchesNothing", {"", "a.jpg", ""}, SettingsFor(StorageChoice::SubFolder), {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(OrderSafeGroups(c.paths, c.settings), c.groups) << c.name;
}

// CopyClashes gives one entry per path, in drop order. Only the item whose copy does the damage is
// marked; the source it would overwrite stays none.
TEST_F(ShrinkRun, CopyThatWouldReplaceAnotherSourceOrCopyIsSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    BatchSettings settings;
    std::vector<CopyClash> clashes;
  };
  // The default value stands for no clash, and its other field is compared as well as its kind.
  const CopyClash none;
  // The argument is the index in paths of the item that is in the way, not of the item being
  // judged.
  const auto replaces = [](size_t other) { return CopyClash{Clash::ReplacesSource, other}; };
  const auto shares = [](size_t other) { return CopyClash{Clash::SharesCopy, other}; };
  fs::create_directory("32");
  std::ofstream("32/a.jpg") << "x";
  std::ofstream("b.jpg") << "x";
  // The link gives b.jpg a second name equal to the copy name of d.jpg, so comparing path text
  // cannot find the clash; the files on disk must be consulted. b.jpg has to exist before this
  // call.
  fs::create_hard_link("b.jpg", "32_d.jpg");
  fs::create_symlink("b.jpg", "32_c.jpg");
  const BatchSettings prefix = SettingsFor(StorageChoice::Prefix);
  const BatchSettings subFolder = SettingsFor(StorageChoice::SubFolder);
  const BatchSettings intoOut = SettingsFor(StorageChoice::SubFolder, "out");
  // When several items share a copy, other is the lowest index apart from the item's own: in
  // RepeatedNameInOneFolder items 0, 1 and 3 all target out/a.jpg, so 0 names 1 while 1 and 3 name
  // 0. The same source given twice is no clash, even where the copy path is the source itself. A
  // .txt gets no copy, so a.txt does not threaten 32_a.txt.
  const std::vector<Case> cases = {
      {"Independent", {"a.jpg", "b.jpg"}, prefix, {none, none}},
      {"PrefixedCopyIsALaterSource", {"a.jpg", "32_a.jpg"}, prefix, {replaces(1), none}},
      {"PrefixedCopyIsAnEarlierSource", {"32_a.jpg", "a.jpg"}, prefix, {none, replaces(0)}},
      {"SubFolderCopyIsASource", {"a.jpg", "32/a.jpg"}, subFolder, {replaces(1), none}},
      {"OtherSpelling", {"x/../32_a.jpg", folder / "a.jpg"}, prefix, {none, replaces(0)}},
      {"SameFileTwice", {"a.jpg", "./a.jpg"}, subFolder, {none, none}},
      {"OwnSourceIsNotAnother", {"32/a.jpg", "./32/a.jpg"}, SettingsFor(StorageChoice::SubFolder, "32"),
       {none, none}},
      {"OutputFolderHoldsAnotherSource", {"32/a.jpg", "sub/a.jpg"}, SettingsFor(StorageChoice::SubFolder, "32"),
       {none, replaces(0)}},
      {"HardLinkToASource", {"d.jpg", "b.jpg"}, prefix, {replaces(1), none}},
      {"SymbolicLinkToASource", {"b.jpg", "c.jpg"}, prefix, {none, replaces(0)}},
      {"NoFormatNoCopy", {"a.txt", "32_a.txt"}, prefix, {none, none}},
      {"EmptyPath", {"", "a.jpg"}, prefix, {none, none}},
      {"RepeatedNameInOneFolder", {"a.jpg", "sub/a.jpg", "b.jpg", "x/a.jpg"}, intoOut,
       {shares(1), shares(0), none, shares(0)}},
      {"SameSourceTwiceInOneFolder", {"a.jpg", "./a.jpg", "b.jpg"}, intoOut, {none, none, none}},
  };
  for (const Case& c : cases) {
    const std::vector<CopyClash> clashes = CopyClashes(c.paths, c.settings);
    // Stops the test on a length mismatch, because the loop below indexes both lists.
    ASSERT_EQ(clashes.size(), c.clashes.size()) << c.name;
    for (size_t i = 0; i < clashes.size(); ++i) {
      EXPECT_EQ(clashes[i].kind, c.clashes[i].kind) << c.name << " item " << i;
      EXPECT_EQ(clashes[i].other, c.clashes[i].other) << c.name << " item " << i;
    }
  }
}

TEST_F(ShrinkRun, AnotherSourceKeepsItsBytesWhateverTheOrderAndJobs) {
  SaveJpeg("beach.jpg", 90, 60);
  SaveJpeg("800_beach.jpg", 40, 80);  // a different original
  const std::string original = ReadFileText("800_beach.jpg");
  // The size must be 800 here, so that the copy of beach.jpg gets the name 800_beach.jpg, which is
  // the other source.
  BatchSettings settings = SettingsFor(StorageChoice::Prefix);
  settings.size = 800;
  // The folder is not reset between the four runs, so from the second on 800_800_beach.jpg already
  // exists and Written is still expected.
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"800_beach.jpg", "beach.jpg"}, {"beach.jpg", "800_beach.jpg"}}) {
    for (int jobs : {1, 2}) {
      settings.jobs = jobs;
      const std::vector<ShrinkReport> reports = RunBatch(paths, settings);
      for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == "beach.jpg") {
          EXPECT_EQ(reports[i].result, ShrinkResult::WouldReplaceSource);
          EXPECT_EQ(reports[i].reason, "the copy would replace 800_beach.jpg, another file given");
        } else {
          EXPECT_EQ(reports[i].result, ShrinkResult::Written);
        }
      }
      EXPECT_EQ(ReadFileText("800_beach.jpg"), original);
      EXPECT_TRUE(fs::is_regular_file("800_800_beach.jpg"));
    }
  }
}

// Copies of copies are refused where they would replace a source; the rest is what a
// sequential run writes, whatever the number of workers.
std::vector<std::string> MixedDrop() {
  SaveJpeg("a.jpg", 90, 60);
  SaveJpeg("b.jpg", 40, 80);
  SaveJpeg("c.jpg", 70, 70);
  SaveJpeg("32_c.jpg", 20, 10);
  // Has a JPEG name but text inside, so the extension alone does not reveal the problem.
  std::ofstream("broken.jpg") << "not a picture";
  // 32_c.jpg and a.jpg are each listed twice, while notes.txt and 32_b.jpg are listed without
  // being created. The indexes matter: the caller names items 3 and 6 as the refused ones.
  return {"32_c.jpg", "a.jpg", "broken.jpg", "c.jpg", "32_c.jpg", "notes.txt", "b.jpg", "32_b.jpg", "a.jpg"};
}

TEST_F(ShrinkRun, BatchWritesWhatASequentialRunWritesAndReportsInDropOrder) {
  const std::vector<std::string> paths = MixedDrop();
  const BatchSettings settings = SettingsFor(StorageChoice::Prefix);
  // c.jpg's copy would be 32_c.jpg, the first source; b.jpg's would be 32_b.jpg, a later one.
  const std::vector<size_t> replacing = {3, 6};

  fs::create_directory("sequential");
  // Each run works on its own set of the files that exist, so the reference run cannot alter what
  // the parallel runs start from.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "32_c.jpg", "broken.jpg"})
    fs::copy_file(name, fs::path("sequential") / name);
  std::vector<ShrinkReport> expected;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (std::find(replacing.begin(), replacing.end(), i) != replacing.end()) {
      // ShrinkFileReporting receives a single path and cannot know the other sources, so the
      // refusal is entered by hand. Its reason stays unset and is not compared later.
      ShrinkReport clash;
      clash.result = ShrinkResult::WouldReplaceSource;
      expected.push_back(clash);
      continue;
    }
    expected.push_back(ShrinkFileReporting("sequential/" + paths[i], settings.size, settings.storage));
  }

  for (int jobs : {1, 2, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    fs::create_directory("parallel");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "32_c.jpg", "broken.jpg"})
      fs::copy_file(name, fs::path("parallel") / name, fs::copy_options::overwrite_existing);
    std::vector<std::string> parallelPaths;
    for (const std::string& path : paths) parallelPaths.push_back("parallel/" + path);
    BatchSettings parallel = settings;
    parallel.jobs = jobs;
    BatchControl control;
    // Filled by the callback without a lock, so the test relies on RunBatch making these calls one
    // at a time.
    std::vector<size_t> delivered;
    const std::vector<ShrinkReport> reports =
        RunBatch(parallelPaths, parallel, &control, [&](size_t index, const ShrinkReport&) { delivered.push_back(index); });

    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].result, expected[i].result) << paths[i];
      // The two runs use different folders, so equal reasons also mean that the text does not
      // depend on the folder.
      if (expected[i].result != ShrinkResult::WouldReplaceSource) {
        EXPECT_EQ(reports[i].reason, expected[i].reason) << paths[i];
      }
    }
    // Refused, failed and repeated items are delivered too, each in its drop position, however
    // many workers ran.
    EXPECT_EQ(delivered, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(control.finished.load(), paths.size());
    EXPECT_EQ(control.total.load(), paths.size());
    // The folder holds sources as well as copies, so this also compares the bytes of the originals
    // after the run.
    for (const auto& entry : fs::directory_iterator("sequential")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(ReadFileText("parallel/" + name), ReadFileText(entry.path().string())) << name;
    }
    // Removed so that copies from one number of jobs cannot satisfy the checks for the next.
    fs::remove_all("parallel");
  }
}

TEST_F(ShrinkRun, CancelledBatchLeavesFilesNotStartedUntouched) {
  // The pictures are identical in size because the second half of the test depends on the worker
  // taking them in drop order.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) SaveJpeg(name, 64, 48);
  const std::vector<std::string> paths = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  BatchSettings settings = SettingsFor(StorageChoice::SubFolder);

  BatchControl before;
  before.cancel = true;
  for (const ShrinkReport& report : RunBatch(paths, settings, &before))
    EXPECT_EQ(report.result, ShrinkResult::Cancelled);
  // A batch cancelled beforehand does not even create the output folder.
  EXPECT_FALSE(fs::exists("32"));

  // One worker takes equal files in drop order: cancelling at the first result stops the rest.
  settings.jobs = 1;
  // A fresh control is needed, since cancel is still set in the first one.
  BatchControl during;
  // The callback has to run before the worker takes its next item; with more workers, b.jpg could
  // already have started when cancel is set.
  const std::vector<ShrinkReport> reports =
      RunBatch(paths, settings, &during, [&](size_t, const ShrinkReport&) { during.cancel = true; });
  EXPECT_EQ(reports[0].result, ShrinkResult::Written);
  EXPECT_TRUE(fs::exists("32/a.jpg"));
  for (size_t i = 1; i < paths.size(); ++i) {
    EXPECT_EQ(reports[i].result, ShrinkResult::Cancelled) << paths[i];
    EXPECT_FALSE(fs::exists("32/" + paths[i])) << paths[i];
  }
  // Cancelled items count as finished: one written and three cancelled make four.
  EXPECT_EQ(during.finished.load(), paths.size());
}

}  // namespace
