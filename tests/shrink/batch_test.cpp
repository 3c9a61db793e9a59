// The batch runner: which items must keep drop order, results in drop order, the same files
// as a sequential run, and cancelling.
#include "shrink/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shrink/name_sources.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using ShrinkRun = support::InTempFolder;
using support::ReadFileText;
using support::SaveJpeg;

using Groups = std::vector<std::vector<size_t>>;

// One size of 32 keeps the copy names short and easy to predict in the cases below: a.jpg gives
// 32_a.jpg with Prefix, 32/a.jpg with SubFolder, and out/a.jpg with SubFolder and the output
// folder "out".
BatchSettings SettingsFor(StorageChoice storage, const std::string& outputFolder = {}) {
  BatchSettings settings;
  settings.sizes = {CopySize::LongerSide(32)};
  settings.storage = storage;
  settings.outputFolder = outputFolder;
  return settings;
}

// Items that may run side by side are in different groups; inside a group the drop order has to
// hold, because one item reads or writes a file that another one writes.
TEST_F(ShrinkRun, ItemsTouchingTheSameFileKeepDropOrderTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    BatchSettings settings;
    // Indexes into paths. The vectors are compared whole, so order counts too: ascending inside a
    // group, and the groups by their first index.
    Groups groups;
  };
  const std::string absolute = folder / "a.jpg";
  // The hard link below needs a real file to point to. The other names in the cases are never
  // created, so their grouping has to come from the paths alone.
  SaveJpeg("a.jpg", 8, 8);
  fs::create_hard_link("a.jpg", "link.jpg");
  // ChainOfCopies shows how links add up: a.jpg (1) writes 32_a.jpg (2), whose own copy is
  // 32_32_a.jpg (3), so 1, 2 and 3 stay together though 1 and 3 share no file directly. c.jpg (0)
  // touches none of them and stays alone.
  const std::vector<Case> cases = {
      {"Independent", {"a.jpg", "b.jpg", "c.png"}, SettingsFor(StorageChoice::SubFolder), {{0}, {1}, {2}}},
      {"CopyIsALaterSource", {"a.jpg", "b.jpg", "32_a.jpg"}, SettingsFor(StorageChoice::Prefix), {{0, 2}, {1}}},
      {"CopyIsAnEarlierSource", {"32_a.jpg", "a.jpg"}, SettingsFor(StorageChoice::Prefix), {{0, 1}}},
      {"ChainOfCopies", {"c.jpg", "a.jpg", "32_a.jpg", "32_32_a.jpg"}, SettingsFor(StorageChoice::Prefix),
       {{0}, {1, 2, 3}}},
      {"SubFolderCopyDroppedAgain", {"a.jpg", "32/a.jpg"}, SettingsFor(StorageChoice::SubFolder), {{0, 1}}},
      {"OtherSpellings", {absolute, "x/../32_a.jpg", "./b.jpg"}, SettingsFor(StorageChoice::Prefix), {{0, 1}, {2}}},
      {"SameFileTwice", {"a.jpg", "b.jpg", "./a.jpg"}, SettingsFor(StorageChoice::SubFolder), {{0, 2}, {1}}},
      // Two names of one file (a hard link) only read it together: no order between them,
      // until one's copy would land on it.
      {"HardLinksOfOneSource", {"a.jpg", "link.jpg"}, SettingsFor(StorageChoice::SubFolder), {{0}, {1}}},
      {"HardLinkThenACopyOnIt", {"a.jpg", "link.jpg", "32_a.jpg"}, SettingsFor(StorageChoice::Prefix),
       {{0, 2}, {1}}},
      {"OneOutputFolder", {"a.jpg", "sub/a.jpg", "sub/b.jpg"}, SettingsFor(StorageChoice::SubFolder, "out"),
       {{0, 1}, {2}}},
      {"EmptyPathTouchesNothing", {"", "a.jpg", ""}, SettingsFor(StorageChoice::SubFolder), {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(OrderSafeGroups(c.paths, c.settings), c.groups) << c.name;
}

// CopyClashes gives its verdict before anything is written: for each copy, whether it would land
// on another source or on the copy of another source, and which item that is.
TEST_F(ShrinkRun, CopyThatWouldReplaceAnotherSourceOrCopyIsSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    BatchSettings settings;
    std::vector<CopyClash> clashes;  // one per copy: a file's copies one after the other
    std::vector<size_t> treeStarts = {};  // the pictures found in a folder named; none: files named
  };
  // A default CopyClash stands for "no clash". The loop at the end compares both fields, so a
  // result without a clash must also leave the other index at its default.
  const CopyClash none;
  const auto replaces = [](size_t other) { return CopyClash{Clash::ReplacesSource, other}; };
  // The index names one partner even when several files share the copy: with a.jpg at 0, 1 and 3,
  // the first one names 1 and the later two name 0.
  const auto shares = [](size_t other) { return CopyClash{Clash::SharesCopy, other}; };
  fs::create_directory("32");
  // One byte is enough here, since the clashes are expected to follow from names and file
  // identity, not from pictures.
  std::ofstream("32/a.jpg") << "x";
  std::ofstream("b.jpg") << "x";
  // The copy of d.jpg would be called 32_d.jpg, which is b.jpg under a second name. Comparing
  // paths as text would miss this, and so it would for the symbolic link that takes the name of
  // c.jpg's copy.
  fs::create_hard_link("b.jpg", "32_d.jpg");
  fs::create_symlink("b.jpg", "32_c.jpg");
  const BatchSettings prefix = SettingsFor(StorageChoice::Prefix);
  const BatchSettings subFolder = SettingsFor(StorageChoice::SubFolder);
  const BatchSettings intoOut = SettingsFor(StorageChoice::SubFolder, "out");
  // With two sizes the result has two entries per path, so two paths give four: path 0 at 32, path
  // 0 at 64, path 1 at 32, path 1 at 64.
  BatchSettings twoSizes = subFolder;
  twoSizes.sizes = {CopySize::LongerSide(32), CopySize::LongerSide(64)};
  BatchSettings twoSizesIntoOut = intoOut;
  twoSizesIntoOut.sizes = twoSizes.sizes;
  // Two cases are easy to misread. In NoFormatNoCopy the name 32_a.txt is in the list, but a text
  // file gets no copy, so nothing can clash. In OwnSourceIsNotAnother the copy lands on its own
  // source, given in two spellings, which does not count as another file.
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
      // Each copy of a file is judged on its own: 32/a.jpg is a source, 64/a.jpg is not.
      {"OneSizeOfTwoReplacesASource", {"a.jpg", "32/a.jpg"}, twoSizes, {replaces(1), none, none, none}},
      {"TwoSizesIntoOneOutputFolder", {"a.jpg", "sub/a.jpg"}, twoSizesIntoOut,
       {shares(1), shares(1), shares(0), shares(0)}},
      // Pictures found in a folder named keep their sub-folders below the output folder.
      {"FolderTreesKeepSameNamesApart", {"DCIM/100APPLE/a.jpg", "DCIM/101APPLE/a.jpg"}, intoOut, {none, none},
       {0, 0}},
      {"FilesNamedThemselvesMeetInTheOutputFolder", {"DCIM/100APPLE/a.jpg", "DCIM/101APPLE/a.jpg"}, intoOut,
       {shares(1), shares(0)}},
  };
  for (const Case& c : cases) {
    // A case without treeStarts passes null. The last two cases have the same paths and settings
    // and differ in this argument alone: with it both copies are free, without it both are
    // out/a.jpg and clash.
    const std::vector<CopyClash> clashes =
        CopyClashes(c.paths, c.settings, c.treeStarts.empty() ? nullptr : &c.treeStarts);
    // This has to stop the test, because the loop below indexes c.clashes with positions taken
    // from the result.
    ASSERT_EQ(clashes.size(), c.clashes.size()) << c.name;
    for (size_t i = 0; i < clashes.size(); ++i) {
      EXPECT_EQ(clashes[i].kind, c.clashes[i].kind) << c.name << " copy " << i;
      EXPECT_EQ(clashes[i].other, c.clashes[i].other) << c.name << " copy " << i;
    }
  }
}

