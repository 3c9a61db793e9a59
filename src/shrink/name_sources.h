// Where a batch read as it comes takes its names from: a list of names in a file or on
// standard input, the names given in memory, and folders standing for their pictures.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shrink/batch.h"

// The names given, in order.
class GivenNames : public NameSource {
 public:
  explicit GivenNames(std::vector<std::string> names) : names_(std::move(names)) {}
  NextName Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) override;

 private:
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// Names read from a file descriptor as they arrive, each ended by `separator` ('\n', or '\0'
// for lists made with find -print0); a last name without one counts too. Names are taken
// exactly as they are: no trimming, no quoting, an empty name is an empty name. A name that
// no path can be (longer than the system's longest path, or holding a NUL) is not taken, and
// counted as refused, so that no other file is taken for it.
class NameList : public NameSource {
 public:
  // The list at `path`, or standard input for "-"; nothing (with the system's reason in
  // `error`) when it cannot be opened.
  static std::unique_ptr<NameList> Open(const std::string& path, char separator, std::string& error);
  NameList(int fd, bool owned, char separator);
  ~NameList() override;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  NextName Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) override;

  // Names not taken, and why the list ended early (empty when it was read to its end).
  size_t Refused() const { return refused_.load(); }
  std::string ReadError() const;

 private:
  bool TakeName(std::string& name);
  // Waits at most `wait` for more bytes; false when none came.
  bool Fill(std::chrono::milliseconds wait);

  int fd_ = -1;
  bool owned_ = false;
  char separator_ = '\n';
  std::string buffer_;
  size_t start_ = 0;  // where the next name begins in buffer_
  bool ended_ = false;
  bool skipping_ = false;  // within a name too long to take, up to its separator
  std::atomic<size_t> refused_{0};
  std::atomic<int> error_{0};
};

// The names of another source with every folder among them replaced, where it stands, by the
// pictures inside it (see ExpandFolders: one folder's pictures are listed before they go on).
// A folder that cannot be read stays in its place, and its reason is kept until it is taken.
class FolderPictures : public NameSource {
 public:
  // `leaveOut`: a folder not searched below a folder named (the output folder).
  explicit FolderPictures(std::unique_ptr<NameSource> names, std::string leaveOut = {})
      : names_(std::move(names)), leaveOut_(std::move(leaveOut)) {}
  NextName Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) override;
  // A picture found in a folder keeps its path from the folder's name on; a name of the list
  // that was no folder is as its source gave it.
  size_t TreeStart() const override { return lastFound_ ? treeStart_ : names_->TreeStart(); }

  // Why the folder of this name, given by Next, could not be read; nothing for any other name.
  // Another thread than the one reading may ask.
  std::optional<std::string> TakeUnreadReason(const std::string& name);

 private:
  std::unique_ptr<NameSource> names_;
  std::string leaveOut_;
  std::vector<std::string> found_;
  std::vector<size_t> treeStarts_;
  size_t next_ = 0;
  bool lastFound_ = false;  // the last name given was found in a folder
  size_t treeStart_ = std::string::npos;
  std::mutex unreadMutex_;
  std::unordered_map<std::string, std::string> unread_;  // folder given, not yet taken -> why
  std::atomic<size_t> unreadCount_{0};
};
