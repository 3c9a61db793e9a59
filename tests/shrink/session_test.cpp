// The shrink session: the drop rule, the summary (written, skipped with reasons, empty, not
// started), progress, stopping, the end of the batch, and a second batch on one session.
#include "shrink/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "support/files.h"
#include "support/pictures.h"

namespace {

using ShrinkRun = support::InTempFolder;
using support::SaveJpeg;
namespace fs = std::filesystem;

// With a single worker the files finish one after another, which the tests that count or stop from
// inside a handler depend on.
BatchSettings OneWorker() {
  BatchSettings settings;
  settings.jobs = 1;
  return settings;
}

// Writes the pictures p0.jpg, p1.jpg and so on into the current folder. They share one size so
// that no file is larger work than another and the order of the list decides which goes first.
std::vector<std::string> EqualPictures(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back("p" + std::to_string(i) + ".jpg");
    SaveJpeg(names.back(), 64, 48);
  }
  return names;
}

TEST_F(ShrinkRun, DropRuleDecidesWhetherTheFilesAreShrunk) {
  SaveJpeg("a.jpg", 64, 48);
  struct Case {
    const char* sizeText;
    std::vector<std::string> paths;
    SessionStart start;
  };
  // The smallest size that starts a batch lies between the cases "10" and "11", and the text must
  // be a number as a whole: "11px" is turned down although it begins with a good one. Without a
  // size text the answer is Nothing even when files are given. The files b.jpg and c.jpg are never
  // made, since no case that names them starts.
  const std::vector<Case> cases = {
      {"", {"a.jpg", "b.jpg"}, SessionStart::Nothing},
      {"", {}, SessionStart::Nothing},
      {"5", {"a.jpg", "b.jpg", "c.jpg"}, SessionStart::CountedOnly},
      {"10", {"a.jpg"}, SessionStart::CountedOnly},
      {"big", {"a.jpg"}, SessionStart::CountedOnly},
      {"-800", {"a.jpg"}, SessionStart::CountedOnly},
      {"800", {}, SessionStart::CountedOnly},
      {"11px", {"a.jpg"}, SessionStart::CountedOnly},
      {"11", {"a.jpg"}, SessionStart::Started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("size text \"") + c.sizeText + "\", " + std::to_string(c.paths.size()) +
                 " files");
    ShrinkSession session;
    const SessionStart start = session.Start(c.paths, c.sizeText, BatchSettings{});
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(session.Active(), c.start == SessionStart::Started);
    // Finish is called whether or not a batch started; the summary still gives the number of
    // paths, with nothing written.
    const SessionSummary summary = session.Finish();
    EXPECT_FALSE(session.Active());
    EXPECT_EQ(summary.given, c.paths.size());
    EXPECT_EQ(summary.written, c.start == SessionStart::Started ? c.paths.size() : 0u);
    EXPECT_TRUE(summary.skipped.empty());
    EXPECT_FALSE(summary.Stopped());
    // A directory iterator over the working folder counts one entry, so a drop that is only
    // counted must not even create a folder for copies.
    if (c.start != SessionStart::Started) {
      EXPECT_EQ(std::distance(fs::directory_iterator("."), {}), 1) << "nothing beside a.jpg";
    }
    // Takes away the copies of a started case, so that the count of one entry would hold for a
    // case after it. Where the folder does not exist this does nothing.
    fs::remove_all("11");
  }
}

// The summary carries every outcome: each front end takes the numbers it shows from it.
TEST_F(ShrinkRun, SummaryCountsEveryFileInDropOrder) {
  SaveJpeg("a.jpg", 64, 48);
  SaveJpeg("b.jpg", 30, 90);
  std::ofstream("broken.jpg") << "not a picture";
  std::ofstream("notes.txt") << "some text";
  const std::vector<std::string> paths = {"a.jpg", "notes.txt", "", "broken.jpg", "b.jpg"};
  // The expected reason comes from shrinking the same broken file directly, so the test compares
  // the two paths without fixing the decoder's wording.
  const std::string brokenReason = ShrinkFileReporting("broken.jpg", 32, StorageChoice::SubFolder).reason;
  ASSERT_FALSE(brokenReason.empty());

  // The handlers fill these from the batch's thread and the test reads them without a lock. That
  // works only because Finish returns after the last handler call, onDone included.
  std::vector<size_t> delivered;
  size_t resultsBeforeDone = 0;
  int doneCalls = 0;
  std::thread::id doneThread;
  SessionHandlers handlers;
  handlers.onResult = [&](size_t index, const ShrinkReport&) { delivered.push_back(index); };
  handlers.onDone = [&] {
    ++doneCalls;
    // Noted at the moment of the call: a count below the number of paths would mean that onDone
    // overtook a result.
    resultsBeforeDone = delivered.size();
    doneThread = std::this_thread::get_id();
  };
  ShrinkSession session;
  ASSERT_EQ(session.Start(paths, "32", BatchSettings{}, handlers), SessionStart::Started);
  const SessionSummary summary = session.Finish();

  EXPECT_EQ(summary.given, 5u);
  EXPECT_EQ(summary.written, 2u);
  ASSERT_EQ(summary.skipped.size(), 2u);
  // The index is the position in the given paths, not among the skipped, so a front end can find
  // the name again.
  EXPECT_EQ(summary.skipped[0].index, 1u);
  EXPECT_EQ(summary.skipped[0].reason, "no picture format for this extension");
  EXPECT_EQ(summary.skipped[1].index, 3u);
  EXPECT_EQ(summary.skipped[1].reason, brokenReason);
  EXPECT_EQ(summary.empty, 1u);
  EXPECT_EQ(summary.notStarted, 0u);
  // Two skipped and one empty make three not written. Handled is five because every file was
  // reached; the test of a stopped session shows the two numbers part.
  EXPECT_EQ(summary.NotWritten(), 3u);
  EXPECT_EQ(summary.Handled(), 5u);
  EXPECT_FALSE(summary.Stopped());

  // The default settings do not fix one worker here, yet results arrive in drop order, with one
  // for the empty name as well.
  EXPECT_EQ(delivered, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(resultsBeforeDone, paths.size());
  EXPECT_NE(doneThread, std::this_thread::get_id()) << "the batch runs beside the caller";
  EXPECT_EQ(session.Progress().done, 5u);
  EXPECT_EQ(session.Progress().total, 5u);
  EXPECT_TRUE(fs::is_regular_file("32/a.jpg"));
  EXPECT_TRUE(fs::is_regular_file("32/b.jpg"));
}

TEST_F(ShrinkRun, ProgressCountsTheFilesFinished) {
  const std::vector<std::string> paths = EqualPictures(4);
  std::vector<SessionProgress> seen;
  ShrinkSession session;
  SessionHandlers handlers;
  // Progress is asked from inside the handler, so it must be callable there and must already count
  // the file whose result is being delivered.
  handlers.onResult = [&](size_t, const ShrinkReport&) { seen.push_back(session.Progress()); };
  ASSERT_EQ(session.Start(paths, "32", OneWorker(), handlers), SessionStart::Started);
  EXPECT_EQ(session.Progress().total, 4u);
  session.Finish();
  // One worker takes equal files in drop order: each result comes right after its file.
  ASSERT_EQ(seen.size(), 4u);
  // The first result sees 1 of 4 and the last 4 of 4.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].done, i + 1);
    EXPECT_EQ(seen[i].total, 4u);
  }
}

