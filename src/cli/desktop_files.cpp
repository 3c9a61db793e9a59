#include "cli/desktop_files.h"

#include <array>

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kAppId = "io.github.pixtrim.Pixtrim";

constexpr std::array kPresets{
    ShrinkPreset{"shrink-800", "Shrink to 800 pixels", "缩小到 800 像素", "--size 800"},
    ShrinkPreset{"shrink-1600", "Shrink to 1600 pixels", "缩小到 1600 像素", "--size 1600"},
    ShrinkPreset{"jpeg-for-sharing", "JPEG copies for sharing (1600 pixels)", "生成便于分享的 JPEG 副本（1600 像素）",
                 "--size 1600 --to jpg"},
    ShrinkPreset{"open-window", "Pixtrim...", "Pixtrim...", "--window"},
};

// By format, as shared-mime-info names them, with the older names some desktops still use.
constexpr std::array kMediaTypes{
    "image/jpeg"sv, "image/png"sv, "image/tiff"sv, "image/gif"sv,
    "image/webp"sv, "image/heic"sv, "image/heif"sv, "image/avif"sv, "image/jxl"sv,
    "image/bmp"sv, "image/x-bmp"sv, "image/x-ms-bmp"sv,
    "image/vnd.microsoft.icon"sv, "image/x-icon"sv, "image/x-win-bitmap"sv,
    "image/x-tga"sv, "image/vnd.zbrush.pcx"sv, "image/x-pcx"sv, "image/vnd.wap.wbmp"sv,
    "image/jp2"sv, "image/jpx"sv, "image/x-jp2-codestream"sv,
    "image/x-portable-anymap"sv, "image/x-portable-graymap"sv, "image/x-portable-pixmap"sv,
    "image/x-cmu-raster"sv, "image/x-sun-raster"sv, "video/x-mng"sv, "image/x-jng"sv,
    "image/wmf"sv, "image/x-wmf"sv, "image/emf"sv, "image/x-emf"sv,
};

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

bool OpensWindow(const ShrinkPreset& preset) { return preset.options == "--window"; }

// The command of a desktop file's Exec key: the files as separate words (%F), after "--" so
// that a file named like an option stays a file.
std::string ExecLine(const ShrinkPreset& preset, std::string_view command) {
  return Joined({"Exec=", command, " ", preset.options, " -- %F\n"});
}

// Quoted for a POSIX shell: between single quotes, a single quote written as '\''.
std::string ShellQuoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? "'\\''" : std::string(1, c);
  return quoted + "'";
}

std::string XmlEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::span<const ShrinkPreset> ShrinkPresets() { return kPresets; }
std::span<const std::string_view> OpenedMediaTypes() { return kMediaTypes; }

std::string MediaTypeList(std::string_view separator) {
  std::string list;
  for (const std::string_view type : kMediaTypes) list += Joined({type, separator});
  return list;
}

// Opens in the window (files given are shrunk there as a drop); its actions are the presets
// that shrink, for the launcher's and the dock's menu. A converter, not a viewer: the media
// types put it under "Open With" only.
std::string DesktopEntry(std::string_view command) {
  std::string actions;
  std::string groups;
  for (const ShrinkPreset& preset : kPresets) {
    if (OpensWindow(preset)) continue;
    actions += Joined({preset.id, ";"});
    groups += Joined({"\n[Desktop Action ", preset.id, "]\nName=", preset.name, "\nName[zh_CN]=", preset.nameZh,
                      "\n", ExecLine(preset, command)});
  }
  return Joined({"[Desktop Entry]\n"
                 "Type=Application\n"
                 "Version=1.4\n"
                 "Name=Pixtrim\n"
                 "GenericName=Picture Shrinker\n"
                 "GenericName[zh_CN]=图片缩小\n"
                 "Comment=Make smaller copies of photos and pictures, in the same or another format\n"
                 "Comment[zh_CN]=将图片拖到窗口上，按等比例生成缩小的副本\n"
                 "Keywords=resize;shrink;smaller;photo;picture;JPEG;HEIC;WebP;convert;\n"
                 "Keywords[zh_CN]=缩小;缩放;图片;照片;压缩;转换;\n"
                 "Exec=", command, " --window -- %F\n"
                 "Icon=", kAppId, "\n"
                 "Terminal=false\n"
                 "Categories=Graphics;Photography;Qt;\n"
                 "StartupNotify=true\n"
                 "MimeType=", MediaTypeList(";"), "\n"
                 "Actions=", actions, "\n", groups});
}

