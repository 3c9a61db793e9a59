#include "shrink/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "codecs/formats.h"
#include "shrink/shrink.h"

namespace {

namespace fs = std::filesystem;

bool IsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool IsCopyFolderName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool NamedAsPicture(const std::string& name) {
  std::string extension = GetFileExt(name);
  std::erase(extension, '.');
  return TypeIdFromExtension(extension) != type_id::kNone;
}

// The search of the folders given: the pictures found, and the folders that could not be read.
class FolderSearch {
 public:
  FolderSearch(const std::atomic<bool>* stop, std::vector<UnreadFolder>* unread)
      : stop_(stop), unread_(unread) {}

  // Appends the pictures of `folder` and its sub-folders in name order; a folder that cannot be
  // read is appended itself, and noted.
  void AddFolder(const std::string& folder) {
    if (stop_ && stop_->load()) return;
    std::error_code error;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (not through a link)
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (IsHidden(name)) continue;
      std::error_code kindError;
      const bool folderEntry = it->is_directory(kindError) && !it->is_symlink(kindError);
      if (folderEntry ? IsCopyFolderName(name) : !NamedAsPicture(name)) continue;
      if (!folderEntry && it->is_directory(kindError)) continue;  // a link to a folder
      entries.emplace_back(name, folderEntry);
    }
    // Named where its pictures would stand; those listed before the failure still come.
    if (error) Unread(folder, error);
    std::sort(entries.begin(), entries.end());
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const auto& [name, isFolder] : entries) {
      if (isFolder)
        AddFolder(prefix + name);
      else
        found_.push_back(prefix + name);
    }
  }

  void AddFile(const std::string& path) { found_.push_back(path); }
  std::vector<std::string> Found() { return std::move(found_); }

 private:
  void Unread(const std::string& folder, const std::error_code& error) {
    if (unread_) unread_->push_back({found_.size(), "cannot read the folder: " + error.message()});
    found_.push_back(folder);
  }

  const std::atomic<bool>* stop_;
  std::vector<UnreadFolder>* unread_;
  std::vector<std::string> found_;
};

}  // namespace

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> ExpandFolders(const std::vector<std::string>& paths, const std::atomic<bool>* stop,
                                       std::vector<UnreadFolder>* unread) {
  FolderSearch search(stop, unread);
  for (const std::string& path : paths) {
    if (IsFolder(path))
      search.AddFolder(path);
    else
      search.AddFile(path);
  }
  return search.Found();
}
