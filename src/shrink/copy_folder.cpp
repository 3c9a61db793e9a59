#include "shrink/copy_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The user running: root's own links and folders are root's, an ordinary user's theirs.
bool RunningUserOwns(const struct stat& info) { return info.st_uid == ::geteuid(); }

CopyFolder Refused(std::string text, int error = 0) {
  CopyFolder refused;
  refused.refusal = std::move(text);
  refused.error = error;
  return refused;
}

CopyFolder CannotCreate(const std::string& shown, int error) {
  return Refused("cannot create the folder " + shown + ": " + std::strerror(error), error);
}

// `folder` and a name below it, as the user would write it ("." is left out).
std::string Below(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The names of a path, in order; empty ones ("a//b") and "." are left out.
std::deque<std::string> NamesOf(const std::string& path) {
  std::deque<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    start = slash + 1;
  }
  return names;
}

// The most links followed on one path, as the system's own limit.
constexpr int kMostLinks = 40;

// The level `name` below the open `parent`, made when missing; `shown` is its path in texts.
CopyFolder EnterLevel(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return CannotCreate(shown, errno);
  CopyFolder level;
  level.folder.Reset(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
  if (!level.folder) {
    const int error = errno;
    struct stat info {};
    if (error == ELOOP ||
        (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)))
      return Refused("the copy folder " + shown + " is a symbolic link");
    return CannotCreate(shown, error);
  }
  struct stat info {};
  if (::fstat(level.folder.Get(), &info) != 0) return CannotCreate(shown, errno);
  if (!RunningUserOwns(info)) return Refused("the copy folder " + shown + " belongs to another user");
  return level;
}

// Walks the folder the user named a name at a time from the current or the root folder. A
// link on the way is followed only when the running user or root made it: its target is read
// once and walked the same way, so that a swap of the link after the check changes nothing.
class NamedPathWalk {
 public:
  explicit NamedPathWalk(const std::string& named)
      : names_(NamesOf(named)), shown_(!named.empty() && named[0] == '/' ? "/" : "") {
    at_.folder.Reset(::open(shown_.empty() ? "." : "/", kFolderFlags));
    if (!at_.folder) at_ = Refused("cannot open the folder " + named + ": " + std::strerror(errno), errno);
  }

  // Walks to the first name of the path as named that is missing, or to its end; false with
  // the refusal in Reached() when the walk cannot go on.
  bool Walk() {
    while (at_.folder && !names_.empty()) {
      if (!Step()) break;
    }
    return bool(at_.folder);
  }

  // The names not walked: the named folder's missing levels.
  const std::deque<std::string>& Missing() const { return names_; }
  const std::string& Shown() const { return shown_; }
  CopyFolder& Reached() { return at_; }

 private:
  // False at a missing name of the path as named, which stays first in `names_`.
  bool Step() {
    const std::string name = names_.front();
    const bool ofTheNamedPath = fromLinks_ == 0;
    const std::string here = ofTheNamedPath ? Below(shown_, name) : shown_;
    UniqueFd next(::openat(at_.folder.Get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    const int error = errno;
    if (!next && error == ENOENT && ofTheNamedPath) return false;
    names_.pop_front();
    if (!ofTheNamedPath) --fromLinks_;
    shown_ = here;
    if (next) {
      at_.folder = std::move(next);
      return true;
    }
    struct stat link {};
    // A link fails as ELOOP, or as ENOTDIR with O_DIRECTORY.
    if ((error != ELOOP && error != ENOTDIR) ||
        ::fstatat(at_.folder.Get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
      return Stop(Refused("cannot open the folder " + here + ": " + std::strerror(error), error));
    if (!RunningUserOwns(link) && link.st_uid != 0)
      return Stop(Refused("the copy folder " + here + " is a symbolic link of another user"));
    return Follow(name, here);
  }

  bool Follow(const std::string& link, const std::string& here) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(at_.folder.Get(), link.c_str(), target, sizeof target - 1);
    const int error = length < 0 ? errno : ++links_ > kMostLinks ? ELOOP : 0;
    if (error != 0)
      return Stop(Refused("cannot open the folder " + here + ": " + std::strerror(error), error));
    target[length] = '\0';
    if (target[0] == '/') at_.folder.Reset(::open("/", kFolderFlags));
    const std::deque<std::string> names = NamesOf(target);
    names_.insert(names_.begin(), names.begin(), names.end());
    fromLinks_ += names.size();
    return true;
  }

  bool Stop(CopyFolder refused) {
    at_ = std::move(refused);
    return false;
  }

  std::deque<std::string> names_;  // still to walk
  size_t fromLinks_ = 0;           // how many of them come from link targets
  int links_ = 0;
  std::string shown_;  // the named path as far as it was walked
  CopyFolder at_;
};

}  // namespace

CopyFolder OpenCopyFolder(const std::string& named, const std::vector<std::string>& levels) {
  NamedPathWalk walk(named);
  if (!walk.Walk()) return std::move(walk.Reached());
  // The levels Pixtrim makes or enters: the named folder's missing ones, then those below it.
  std::vector<std::string> below(walk.Missing().begin(), walk.Missing().end());
  below.insert(below.end(), levels.begin(), levels.end());
  CopyFolder current = std::move(walk.Reached());
  std::string shown = walk.Shown();
  for (const std::string& level : below) {
    shown = Below(shown, level);
    CopyFolder next = EnterLevel(current.folder.Get(), level, shown);
    if (!next.folder) return next;
    current = std::move(next);
  }
  return current;
}
