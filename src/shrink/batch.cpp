#include "shrink/batch.h"

#include "codecs/picture_files.h"

#include "codecs/formats.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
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

// A file as the system knows it: two names with the same device and inode are one file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool exists = false;
  bool operator==(const FileIdentity& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
};

FileIdentity IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, true};
}

bool NamesAPictureFormat(const std::string& path) {
  const std::string ext = GetFileExt(path);
  return ext.size() > 1 && TypeIdFromExtension(ext.substr(1)) != type_id::kNone;
}

uint64_t FileBytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

std::mutex g_hookMutex;
std::shared_ptr<const FileStartHook> g_fileStartHook;

void CallFileStartHook(const std::string& path) {
  std::shared_ptr<const FileStartHook> hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_fileStartHook;
  }
  if (hook && *hook) (*hook)(path);
}

// Hands out the work units and delivers the results in drop order.
class BatchRun {
 public:
  BatchRun(const std::vector<std::string>& paths, const BatchSettings& settings, BatchControl& control,
           const BatchResultHandler& onResult)
      : paths_(paths), settings_(settings), control_(control), onResult_(onResult) {}

  void Run() {
    clashes_ = CopyClashes(paths_, settings_);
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
    allowed_ = std::max<size_t>(workers, 1);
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
  }

 private:
  // A unit's items from `from` on.
  struct Task {
    size_t unit = 0;
    size_t from = 0;
  };

  void Work() {
    while (const std::optional<Task> task = Take()) RunTask(*task);
  }

  // The next task once fewer than the allowed number are in work; nothing when every unit is
  // done and none in work can come back.
  std::optional<Task> Take() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
      if (inWork_ < allowed_ && nextUnit_ < order_.size()) {
        ++inWork_;
        return Task{order_[nextUnit_++], 0};
      }
      if (inWork_ < allowed_ && !retries_.empty()) {
        ++inWork_;
        const Task task = retries_.front();
        retries_.pop_front();
        return task;
      }
      if (inWork_ == 0 && nextUnit_ >= order_.size() && retries_.empty()) {
        queueChanged_.notify_all();
        return std::nullopt;
      }
      queueChanged_.wait(lock);
    }
  }

  void RunTask(const Task& task) {
    const std::vector<size_t>& items = units_[task.unit];
    for (size_t k = task.from; k < items.size(); ++k) {
      ShrinkReport report = Shrink(items[k]);
      if (report.shortOfResources && TryAgainLater({task.unit, k})) return;
      Finish(items[k], std::move(report));
    }
    std::lock_guard lock(queueMutex_);
    --inWork_;
    queueChanged_.notify_all();
  }

  // A file that failed for lack of memory or file handles while other files were in work is
  // tried again after them, with fewer files at a time, down to one; only a file that fails
  // alone is skipped. So the result does not depend on what else happened to be in work.
  bool TryAgainLater(const Task& task) {
    std::lock_guard lock(queueMutex_);
    if (inWork_ <= 1) return false;
    allowed_ = std::min(allowed_, inWork_ - 1);
    --inWork_;
    retries_.push_back(task);
    queueChanged_.notify_all();
    return true;
  }

  ShrinkReport Shrink(size_t item) {
    if (control_.cancel.load()) {
      ShrinkReport report;
      report.result = ShrinkResult::Cancelled;
      report.reason = "cancelled";
      return report;
    }
    if (clashes_[item].kind != Clash::None) return ClashReport(item);
    CallFileStartHook(paths_[item]);
    try {
      ShrinkOptions options = settings_.options;
      options.staleScan = &staleScan_;
      return ShrinkFileReporting(paths_[item], settings_.size, settings_.storage, settings_.outputFolder, options);
    } catch (const std::bad_alloc&) {
      // One file that cannot be had in memory must not end the batch (or the program, from a
      // worker thread); its copy, if begun, was never renamed into place.
      ShrinkReport report;
      report.result = ShrinkResult::NotWritten;
      report.reason = "out of memory";
      report.shortOfResources = true;
      return report;
    }
  }

  ShrinkReport ClashReport(size_t item) const {
    ShrinkReport report;
    report.result = ShrinkResult::WouldReplaceSource;
    report.outputPath = OutputPathFor(paths_[item], settings_.size, settings_.storage, settings_.outputFolder,
                                      settings_.options.toExtension);
    const std::string& other = paths_[clashes_[item].other];
    report.reason = clashes_[item].kind == Clash::ReplacesSource
                        ? "the copy would replace " + other + ", another file given"
                        : "the copy " + report.outputPath + " would also be the copy of " + other;
    return report;
  }

  // A report waits only until every file before it has been delivered, so a batch of any
  // length holds no more reports than finished ahead of the earliest file still in work.
  void Finish(size_t item, ShrinkReport report) {
    std::lock_guard lock(mutex_);
    waiting_.emplace(item, std::move(report));
    control_.finished.fetch_add(1);
    for (auto next = waiting_.begin(); next != waiting_.end() && next->first == delivered_;
         next = waiting_.erase(next), ++delivered_) {
      if (onResult_) onResult_(delivered_, next->second);
    }
  }

  const std::vector<std::string>& paths_;
  const BatchSettings& settings_;
  BatchControl& control_;
  const BatchResultHandler& onResult_;
  std::vector<CopyClash> clashes_;
  StaleTemporaryScan staleScan_;
  std::vector<std::vector<size_t>> units_;
  std::vector<size_t> order_;
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  size_t nextUnit_ = 0;
  size_t inWork_ = 0;
  size_t allowed_ = 1;
  std::deque<Task> retries_;
  std::mutex mutex_;
  std::map<size_t, ShrinkReport> waiting_;  // finished, not yet delivered
  size_t delivered_ = 0;
};

}  // namespace

