// Writes the files a desktop installation of Pixtrim needs, from desktop_files.h:
//   write_desktop_files <folder> <metainfo template>
// makes, under <folder> (the share folder's layout): applications/<id>.desktop,
// kio/servicemenus/pixtrim-servicemenu.desktop, nemo/actions/pixtrim-*.nemo_action and
// metainfo/<id>.metainfo.xml (the template with @MEDIATYPES@ replaced).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/desktop_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppId = "io.github.pixtrim.Pixtrim";

bool Write(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "write_desktop_files: cannot write " << path << "\n";
  return bool(out);
}

std::string MetainfoFrom(const fs::path& templatePath) {
  std::ifstream in(templatePath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string metainfo = text.str();
  std::string types;
  for (const std::string_view type : OpenedMediaTypes()) types += "    <mediatype>" + std::string(type) + "</mediatype>\n";
  const std::string mark = "@MEDIATYPES@\n";
  if (const size_t at = metainfo.find(mark); at != std::string::npos) metainfo.replace(at, mark.size(), types);
  return metainfo;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_desktop_files <folder> <metainfo template>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const std::string command = "pixtrim";
  bool ok = Write(folder / "applications" / (std::string(kAppId) + ".desktop"), DesktopEntry(command));
  // Dolphin takes executable service menus only (the install step sets the bit too).
  const fs::path serviceMenu = folder / "kio" / "servicemenus" / "pixtrim-servicemenu.desktop";
  ok = Write(serviceMenu, DolphinServiceMenu(command)) && ok;
  std::error_code error;
  fs::permissions(serviceMenu, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);
  for (const ShrinkPreset& preset : ShrinkPresets())
    ok = Write(folder / "nemo" / "actions" / NemoActionFileName(preset), NemoAction(preset, command)) && ok;
  ok = Write(folder / "metainfo" / (std::string(kAppId) + ".metainfo.xml"), MetainfoFrom(argv[2])) && ok;
  return ok ? 0 : 1;
}