TEST_F(ShrinkRun, AnotherSourceKeepsItsBytesWhateverTheOrderAndJobs) {
  SaveJpeg("beach.jpg", 90, 60);
  SaveJpeg("800_beach.jpg", 40, 80);  // a different original
  // Taken before the first run, so that all later rounds are compared with the untouched bytes.
  const std::string original = ReadFileText("800_beach.jpg");
  BatchSettings settings = SettingsFor(StorageChoice::Prefix);
  // At 800 the copy of beach.jpg gets exactly the name of the other source, 800_beach.jpg.
  settings.sizes = {CopySize::LongerSide(800)};
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"800_beach.jpg", "beach.jpg"}, {"beach.jpg", "800_beach.jpg"}}) {
    // Two orders with two worker counts make four rounds in one folder that is not cleared between
    // them. From the second round on 800_800_beach.jpg already exists, and writing it again still
    // has to count as Written.
    for (int jobs : {1, 2}) {
      settings.jobs = jobs;
      const std::vector<ShrinkReport> reports = RunBatch(paths, settings);
      for (size_t i = 0; i < paths.size(); ++i) {
        // The expectation goes by name and not by index, since the two lists hold the same files
        // in opposite order.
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
  // The pictures go into the current folder. Tests copy them into folders of their own before a
  // run, so that runs do not see each other's copies.
  SaveJpeg("a.jpg", 90, 60);
  SaveJpeg("b.jpg", 40, 80);
  SaveJpeg("c.jpg", 70, 70);
  SaveJpeg("32_c.jpg", 20, 10);
  std::ofstream("broken.jpg") << "not a picture";
  // The list is mixed on purpose: 32_c.jpg stands at 0 and 4, a.jpg at 1 and 8, notes.txt is never
  // created, and 32_b.jpg (7) exists only if the copy of b.jpg (6) was written before it.
  return {"32_c.jpg", "a.jpg", "broken.jpg", "c.jpg", "32_c.jpg", "notes.txt", "b.jpg", "32_b.jpg", "a.jpg"};
}

TEST_F(ShrinkRun, BatchWritesWhatASequentialRunWritesAndReportsInDropOrder) {
  const std::vector<std::string> paths = MixedDrop();
  const BatchSettings settings = SettingsFor(StorageChoice::Prefix);
  // c.jpg's copy would be 32_c.jpg, the first source; b.jpg's would be 32_b.jpg, a later one.
  const std::vector<size_t> replacing = {3, 6};

  // The reference run gets its own set of the sources. Copies end up beside their sources with
  // Prefix, so both kinds of file can be compared folder against folder later.
  fs::create_directory("sequential");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "32_c.jpg", "broken.jpg"})
    fs::copy_file(name, fs::path("sequential") / name);
  std::vector<ShrinkReport> expected;
  for (size_t i = 0; i < paths.size(); ++i) {
    // These two items must not reach the single-file call: it knows nothing of the other items,
    // and for item 3 it would write the copy over the source 32_c.jpg.
    if (std::find(replacing.begin(), replacing.end(), i) != replacing.end()) {
      // The reason stays empty here, which is why the comparison further down leaves out the
      // reason of items with this result.
      ShrinkReport clash;
      clash.result = ShrinkResult::WouldReplaceSource;
      expected.push_back(clash);
      continue;
    }
    expected.push_back(ShrinkFileReporting("sequential/" + paths[i], settings.sizes[0].first, settings.storage));
  }

  for (int jobs : {1, 2, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    // A new folder for each worker count, removed at the end of the round. Copies left from the
    // round before could otherwise stand in for ones that this round failed to write.
    fs::create_directory("parallel");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "32_c.jpg", "broken.jpg"})
      fs::copy_file(name, fs::path("parallel") / name, fs::copy_options::overwrite_existing);
    std::vector<std::string> parallelPaths;
    for (const std::string& path : paths) parallelPaths.push_back("parallel/" + path);
    BatchSettings parallel = settings;
    parallel.jobs = jobs;
    BatchControl control;
    // The indexes as the callback receives them. With several workers items may finish out of
    // turn, but they still have to be delivered as 0 to 8.
    std::vector<size_t> delivered;
    const std::vector<ShrinkReport> reports =
        RunBatch(parallelPaths, parallel, &control, [&](size_t index, const ShrinkReport&) { delivered.push_back(index); });

    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].result, expected[i].result) << paths[i];
      if (expected[i].result != ShrinkResult::WouldReplaceSource) {
        EXPECT_EQ(reports[i].reason, expected[i].reason) << paths[i];
      }
    }
    EXPECT_EQ(delivered, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Skipped and unreadable items count as finished too: all nine are expected, although items 3
    // and 6 are never written.
    EXPECT_EQ(control.finished.load(), paths.size());
    EXPECT_EQ(control.total.load(), paths.size());
    // The folder holds the sources as well as the copies, so this also shows that a parallel run
    // leaves the sources with the same bytes as a sequential one.
    for (const auto& entry : fs::directory_iterator("sequential")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(ReadFileText("parallel/" + name), ReadFileText(entry.path().string())) << name;
    }
    fs::remove_all("parallel");
  }
}

