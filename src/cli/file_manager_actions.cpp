#include "cli/file_manager_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/desktop_files.h"
#include "shrink/shown_name.h"

namespace fs = std::filesystem;

namespace {

// Marks the scripts this program wrote, which a later run may bring up to date.
constexpr std::string_view kScriptMark = "(written by pixtrim --install-file-manager-actions)";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to a new file beside `path` and renames it over `path`: a reader sees the
// old file or the new one, never half of one, and a link at `path` is replaced, not followed.
// Returns the system's reason when it fails.
std::string WriteReplacing(const fs::path& path, const std::string& text, mode_t mode) {
  std::string temporary = path.string() + ".pixtrim-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::strerror(errno);
  bool written = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  const int error = written ? 0 : errno;
  if (::close(fd) != 0 && written) written = false;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(error != 0 ? error : errno);
    ::unlink(temporary.c_str());
    return reason;
  }
  return {};
}

std::string MadeFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return error ? error.message() : std::string();
}

// One script per preset in a Pixtrim folder of Nautilus's scripts: a submenu of its
// "Scripts" menu. A file of that name which this program did not write stays.
bool InstallNautilusScripts(const UserFolders& folders, std::string_view command, std::ostream& out,
                            std::ostream& err) {
  const fs::path folder = fs::path(folders.dataHome) / "nautilus" / "scripts" / "Pixtrim";
  if (const std::string problem = MadeFolder(folder); !problem.empty()) {
    err << "pixtrim: Nautilus: cannot make " << ShownText(folder.string()) << ": " << problem << "\n";
    return false;
  }
  int written = 0;
  int unchanged = 0;
  bool ok = true;
  for (const ShrinkPreset& preset : ShrinkPresets()) {
    const fs::path path = folder / NautilusScriptName(preset, folders.chinese);
    const std::string script = NautilusScript(preset, command);
    const std::optional<std::string> existing = ReadWholeFile(path);
    if (existing == script) {
      ++unchanged;
      continue;
    }
    if (existing && existing->find(kScriptMark) == std::string::npos) {
      err << "pixtrim: Nautilus: " << ShownText(path.string()) << " is another program's script; left as it is\n";
      ok = false;
      continue;
    }
    if (const std::string problem = WriteReplacing(path, script, 0755); !problem.empty()) {
      err << "pixtrim: Nautilus: cannot write " << ShownText(path.string()) << ": " << problem << "\n";
      ok = false;
      continue;
    }
    ++written;
  }
  out << "Nautilus: " << written << " script" << (written == 1 ? "" : "s") << " written";
  if (unchanged > 0) out << ", " << unchanged << " already there";
  out << " in " << ShownText(folder.string()) << " (right-click pictures, then Scripts > Pixtrim)\n";
  return ok;
}

// The file uca.xml names when it is a link: the file it leads to is updated in place of the
// link, so that a link into the user's own collection of settings stays one.
fs::path ResolvedLink(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(path, error)) return path;
  const fs::path target = fs::canonical(path, error);
  return error ? path : target;
}

bool InstallThunarActions(const UserFolders& folders, std::string_view command, std::ostream& out,
                          std::ostream& err) {
  const fs::path folder = fs::path(folders.configHome) / "Thunar";
  if (const std::string problem = MadeFolder(folder); !problem.empty()) {
    err << "pixtrim: Thunar: cannot make " << ShownText(folder.string()) << ": " << problem << "\n";
    return false;
  }
  const fs::path path = ResolvedLink(folder / "uca.xml");
  std::error_code error;
  const bool exists = fs::exists(path, error);
  const std::optional<std::string> existing = ReadWholeFile(path);
  if (exists && !existing) {
    err << "pixtrim: Thunar: cannot read " << ShownText(path.string()) << "; left as it is\n";
    return false;
  }
  const ThunarMerge merge = MergeThunarActions(existing, command);
  if (!merge.refusal.empty()) {
    err << "pixtrim: Thunar: " << ShownText(path.string()) << " " << merge.refusal << "; left as it is\n";
    return false;
  }
  if (merge.added == 0) {
    out << "Thunar: the Pixtrim actions are already in " << ShownText(path.string()) << "\n";
    return true;
  }
  struct stat info {};
  const mode_t mode = exists && ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
  if (const std::string problem = WriteReplacing(path, merge.text, mode); !problem.empty()) {
    err << "pixtrim: Thunar: cannot write " << ShownText(path.string()) << ": " << problem << "\n";
    return false;
  }
  out << "Thunar: " << merge.added << " action" << (merge.added == 1 ? "" : "s") << " added to "
      << ShownText(path.string()) << ", the others kept (they show once Thunar starts again: thunar -q)\n";
  return true;
}

// Where a pixtrim on this machine is: this program, wherever it was started from.
std::string ThisProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("pixtrim") : self.string();
}

}  // namespace

std::optional<UserFolders> UserFoldersFromEnvironment() {
  const std::string home = Environment("HOME");
  UserFolders folders;
  folders.dataHome = Environment("XDG_DATA_HOME");
  folders.configHome = Environment("XDG_CONFIG_HOME");
  if (folders.dataHome.empty() && !home.empty()) folders.dataHome = home + "/.local/share";
  if (folders.configHome.empty() && !home.empty()) folders.configHome = home + "/.config";
  if (folders.dataHome.empty() || folders.configHome.empty()) return std::nullopt;
  // The language of messages, as the C library would choose it.
  std::string language = Environment("LC_ALL");
  if (language.empty()) language = Environment("LC_MESSAGES");
  if (language.empty()) language = Environment("LANG");
  folders.chinese = language.starts_with("zh");
  return folders;
}

// The actions go before the closing tag of the file's <actions>, each one only when no action
// of its unique id is there yet. A file without that tag is not one this can merge into.
ThunarMerge MergeThunarActions(const std::optional<std::string>& existing, std::string_view command) {
  ThunarMerge merge;
  std::string added;
  for (const ShrinkPreset& preset : ShrinkPresets()) {
    const std::string id = "<unique-id>" + ThunarUniqueId(preset) + "</unique-id>";
    if (existing && existing->find(id) != std::string::npos) continue;
    added += ThunarAction(preset, command);
    ++merge.added;
  }
  if (!existing) {
    merge.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + added + "</actions>\n";
    return merge;
  }
  const size_t end = existing->rfind("</actions>");
  if (end == std::string::npos) {
    merge.refusal = "has no </actions> to add to";
    merge.added = 0;
    return merge;
  }
  merge.text = existing->substr(0, end) + added + existing->substr(end);
  return merge;
}

int InstallFileManagerActions(const UserFolders& folders, std::string_view command, std::ostream& out,
                              std::ostream& err) {
  const bool nautilus = InstallNautilusScripts(folders, command, out, err);
  const bool thunar = InstallThunarActions(folders, command, out, err);
  out << "Dolphin and Nemo take the same actions from the installed package.\n";
  return nautilus && thunar ? 0 : 1;
}

int InstallFileManagerActionsForUser(std::ostream& out, std::ostream& err) {
  const std::optional<UserFolders> folders = UserFoldersFromEnvironment();
  if (!folders) {
    err << "pixtrim: --install-file-manager-actions: HOME is not set\n";
    return 2;
  }
  return InstallFileManagerActions(*folders, ThisProgram(), out, err);
}