TEST_F(ShrinkRun, StoppedSessionCountsTheFilesNotStarted) {
  const std::vector<std::string> paths = EqualPictures(4);
  ShrinkSession session;
  SessionHandlers handlers;
  std::vector<ShrinkResult> results;
  // The first result requests the stop while three files wait. Later results call Stop again,
  // which has to be harmless.
  handlers.onResult = [&](size_t, const ShrinkReport& report) {
    results.push_back(report.result);
    session.Stop();
    EXPECT_TRUE(session.StopRequested());
  };
  ASSERT_EQ(session.Start(paths, "32", OneWorker(), handlers), SessionStart::Started);
  const SessionSummary summary = session.Finish();

  // Files passed over still get a result each, Cancelled, so a front end hears of all four.
  EXPECT_EQ(results, (std::vector<ShrinkResult>{ShrinkResult::Written, ShrinkResult::Cancelled,
                                                ShrinkResult::Cancelled, ShrinkResult::Cancelled}));
  EXPECT_EQ(summary.given, 4u);
  EXPECT_EQ(summary.written, 1u);
  EXPECT_TRUE(summary.skipped.empty()) << "a file passed over is not skipped for a reason";
  EXPECT_EQ(summary.notStarted, 3u);
  EXPECT_TRUE(summary.Stopped());
  // Handled leaves out the files not started: 4 given less 3 gives 1.
  EXPECT_EQ(summary.Handled(), 1u);
  EXPECT_EQ(summary.NotWritten(), 3u);
  EXPECT_TRUE(fs::is_regular_file("32/p0.jpg"));
  for (size_t i = 1; i < paths.size(); ++i) EXPECT_FALSE(fs::exists("32/" + paths[i])) << paths[i];

  // The stop belongs to that batch: the next one on the same session runs to its end.
  ASSERT_EQ(session.Start(paths, "20", OneWorker()), SessionStart::Started);
  const SessionSummary next = session.Finish();
  EXPECT_EQ(next.given, 4u);
  EXPECT_EQ(next.written, 4u);
  EXPECT_EQ(next.notStarted, 0u);
  EXPECT_FALSE(next.Stopped());
}

// A session that goes while its batch runs finishes the files in work and starts no other.
TEST_F(ShrinkRun, SessionEndingMidBatchStopsIt) {
  const std::vector<std::string> paths = EqualPictures(6);
  {
    // The block ends the session without Finish, so its destructor has to request the stop and
    // wait for the worker. The handler refers to the session and must not run once it is gone.
    ShrinkSession session;
    SessionHandlers handlers;
    // The first result waits (for a while at most) until the session is told to stop.
    handlers.onResult = [&session](size_t index, const ShrinkReport&) {
      // Only the first file waits, for 10000 pauses of a millisecond, some ten seconds at least.
      // If the stop never came, the other copies would be made and the test would fail instead of
      // hanging.
      for (int i = 0; index == 0 && i < 10000 && !session.StopRequested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The loop after this holds the session alive until one file is counted as done; leaving
    // earlier could stop the batch before p0.jpg was begun.
    ASSERT_EQ(session.Start(paths, "32", OneWorker(), handlers), SessionStart::Started);
    while (session.Progress().done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> made;
  // Lists everything in the folder, not just the expected names, so a leftover of any kind shows
  // up.
  for (const auto& entry : fs::directory_iterator("32")) made.push_back(entry.path().filename().string());
  EXPECT_EQ(made, (std::vector<std::string>{"p0.jpg"})) << "one whole copy, no temporary file";
  Picture copy;
  // Decoding the copy proves it complete, which its name alone would not.
  EXPECT_TRUE(LoadFile(copy, "32/p0.jpg", type_id::kJpeg));
}

}  // namespace
