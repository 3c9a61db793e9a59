#include "cli/command_line.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>

#include "shrink/session.h"

namespace {

// A size the run would ignore is a mistake on the command line, not a run that writes nothing.
std::optional<std::string> CheckSize(const std::string& sizeText) {
  if (sizeText.empty() || ParseShrinkSize(sizeText) < kSmallestShrinkSize)
    return "--size must be a number of pixels greater than 10, not \"" + sizeText + "\"";
  return std::nullopt;
}

// With one output folder two sources of the same name would overwrite each other's copy.
std::optional<std::string> CheckDistinctNames(const CommandLine& commandLine) {
  if (commandLine.outputFolder.empty()) return std::nullopt;
  std::map<std::string, std::string> firstWithName;
  for (const std::string& path : commandLine.files) {
    const std::string name = GetFileNameExt(path);
    auto [it, inserted] = firstWithName.emplace(name, path);
    if (!inserted)
      return "\"" + it->second + "\" and \"" + path + "\" would both be written to " +
             OutputPathFor(path, 0, commandLine.storage, commandLine.outputFolder);
  }
  return std::nullopt;
}

// The window takes the size, the storage choice and files; the other options are about a
// command-line run and would be dropped without a word.
std::optional<std::string> CheckWindowOptions(const CommandLine& commandLine) {
  const char* runOnly = !commandLine.outputFolder.empty() ? "--output-dir"
                        : commandLine.jobs != 0           ? "--jobs"
                        : commandLine.fast                ? "--fast"
                        : commandLine.quiet               ? "--quiet"
                                                          : nullptr;
  if (runOnly == nullptr) return std::nullopt;
  return std::string(runOnly) + " needs files to shrink on the command line (the window does not take it)";
}

void ShowProgress(std::ostream& err, size_t done, size_t total, const std::string& path) {
  err << "\r\033[K[" << done << "/" << total << "] " << path << std::flush;
}

void ClearProgress(std::ostream& err) { err << "\r\033[K" << std::flush; }

// The session being run, for the interrupt handler: the first Ctrl-C lets the files in work
// finish (no half-written copy is left) and starts no other; a second one ends the program.
std::atomic<ShrinkSession*> g_session = nullptr;

void StopOnInterrupt(int signal) {
  if (ShrinkSession* session = g_session.load()) session->Stop();
  ::signal(signal, SIG_DFL);
}

class InterruptStops {
 public:
  explicit InterruptStops(ShrinkSession& session) {
    static_assert(std::atomic<ShrinkSession*>::is_always_lock_free, "read in a signal handler");
    g_session = &session;
    previousInt_ = ::signal(SIGINT, StopOnInterrupt);
    previousTerm_ = ::signal(SIGTERM, StopOnInterrupt);
  }
  ~InterruptStops() {
    ::signal(SIGINT, previousInt_);
    ::signal(SIGTERM, previousTerm_);
    g_session = nullptr;
  }
  InterruptStops(const InterruptStops&) = delete;
  InterruptStops& operator=(const InterruptStops&) = delete;

 private:
  void (*previousInt_)(int);
  void (*previousTerm_)(int);
};

}  // namespace

std::string UsageLine() {
  return "usage: pixtrim [--size N] [--prefix | --subfolder | --output-dir DIR] [--jobs N] [--fast] [--quiet] "
         "FILE...\n"
         "       pixtrim [--size N] [--prefix | --subfolder] [--window [FILE...]]   (the window)";
}

