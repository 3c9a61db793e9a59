// The command-line front end: parses the arguments and runs the shrink run without a window.
// It never loads the window toolkit: when the window is wanted, it hands over to the window
// program with the settings the command line gave.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "shrink/shrink.h"

struct CommandLine {
  std::string sizeText = "800";  // one size or a comma list of them (see copy_size.h)
  bool sizeGiven = false;  // --size was named: the window takes it over its remembered size
  StorageChoice storage = StorageChoice::SubFolder;
  bool storageGiven = false;  // --prefix or --subfolder was named
  std::string outputFolder;   // --output-dir; empty when not given
  bool quiet = false;
  bool fast = false;
  bool keepMetadata = false;   // --keep-metadata
  bool stripLocation = false;  // --strip-location
  bool shrinkOnly = false;     // --shrink-only
  bool keepDate = false;       // --keep-date
  uint64_t maxFileBytes = 0;   // --max-file-size; 0 when not given
  bool firstFrame = false;     // --first-frame
  std::string toExtension;  // --to; empty when not given
  bool window = false;  // --window: the files go to the window as a drop
  bool dryRun = false;  // --dry-run: say where each copy would go, write nothing
  bool installFileManagerActions = false;  // --install-file-manager-actions
  int quality = 0;      // --quality; 0: the writers' own default
  int jobs = 0;         // 0: one per core
  std::vector<std::string> files;
  std::string filesFrom;      // --files-from: a list of names, "-" for standard input; empty when not given
  bool nulSeparated = false;  // --null: the list's names end with NUL rather than a newline
  bool json = false;          // --json: a JSON line per file and a summary line on standard output
  uint32_t shardIndex = 0;    // --shard I/N
  uint32_t shardCount = 1;
  bool skipExisting = false;  // --skip-existing
  std::string watchFolder;    // --watch; empty when not given
  bool recursive = false;     // --recursive, with --watch
  int settleMs = 1000;        // --settle, with --watch
};

// The exit statuses, the same with --json.
inline constexpr int kExitAllWritten = 0;   // every file got its copy, or had it up to date
inline constexpr int kExitSomeSkipped = 1;  // some file was skipped, damaged or written without its metadata
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130;    // stopped by SIGINT or SIGTERM (files being read got no copy)

std::string UsageLine();

// Fills `commandLine` from the arguments. Returns an exit status when the program must stop
// here: after --help or --version (0) or on a usage error (2, the message written to `err`).
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine, std::ostream& out,
                                    std::ostream& err);

// Shrinks the files of the command line: one line on `err` per skipped file (unless quiet),
// a progress line on `err` when `showProgress`, and the summary on `out`. Returns the exit status.
int RunShrink(const CommandLine& commandLine, std::ostream& out, std::ostream& err, bool showProgress);

// The arguments the window program is started with: the settings the command line named
// (the others are the window's own) and the files it treats as a drop.
std::vector<std::string> WindowArguments(const CommandLine& commandLine);

// How the command line reaches the window.
struct WindowStarter {
  // Whether there is a display to open it on.
  std::function<bool()> available;
  // Opens the window with these arguments; returns the exit status (normally it does not
  // return: the window program takes the process over).
  std::function<int(const std::vector<std::string>& arguments)> open;
};

// A display named in the environment (X11, Wayland, or a Qt platform chosen by hand).
bool DisplayNamedInEnvironment();

// Parse and run on the process's streams; without file arguments, or with --window, hands
// over to the window when there is a display. Returns the process exit status.
int RunCommandLine(int argc, char** argv, const WindowStarter& window);