TEST_F(ShrinkRun, CancelledBatchLeavesFilesNotStartedUntouched) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) SaveJpeg(name, 64, 48);
  const std::vector<std::string> paths = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  BatchSettings settings = SettingsFor(StorageChoice::SubFolder);

  BatchControl before;
  // Set before the run begins, so no item may start: all four report Cancelled, and not even the
  // size folder 32 is made.
  before.cancel = true;
  for (const ShrinkReport& report : RunBatch(paths, settings, &before))
    EXPECT_EQ(report.result, ShrinkResult::Cancelled);
  EXPECT_FALSE(fs::exists("32"));

  // One worker takes equal files in drop order: cancelling at the first result stops the rest.
  settings.jobs = 1;
  BatchControl during;
  // The callback sets the flag while the result of a.jpg is being delivered. The finished copy
  // stays, and the three files after it must leave no copy behind.
  const std::vector<ShrinkReport> reports =
      RunBatch(paths, settings, &during, [&](size_t, const ShrinkReport&) { during.cancel = true; });
  EXPECT_EQ(reports[0].result, ShrinkResult::Written);
  EXPECT_TRUE(fs::exists("32/a.jpg"));
  for (size_t i = 1; i < paths.size(); ++i) {
    EXPECT_EQ(reports[i].result, ShrinkResult::Cancelled) << paths[i];
    EXPECT_FALSE(fs::exists("32/" + paths[i])) << paths[i];
  }
  // Cancelled items are counted as finished, so the counter reaches the full four even though one
  // copy was written.
  EXPECT_EQ(during.finished.load(), paths.size());
}

}  // namespace

