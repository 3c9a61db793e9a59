// Folders in a drop or on the command line: each stands for the pictures inside it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// The paths with every folder replaced, where it stands, by the picture files inside it and
// inside its sub-folders, in name order (byte order of the names). Files that are not named
// as pictures (their extension names no format), hidden files and folders (a name starting
// with ".") and folders that hold this program's copies (a name of digits only, like "800")
// are left out, and symbolic links to folders are not followed, so that dropping a folder a
// second time never shrinks the copies of the first. Paths that are not folders, including
// those that do not exist, stay as they are. When `stop` turns true the search ends early
// with the files found so far.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& paths,
                                       const std::atomic<bool>* stop = nullptr);

// Whether the path names a folder (following symbolic links).
bool IsFolder(const std::string& path);
