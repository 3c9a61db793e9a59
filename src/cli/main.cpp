// The pixtrim command. It links no window toolkit, so that a command-line run starts fast and
// small; the window is a program of its own, which this one becomes (exec) when it is wanted.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace {

#ifdef PIXTRIM_WINDOW_PROGRAM
// The window program: beside this one in the build tree, at its installed place relative to
// this one otherwise.
std::string FindWindowProgram() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path folder = self.parent_path();
  for (const std::filesystem::path& candidate :
       {folder / PIXTRIM_WINDOW_PROGRAM, folder / PIXTRIM_WINDOW_INSTALLED}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

int OpenWindow(const std::vector<std::string>& arguments) {
  const std::string program = FindWindowProgram();
  if (program.empty()) {
    std::cerr << "pixtrim: the window program " PIXTRIM_WINDOW_PROGRAM " is not installed beside pixtrim\n";
    return kExitUsage;
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  std::cerr << "pixtrim: cannot start " << program << ": " << std::strerror(errno) << "\n";
  return kExitUsage;
}

bool WindowAvailable() { return DisplayNamedInEnvironment(); }
#else
// A build without the window prints the usage where the window would open.
int OpenWindow(const std::vector<std::string>&) {
  std::cout << UsageLine() << "\n";
  return kExitAllWritten;
}

bool WindowAvailable() { return true; }
#endif

}  // namespace

int main(int argc, char** argv) { return RunCommandLine(argc, argv, {WindowAvailable, OpenWindow}); }