// ---------------------------------------------------------------- lists read as they come

std::vector<ShrinkReport> RunStreamed(std::vector<std::string> paths, const BatchSettings& settings,
                                      BatchControl* control = nullptr) {
  GivenNames names(std::move(paths));
  // Stands in when the caller passes no control, because StreamBatch takes one by reference.
  BatchControl ownControl;
  std::vector<ShrinkReport> reports;
  // The number of reports collected so far is the index that must come next: the third report has
  // to arrive with index 2. A gap, a repeat or a swap therefore fails at the item where it
  // happens.
  StreamBatch(names, settings, control ? *control : ownControl, [&](size_t index, const ShrinkReport& report) {
    EXPECT_EQ(index, reports.size()) << "in list order";
    reports.push_back(report);
  });
  return reports;
}

// Judged from what came before: a copy that would replace an earlier source, or the copy of an
// earlier, different source, is skipped, and the earlier file keeps its copy; a copy that is a
// later source is written first and that source read after, as a one-by-one run does.
TEST_F(ShrinkRun, AListReadAsItComesIsJudgedFromWhatCameBefore) {
  using R = ShrinkResult;
  constexpr R W = R::Written;
  constexpr R C = R::WouldReplaceSource;
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    BatchSettings settings;
    std::vector<R> results;
  };
  for (const char* name : {"a.jpg", "b.jpg", "32_a.jpg", "sub/a.jpg", "a.png"}) {
    // A bare name such as a.jpg has an empty parent path, which cannot be created as a folder, so
    // the current folder is named instead.
    fs::create_directories(fs::path(name).parent_path().empty() ? "." : fs::path(name).parent_path());
    SaveJpeg(name, 40, 30);
  }
  // Gives b.jpg a second name, the very one that the copy of d.jpg would take. With b.jpg listed
  // first, d.jpg has to be skipped.
  fs::create_hard_link("b.jpg", "32_d.jpg");
  SaveJpeg("d.jpg", 40, 30);
  BatchSettings toWebp = SettingsFor(StorageChoice::SubFolder, "out");
  // With one target format the copies of a.jpg and a.png are both out/a.webp, so the second one is
  // skipped although the source names differ.
  toWebp.options.toExtension = "webp";
  // In SameNameInOneFolder out/a.jpg belongs to a.jpg, so sub/a.jpg is skipped both times it is
  // listed. In SameFileTwice three spellings name one source, and writing its copy again is no
  // clash.
  const std::vector<Case> cases = {
      {"CopyIsAnEarlierSource", {"32_a.jpg", "a.jpg"}, SettingsFor(StorageChoice::Prefix), {W, C}},
      {"CopyIsALaterSource", {"a.jpg", "32_a.jpg"}, SettingsFor(StorageChoice::Prefix), {W, W}},
      {"HardLinkToAnEarlierSource", {"b.jpg", "d.jpg"}, SettingsFor(StorageChoice::Prefix), {W, C}},
      {"SameNameInOneFolder", {"a.jpg", "sub/a.jpg", "b.jpg", "./sub/a.jpg"}, SettingsFor(StorageChoice::SubFolder, "out"),
       {W, C, W, C}},
      {"SameFileTwice", {"a.jpg", "./a.jpg", "sub/../a.jpg"}, SettingsFor(StorageChoice::SubFolder, "out"), {W, W, W}},
      {"AnotherFormatOneName", {"a.jpg", "a.png"}, toWebp, {W, C}},
  };
  for (const Case& c : cases) {
    std::vector<R> results;
    for (const ShrinkReport& report : RunStreamed(c.paths, c.settings)) results.push_back(report.result);
    EXPECT_EQ(results, c.results) << c.name;
    // Takes away the copies of this case, so that the next one does not find them already there.
    fs::remove_all("out");
    fs::remove_all("32");
    fs::remove("32_32_a.jpg");
  }
  // The one whose copy it is keeps it.
  const std::vector<ShrinkReport> twins = RunStreamed({"a.jpg", "sub/a.jpg"}, SettingsFor(StorageChoice::SubFolder, "out"));
  EXPECT_EQ(twins[1].reason, "the copy out/a.jpg is also the copy of another file listed before it");
  EXPECT_EQ(ReadFileText("out/a.jpg"), ReadFileText(twins[0].outputPath));
}