void SetFileStartHook(FileStartHook hook) {
  auto shared = hook ? std::make_shared<const FileStartHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hookMutex);
  g_fileStartHook = std::move(shared);
}

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned int cores = std::thread::hardware_concurrency();
  return cores > 0 ? int(cores) : 1;
}

std::vector<CopyClash> CopyClashes(const std::vector<std::string>& paths, const BatchSettings& settings) {
  const size_t count = paths.size();
  std::vector<std::string> names(count);
  std::vector<FileIdentity> files(count);
  std::unordered_map<std::string, size_t> sourceNamed;
  std::map<std::pair<dev_t, ino_t>, size_t> sourceFile;
  for (size_t i = 0; i < count; ++i) {
    if (paths[i].empty()) continue;
    names[i] = ComparablePath(paths[i]);
    files[i] = IdentityOf(paths[i]);
    sourceNamed.emplace(names[i], i);
    if (files[i].exists) sourceFile.emplace(std::pair(files[i].device, files[i].inode), i);
  }
  const auto sameSource = [&](size_t a, size_t b) { return names[a] == names[b] || files[a] == files[b]; };
  std::vector<CopyClash> clashes(count);
  std::unordered_map<std::string, std::vector<size_t>> writers;  // by copy
  for (size_t i = 0; i < count; ++i) {
    if (paths[i].empty() || !NamesAPictureFormat(paths[i])) continue;
    const std::string copy =
        OutputPathFor(paths[i], settings.size, settings.storage, settings.outputFolder, settings.options.toExtension);
    const std::string copyName = ComparablePath(copy);
    const FileIdentity copyFile = IdentityOf(copy);
    // A copy landing on the item's own source, under any name, is refused by the shrink itself.
    if (copyName == names[i] || copyFile == files[i]) continue;
    if (const auto named = sourceNamed.find(copyName); named != sourceNamed.end()) {
      clashes[i] = {Clash::ReplacesSource, named->second};
    } else if (copyFile.exists) {
      if (const auto file = sourceFile.find(std::pair(copyFile.device, copyFile.inode)); file != sourceFile.end())
        clashes[i] = {Clash::ReplacesSource, file->second};
    }
    writers[copyName].push_back(i);
  }
  // Two different sources with one copy (one output folder, one name): neither is written.
  for (const auto& [copy, items] : writers) {
    if (items.size() < 2) continue;
    for (size_t i : items) {
      if (clashes[i].kind != Clash::None) continue;
      for (size_t j : items) {
        if (sameSource(i, j)) continue;
        clashes[i] = {Clash::SharesCopy, j};
        break;
      }
    }
  }
  return clashes;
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

void StreamBatch(const std::vector<std::string>& paths, const BatchSettings& settings, BatchControl& control,
                 const BatchResultHandler& onResult) {
  control.total.store(paths.size());
  control.finished.store(0);
  BatchRun(paths, settings, control, onResult).Run();
}

std::vector<ShrinkReport> RunBatch(const std::vector<std::string>& paths, const BatchSettings& settings,
                                   BatchControl* control, const BatchResultHandler& onResult) {
  BatchControl ownControl;
  std::vector<ShrinkReport> reports(paths.size());
  StreamBatch(paths, settings, control ? *control : ownControl, [&](size_t index, const ShrinkReport& report) {
    reports[index] = report;
    if (onResult) onResult(index, report);
  });
  return reports;
}