std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app{"Makes smaller copies of pictures: the longer side of each copy becomes N pixels.", "pixtrim"};
  app.set_version_flag("--version", PIXTRIM_VERSION);
  auto* sizeOption =
      app.add_option("--size", commandLine.sizeText, "Longer side of the copies in pixels (default 800)");
  bool prefix = false;
  bool subfolder = false;
  auto* prefixFlag = app.add_flag("--prefix", prefix, "Write N_NAME beside each source");
  auto* subfolderFlag = app.add_flag("--subfolder", subfolder, "Write N/NAME beside each source (default)");
  auto* outputOption = app.add_option("--output-dir", commandLine.outputFolder,
                                      "Write every copy into DIR under its own name");
  outputOption->type_name("DIR");
  prefixFlag->excludes(subfolderFlag)->excludes(outputOption);
  subfolderFlag->excludes(outputOption);
  app.add_option("--jobs", commandLine.jobs,
                 "Files shrunk at the same time (default: one per core, here " + std::to_string(AvailableCores()) +
                     ")")
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  app.add_flag("--fast", commandLine.fast,
               "Decode JPEG photos at a reduced scale first (1/2, 1/4 or 1/8, keeping at least twice "
               "the size): several times faster; same sizes and files, pixels differ slightly from "
               "the exact copies");
  app.add_flag("--quiet", commandLine.quiet, "Do not name the files that were skipped");
  app.add_flag("--window", commandLine.window,
               "Open the window (also without FILE); the files given are shrunk there as a drop");
  app.add_option("FILE", commandLine.files, "Pictures to shrink");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return kExitUsage;
  }
  commandLine.storage = prefix ? StorageChoice::Prefix : StorageChoice::SubFolder;
  commandLine.storageGiven = prefix || subfolder;
  commandLine.sizeGiven = sizeOption->count() > 0;
  if (*outputOption && commandLine.outputFolder.empty()) {
    err << "pixtrim: --output-dir needs a folder\n";
    return kExitUsage;
  }
  if (commandLine.sizeGiven) {
    if (const auto problem = CheckSize(commandLine.sizeText)) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  if (commandLine.files.empty() || commandLine.window) {
    if (const auto problem = CheckWindowOptions(commandLine)) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  return std::nullopt;
}

int RunShrink(const CommandLine& commandLine, std::ostream& out, std::ostream& err, bool showProgress) {
  for (const auto& problem : {CheckSize(commandLine.sizeText), CheckDistinctNames(commandLine)}) {
    if (problem) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  const size_t total = commandLine.files.size();
  BatchSettings settings;
  settings.storage = commandLine.storage;
  settings.outputFolder = commandLine.outputFolder;
  settings.options.fast = commandLine.fast;
  settings.jobs = commandLine.jobs;
  SessionHandlers handlers;
  // Results arrive in drop order, whatever order the workers finish in.
  handlers.onResult = [&](size_t index, const ShrinkReport& report) {
    const std::string& path = commandLine.files[index];
    if (report.result == ShrinkResult::Written) {
      if (showProgress) ShowProgress(err, index + 1, total, path);
      return;
    }
    if (report.result == ShrinkResult::Cancelled) return;
    if (showProgress) ClearProgress(err);
    if (!commandLine.quiet) err << "pixtrim: skipped " << path << ": " << report.reason << "\n";
  };
  ShrinkSession session;
  SessionSummary summary;
  {
    InterruptStops interrupt(session);
    session.Start(commandLine.files, commandLine.sizeText, settings, std::move(handlers));
    summary = session.Finish();
  }
  if (showProgress) ClearProgress(err);
  const size_t notStarted = summary.notStarted;
  if (notStarted > 0)
    err << "pixtrim: interrupted; " << notStarted << (notStarted == 1 ? " file" : " files")
        << " not started\n";
  // Every file without a copy counts as skipped here, those an interrupt passed over too.
  const size_t written = summary.written;
  const size_t skipped = summary.NotWritten();
  out << total << (total == 1 ? " file" : " files") << " given, " << written
      << (written == 1 ? " copy" : " copies") << " written, " << skipped << " skipped\n";
  return skipped == 0 ? kExitAllWritten : kExitSomeSkipped;
}

std::vector<std::string> WindowArguments(const CommandLine& commandLine) {
  std::vector<std::string> arguments;
  if (commandLine.sizeGiven) arguments.insert(arguments.end(), {"--size", commandLine.sizeText});
  if (commandLine.storageGiven)
    arguments.push_back(commandLine.storage == StorageChoice::Prefix ? "--prefix" : "--subfolder");
  if (!commandLine.files.empty()) {
    arguments.push_back("--");
    arguments.insert(arguments.end(), commandLine.files.begin(), commandLine.files.end());
  }
  return arguments;
}

bool DisplayNamedInEnvironment() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

int RunCommandLine(int argc, char** argv, const WindowStarter& window) {
  CommandLine commandLine;
  if (const auto status = ParseCommandLine(argc, argv, commandLine, std::cout, std::cerr)) return *status;
  if (commandLine.files.empty() || commandLine.window) {
    if (!window.available()) {
      std::cerr << "pixtrim: no display to open the window on; name the pictures to shrink them here:\n"
                << UsageLine() << "\n";
      return kExitUsage;
    }
    return window.open(WindowArguments(commandLine));
  }
  const bool showProgress = !commandLine.quiet && ::isatty(STDERR_FILENO);
  return RunShrink(commandLine, std::cout, std::cerr, showProgress);
}