// Dolphin reads service menus from share/kio/servicemenus (KDE Frameworks 5.85 and later,
// executable files only) and, before that, from share/kservices5/ServiceMenus by their
// service type.
std::string DolphinServiceMenu(std::string_view command) {
  std::string actions;
  std::string groups;
  for (const ShrinkPreset& preset : kPresets) {
    actions += Joined({preset.id, ";"});
    groups += Joined({"\n[Desktop Action ", preset.id, "]\nName=", preset.name, "\nName[zh_CN]=", preset.nameZh,
                      "\nIcon=", kAppId, "\n", ExecLine(preset, command)});
  }
  return Joined({"[Desktop Entry]\n"
                 "Type=Service\n"
                 "Name=Pixtrim\n"
                 "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                 "MimeType=", MediaTypeList(";"), "\n"
                 "Actions=", actions, "\n"
                 "X-KDE-Submenu=Pixtrim\n"
                 "Icon=", kAppId, "\n", groups});
}

std::string NemoActionFileName(const ShrinkPreset& preset) { return Joined({"pixtrim-", preset.id, ".nemo_action"}); }

// Nemo puts each path of %F between double quotes (Quote=double) and reads the line as a
// shell would.
std::string NemoAction(const ShrinkPreset& preset, std::string_view command) {
  return Joined({"[Nemo Action]\n"
                 "Active=true\n"
                 "Name=", preset.name, "\n"
                 "Name[zh_CN]=", preset.nameZh, "\n"
                 "Comment=Pixtrim: ", preset.name, "\n"
                 "Comment[zh_CN]=Pixtrim：", preset.nameZh, "\n"
                 "Exec=", command, " ", preset.options, " -- %F\n"
                 "Icon-Name=", kAppId, "\n"
                 "Selection=notnone\n"
                 "Mimetypes=", MediaTypeList(";"), "\n"
                 "Quote=double\n"
                 "Dependencies=", command, ";\n"});
}

// The scripts' folder is Nautilus's menu: a folder in it is a submenu, a script an entry
// named by its file name.
std::string NautilusScriptName(const ShrinkPreset& preset, bool chinese) {
  return std::string(chinese ? preset.nameZh : preset.name);
}

// Nautilus gives the chosen local files as the arguments.
std::string NautilusScript(const ShrinkPreset& preset, std::string_view command) {
  return Joined({"#!/bin/sh\n# Pixtrim: ", preset.name, " (written by pixtrim --install-file-manager-actions)\nexec ",
                 ShellQuoted(command), " ", preset.options, " -- \"$@\"\n"});
}

std::string ThunarUniqueId(const ShrinkPreset& preset) { return Joined({"pixtrim-", preset.id}); }

// Thunar puts each path of %F between single quotes and reads the line as a shell would.
std::string ThunarAction(const ShrinkPreset& preset, std::string_view command) {
  return Joined({"<action>\n"
                 "\t<icon>", kAppId, "</icon>\n"
                 "\t<name>", XmlEscaped(preset.name), "</name>\n"
                 "\t<name xml:lang=\"zh_CN\">", XmlEscaped(preset.nameZh), "</name>\n"
                 "\t<unique-id>", ThunarUniqueId(preset), "</unique-id>\n"
                 "\t<command>", XmlEscaped(ShellQuoted(command)), " ", preset.options, " -- %F</command>\n"
                 "\t<description>Pixtrim: ", XmlEscaped(preset.name), "</description>\n"
                 "\t<patterns>*</patterns>\n"
                 "\t<image-files/>\n"
                 "</action>\n"});
}
