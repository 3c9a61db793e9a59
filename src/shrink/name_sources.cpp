/*
 * Hands a batch its picture names one at a time, from memory, from a descriptor read as bytes
 * arrive, or with folders swapped for the pictures in them. A descriptor's bytes are appended to a
 * buffer, from which whole names are cut before more is read. The folder source wraps another
 * source and searches a folder only when that source yields it. Refusal counts, read errors and
 * unread-folder reasons are kept in atomics or under a mutex.
 */
#include "shrink/name_sources.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shrink/folders.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;

}  // namespace

// Each name is moved out, so it can be given only once; nothing is awaited, so the wait is
// ignored.
NextName GivenNames::Next(std::string& name, std::chrono::milliseconds, const std::atomic<bool>& stop) {
  if (next_ >= names_.size() || stop.load()) return NextName::End;
  name = std::move(names_[next_++]);
  return NextName::Got;
}

std::unique_ptr<NameList> NameList::Open(const std::string& path, char separator, std::string& error) {
  // Standard input is not owned, so the destructor leaves it open.
  if (path == "-") return std::make_unique<NameList>(STDIN_FILENO, false, separator);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<NameList>(fd, true, separator);
}

NameList::NameList(int fd, bool owned, char separator) : fd_(fd), owned_(owned), separator_(separator) {}

NameList::~NameList() {
  if (owned_) ::close(fd_);
}

std::string NameList::ReadError() const {
  const int error = error_.load();
  return error == 0 ? std::string() : std::strerror(error);
}

// The next whole name in the buffer, if there is one (at the end of the list, what is left).
bool NameList::TakeName(std::string& name) {
  for (;;) {
    const size_t end = buffer_.find(separator_, start_);
    if (end == std::string::npos && !ended_) {
      // Only a part so far: one longer than any path is not kept while its end is awaited.
      if (buffer_.size() - start_ >= PATH_MAX) {
        // Counted once however many reads the name spans. Read in full pieces of 65,536 bytes, a
        // name of 200,000 has three pieces dropped here, and the last 3,392 bytes go at its
        // separator.
        if (!skipping_) refused_.fetch_add(1);
        skipping_ = true;
        start_ = buffer_.size();
      }
      return false;
    }
    // Ended, with nothing left, or with a part that a read error may have cut short.
    if (end == std::string::npos && (start_ >= buffer_.size() || error_.load() != 0)) return false;
    const size_t stop = end == std::string::npos ? buffer_.size() : end;
    const bool wasSkipping = skipping_;
    skipping_ = false;
    name.assign(buffer_, start_, stop - start_);
    // An empty name between two separators is given, but a separator ending the list adds none:
    // "a\n\nb\n" gives "a", "" and "b".
    start_ = end == std::string::npos ? buffer_.size() : end + 1;
    if (wasSkipping) continue;  // the end of a name already refused
    // PATH_MAX counts the terminating NUL, so a name of exactly that length is already too long.
    if (name.size() >= PATH_MAX || name.find('\0') != std::string::npos) {
      refused_.fetch_add(1);
      continue;
    }
    return true;
  }
}

bool NameList::Fill(std::chrono::milliseconds wait) {
  pollfd watch{fd_, POLLIN, 0};
  const int ready = ::poll(&watch, 1, int(wait.count()));
  // Any other poll failure goes on to the read, which reports the error.
  if (ready == 0 || (ready < 0 && errno == EINTR)) return false;
  // Dropping the names already taken keeps the buffer below PATH_MAX plus one read.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t had = buffer_.size();
  buffer_.resize(had + kReadBytes);
  const ssize_t got = ::read(fd_, buffer_.data() + had, kReadBytes);
  buffer_.resize(had + size_t(std::max<ssize_t>(got, 0)));
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (got < 0) error_.store(errno);
  // End and error both return true, so that Next looks once more for a last name without a
  // separator.
  if (got <= 0) ended_ = true;
  return true;
}

NextName NameList::Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (stop.load()) return NextName::End;
    if (TakeName(name)) return NextName::Got;
    if (ended_) return NextName::End;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Even a wait of zero polls once, and bytes that came are searched before the deadline counts.
    if (!Fill(std::max(left, std::chrono::milliseconds(0))) && std::chrono::steady_clock::now() >= until)
      return NextName::NotYet;
  }
}

NextName FolderPictures::Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return NextName::End;
    if (next_ < found_.size()) {
      treeStart_ = treeStarts_[next_];
      name = std::move(found_[next_++]);
      lastFound_ = true;
      return NextName::Got;
    }
    // The search appends to treeStarts_, which must start empty to stay in step with found_.
    found_.clear();
    treeStarts_.clear();
    next_ = 0;
    lastFound_ = false;
    const NextName next = names_->Next(name, wait, stop);
    if (next != NextName::Got || !IsFolder(name)) return next;
    std::vector<UnreadFolder> unread;
    FolderSearchSettings search;
    search.stop = &stop;
    search.unread = &unread;
    search.treeStarts = &treeStarts_;
    search.leaveOut = leaveOut_;
    found_ = ExpandFolders({name}, search);
    if (!unread.empty()) {
      std::lock_guard lock(unreadMutex_);
      // Stored before Next gives the folder's name, so a thread handed that name finds the reason.
      for (UnreadFolder& folder : unread) unread_[found_[folder.index]] = std::move(folder.reason);
      unreadCount_.store(unread_.size());
    }
  }
}

std::optional<std::string> FolderPictures::TakeUnreadReason(const std::string& name) {
  // The count spares the lock when no reason is waiting.
  if (unreadCount_.load() == 0) return std::nullopt;
  std::lock_guard lock(unreadMutex_);
  const auto found = unread_.find(name);
  if (found == unread_.end()) return std::nullopt;
  std::string reason = std::move(found->second);
  unread_.erase(found);
  unreadCount_.store(unread_.size());
  return reason;
}
