#include "shrink/watched_folder.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "codecs/formats.h"
#include "shrink/copy_fingerprint.h"
#include "shrink/folders.h"

namespace {

constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_MOVED_FROM | IN_DELETE;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

bool IsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool NamedAsPicture(const std::string& name) {
  const std::string extension = GetFileExt(name);
  return extension.size() > 1 && TypeIdFromExtension(extension.substr(1)) != type_id::kNone;
}

std::string WithSlash(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// A copy a batch wrote, wherever it lies: it carries the fingerprint.
bool HoldsCopyFingerprint(const std::string& path) {
  return ::lgetxattr(path.c_str(), kFingerprintAttribute, nullptr, 0) >= 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::unique_ptr<WatchedFolder> WatchedFolder::Open(const WatchSettings& watch, const BatchSettings& batch,
                                                   std::string& error) {
  if (!IsFolder(watch.folder)) {
    error = watch.folder + " is not a folder";
    return nullptr;
  }
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) {
    error = std::string("cannot watch folders: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<WatchedFolder> folder(new WatchedFolder(watch, batch, inotify));
  if (!folder->Watch(WithSlash(watch.folder))) {
    error = "cannot watch " + watch.folder + ": " + std::strerror(errno);
    return nullptr;
  }
  // Watched first, listed after: a file that lands in between is seen twice rather than
  // missed (the second time its copy is up to date).
  if (watch.recursive) folder->AddFolderTree(WithSlash(watch.folder), false);
  folder->ListPictures(WithSlash(watch.folder), watch.recursive, folder->present_);
  return folder;
}

WatchedFolder::WatchedFolder(const WatchSettings& watch, const BatchSettings& batch, int inotify)
    : watch_(watch), treeStart_(WithSlash(watch.folder).size()), outputFolder_(batch.outputFolder), inotify_(inotify) {
  // The batch's own copies beside their sources: its size folders, or its prefixes.
  if (batch.outputFolder.empty()) {
    for (const CopySize& size : batch.sizes) {
      if (batch.storage == StorageChoice::Prefix)
        copyPrefixes_.push_back(size.Name() + "_");
      else
        copyFolders_.push_back(size.Name());
    }
  }
  struct stat info {};
  struct stat root {};
  // An output folder that is the watched folder itself holds the sources too: its files are
  // told apart by their fingerprints alone.
  if (!batch.outputFolder.empty() && ::stat(batch.outputFolder.c_str(), &info) == 0 &&
      !(::stat(watch.folder.c_str(), &root) == 0 && root.st_dev == info.st_dev && root.st_ino == info.st_ino)) {
    outputExists_ = true;
    outputDevice_ = info.st_dev;
    outputInode_ = info.st_ino;
  }
}

WatchedFolder::~WatchedFolder() { ::close(inotify_); }

bool WatchedFolder::Watch(const std::string& folder) {
  const uint32_t events = kFileEvents | (watch_.recursive ? kFolderEvents : 0);
  const int wd = ::inotify_add_watch(inotify_, folder.c_str(), events);
  if (wd < 0) {
    if (unwatched_++ == 0) unwatchedReason_ = std::strerror(errno);
    return false;
  }
  folders_[wd] = folder;
  return true;
}

// Folders of copies, hidden folders, the output folder and links to folders are not entered.
bool WatchedFolder::IsSkippedFolder(const std::string& parent, const std::string& name) const {
  if (IsHidden(name) || std::find(copyFolders_.begin(), copyFolders_.end(), name) != copyFolders_.end()) return true;
  struct stat info {};
  const std::string path = parent + name;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
  return outputExists_ && info.st_dev == outputDevice_ && info.st_ino == outputInode_;
}

// A name that could be a picture to shrink, rather than a copy or a temporary file.
bool WatchedFolder::IsTakenName(const std::string& name) const {
  if (IsHidden(name) || !NamedAsPicture(name)) return false;
  return std::none_of(copyPrefixes_.begin(), copyPrefixes_.end(),
                      [&](const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; });
}

// Watches the sub-folders of `folder`, all the way down; with `awaitFiles` (a folder that came
// while the batch ran) the pictures already in them are awaited as if they had just landed.
void WatchedFolder::AddFolderTree(const std::string& folder, bool awaitFiles) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return;
  std::vector<std::string> subFolders;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!IsSkippedFolder(folder, name)) {
      subFolders.push_back(folder + name + "/");
    } else if (awaitFiles && IsTakenName(name) && IsRegularFile(folder + name)) {
      Await(folder + name);
    }
  }
  for (const std::string& sub : subFolders)
    if (Watch(sub)) AddFolderTree(sub, awaitFiles);
}

void WatchedFolder::ListPictures(const std::string& folder, bool recursive, std::vector<std::string>& out) const {
  FolderSearchSettings search;
  search.leaveOut = outputFolder_;
  std::vector<std::string> found = recursive ? ExpandFolders({folder}, search) : std::vector<std::string>{};
  if (!recursive) {
    std::vector<std::string> names;
    if (const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir); listing) {
      while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (IsTakenName(name) && IsRegularFile(folder + name)) found.push_back(folder + name);
  }
  for (std::string& path : found) {
    const std::string name = GetFileNameExt(path);
    if (!IsTakenName(name) || HoldsCopyFingerprint(path)) continue;
    // A folder the output folder lies in is listed, but not the output folder itself.
    struct stat info {};
    if (outputExists_ && ::stat(GetFileFolder(path).c_str(), &info) == 0 && info.st_dev == outputDevice_ &&
        info.st_ino == outputInode_)
      continue;
    out.push_back(std::move(path));
  }
}

void WatchedFolder::Await(const std::string& path) { pending_[path] = Clock::now() + watch_.settle; }

void WatchedFolder::ReadEvents() {
  alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += ssize_t(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: whatever is there now is awaited again (copies up to date stay).
        std::vector<std::string> everything;
        ListPictures(WithSlash(watch_.folder), watch_.recursive, everything);
        for (const std::string& path : everything) Await(path);
        continue;
      }
      const auto folder = folders_.find(event->wd);
      if (folder == folders_.end() || event->len == 0) continue;
      if (event->mask & IN_IGNORED) {
        folders_.erase(folder);
        continue;
      }
      const std::string name = event->name;
      const std::string path = folder->second + name;
      if (event->mask & IN_ISDIR) {
        if (watch_.recursive && (event->mask & (IN_CREATE | IN_MOVED_TO)) && !IsSkippedFolder(folder->second, name) &&
            Watch(path + "/"))
          AddFolderTree(path + "/", true);
        continue;
      }
      if (!IsTakenName(name)) continue;
      if (event->mask & (IN_MOVED_FROM | IN_DELETE)) {
        pending_.erase(path);
      } else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        Await(path);
      } else if ((event->mask & IN_MODIFY) && pending_.count(path)) {
        Await(path);  // written again after it was closed: its settle time starts over
      }
    }
  }
}

