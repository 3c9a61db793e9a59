// The command-line front end: parses the arguments and runs the shrink run without a window.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "shrink/shrink.h"

struct CommandLine {
  std::string sizeText = "800";
  StorageChoice storage = StorageChoice::SubFolder;
  std::string outputFolder;  // --output-dir; empty when not given
  bool quiet = false;
  bool fast = false;
  std::string toExtension;  // --to; empty when not given
  int jobs = 0;  // 0: one per core
  std::vector<std::string> files;
};

inline constexpr int kExitAllWritten = 0;
inline constexpr int kExitSomeSkipped = 1;
inline constexpr int kExitUsage = 2;

std::string UsageLine();

// Fills `commandLine` from the arguments. Returns an exit status when the program must stop
// here: after --help or --version (0) or on a usage error (2, the message written to `err`).
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine, std::ostream& out,
                                    std::ostream& err);

// Shrinks the files of the command line: one line on `err` per skipped file (unless quiet),
// a progress line on `err` when `showProgress`, and the summary on `out`. Returns the exit status.
int RunShrink(const CommandLine& commandLine, std::ostream& out, std::ostream& err, bool showProgress);

// Parse and run on the process's streams; without file arguments hands over to `runWindow`.
// Returns the process exit status.
int RunCommandLine(int argc, char** argv, int (*runWindow)(int argc, char** argv));
