#include <iostream>

#include "cli/command_line.h"

namespace {

// Without file arguments the program is the window. Until the window is built it prints
// the usage line; the window's entry takes the place of this one function.
int RunWindow(int, char**) {
  std::cout << UsageLine() << "\n";
  return kExitAllWritten;
}

}  // namespace

int main(int argc, char** argv) { return RunCommandLine(argc, argv, RunWindow); }