bool WatchedFolder::TakeSettled(std::string& name, Clock::duration& untilNext) {
  const auto now = Clock::now();
  untilNext = Clock::duration::max();
  auto earliest = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (earliest == pending_.end() || it->second < earliest->second) earliest = it;
  if (earliest == pending_.end()) return false;
  if (earliest->second > now) {
    untilNext = earliest->second - now;
    return false;
  }
  name = earliest->first;
  pending_.erase(earliest);
  return true;
}

NextName WatchedFolder::Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + wait;
  for (;;) {
    if (stop.load()) return NextName::End;
    if (nextPresent_ < present_.size()) {
      name = std::move(present_[nextPresent_++]);
      if (nextPresent_ == present_.size()) {
        std::vector<std::string>().swap(present_);
        nextPresent_ = 0;
      }
      return NextName::Got;
    }
    ReadEvents();
    Clock::duration untilNext;
    while (TakeSettled(name, untilNext)) {
      // Gone, replaced by a folder, or a copy after all: not taken.
      if (IsRegularFile(name) && !HoldsCopyFingerprint(name)) return NextName::Got;
    }
    const auto now = Clock::now();
    if (now >= until) return NextName::NotYet;
    // Woken by an event, the next settle time, the end of the wait, or at least every 100 ms
    // to see a stop.
    const auto sleep = std::min({until - now, untilNext, Clock::duration(std::chrono::milliseconds(100))});
    pollfd watch{inotify_, POLLIN, 0};
    ::poll(&watch, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(sleep).count()) + 1);
  }
}
