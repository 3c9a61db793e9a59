// The folder a copy is written into, reached without following a link that another user could
// have planted.
//
// The folder the user named (a source's own folder, or the --output-dir folder) is reached as
// named, except that a symbolic link on its way is followed only when the running user or
// root made it: a link another user made could point anywhere, and be changed at any time.
// The user's own links are the user's choice (`-o ~/thumbs` where `~/thumbs` leads to another
// disk). The named folder itself may belong to anyone (a group share). Below it, every level
// Pixtrim creates or enters on its own (the size folder `800/`, the missing levels of an
// output folder, the sub-folders of a tree of copies) is made and opened one at a time,
// relative to the level above, never through a symbolic link, and must belong to the running
// user: another user's folder could be emptied, swapped for a link or read at any time. The
// copy is then written relative to the open folder (see WriteOptions::folder), so that
// swapping a folder of its path for a link after the check changes nothing.
#pragma once

#include <string>
#include <vector>

#include "codecs/io/unique_fd.h"

struct CopyFolder {
  UniqueFd folder;      // open for the copy's name to be looked up in; not open when refused
  std::string refusal;  // why the copy cannot go there
  int error = 0;        // the system's error behind the refusal; 0 for a refusal of ours
};

// Opens the folder `named` ("" for the current folder), creating it and its missing parents
// when it does not exist (those count as levels Pixtrim creates), then each of `levels` below
// it, one name each, creating the missing ones. Refusals name the level: "the copy folder F
// is a symbolic link", "... is a symbolic link of another user", "... belongs to another
// user", "cannot create the folder F: REASON", "cannot open the folder F: REASON".
CopyFolder OpenCopyFolder(const std::string& named, const std::vector<std::string>& levels);
