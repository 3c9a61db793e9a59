#include "shrink/batch.h"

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
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "shrink/copy_fingerprint.h"
#include "shrink/thread_budget.h"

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

int32_t SourceFormat(const std::string& path) {
  const std::string ext = GetFileExt(path);
  return ext.size() > 1 ? TypeIdFromExtension(ext.substr(1)) : type_id::kNone;
}

bool NamesAPictureFormat(const std::string& path) { return SourceFormat(path) != type_id::kNone; }

// Where each copy of `path` goes, one per size.
std::vector<CopyPlace> CopyPlacesFor(const std::string& path, size_t treeStart, const BatchSettings& settings) {
  const CopyLayout layout = LayoutOf(settings);
  std::vector<CopyPlace> places;
  places.reserve(settings.sizes.size());
  for (const CopySize& size : settings.sizes) places.push_back(PlaceOfCopy(path, treeStart, size, layout));
  return places;
}

std::vector<std::string> CopyPathsFor(const std::string& path, size_t treeStart, const BatchSettings& settings) {
  std::vector<std::string> paths;
  for (const CopyPlace& place : CopyPlacesFor(path, treeStart, settings)) paths.push_back(place.Path());
  return paths;
}

size_t TreeStartAt(const std::vector<size_t>* treeStarts, size_t index) {
  return treeStarts && index < treeStarts->size() ? (*treeStarts)[index] : std::string::npos;
}

