#include "shrink/batch.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

namespace fs = std::filesystem;

// Absolute, with "." and ".." folded and the symbolic links of existing folders resolved, so
// that two spellings of one file compare equal.
std::string ComparablePath(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : resolved).string();
}

// Union of items that touch the same file.
class ItemGroups {
 public:
  explicit ItemGroups(size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), size_t(0)); }
  size_t Root(size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void Join(size_t a, size_t b) {
    a = Root(a);
    b = Root(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<size_t> parent_;
};

uint64_t FileBytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// Hands out the work units and delivers the results in drop order.
class BatchRun {
 public:
  BatchRun(const std::vector<std::string>& paths, const BatchSettings& settings, BatchControl& control,
           const BatchResultHandler& onResult)
      : paths_(paths), settings_(settings), control_(control), onResult_(onResult), reports_(paths.size()),
        done_(paths.size(), false) {}

  std::vector<ShrinkReport> Run() {
    units_ = OrderSafeGroups(paths_, settings_);
    // The largest work first keeps the workers busy to the end of a batch of mixed sizes.
    std::vector<uint64_t> bytes(units_.size(), 0);
    for (size_t u = 0; u < units_.size(); ++u)
      for (size_t item : units_[u]) bytes[u] += FileBytes(paths_[item]);
    std::vector<size_t> order(units_.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
    order_ = std::move(order);

    const int jobs = settings_.jobs > 0 ? settings_.jobs : AvailableCores();
    const size_t workers = std::min<size_t>(size_t(jobs), units_.size());
    std::vector<std::thread> threads;
    // A thread the system refuses to start is no failure: the workers that did start,
    // and this one, share the queue between them.
    for (size_t t = 1; t < workers; ++t) {
      try {
        threads.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    Work();
    for (std::thread& thread : threads) thread.join();
    return std::move(reports_);
  }

 private:
  void Work() {
    for (size_t next; (next = nextUnit_.fetch_add(1)) < order_.size();) {
      for (size_t item : units_[order_[next]]) Finish(item, Shrink(item));
    }
  }

  ShrinkReport Shrink(size_t item) {
    if (control_.cancel.load()) {
      ShrinkReport report;
      report.result = ShrinkResult::Cancelled;
      report.reason = "cancelled";
      return report;
    }
    try {
      return ShrinkFileReporting(paths_[item], settings_.size, settings_.storage, settings_.outputFolder,
                                 settings_.options);
    } catch (const std::bad_alloc&) {
      // One file that cannot be had in memory must not end the batch (or the program, from a
      // worker thread); its copy, if begun, was never renamed into place.
      ShrinkReport report;
      report.result = ShrinkResult::NotWritten;
      report.reason = "out of memory";
      return report;
    }
  }

  void Finish(size_t item, ShrinkReport report) {
    std::lock_guard lock(mutex_);
    reports_[item] = std::move(report);
    done_[item] = true;
    control_.finished.fetch_add(1);
    for (; delivered_ < done_.size() && done_[delivered_]; ++delivered_) {
      if (onResult_) onResult_(delivered_, reports_[delivered_]);
    }
  }

  const std::vector<std::string>& paths_;
  const BatchSettings& settings_;
  BatchControl& control_;
  const BatchResultHandler& onResult_;
  std::vector<std::vector<size_t>> units_;
  std::vector<size_t> order_;
  std::atomic<size_t> nextUnit_{0};
  std::mutex mutex_;
  std::vector<ShrinkReport> reports_;
  std::vector<bool> done_;
  size_t delivered_ = 0;
};

}  // namespace

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned int cores = std::thread::hardware_concurrency();
  return cores > 0 ? int(cores) : 1;
}

std::vector<std::vector<size_t>> OrderSafeGroups(const std::vector<std::string>& paths,
                                                 const BatchSettings& settings) {
  const size_t count = paths.size();
  ItemGroups groups(count);
  // Every file an item reads or writes, and the first item that touched it.
  std::unordered_map<std::string, size_t> firstToTouch;
  auto touch = [&](const std::string& file, size_t item) {
    auto [it, inserted] = firstToTouch.emplace(file, item);
    if (!inserted) groups.Join(it->second, item);
  };
  for (size_t i = 0; i < count; ++i) {
    if (paths[i].empty()) continue;  // touches nothing
    const std::string source = ComparablePath(paths[i]);
    const std::string copy =
        ComparablePath(OutputPathFor(paths[i], settings.size, settings.storage, settings.outputFolder,
                                     settings.options.toExtension));
    touch(source, i);
    if (copy != source) touch(copy, i);
  }
  std::vector<std::vector<size_t>> result;
  std::vector<size_t> slot(count, SIZE_MAX);
  for (size_t i = 0; i < count; ++i) {
    const size_t root = groups.Root(i);
    if (slot[root] == SIZE_MAX) {
      slot[root] = result.size();
      result.emplace_back();
    }
    result[slot[root]].push_back(i);
  }
  return result;
}

std::vector<ShrinkReport> RunBatch(const std::vector<std::string>& paths, const BatchSettings& settings,
                                   BatchControl* control, const BatchResultHandler& onResult) {
  BatchControl ownControl;
  BatchControl& used = control ? *control : ownControl;
  used.total.store(paths.size());
  used.finished.store(0);
  return BatchRun(paths, settings, used, onResult).Run();
}
