// The shrink session: one drop (or one command line) of files, from the size text to the
// summary. It applies the drop rule, runs the batch on a thread of its own so that the caller
// keeps answering, lets the caller watch its progress and stop it, and counts what became of
// each file. The window and the command line are views of it: both count the same way and
// differ only in what they print.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shrink/batch.h"
#include "shrink/name_sources.h"

// What the drop rule makes of a drop: an empty size text does nothing; a text that is no size
// (see copy_size.h: "800", "50%", "1920x1080", "800,1600"), or a drop without files, only
// counts the files; otherwise they are shrunk.
enum class SessionStart { Nothing, CountedOnly, Started };

struct SkippedFile {
  size_t index = 0;    // of the file, in drop order
  std::string reason;  // the report's reason (for a damaged file, the reader's text)
  ShrinkResult result = ShrinkResult::NotWritten;
};

// The counts are of copies: a file gets one per size (copiesPerFile), and each of its copies
// is counted (and listed) on its own.
struct SessionSummary {
  size_t given = 0;                  // files dropped or named, or found in the folders among them
  size_t copiesPerFile = 1;          // the sizes asked for
  size_t written = 0;                // copies written
  size_t unchanged = 0;              // copies already up to date, left as they were
  std::vector<SkippedFile> skipped;  // copies not made, with why, in drop order
  std::vector<SkippedFile> damaged;  // written from a file read only in part, with the reader's text
  std::vector<SkippedFile> withoutMetadata;  // written without the metadata asked for, with why
  std::vector<SkippedFile> overBound;  // written over the bound on their bytes, with what they came to
  size_t empty = 0;                  // empty paths: nothing to read, nothing written, no reason
  size_t notStarted = 0;             // passed over after a stop
  size_t ownSize = 0;                // written at their picture's own size, not enlarged (shrink only)
  size_t madeSmaller = 0;            // written smaller than asked, to keep within the bound on their bytes
  // How many copies each of the four lists above holds. A list read as it comes keeps only
  // these counts, so that a summary of millions of files stays small.
  size_t skippedCount = 0;
  size_t damagedCount = 0;
  size_t withoutMetadataCount = 0;
  size_t overBoundCount = 0;

  // The copies asked for.
  size_t Copies() const { return given * copiesPerFile; }
  // Every copy not there: the skipped, the empty and the not started.
  size_t NotWritten() const { return Copies() - written - unchanged; }
  // Copies the batch dealt with, written or not: all but those a stop passed over.
  size_t Handled() const { return Copies() - notStarted; }
  bool Stopped() const { return notStarted > 0; }
};

struct SessionProgress {
  size_t done = 0;  // files finished, in any order
  size_t total = 0;
  bool listing = false;  // the folders given are still being searched: the total is not known yet
  bool counting = false;  // a list read as it comes: the total is what has been read so far
};

struct SessionHandlers {
  // Each file's result, in drop order, from whichever thread completes the next result;
  // calls never overlap.
  BatchResultHandler onResult;
  // The batch has ended (run to its end, stopped, or failed); called once, after every
  // result, from the thread that ran the batch.
  std::function<void()> onDone;
};

class ShrinkSession {
 public:
  ShrinkSession() = default;
  // A running batch is stopped (see Stop).
  ~ShrinkSession();
  ShrinkSession(const ShrinkSession&) = delete;
  ShrinkSession& operator=(const ShrinkSession&) = delete;

  // Applies the drop rule to `sizeText` and, when it says so, starts shrinking `paths` with
  // that size and the rest of `settings` (its size is not used). A folder among the paths
  // stands for the pictures inside it (see ExpandFolders); results, counts and indices are
  // those of the files found, which Paths() lists. Folders are searched on the batch's thread,
  // so that a large one does not hold up the caller (Progress says when that is going on, and
  // Stop ends the search too). One session runs one batch at a time: Finish the last one
  // before starting another. When no thread can be had, the batch runs before Start returns.
  SessionStart Start(std::vector<std::string> paths, std::string_view sizeText, const BatchSettings& settings,
                     SessionHandlers handlers = {});

  // The same for a list read as it comes (a file list, a watched folder): names are taken
  // from `names` while the batch runs, each folder among them standing for its pictures, and
  // judged from what came before them (see batch.h). Paths() stays empty: each report names
  // its file. The summary counts the files read; after a stop, those read and not started.
  // The source lives until the next batch starts, so that its owner may ask it after Finish.
  SessionStart StartStream(std::unique_ptr<NameSource> names, std::string_view sizeText,
                           const BatchSettings& settings, SessionHandlers handlers = {});

  // Started and not yet finished.
  bool Active() const { return active_; }

  // The files of the last batch started, folders replaced by the pictures found in them;
  // result indices point into this list. Read it from the result handler or after Finish:
  // until the folders have been searched it is the list given.
  const std::vector<std::string>& Paths() const { return paths_; }

  // Any thread may ask.
  SessionProgress Progress() const;

  // A file being read stops between two rows and gets no copy (an older copy stays as it was);
  // a copy being written is finished (complete or absent); none is started after. Any thread
  // may stop, a signal handler too.
  void Stop() { control_.cancel.store(true); }
  bool StopRequested() const { return control_.cancel.load(); }

  // Waits for the end of the batch and says what became of every file. After a drop that
  // only counts, the files are given and nothing else.
  SessionSummary Finish();

 private:
  // The part of Start that both kinds of list share: false when the drop rule says no.
  SessionStart Begin(std::string_view sizeText, size_t count, const BatchSettings& settings, SessionHandlers handlers);
  void Launch();
  void Run();
  void Record(size_t copyIndex, const ShrinkReport& given);

  void ListFolders();

  std::vector<std::string> paths_;
  std::vector<size_t> treeStarts_;  // of paths_, once the folders are searched
  std::unordered_map<size_t, std::string> unreadFolders_;  // folders found but not read: their index, why
  // A list read as it comes, kept until the next batch starts; null for a list given whole.
  std::unique_ptr<FolderPictures> stream_;
  std::optional<std::string> lastUnread_;  // of the file whose copies are being recorded
  std::atomic<bool> listing_{false};
  BatchSettings settings_;
  SessionHandlers handlers_;
  BatchControl control_;
  SessionSummary summary_;
  size_t recorded_ = 0;
  bool active_ = false;
  std::thread thread_;
};
