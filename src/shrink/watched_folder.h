// A folder watched for pictures that land in it: a camera's or a scanner's drop folder, a
// share that others copy into. A source of names for a batch read as it comes, which ends only
// when the batch is stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shrink/batch.h"

struct WatchSettings {
  std::string folder;
  bool recursive = false;  // its sub-folders too, those made later included
  // How long a file must be left alone (not written, closed or moved again) before it is
  // taken: writers that close a file and open it again to go on are waited for.
  std::chrono::milliseconds settle{1000};
};

// First the pictures already in the folder (in name order; with `recursive`, those of its
// sub-folders too, as a dropped folder's), then each picture as it lands: once it has been
// closed after writing or moved into place (inotify's close-write and moved-to), and left
// alone for the settle time. Never taken: hidden files (the temporary files copies are
// written to among them), the batch's own folders of copies (`800/` for a size of 800) and
// the copies its prefixes name (`800_NAME`), the output folder, the copies a dropped folder's
// search leaves out (folders.h), and any file that holds a copy's fingerprint. A picture
// that lands again is taken again. With an output folder, a picture in a sub-folder keeps its
// path below the watched folder there (out/2024/07/IMG_1.jpg).
class WatchedFolder : public NameSource {
 public:
  // The batch's settings tell its own copies apart. Nothing, with the reason in `error`, when
  // the folder cannot be watched.
  static std::unique_ptr<WatchedFolder> Open(const WatchSettings& watch, const BatchSettings& batch,
                                             std::string& error);
  ~WatchedFolder() override;
  WatchedFolder(const WatchedFolder&) = delete;
  WatchedFolder& operator=(const WatchedFolder&) = delete;

  NextName Next(std::string& name, std::chrono::milliseconds wait, const std::atomic<bool>& stop) override;
  size_t TreeStart() const override { return treeStart_; }

  // Sub-folders that could not be watched so far (the system's limit of watches reached, say),
  // and the system's reason for the first of them.
  size_t Unwatched() const { return unwatched_; }
  const std::string& UnwatchedReason() const { return unwatchedReason_; }

 private:
  using Clock = std::chrono::steady_clock;
  WatchedFolder(const WatchSettings& watch, const BatchSettings& batch, int inotify);

  bool Watch(const std::string& folder);
  void AddFolderTree(const std::string& folder, bool awaitFiles);
  void ListPictures(const std::string& folder, bool recursive, std::vector<std::string>& out) const;
  bool IsSkippedFolder(const std::string& parent, const std::string& name) const;
  bool IsTakenName(const std::string& name) const;
  void ReadEvents();
  void Await(const std::string& path);
  // The pending file whose settle time has passed, if any, with the time until the next one.
  bool TakeSettled(std::string& name, Clock::duration& untilNext);

  WatchSettings watch_;
  size_t treeStart_ = 0;  // every name begins with the watched folder
  std::string outputFolder_;
  std::vector<std::string> copyFolders_;   // "800" when copies go to size folders beside their sources
  std::vector<std::string> copyPrefixes_;  // "800_" when copies are written beside their sources
  dev_t outputDevice_ = 0;
  ino_t outputInode_ = 0;
  bool outputExists_ = false;  // an output folder other than the watched one
  int inotify_ = -1;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder, with its "/"
  std::vector<std::string> present_;              // the pictures there at the start, not yet taken
  size_t nextPresent_ = 0;
  std::map<std::string, Clock::time_point> pending_;  // landed, until settled
  size_t unwatched_ = 0;
  std::string unwatchedReason_;
};
