// The batch runner: shrinks many files on a pool of worker threads, one Picture per worker
// at a time, and reports what happened to each file in list order. The shrink session runs it
// for the window and the command line.
//
// Two kinds of list. A list held in memory (a drop, the files named on a command line) is
// judged whole before anything is written: a copy never replaces a file that is itself a source
// of the batch (such an item is skipped and its reason names the other source), and different
// sources that would write the same copy are all skipped. A list read as it comes (a file list,
// a watched folder) is judged as it goes, from what came before: an item whose copy would
// replace an earlier source, or the copy an earlier, different source writes, is skipped, and
// the earlier one keeps its copy. Either way no two sources silently write one copy.
//
// Items that touch the same file (a copy that is another item's source, the same file given
// twice) run one after the other in list order, so that the result is the one a one-by-one
// run in list order gives. Files are told apart by device and inode where they exist and by
// their absolute path (symbolic links of folders resolved) otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shrink/shrink.h"

struct BatchSettings {
  // Each file gets one copy per size, in this order, from one read of it (at least one size).
  std::vector<CopySize> sizes{CopySize::LongerSide(800)};
  StorageChoice storage = StorageChoice::SubFolder;
  std::string outputFolder;  // empty: the storage choice decides
  ShrinkOptions options;
  int jobs = 0;  // worker threads; 0 means one per core this process may run on
  // A copy that is up to date with its source and these settings (CopyIsUpToDate) is left as
  // it is and its file reported Unchanged, without reading the source.
  bool skipExisting = false;
  // Only the files whose copy falls to this shard (ShardOf) belong to the batch; the others
  // are passed over without a result, as if they were not in the list.
  uint32_t shardIndex = 0;
  uint32_t shardCount = 1;
  // Nothing is written: each copy that would be written is reported Written with the size it
  // would have (see PlanCopiesOf), every clash and skip as the run would make it.
  bool dryRun = false;

  size_t CopiesPerFile() const { return sizes.empty() ? 1 : sizes.size(); }  // no size: the default one
};

// Where the copies of these settings go.
CopyLayout LayoutOf(const BatchSettings& settings);

// Shared with whoever watches the batch (another thread may read and set these).
struct BatchControl {
  std::atomic<size_t> finished{0};  // files done, in any order
  std::atomic<size_t> total{0};     // files in the batch; of a list read as it comes, those read so far
  std::atomic<bool> counting{false};  // the list is still being read: the total grows
  // Set to stop: files not yet started are not touched and come out Cancelled; a file being
  // read stops between two rows and comes out Cancelled too, without a copy (an older copy
  // stays as it was). A copy being written is finished: it is written to a temporary file and
  // renamed, so it is either complete or absent. A list read as it comes is read no further.
  std::atomic<bool> cancel{false};
};

// Where a batch read as it comes takes its names from, one at a time, in list order.
enum class NextName { Got, NotYet, End };
class NameSource {
 public:
  virtual ~NameSource() = default;
  // The next name: Got with `name` set; NotYet when none came within `wait`; End when the list
  // has ended (or `stop` turned true).
  virtual NextName Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) = 0;
  // Where, in the name Next gave last, the part that a tree of copies keeps below an output
  // folder begins (see FolderSearchSettings::treeStarts); npos for a name given itself, whose
  // copy goes straight into the output folder.
  virtual size_t TreeStart() const { return std::string::npos; }
};

// Called for each copy in list order, from whichever thread completes the next result; calls
// never overlap. The copies of the file at place i of the list come at indices
// i * CopiesPerFile() and on, in the order of the sizes (one per file for one size). The
// report's `source` is the file as listed (a folder stands for the pictures in it).
using BatchResultHandler = std::function<void(size_t index, const ShrinkReport& report)>;

// Called by a worker with the path of each file it is about to shrink, after the check for a
// stop; none is set in the program. Tests that must hold workers at a known point (a window
// that stays responsive, a stop while files are in work) set one that waits.
using FileStartHook = std::function<void(const std::string& path)>;
void SetFileStartHook(FileStartHook hook);

// The number of cores this process may run on (at least 1).
int AvailableCores();

// Shrinks every path, handing each report to `onResult` in list order and keeping none after
// that: what the batch holds does not grow with the number of files. The list is judged whole.
// `treeStarts`, when given, holds for each path where its part kept below an output folder
// begins (FolderSearchSettings::treeStarts); without it every path is a file named itself.
void StreamBatch(const std::vector<std::string>& paths, const BatchSettings& settings, BatchControl& control,
                 const BatchResultHandler& onResult, const std::vector<size_t>* treeStarts = nullptr);

// Shrinks the names of `names` as they come, judged from what came before. What the batch
// holds is a bounded window of names in work and finished behind them, and a 16-byte entry
// for each name read before, in a table kept 35 to 70 per cent full (two entries with an
// output folder or another format, which keep a key of every copy too).
void StreamBatch(NameSource& names, const BatchSettings& settings, BatchControl& control,
                 const BatchResultHandler& onResult);

// Shrinks every path; returns the reports in list order (CopiesPerFile() a path).
std::vector<ShrinkReport> RunBatch(const std::vector<std::string>& paths, const BatchSettings& settings,
                                   BatchControl* control = nullptr, const BatchResultHandler& onResult = {});

// Items that are skipped because of another item: their copy would replace that item's
// source, or that item, a different source, would write the same copy (one output folder,
// one name): neither of those is written.
enum class Clash { None, ReplacesSource, SharesCopy };
struct CopyClash {
  Clash kind = Clash::None;
  size_t other = SIZE_MAX;  // the other item
  bool operator==(const CopyClash&) const = default;
};
// The clashes of a list judged whole, one per copy (indexed as the results are).
std::vector<CopyClash> CopyClashes(const std::vector<std::string>& paths, const BatchSettings& settings,
                                   const std::vector<size_t>* treeStarts = nullptr);

// The groups of items that touch a common file, one of them writing it, and so run in list
// order, each listed in list order; every item is in exactly one group (most groups hold one
// item). Items that only read one file (two names of one photo) run side by side.
std::vector<std::vector<size_t>> OrderSafeGroups(const std::vector<std::string>& paths, const BatchSettings& settings,
                                                 const std::vector<size_t>* treeStarts = nullptr);

// The shard a copy falls to: the 64-bit FNV-1a hash of the copy's path, as the batch writes
// it, through the finaliser of splitmix64, modulo `count`. Files that would write the same
// copy land in the same shard. A file with several sizes goes by its first size's copy, so
// that it is read once, by one shard.
uint32_t ShardOf(const std::string& copyPath, uint32_t count);
