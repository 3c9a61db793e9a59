// Folders in a drop or on the command line: each stands for the pictures inside it.
//
// Pixtrim's own copies are told apart by what they are, not by their folder's name alone, so
// that a second drop of a folder never shrinks the copies of the first, and a photo library's
// year and date folders (2024/07/15/) are searched like any other:
//   - a picture in a folder named as a size (800/, 50%/, 1920x1080/) is a copy when its
//     source stands one level up: `800/IMG_1.jpg` beside `IMG_1.jpg` (or `IMG_1.heic`, the
//     copy having been written in another format);
//   - a picture named `SIZE_name.ext` (800_IMG_1.jpg) is a copy when `name` stands beside it
//     under a picture's extension, also when `name` is itself such a copy (800_800_IMG_1.jpg).
// Everything else is a picture of the user's: a folder `800/` of one's own pictures without
// sources beside them, `2024/`, a file `2024_trip.jpg` alone. Each picture is judged alone, so a
// size folder holding copies and pictures of one's own gives the latter.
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

struct FolderSearchSettings {
  // When it turns true the search ends early with the files found so far.
  const std::atomic<bool>* stop = nullptr;
  // Receives each folder that could not be read, with its reason.
  std::vector<UnreadFolder>* unread = nullptr;
  // Receives, for each path of the result, where the part of it that a tree of copies keeps
  // begins: a picture found in a folder named keeps its path from that folder's own name on
  // (`DCIM/100APPLE/IMG_0001.JPG` of `/media/card/DCIM`, `100APPLE/IMG_0001.JPG` of `.`);
  // std::string::npos for a path given itself.
  std::vector<size_t>* treeStarts = nullptr;
  // A folder that is not searched when it is met below a folder named (the output folder, by
  // identity); empty for none.
  std::string leaveOut;
};

// The paths with every folder replaced, where it stands, by the picture files inside it and
// inside its sub-folders, in name order (byte order of the names). Files that are not named
// as pictures (their extension names no format), hidden files and folders (a name starting
// with "."), and this program's copies (see above) are left out, and symbolic links to folders
// are not followed. A folder that cannot be read (closed to the user, a path beyond PATH_MAX)
// stays in the list in its place, so that it is named and counted. Paths that are not folders,
// including those that do not exist, stay as they are.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& paths, const FolderSearchSettings& search = {});

// Where the part kept below an output folder begins in the paths found in `folder` (see
// FolderSearchSettings::treeStarts).
size_t TreeStartOf(const std::string& folder);

// Whether the path names a folder (following symbolic links).
bool IsFolder(const std::string& path);