// The same files as a one-by-one run in list order, whatever the number of workers.
TEST_F(ShrinkRun, AListReadAsItComesWritesWhatASequentialRunWrites) {
  const std::vector<std::string> paths = MixedDrop();
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "32_c.jpg", "broken.jpg"};
  fs::create_directory("sequential");
  for (const std::string& name : names) fs::copy_file(name, fs::path("sequential") / name);
  std::vector<ShrinkResult> expected;
  // Unlike in the test of the dropped batch, item 6 does run here: a streamed run cannot know that
  // 32_b.jpg follows. Its copy is written first, and item 7 then reads that copy as a source.
  for (size_t i = 0; i < paths.size(); ++i) {
    // c.jpg's copy would be 32_c.jpg, the first source.
    expected.push_back(i == 3 ? ShrinkResult::WouldReplaceSource
                              : ShrinkFileReporting("sequential/" + paths[i], 32, StorageChoice::Prefix).result);
    // Item 0 wrote this copy of 32_c.jpg. Item 4 is the same source again and makes it anew, so
    // the finished folder still has it for the comparison below.
    if (i == 3) fs::remove("sequential/32_32_c.jpg");
  }
  for (int jobs : {1, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    fs::create_directory("streamed");
    for (const std::string& name : names) fs::copy_file(name, fs::path("streamed") / name);
    std::vector<std::string> streamedPaths;
    for (const std::string& path : paths) streamedPaths.push_back("streamed/" + path);
    BatchSettings settings = SettingsFor(StorageChoice::Prefix);
    settings.jobs = jobs;
    const std::vector<ShrinkReport> reports = RunStreamed(streamedPaths, settings);
    ASSERT_EQ(reports.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(reports[i].result, expected[i]) << paths[i];
      EXPECT_EQ(reports[i].source, streamedPaths[i]);
    }
    // Comparing the lists of names shows a file too many as well as one too few; the loop after it
    // compares the bytes.
    EXPECT_EQ(support::FolderNames("streamed"), support::FolderNames("sequential"));
    for (const auto& entry : fs::directory_iterator("sequential")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(ReadFileText("streamed/" + name), ReadFileText(entry.path().string())) << name;
    }
    fs::remove_all("streamed");
  }
}

