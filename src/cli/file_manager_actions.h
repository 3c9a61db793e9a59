// `pixtrim --install-file-manager-actions`: the presets of desktop_files.h for the file
// managers that have no system-wide place for them. Nautilus gets one script per preset in
// the user's scripts folder; Thunar gets one action per preset merged into the user's
// uca.xml, whose other actions stay as they are. Running it again changes nothing.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

struct UserFolders {
  std::string dataHome;    // $XDG_DATA_HOME, or ~/.local/share
  std::string configHome;  // $XDG_CONFIG_HOME, or ~/.config
  bool chinese = false;    // the user's messages are in Chinese (script names follow)
};
// From the environment; nullopt when neither the XDG folders nor HOME are set.
std::optional<UserFolders> UserFoldersFromEnvironment();

// What merging the presets into a uca.xml gives: the new text and how many actions were
// added, or why the file is left alone.
struct ThunarMerge {
  std::string text;
  int added = 0;
  std::string refusal;  // empty when the text may be written
};
// `existing` is the file's text, nullopt when there is none.
ThunarMerge MergeThunarActions(const std::optional<std::string>& existing, std::string_view command);

// Installs for `folders`, with `command` the pixtrim that the actions start. Says on `out`
// what it did for each file manager and on `err` what it could not do. Returns the exit
// status: 0, or 1 when something could not be written.
int InstallFileManagerActions(const UserFolders& folders, std::string_view command, std::ostream& out,
                              std::ostream& err);

// The same for the user running it, with this program as the command.
int InstallFileManagerActionsForUser(std::ostream& out, std::ostream& err);