// ---------------------------------------------------------------- keys of files

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= uint8_t(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Spreads the bits of a value over the whole word (the finaliser of splitmix64).
uint64_t Mix64(uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

// 0 stands for "no file": a key is never 0.
uint64_t NonZero(uint64_t key) { return key == 0 ? 1 : key; }

// The key of a path by its name: its folder made comparable (absolute, symbolic links of
// folders resolved), then its own name. A name that is itself a link is told apart from its
// target by identity instead. Most names of a list share their folder with the name before,
// so the last folder's comparable form is kept.
class NameKeys {
 public:
  uint64_t Key(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash + 1);
    const std::string_view name = std::string_view(path).substr(folder.size());
    if (name.empty() || name == "." || name == "..") return NonZero(Mix64(Fnv1a64(ComparablePath(path))));
    if (!known_ || folder != folder_) {
      folder_ = folder;
      comparable_ = ComparablePath(folder.empty() ? "." : std::string(folder));
      if (comparable_.empty() || comparable_.back() != '/') comparable_ += '/';
      known_ = true;
    }
    return NonZero(Mix64(Fnv1a64(comparable_ + std::string(name))));
  }

 private:
  bool known_ = false;
  std::string folder_;
  std::string comparable_;
};

uint64_t IdKey(const struct stat& info) {
  return NonZero(Mix64(Mix64(uint64_t(info.st_dev)) ^ uint64_t(info.st_ino)));
}

// A file as keys: by its name and, where it exists, by its identity; 0 where there is none.
struct FileKeys {
  uint64_t name = 0;
  uint64_t id = 0;
};

// The files an item reads and writes, as keys: the source, and each copy (none for an empty
// path, which touches nothing, or a name without a picture format, which writes nothing).
struct ItemKeys {
  FileKeys source;
  std::vector<FileKeys> copies;  // one per size
  // The file the item reads, however it is named.
  uint64_t Source() const { return source.id != 0 ? source.id : source.name; }
  bool WritesItsOwnSource(const FileKeys& copy) const {
    return copy.name != 0 && (copy.name == source.name || (copy.id != 0 && copy.id == source.id));
  }
  // Every key of a file the item touches.
  template <class Visit>
  void ForEachKey(Visit visit) const {
    for (const uint64_t key : {source.name, source.id})
      if (key != 0) visit(key);
    for (const FileKeys& copy : copies)
      for (const uint64_t key : {copy.name, copy.id})
        if (key != 0) visit(key);
  }
};

// Who uses each file, by its key: the last item writing it, and the items reading it since.
// Reading one file at the same time is harmless (two names of one photo, hard links): a read
// follows the file's last writer, a write every earlier use.
class FileUses {
 public:
  // Item `index` uses `keys`: `follow(earlier)` for each item it must come after.
  template <class Follow>
  void Add(const ItemKeys& keys, size_t index, Follow follow) {
    for (const uint64_t key : {keys.source.name, keys.source.id}) {
      if (key == 0) continue;
      Use& use = uses_[key];
      if (use.writer != kNone) follow(use.writer);
      use.readers.push_back(index);
    }
    for (const FileKeys& copy : keys.copies)
      for (const uint64_t key : {copy.name, copy.id}) {
        if (key == 0) continue;
        Use& use = uses_[key];
        if (use.writer != kNone) follow(use.writer);
        for (const size_t reader : use.readers) follow(reader);
        use.writer = index;
        use.readers.clear();
      }
  }

  // Item `index` is no longer in question.
  void Forget(const ItemKeys& keys, size_t index) {
    keys.ForEachKey([&](uint64_t key) {
      const auto found = uses_.find(key);
      if (found == uses_.end()) return;
      Use& use = found->second;
      if (use.writer == index) use.writer = kNone;
      std::erase(use.readers, index);
      if (use.writer == kNone && use.readers.empty()) uses_.erase(found);
    });
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  struct Use {
    size_t writer = kNone;
    std::vector<size_t> readers;
  };
  std::unordered_map<uint64_t, Use> uses_;
};

// An item of the batch as it is read in: what it touches, and what the skip of up-to-date
// copies and the report need of its source.
struct PreparedItem {
  std::string path;
  size_t treeStart = std::string::npos;
  std::vector<CopyPlace> copies;  // one per size
  ItemKeys keys;
  bool sourceExists = false;
  SourceFacts source;
};

PreparedItem Prepare(std::string path, size_t treeStart, std::vector<CopyPlace> copies, NameKeys& sourceKeys,
                     NameKeys& copyKeys) {
  PreparedItem item;
  item.path = std::move(path);
  item.treeStart = treeStart;
  item.copies = std::move(copies);
  item.keys.copies.resize(item.copies.size());
  if (item.path.empty()) return item;
  struct stat info {};
  if (::stat(item.path.c_str(), &info) == 0) {
    item.sourceExists = true;
    item.keys.source.id = IdKey(info);
    item.source = {uint64_t(info.st_size), int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  item.keys.source.name = sourceKeys.Key(item.path);
  if (!NamesAPictureFormat(item.path)) return item;
  for (size_t k = 0; k < item.copies.size(); ++k) {
    const std::string copy = item.copies[k].Path();
    item.keys.copies[k].name = copyKeys.Key(copy);
    if (::stat(copy.c_str(), &info) == 0) item.keys.copies[k].id = IdKey(info);
  }
  return item;
}

// ---------------------------------------------------------------- judging a list as it comes

// What a list read as it comes has shown so far: the sources (by identity) and, where two
// sources could write one copy (an output folder, another format), the copies (by name) with
// the source that writes each. An open-addressed table of 16 bytes an entry.
class ListLedger {
 public:
  explicit ListLedger(bool keepCopies) : keepCopies_(keepCopies) { slots_.resize(1024); }

  // The clash each copy of the item has with what came before; the item is then added.
  std::vector<Clash> Judge(const ItemKeys& keys) {
    std::vector<Clash> clashes(keys.copies.size(), Clash::None);
    for (size_t k = 0; k < keys.copies.size(); ++k) {
      const FileKeys& copy = keys.copies[k];
      if (copy.name == 0 || keys.WritesItsOwnSource(copy)) continue;
      const Slot* byId = copy.id != 0 ? Find(copy.id) : nullptr;
      const Slot* byName = Find(copy.name);
      if ((byId && byId->IsSource()) || (byName && byName->IsSource())) {
        clashes[k] = Clash::ReplacesSource;
      } else if (byName && byName->Writer() != 0 && byName->Writer() != WriterOf(keys)) {
        clashes[k] = Clash::SharesCopy;
      }
    }
    if (keys.source.id != 0) Insert(keys.source.id).MarkSource();
    for (size_t k = 0; k < keys.copies.size(); ++k) {
      if (!keepCopies_ || clashes[k] != Clash::None || keys.copies[k].name == 0) continue;
      Slot& copy = Insert(keys.copies[k].name);
      if (copy.Writer() == 0) copy.SetWriter(WriterOf(keys));
    }
    return clashes;
  }

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty
    uint64_t word = 0;  // bit 0: a source; the rest: the writer's source key, 0 for none
    bool IsSource() const { return (word & 1) != 0; }
    uint64_t Writer() const { return word & ~uint64_t(1); }
    void MarkSource() { word |= 1; }
    void SetWriter(uint64_t writer) { word = (word & 1) | writer; }
  };

  // The writer of a copy is its source by name: a file that is replaced (a watched folder's
  // file landing again) still writes its own copy. Bit 1 is set so that a writer is never 0
  // once bit 0 is masked off.
  static uint64_t WriterOf(const ItemKeys& keys) { return (keys.source.name & ~uint64_t(1)) | 2; }

  const Slot* Find(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Mix64(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == 0) return nullptr;
    }
  }

  Slot& Insert(uint64_t key) {
    if ((used_ + 1) * 10 > slots_.size() * 7) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Mix64(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == key) return slots_[i];
      if (slots_[i].key == 0) {
        ++used_;
        slots_[i].key = key;
        return slots_[i];
      }
    }
  }

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == 0) continue;
      size_t i = Mix64(slot.key) & mask;
      while (slots_[i].key != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  const bool keepCopies_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// ---------------------------------------------------------------- the run

// Settings without a size make the copies of the default size.
BatchSettings WithSomeSize(const BatchSettings& settings) {
  BatchSettings sized = settings;
  if (sized.sizes.empty()) sized.sizes = BatchSettings{}.sizes;
  return sized;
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

// The names of a list held in memory: all of them, also after a stop (each gets its result).
class ListedNames : public NameSource {
 public:
  ListedNames(const std::vector<std::string>& paths, const std::vector<size_t>* treeStarts)
      : paths_(paths), treeStarts_(treeStarts) {}
  NextName Next(std::string& name, std::chrono::milliseconds, const std::atomic<bool>&) override {
    if (next_ >= paths_.size()) return NextName::End;
    name = paths_[next_++];
    return NextName::Got;
  }
  size_t TreeStart() const override { return TreeStartAt(treeStarts_, next_ - 1); }

 private:
  const std::vector<std::string>& paths_;
  const std::vector<size_t>* treeStarts_;
  size_t next_ = 0;
};

// Reads the items in, hands them to the workers, and delivers the results in list order.
// Items live in a window from the first one not yet delivered to the last one read, of a few
// thousand at most, whatever the length of the list. A list judged whole fills the window
// before the work starts and keeps it full, so that the largest files of a drop go first; a
// list read as it comes is read only a few items ahead of the workers, so that each name is
// worked on soon after it came.
class BatchRun {
 public:
  // `wholeList` holds the clashes of a list judged whole; null for a list read as it comes.
  BatchRun(NameSource& names, const BatchSettings& settings, BatchControl& control, const BatchResultHandler& onResult,
           const std::vector<CopyClash>* wholeList, const std::vector<std::string>* listedPaths)
      : names_(names),
        settings_(settings),
        control_(control),
        onResult_(onResult),
        wholeList_(wholeList),
        listedPaths_(listedPaths),
        ledger_(!settings.outputFolder.empty() || !settings.options.toExtension.empty()) {}

  void Run() {
    const int jobs = ThreadsTheMemoryLimitHolds(settings_.jobs > 0 ? settings_.jobs : AvailableCores());
    threads_.Start(jobs);
    // No more workers than files, where the list is known.
    workers_ = std::clamp<size_t>(listedPaths_ ? std::min(size_t(jobs), listedPaths_->size()) : size_t(jobs), 1, 256);
    allowed_ = workers_;
    // Files finished behind one still in work wait in the window for their turn to be
    // delivered: room for a few thousand keeps the other workers busy meanwhile.
    readAhead_ = std::max<size_t>(4096, 256 * workers_);
    started_ = !wholeList_;
    control_.counting.store(!wholeList_);
    std::vector<std::thread> threads;
    // A thread the system refuses to start is no failure: the workers that did start,
    // and this one, share the queue between them.
    for (size_t t = 1; t < workers_; ++t) {
      try {
        threads.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    Work();
    for (std::thread& thread : threads) thread.join();
    control_.counting.store(false);
  }

 private:
  struct Item {
    PreparedItem prepared;
    std::vector<CopyClash> clashes;  // one per copy; `other` names an item of a list judged whole
    size_t waitingOn = 0;  // earlier items touching a file of this one, not yet finished
    std::vector<size_t> followers;
    bool finished = false;
    // Its last start: whether other files were in work then, and its number among the starts.
    bool startedWithOthers = false;
    size_t startNumber = 0;
    std::vector<ShrinkReport> reports;  // once finished, until delivered: one per copy
    bool AnyMade() const {
      return std::any_of(clashes.begin(), clashes.end(), [](const CopyClash& clash) { return clash.kind == Clash::None; });
    }
  };

  // Runnable items, the largest source first, then in list order.
  struct Runnable {
    uint64_t bytes = 0;
    size_t index = 0;
    bool operator<(const Runnable& other) const {
      return bytes != other.bytes ? bytes < other.bytes : index > other.index;
    }
  };

  Item& At(size_t index) { return window_[index - firstInWindow_]; }

  void Work() {
    const ScopedThreadShare share(&threads_);
    while (const std::optional<size_t> index = Take()) Run(*index);
  }

  // The next item to shrink once fewer than the allowed number are in work; nothing when the
  // list has ended and every item is done. Whoever comes while the window has room and no one
  // else is reading reads the next names in.
  std::optional<size_t> Take() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
      const bool mayStart = started_;
      // A list read as it comes keeps a few items ready for every worker.
      const bool moreWanted = wholeList_ || runnable_.size() < 2 * workers_ || inWork_ >= allowed_;
      if (!reading_ && !listEnded_ && window_.size() < readAhead_ && moreWanted) {
        ReadNames(lock);
        continue;
      }
      if (mayStart && inWork_ < allowed_ && !runnable_.empty()) {
        const size_t index = runnable_.top().index;
        runnable_.pop();
        return StartWork(index);
      }
      if (mayStart && inWork_ < allowed_ && !retries_.empty()) {
        const size_t index = retries_.front();
        retries_.pop_front();
        return StartWork(index);
      }
      if (listEnded_ && !reading_ && inWork_ == 0 && runnable_.empty() && retries_.empty()) {
        queueChanged_.notify_all();
        return std::nullopt;
      }
      queueChanged_.wait(lock);
    }
  }

  // With the lock held: the item goes into work, and notes who was in work already.
  size_t StartWork(size_t index) {
    Item& item = At(index);
    item.startedWithOthers = inWork_ > 0;
    item.startNumber = ++starts_;
    ++inWork_;
    return index;
  }

  // Reads names in while the window has room: without waiting when there is work to do, for a
  // while otherwise. Called and left with the lock held; the names are read and their files
  // looked at without it.
  void ReadNames(std::unique_lock<std::mutex>& lock) {
    reading_ = true;
    const bool workWaiting = !runnable_.empty() || !retries_.empty();
    lock.unlock();
    std::string name;
    const NextName next = names_.Next(name, workWaiting ? std::chrono::milliseconds(0) : std::chrono::milliseconds(100),
                                      control_.cancel);
    std::optional<Item> item;
    if (next == NextName::Got) item = Admit(std::move(name), names_.TreeStart());
    lock.lock();
    reading_ = false;
    if (next == NextName::End || (!wholeList_ && control_.cancel.load())) {
      listEnded_ = true;
      queueChanged_.notify_all();
    }
    if (item) Insert(std::move(*item));
    if (!started_ && (listEnded_ || window_.size() >= readAhead_)) {
      started_ = true;
      queueChanged_.notify_all();
    }
  }

  // The item of a name read in, judged; nothing for a name of another shard.
  std::optional<Item> Admit(std::string name, size_t treeStart) {
    std::vector<CopyPlace> copies = CopyPlacesFor(name, treeStart, settings_);
    if (settings_.shardCount > 1 && ShardOf(copies.front().Path(), settings_.shardCount) != settings_.shardIndex)
      return std::nullopt;
    Item item;
    item.prepared = Prepare(std::move(name), treeStart, std::move(copies), sourceKeys_, copyKeys_);
    const size_t index = read_;
    const size_t perFile = item.prepared.copies.size();
    item.clashes.resize(perFile);
    if (wholeList_) {
      for (size_t k = 0; k < perFile; ++k) item.clashes[k] = (*wholeList_)[index * perFile + k];
    } else {
      const std::vector<Clash> clashes = ledger_.Judge(item.prepared.keys);
      for (size_t k = 0; k < perFile; ++k) item.clashes[k].kind = clashes[k];
    }
    return item;
  }

  // With the lock held: the item joins the window after every earlier item that touches one of
  // its files.
  void Insert(Item item) {
    const size_t index = read_++;
    if (!wholeList_) control_.total.store(read_);
    threads_.FileAdded();
    window_.push_back(std::move(item));
    Item& added = window_.back();
    if (added.AnyMade())
      fileUses_.Add(added.prepared.keys, index, [&](size_t earlier) { WaitFor(earlier, index, added); });
    if (added.waitingOn == 0) {
      runnable_.push({added.prepared.source.bytes, index});
      if (started_) queueChanged_.notify_one();
    }
  }

  // With the lock held: `added` (item `index`) starts only after item `earlier` has finished,
  // when that one is still in the window and unfinished.
  void WaitFor(size_t earlier, size_t index, Item& added) {
    if (earlier < firstInWindow_ || earlier == index) return;
    Item& before = At(earlier);
    if (before.finished ||
        std::find(before.followers.begin(), before.followers.end(), index) != before.followers.end())
      return;
    before.followers.push_back(index);
    ++added.waitingOn;
  }

  void Run(size_t index) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<ShrinkReport> reports = Shrink(index);
    const bool shortOfResources =
        std::any_of(reports.begin(), reports.end(), [](const ShrinkReport& report) { return report.shortOfResources; });
    if (shortOfResources && TryAgainLater(index)) return;
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    for (ShrinkReport& report : reports) report.milliseconds = milliseconds;
    Finish(index, std::move(reports));
  }

  // A file that failed for lack of memory or file handles while other files were in work is
  // tried again after them, with fewer files at a time, down to one; only a file that fails
  // alone is skipped. So the result does not depend on what else happened to be in work.
  // "While": at any time of its run, not only when it failed; the files that took the
  // handles may have finished since.
  bool TryAgainLater(size_t index) {
    threads_.NoteShortage();
    std::lock_guard lock(queueMutex_);
    const Item& item = At(index);
    if (!item.startedWithOthers && item.startNumber == starts_) return false;
    allowed_ = std::min(allowed_, std::max<size_t>(inWork_ - 1, 1));
    --inWork_;
    retries_.push_back(index);
    queueChanged_.notify_all();
    return true;
  }

  // The item's fields that the workers read are set before it is handed out and not changed
  // while it is in work; the window may grow meanwhile, so they are copied out under the lock.
  PreparedItem ItemToShrink(size_t index, std::vector<CopyClash>& clashes) {
    std::lock_guard lock(queueMutex_);
    Item& item = At(index);
    clashes = item.clashes;
    return item.prepared;
  }

  // One report per copy: the clashes and the copies up to date are reported without reading
  // the source, the others made from one read of it.
  std::vector<ShrinkReport> Shrink(size_t index) {
    std::vector<CopyClash> clashes;
    const PreparedItem item = ItemToShrink(index, clashes);
    std::vector<ShrinkReport> reports(item.copies.size());
    std::vector<size_t> toMake;
    for (size_t k = 0; k < reports.size(); ++k) {
      ShrinkReport& report = reports[k];
      if (control_.cancel.load()) {
        report.result = ShrinkResult::Cancelled;
        report.reason = "cancelled";
      } else if (clashes[k].kind != Clash::None) {
        report = ClashReport(item.copies[k].Path(), clashes[k]);
      } else if (settings_.skipExisting && IsUpToDate(item, k)) {
        report.result = ShrinkResult::Unchanged;
        report.outputPath = item.copies[k].Path();
        struct stat info {};
        if (::lstat(report.outputPath.c_str(), &info) == 0) report.copyBytes = uint64_t(info.st_size);
      } else {
        toMake.push_back(k);
      }
    }
    if (!toMake.empty()) {
      CallFileStartHook(item.path);
      const std::vector<ShrinkReport> made = MakeCopies(item, toMake);
      for (size_t m = 0; m < toMake.size(); ++m) reports[toMake[m]] = made[m];
    }
    for (ShrinkReport& report : reports) {
      report.source = item.path;
      report.sourceBytes = item.source.bytes;
    }
    return reports;
  }

  int32_t CopyFormat(const PreparedItem& item) const {
    return settings_.options.toExtension.empty() ? SourceFormat(item.path)
                                                 : WritableFormatFor(settings_.options.toExtension);
  }

  bool IsUpToDate(const PreparedItem& item, size_t k) const {
    const int32_t copyType = CopyFormat(item);
    if (!item.sourceExists || copyType == type_id::kNone) return false;
    return CopyIsUpToDate(item.copies[k].Path(), CopyFingerprint(settings_, settings_.sizes[k], copyType, item.source),
                          item.source, copyType, settings_.options.keepDate);
  }

  // The copies `which` of the item, and with each what it was made from and with, for a later
  // run to compare; in a dry run, what they would be.
  std::vector<ShrinkReport> MakeCopies(const PreparedItem& item, const std::vector<size_t>& which) {
    try {
      ShrinkOptions options = settings_.options;
      options.staleScan = &staleScan_;
      options.stop = &control_.cancel;
      std::vector<PlannedCopy> copies;
      for (const size_t k : which) {
        PlannedCopy copy{settings_.sizes[k], item.copies[k], {}};
        // A copy of a damaged file, one without the metadata asked for, or one over the bound is
        // marked as not whole: a later run makes it again (and says so again) rather than keep it.
        if (item.sourceExists && !settings_.dryRun)
          copy.fingerprint = CopyFingerprint(settings_, settings_.sizes[k], CopyFormat(item), item.source);
        copies.push_back(std::move(copy));
      }
      if (settings_.dryRun) return PlanCopies(item, which, copies, options);
      std::vector<ShrinkReport> reports = ShrinkFileToCopies(item.path, copies, options);
      for (ShrinkReport& report : reports) {
        struct stat info {};
        if (report.result == ShrinkResult::Written && ::lstat(report.outputPath.c_str(), &info) == 0)
          report.copyBytes = uint64_t(info.st_size);
      }
      return reports;
    } catch (const std::bad_alloc&) {
      // One file that cannot be had in memory must not end the batch (or the program, from a
      // worker thread); its copies, if begun, were never renamed into place.
      ShrinkReport report;
      report.result = ShrinkResult::NotWritten;
      report.reason = "out of memory";
      report.shortOfResources = true;
      std::vector<ShrinkReport> reports(which.size(), report);
      for (size_t m = 0; m < which.size(); ++m) reports[m].outputPath = item.copies[which[m]].Path();
      return reports;
    }
  }

  // A dry run plans each copy. A source that an earlier file's copy would have replaced (or
  // made) by the time it is read is planned from that copy's planned size, as the run would
  // read that copy.
  std::vector<ShrinkReport> PlanCopies(const PreparedItem& item, const std::vector<size_t>& which,
                                       const std::vector<PlannedCopy>& copies, const ShrinkOptions& options) {
    std::optional<TargetSize> known;
    {
      std::lock_guard lock(plannedMutex_);
      for (const uint64_t key : {item.keys.source.id, item.keys.source.name}) {
        const auto planned = plannedSizes_.find(key);
        if (key != 0 && planned != plannedSizes_.end()) {
          known = planned->second;
          break;
        }
      }
    }
    std::vector<ShrinkReport> reports = PlanCopiesOf(item.path, copies, options, known);
    std::lock_guard lock(plannedMutex_);
    for (size_t m = 0; m < which.size(); ++m) {
      if (reports[m].result != ShrinkResult::Written) continue;
      const FileKeys& keys = item.keys.copies[which[m]];
      for (const uint64_t key : {keys.name, keys.id})
        if (key != 0) plannedSizes_[key] = TargetSize{reports[m].width, reports[m].height};
    }
    return reports;
  }

  ShrinkReport ClashReport(const std::string& copy, const CopyClash& clash) const {
    ShrinkReport report;
    report.result = ShrinkResult::WouldReplaceSource;
    report.outputPath = copy;
    // A list judged whole names the other file; a list read as it comes keeps no names, and
    // the other file there is the copy itself, or one listed before.
    const std::string other =
        listedPaths_ && clash.other < listedPaths_->size() ? (*listedPaths_)[clash.other] : "";
    if (clash.kind == Clash::ReplacesSource)
      report.reason = "the copy would replace " + (other.empty() ? report.outputPath : other) + ", another file given";
    else if (!other.empty())
      report.reason = "the copy " + report.outputPath + " would also be the copy of " + other;
    else
      report.reason = "the copy " + report.outputPath + " is also the copy of another file listed before it";
    return report;
  }

  // The item is done: the items waiting for it may start, and the results ready in list
  // order are delivered. A report waits only until every file before it has been delivered,
  // so the window holds no more reports than finished ahead of the earliest file in work.
  void Finish(size_t index, std::vector<ShrinkReport> reports) {
    {
      std::lock_guard lock(queueMutex_);
      Item& item = At(index);
      item.finished = true;
      item.reports = std::move(reports);
      for (const size_t follower : item.followers) {
        Item& next = At(follower);
        if (--next.waitingOn == 0) runnable_.push({next.prepared.source.bytes, follower});
      }
      item.followers.clear();
      --inWork_;
      queueChanged_.notify_all();
    }
    threads_.FileDone();
    control_.finished.fetch_add(1);
    std::lock_guard delivering(deliveryMutex_);
    std::vector<std::pair<size_t, std::vector<ShrinkReport>>> ready;
    {
      std::lock_guard lock(queueMutex_);
      while (!window_.empty() && window_.front().finished) {
        fileUses_.Forget(window_.front().prepared.keys, firstInWindow_);
        ready.emplace_back(firstInWindow_, std::move(window_.front().reports));
        window_.pop_front();
        ++firstInWindow_;
      }
      if (!ready.empty()) queueChanged_.notify_all();  // room to read further
    }
    if (onResult_)
      for (const auto& [delivered, results] : ready)
        for (size_t k = 0; k < results.size(); ++k) onResult_(delivered * results.size() + k, results[k]);
  }


  NameSource& names_;
  const BatchSettings& settings_;
  BatchControl& control_;
  const BatchResultHandler& onResult_;
  const std::vector<CopyClash>* wholeList_;
  const std::vector<std::string>* listedPaths_;
  ListLedger ledger_;
  NameKeys sourceKeys_;  // used by the one thread reading names in
  NameKeys copyKeys_;
  StaleTemporaryScan staleScan_;
  ThreadBudget threads_;  // lends the decoders the threads no file waits for
  size_t workers_ = 1;
  size_t readAhead_ = 0;

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Item> window_;
  size_t firstInWindow_ = 0;  // the index of window_.front()
  size_t read_ = 0;           // items read in
  bool reading_ = false;
  bool listEnded_ = false;
  bool started_ = false;  // the workers may take items
  FileUses fileUses_;  // the files the items in the window read and write
  std::priority_queue<Runnable> runnable_;
  std::deque<size_t> retries_;
  size_t inWork_ = 0;
  size_t starts_ = 0;  // items put into work, retries included
  size_t allowed_ = 1;
  std::mutex deliveryMutex_;
  // A dry run's planned copies, by key of the copy: a later source that is one of them.
  std::mutex plannedMutex_;
  std::unordered_map<uint64_t, TargetSize> plannedSizes_;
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

uint32_t ShardOf(const std::string& copyPath, uint32_t count) {
  // The low bits of FNV-1a hang on the low bits of each byte alone; the finaliser spreads the
  // whole hash over them before the modulo.
  return count <= 1 ? 0 : uint32_t(Mix64(Fnv1a64(copyPath)) % count);
}

CopyLayout LayoutOf(const BatchSettings& settings) {
  return CopyLayout{settings.storage, settings.outputFolder, settings.options.toExtension,
                    !settings.outputFolder.empty() && settings.sizes.size() > 1};
}

std::vector<CopyClash> CopyClashes(const std::vector<std::string>& paths, const BatchSettings& settings,
                                   const std::vector<size_t>* treeStarts) {
  const size_t count = paths.size();
  const size_t perFile = settings.CopiesPerFile();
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
  std::vector<CopyClash> clashes(count * perFile);
  std::unordered_map<std::string, std::vector<size_t>> writers;  // by copy: the copies' indices
  for (size_t i = 0; i < count; ++i) {
    if (paths[i].empty() || !NamesAPictureFormat(paths[i])) continue;
    const std::vector<std::string> copies = CopyPathsFor(paths[i], TreeStartAt(treeStarts, i), settings);
    for (size_t k = 0; k < copies.size(); ++k) {
      const std::string copyName = ComparablePath(copies[k]);
      const FileIdentity copyFile = IdentityOf(copies[k]);
      // A copy landing on the item's own source, under any name, is refused by the shrink itself.
      if (copyName == names[i] || copyFile == files[i]) continue;
      CopyClash& clash = clashes[i * perFile + k];
      if (const auto named = sourceNamed.find(copyName); named != sourceNamed.end()) {
        clash = {Clash::ReplacesSource, named->second};
      } else if (copyFile.exists) {
        if (const auto file = sourceFile.find(std::pair(copyFile.device, copyFile.inode)); file != sourceFile.end())
          clash = {Clash::ReplacesSource, file->second};
      }
      writers[copyName].push_back(i * perFile + k);
    }
  }
  // Two different sources with one copy (one output folder, one name): neither is written.
  for (const auto& [copy, copies] : writers) {
    if (copies.size() < 2) continue;
    for (size_t c : copies) {
      if (clashes[c].kind != Clash::None) continue;
      for (size_t d : copies) {
        if (sameSource(c / perFile, d / perFile)) continue;
        clashes[c] = {Clash::SharesCopy, d / perFile};
        break;
      }
    }
  }
  return clashes;
}

std::vector<std::vector<size_t>> OrderSafeGroups(const std::vector<std::string>& paths, const BatchSettings& settings,
                                                 const std::vector<size_t>* treeStarts) {
  const size_t count = paths.size();
  ItemGroups groups(count);
  FileUses uses;
  NameKeys sourceKeys;
  NameKeys copyKeys;
  for (size_t i = 0; i < count; ++i) {
    const size_t treeStart = TreeStartAt(treeStarts, i);
    const ItemKeys keys =
        Prepare(paths[i], treeStart, CopyPlacesFor(paths[i], treeStart, settings), sourceKeys, copyKeys).keys;
    uses.Add(keys, i, [&](size_t earlier) { groups.Join(earlier, i); });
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
                 const BatchResultHandler& onResult, const std::vector<size_t>* treeStarts) {
  control.total.store(paths.size());
  control.finished.store(0);
  // The whole list is judged and read in; shards are taken from lists read as they come.
  BatchSettings whole = WithSomeSize(settings);
  whole.shardCount = 1;
  const std::vector<CopyClash> clashes = CopyClashes(paths, whole, treeStarts);
  ListedNames names(paths, treeStarts);
  BatchRun(names, whole, control, onResult, &clashes, &paths).Run();
}

void StreamBatch(NameSource& names, const BatchSettings& settings, BatchControl& control,
                 const BatchResultHandler& onResult) {
  control.total.store(0);
  control.finished.store(0);
  BatchRun(names, WithSomeSize(settings), control, onResult, nullptr, nullptr).Run();
}

std::vector<ShrinkReport> RunBatch(const std::vector<std::string>& paths, const BatchSettings& settings,
                                   BatchControl* control, const BatchResultHandler& onResult) {
  BatchControl ownControl;
  std::vector<ShrinkReport> reports(paths.size() * settings.CopiesPerFile());
  StreamBatch(paths, settings, control ? *control : ownControl, [&](size_t index, const ShrinkReport& report) {
    reports[index] = report;
    if (onResult) onResult(index, report);
  });
  return reports;
}
