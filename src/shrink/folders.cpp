/*
 * Replaces each folder in a list of paths by the picture files found beneath it, and passes other
 * paths through unchecked. ExpandFolders hands a folder to AddFolder, which filters and sorts one
 * level and then recurses, so a sub-folder's pictures appear where its name sorts. The name
 * filters apply to entries found inside, so a folder given directly is searched even when it is
 * called "800".
 */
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

// all_of is true for an empty range, hence the separate test for an empty name.
bool IsCopyFolderName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool NamedAsPicture(const std::string& name) {
  std::string extension = GetFileExt(name);
  std::erase(extension, '.');
  return TypeIdFromExtension(extension) != type_id::kNone;
}

// Appends the pictures of `folder` and its sub-folders in name order; a folder that cannot be
// listed adds nothing.
void AddFolder(const std::string& folder, std::vector<std::string>& out, const std::atomic<bool>* stop) {
  // Checked on entry to a folder: a listing already under way when `stop` turns true still adds
  // its own files.
  if (stop && stop->load()) return;
  std::error_code error;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (not through a link)
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (IsHidden(name)) continue;
    std::error_code kindError;
    // is_directory follows links; without the second test, a link to a parent folder would be
    // descended into over and over.
    const bool folderEntry = it->is_directory(kindError) && !it->is_symlink(kindError);
    if (folderEntry ? IsCopyFolderName(name) : !NamedAsPicture(name)) continue;
    if (!folderEntry && it->is_directory(kindError)) continue;  // a link to a folder
    entries.emplace_back(name, folderEntry);
  }
  std::sort(entries.begin(), entries.end());
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const auto& [name, isFolder] : entries) {
    if (isFolder)
      AddFolder(prefix + name, out, stop);
    else
      out.push_back(prefix + name);
  }
}

}  // namespace

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> ExpandFolders(const std::vector<std::string>& paths, const std::atomic<bool>* stop) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    if (IsFolder(path))
      AddFolder(path, out, stop);
    else
      out.push_back(path);
  }
  return out;
}
