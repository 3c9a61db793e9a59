// Folders in a drop or on the command line: each stands for the pictures inside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// A folder that could not be read, standing in the list at `index` where its pictures would
// be; `reason` says why ("cannot read the folder: Permission denied").
struct UnreadFolder {
  size_t index = 0;
  std::string reason;
};

// The paths with every folder replaced, where it stands, by the picture files inside it and
// inside its sub-folders, in name order (byte order of the names). Files that are not named
// as pictures (their extension names no format), hidden files and folders (a name starting
// with ".") and folders that hold this program's copies (a name of digits only, like "800")
// are left out, and symbolic links to folders are not followed, so that dropping a folder a
// second time never shrinks the copies of the first. A folder that cannot be read (closed to
// the user, a path beyond PATH_MAX) stays in the list in its place, so that it is named and
// counted; `unread`, when given, receives each with its reason. Paths that are not folders,
// including those that do not exist, stay as they are. When `stop` turns true the search
// ends early with the files found so far.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& paths,
                                       const std::atomic<bool>* stop = nullptr,
                                       std::vector<UnreadFolder>* unread = nullptr);

// Whether the path names a folder (following symbolic links).
bool IsFolder(const std::string& path);