// A source that gives a name only once the result of the one before has been delivered: the
// batch must work on each name as it comes, not wait for the end of the list.
class OneAtATime : public NameSource {
 public:
  explicit OneAtATime(std::vector<std::string> names) : names_(std::move(names)) {}
  NextName Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>&) override {
    if (next_ >= names_.size()) return NextName::End;
    // next_ is the count of names given out, so name n waits for n results. After the first name
    // next_ is 1, and the second is held back until delivered_ reaches 1.
    if (delivered_.load() < next_) {
      // Sleeps for the caller's wait but no longer than 5 milliseconds, so that asking again
      // neither spins nor delays the next name much.
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
      return NextName::NotYet;
    }
    name = names_[next_++];
    return NextName::Got;
  }
  // Raised by the test's callback and read in Next. It is atomic because the two may run on
  // different threads.
  std::atomic<size_t> delivered_{0};

 private:
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// A batch that read the whole list before starting would get NotYet without end here, since the
// second name depends on the first result. Finishing at all is part of what is tested.
TEST_F(ShrinkRun, AListReadAsItComesIsWorkedOnAsItComes) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) SaveJpeg(name, 40, 30);
  OneAtATime names({"a.jpg", "b.jpg", "c.jpg"});
  BatchControl control;
  std::vector<size_t> totals;
  StreamBatch(names, SettingsFor(StorageChoice::SubFolder), control, [&](size_t, const ShrinkReport& report) {
    EXPECT_EQ(report.result, ShrinkResult::Written);
    EXPECT_TRUE(control.counting.load());
    totals.push_back(control.total.load());
    // Must come last in the callback: it releases the next name. Done before the total is read, it
    // could let that total grow from 1 to 2 and make the expected 1, 2, 3 uncertain.
    names.delivered_.fetch_add(1);
  });
  EXPECT_EQ(totals, (std::vector<size_t>{1, 2, 3})) << "the total counts the names read so far";
  EXPECT_FALSE(control.counting.load());
}

