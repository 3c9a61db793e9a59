// The batch runner: shrinks many files on a pool of worker threads, one Picture per worker
// at a time, and reports what happened to each file in drop order. The shrink session runs it
// for the window and the command line.
//
// A copy never replaces a file that is itself a source of the batch: such an item is skipped
// and its reason names the other source; so are different sources that would write the same
// copy. Items that write the same copy (the same file given twice) run one after the other, in drop order, on one worker, so that the result is the one
// a sequential run in drop order gives. Paths are compared after making them absolute (and
// resolving symbolic links of existing folders), existing files also by device and inode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shrink/shrink.h"

struct BatchSettings {
  int32_t size = 800;
  StorageChoice storage = StorageChoice::SubFolder;
  std::string outputFolder;  // empty: the storage choice decides
  ShrinkOptions options;
  int jobs = 0;  // worker threads; 0 means one per core this process may run on
};

// Shared with whoever watches the batch (another thread may read and set these).
struct BatchControl {
  std::atomic<size_t> finished{0};  // files done, in any order
  std::atomic<size_t> total{0};
  // Set to stop: files not yet started are not touched and come out Cancelled; files being
  // worked on finish (their copy is written to a temporary file and renamed, so it is
  // either complete or absent).
  std::atomic<bool> cancel{false};
};

// Called in drop order, from whichever thread completes the next result; calls never overlap.
using BatchResultHandler = std::function<void(size_t index, const ShrinkReport& report)>;

// Called by a worker with the path of each file it is about to shrink, after the check for a
// stop; none is set in the program. Tests that must hold workers at a known point (a window
// that stays responsive, a stop while files are in work) set one that waits.
using FileStartHook = std::function<void(const std::string& path)>;
void SetFileStartHook(FileStartHook hook);

// The number of cores this process may run on (at least 1).
int AvailableCores();

// Shrinks every path, handing each report to `onResult` in drop order and keeping none after
// that: what the batch holds does not grow with the number of files.
void StreamBatch(const std::vector<std::string>& paths, const BatchSettings& settings, BatchControl& control,
                 const BatchResultHandler& onResult);

// Shrinks every path; returns the reports in drop order.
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
std::vector<CopyClash> CopyClashes(const std::vector<std::string>& paths, const BatchSettings& settings);

// The groups of items that must run in drop order on one worker, each listed in drop order;
// every item is in exactly one group (most groups hold one item).
std::vector<std::vector<size_t>> OrderSafeGroups(const std::vector<std::string>& paths, const BatchSettings& settings);
