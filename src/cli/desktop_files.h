// What the desktop knows of Pixtrim, written from one place: the shrink presets offered by
// the launcher and the file managers, the media types the program opens, and the texts of the
// desktop entry, the Dolphin service menu, the Nemo actions, the Nautilus scripts and the
// Thunar actions built from them. The build writes the installed files with
// tools/write_desktop_files; `pixtrim --install-file-manager-actions` writes the per-user ones.
#pragma once

#include <span>
#include <string>
#include <string_view>

// One entry of the file managers' menus: a preset shrinks the files chosen on the command line
// (without files it opens the window with the preset's settings); the last one opens the
// window with them.
struct ShrinkPreset {
  std::string_view id;       // letters, digits and '-': a desktop action's name
  std::string_view name;     // English
  std::string_view nameZh;   // Chinese (zh_CN)
  std::string_view options;  // the pixtrim options before the files
};

std::span<const ShrinkPreset> ShrinkPresets();

// The media types of every format the program reads, for "Open With" and the file managers'
// menus; `separator` between them and after the last (";" in desktop files).
std::span<const std::string_view> OpenedMediaTypes();
std::string MediaTypeList(std::string_view separator);

// `command` is how the files start pixtrim: its name for the installed files, a path for the
// per-user ones. It goes into the texts as it is (it is quoted where a shell reads it).
std::string DesktopEntry(std::string_view command);
std::string DolphinServiceMenu(std::string_view command);
std::string NemoAction(const ShrinkPreset& preset, std::string_view command);
// The file name of the preset's Nemo action, and of its Nautilus script (the name Nautilus
// shows, in the user's language).
std::string NemoActionFileName(const ShrinkPreset& preset);
std::string NautilusScriptName(const ShrinkPreset& preset, bool chinese);
std::string NautilusScript(const ShrinkPreset& preset, std::string_view command);
// One <action> element of Thunar's uca.xml.
std::string ThunarAction(const ShrinkPreset& preset, std::string_view command);
std::string ThunarUniqueId(const ShrinkPreset& preset);