// Every file is in exactly one of the shards, and files that would write one copy are in the
// same one (so that each shard still sees the clash).
TEST_F(ShrinkRun, ShardsTakeEveryFileOnceAndKeepOneCopysFilesTogether) {
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    paths.push_back("f" + std::to_string(i) + ".jpg");
    SaveJpeg(paths.back(), 16, 12);
  }
  fs::create_directory("sub");
  // Shares its file name with f3.jpg, so with the output folder "out" both copies would be
  // out/f3.jpg. This is the one clash among the 25 files.
  SaveJpeg("sub/f3.jpg", 16, 12);
  paths.push_back("sub/f3.jpg");
  std::vector<std::string> taken;
  size_t clashes = 0;
  // Four separate runs over the same list, as four processes would do it. Each run reports just
  // the files of its own shard.
  for (uint32_t shard = 0; shard < 4; ++shard) {
    BatchSettings settings = SettingsFor(StorageChoice::SubFolder, "out");
    settings.shardIndex = shard;
    settings.shardCount = 4;
    size_t inShard = 0;
    for (const ShrinkReport& report : RunStreamed(paths, settings)) {
      taken.push_back(report.source);
      clashes += report.result == ShrinkResult::WouldReplaceSource;
      ++inShard;
    }
    EXPECT_GT(inShard, 0u) << "shard " << shard;
  }
  // The files come back shard by shard, not in list order, so both lists are sorted. As duplicates
  // are kept, a file taken twice or not at all makes them differ.
  std::sort(taken.begin(), taken.end());
  std::vector<std::string> expected = paths;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(clashes, 1u) << "sub/f3.jpg met f3.jpg in its shard";
  EXPECT_EQ(ShardOf("anything", 1), 0u);
}

// Shards are a fair draw: of many names each gets its share, and names whose bytes differ only
// in their high bits (the letters 0, @, P, ` and p share their low four) do not all meet.
TEST(Shards, SpreadNamesEvenly) {
  std::vector<size_t> counts(16, 0);
  // 20 folders with 800 names each make 16000 names, which is 1000 for each of the 16 shards; a
  // share may be off by 150.
  for (int folder = 0; folder < 20; ++folder)
    for (int i = 0; i < 800; ++i) ++counts[ShardOf("p/" + std::to_string(folder) + "/IMG_" + std::to_string(i) + ".jpg", 16)];
  for (size_t count : counts) EXPECT_NEAR(double(count), 1000.0, 150.0);
  std::set<uint32_t> shards;
  for (const char c : std::string("0@P`p")) shards.insert(ShardOf(std::string("p/") + c + ".jpg", 16));
  // A draw that used only the low four bits of the bytes would put these five names into one
  // shard, and the set would have size 1.
  EXPECT_GT(shards.size(), 1u);
}

// ---------------------------------------------------------------- copies up to date

class SkipExisting : public support::InTempFolder {
 protected:
  void SetUp() override {
    // The base set-up comes first, so that the relative names below are created inside the
    // temporary folder.
    InTempFolder::SetUp();
    for (const char* name : {"a.jpg", "b.jpg"}) SaveJpeg(name, 64, 48);
    std::ofstream("broken.jpg") << "not a picture";
    settings_ = SettingsFor(StorageChoice::SubFolder);
    settings_.skipExisting = true;
  }
  // The results of a run, and the files it started to read.
  std::vector<ShrinkResult> Run(std::vector<std::string>* started = nullptr) {
    std::vector<std::string> seen;
    SetFileStartHook([&](const std::string& path) { seen.push_back(path); });
    std::vector<ShrinkResult> results;
    for (const ShrinkReport& report : RunBatch(paths_, settings_)) results.push_back(report.result);
    // The hook refers to the local vector seen, so it has to be taken off before this function
    // returns; a later run would otherwise write into a vector that is gone.
    SetFileStartHook(nullptr);
    if (started) *started = seen;
    return results;
  }
  std::vector<std::string> paths_ = {"a.jpg", "b.jpg", "broken.jpg"};
  BatchSettings settings_;
};

constexpr ShrinkResult kW = ShrinkResult::Written;
constexpr ShrinkResult kU = ShrinkResult::Unchanged;

