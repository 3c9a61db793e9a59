#include <iostream>

#include "cli/command_line.h"
#ifdef PIXTRIM_WITH_WINDOW
#include "pixtrim_app.h"
#endif

namespace {

// Without file arguments the program is the window; a build without Qt prints the usage.
int OpenWindow(int argc, char** argv) {
#ifdef PIXTRIM_WITH_WINDOW
  return RunWindow(argc, argv);
#else
  (void)argc;
  (void)argv;
  std::cout << UsageLine() << "\n";
  return kExitAllWritten;
#endif
}

}  // namespace

int main(int argc, char** argv) { return RunCommandLine(argc, argv, OpenWindow); }
