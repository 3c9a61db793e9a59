#include "shrink/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "codecs/formats.h"
#include "shrink/copy_size.h"
#include "shrink/shrink.h"

namespace {

namespace fs = std::filesystem;

bool IsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool NamedAsPicture(const std::string& name) {
  std::string extension = GetFileExt(name);
  std::erase(extension, '.');
  return TypeIdFromExtension(extension) != type_id::kNone;
}

// A name without its extension.
std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The names without their extensions of the pictures in one folder.
using Stems = std::unordered_set<std::string>;

// `SIZE_name.ext` whose `name` is a picture of the folder, or a copy of one the same way.
bool IsPrefixedCopy(const std::string& name, const Stems& here) {
  const size_t underscore = name.find('_');
  if (underscore == std::string::npos || !IsCopySizeName(std::string_view(name).substr(0, underscore))) return false;
  const std::string rest = name.substr(underscore + 1);
  return here.count(Stem(rest)) > 0 || IsPrefixedCopy(rest, here);
}

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

FolderIdentity IdentityOf(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, true};
}

// The search of the folders given: the pictures found, and the folders that could not be read.
class FolderSearch {
 public:
  explicit FolderSearch(const FolderSearchSettings& settings)
      : settings_(settings), leaveOut_(IdentityOf(settings.leaveOut)) {}

  void AddNamedFolder(const std::string& folder) {
    treeStart_ = TreeStartOf(folder);
    AddFolder(folder, false, nullptr);
  }

  void AddFile(const std::string& path) { Found(path, std::string::npos); }
  std::vector<std::string> Found() { return std::move(found_); }

 private:
  // Appends the pictures of `folder` and its sub-folders in name order, leaving out the
  // copies (see folders.h): `sizeNamed` when the folder's name is a size, `above` the pictures
  // one level up. A folder that cannot be read is appended itself, and noted.
  void AddFolder(const std::string& folder, bool sizeNamed, const Stems* above) {
    if (settings_.stop && settings_.stop->load()) return;
    std::error_code error;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (not through a link)
    Stems here;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (IsHidden(name)) continue;
      std::error_code kindError;
      const bool folderEntry = it->is_directory(kindError) && !it->is_symlink(kindError);
      if (!folderEntry && (!NamedAsPicture(name) || it->is_directory(kindError))) continue;  // or a link to a folder
      if (!folderEntry) here.insert(Stem(name));
      entries.emplace_back(name, folderEntry);
    }
    // Named where its pictures would stand; those listed before the failure still come.
    if (error) Unread(folder, error);
    std::sort(entries.begin(), entries.end());
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const auto& [name, isFolder] : entries) {
      if (isFolder) {
        if (!IsLeftOut(prefix + name)) AddFolder(prefix + name, IsCopySizeName(name), &here);
      } else if (!(sizeNamed && above && above->count(Stem(name)) > 0) && !IsPrefixedCopy(name, here)) {
        Found(prefix + name, treeStart_);
      }
    }
  }

  bool IsLeftOut(const std::string& folder) const {
    if (!leaveOut_.known) return false;
    const FolderIdentity identity = IdentityOf(folder);
    return identity.known && identity.device == leaveOut_.device && identity.inode == leaveOut_.inode;
  }

  void Found(const std::string& path, size_t treeStart) {
    found_.push_back(path);
    if (settings_.treeStarts) settings_.treeStarts->push_back(treeStart);
  }

  void Unread(const std::string& folder, const std::error_code& error) {
    if (settings_.unread) settings_.unread->push_back({found_.size(), "cannot read the folder: " + error.message()});
    Found(folder, std::string::npos);
  }

  const FolderSearchSettings& settings_;
  const FolderIdentity leaveOut_;
  size_t treeStart_ = std::string::npos;
  std::vector<std::string> found_;
};

}  // namespace

size_t TreeStartOf(const std::string& folder) {
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  size_t end = folder.size();
  while (end > 0 && folder[end - 1] == '/') --end;
  const size_t slash = folder.rfind('/', end == 0 ? 0 : end - 1);
  const size_t start = slash == std::string::npos || slash >= end ? 0 : slash + 1;
  const std::string_view last = std::string_view(folder).substr(start, end - start);
  // ".", ".." and "/" name no folder of their own: the tree starts below them.
  if (last.empty() || last == "." || last == "..") return prefix.size();
  return start;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> ExpandFolders(const std::vector<std::string>& paths, const FolderSearchSettings& settings) {
  FolderSearch search(settings);
  for (const std::string& path : paths) {
    if (IsFolder(path))
      search.AddNamedFolder(path);
    else
      search.AddFile(path);
  }
  return search.Found();
}