TEST_F(SkipExisting, ARunAgainReadsNoPictureAndWritesNothing) {
  settings_.jobs = 1;
  // Has to succeed before going on, because the next line reads the time of a copy that this run
  // makes.
  ASSERT_EQ(Run(), (std::vector<ShrinkResult>{kW, kW, ShrinkResult::NotRead}));
  const auto written = fs::last_write_time("32/a.jpg");
  std::vector<std::string> started;
  // broken.jpg never gets a copy, so there is nothing to be up to date and it is tried again on
  // each run.
  EXPECT_EQ(Run(&started), (std::vector<ShrinkResult>{kU, kU, ShrinkResult::NotRead}));
  EXPECT_EQ(started, std::vector<std::string>{"broken.jpg"}) << "only the file without a copy is read";
  EXPECT_EQ(fs::last_write_time("32/a.jpg"), written);
}

TEST_F(SkipExisting, AChangedSourceOrSettingMakesTheCopyAgain) {
  paths_ = {"a.jpg", "b.jpg"};
  ASSERT_EQ(Run(), (std::vector<ShrinkResult>{kW, kW}));
  // A source written again (same size, later time), and one put back with an older time.
  SaveJpeg("a.jpg", 64, 48);
  // The older time is the harder case: the copy is still newer than its source, so a plain
  // comparison of times would keep it. The change shows only against what was recorded with the
  // copy.
  fs::last_write_time("b.jpg", fs::last_write_time("b.jpg") - std::chrono::hours(24));
  EXPECT_EQ(Run(), (std::vector<ShrinkResult>{kW, kW}));
  // A further run without changes shows that the new state was recorded, and not just that the old
  // one was rejected.
  EXPECT_EQ(Run(), (std::vector<ShrinkResult>{kU, kU}));
  // The last change matters for its path: size 40 with the output folder "32" lands on 32/a.jpg,
  // the place of the copies made at 32. The name of the copy is the same, so only the setting
  // tells them apart.
  for (const auto& change : std::vector<std::function<void(BatchSettings&)>>{
           [](BatchSettings& s) { s.options.quality = 50; },
           [](BatchSettings& s) { s.options.fast = true; },
           [](BatchSettings& s) { s.options.keepMetadata = true; },
           [](BatchSettings& s) { s.options.keepMetadata = true, s.options.stripLocation = true; },
           [](BatchSettings& s) { s.outputFolder = "32", s.sizes = {CopySize::LongerSide(40)}; },
       }) {
    BatchSettings before = settings_;
    change(settings_);
    EXPECT_EQ(Run(), (std::vector<ShrinkResult>{kW, kW}));
    EXPECT_EQ(Run(), (std::vector<ShrinkResult>{kU, kU}));
    // Only the settings go back; the copies on disk stay as the last change made them. The next
    // change is therefore judged against those, as with stripLocation, which follows a run that
    // had keepMetadata alone.
    settings_ = before;
  }
}

// Without a fingerprint (a plain copy of the folder, a file system without extended
// attributes) a copy newer than its source and of the right format counts as up to date.
TEST_F(SkipExisting, ACopyWithoutItsFingerprintIsJudgedByItsTimeAndFormat) {
  paths_ = {"a.jpg", "b.jpg"};
  ASSERT_EQ(Run(), (std::vector<ShrinkResult>{kW, kW}));
  for (const char* copy : {"32/a.jpg", "32/b.jpg"}) {
    const std::string bytes = ReadFileText(copy);
    // Removing the file first matters: extended attributes belong to the file itself, so writing
    // new bytes into the existing one would leave the fingerprint in place.
    fs::remove(copy);
    support::WriteFileText(copy, bytes);  // a new file: no attribute
  }
  // Newer than its source but not a JPEG, so the time alone would pass it. The format check has to
  // send b.jpg back to be written.
  support::WriteFileText("32/b.jpg", "not a JPEG");
  EXPECT_EQ(Run(), (std::vector<ShrinkResult>{kU, kW}));
  // Now a.jpg's copy, still without a fingerprint, is ten seconds older than its source and is
  // made again. b.jpg got a proper copy in the run before and stays unchanged.
  fs::last_write_time("32/a.jpg", fs::last_write_time("a.jpg") - std::chrono::seconds(10));
  EXPECT_EQ(Run(), (std::vector<ShrinkResult>{kW, kU})) << "older than its source";
}
