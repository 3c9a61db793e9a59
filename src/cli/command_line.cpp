#include "cli/command_line.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstdlib>
#include <iostream>

#include "cli/file_manager_actions.h"
#include "codecs/formats.h"
#include "shrink/folders.h"
#include "shrink/session.h"
#include "shrink/shown_name.h"

namespace {

// A size the run would ignore is a mistake on the command line, not a run that writes nothing.
std::optional<std::string> CheckSize(const std::string& sizeText) {
  if (sizeText.empty() || ParseShrinkSize(sizeText) < kSmallestShrinkSize)
    return "--size must be a number of pixels greater than 10, not \"" + sizeText + "\"";
  return std::nullopt;
}

// --to names a format by an extension; only formats that can be written are taken.
std::optional<std::string> CheckCopyFormat(const CommandLine& commandLine) {
  if (commandLine.toExtension.empty() || WritableFormatFor(commandLine.toExtension) != 0) return std::nullopt;
  std::string choices;
  for (const std::string& extension : WritableExtensions()) choices += (choices.empty() ? "" : ", ") + extension;
  return "--to must name a format pixtrim can write, not \"" + commandLine.toExtension + "\"; one of: " + choices;
}

// The window takes the size, the storage choice, the copies' format and files; the other options are about a
// command-line run and would be dropped without a word.
std::optional<std::string> CheckWindowOptions(const CommandLine& commandLine) {
  const char* runOnly = !commandLine.outputFolder.empty() ? "--output-dir"
                        : commandLine.jobs != 0           ? "--jobs"
                        : commandLine.fast                ? "--fast"
                        : commandLine.keepMetadata        ? "--keep-metadata"
                        : commandLine.stripLocation       ? "--strip-location"
                        : commandLine.quiet               ? "--quiet"
                        : commandLine.quality != 0        ? "--quality"
                        : commandLine.dryRun              ? "--dry-run"
                                                          : nullptr;
  if (runOnly == nullptr) return std::nullopt;
  return std::string(runOnly) + " needs files to shrink on the command line (the window does not take it)";
}

// What a run would write, file by file, without reading any of them: the copy's path, or why
// the file would be skipped before it is read.
int ShowPlannedCopies(const CommandLine& commandLine, std::ostream& out) {
  const int32_t size = ParseShrinkSize(commandLine.sizeText);
  std::vector<UnreadFolder> unread;
  const std::vector<std::string> paths = ExpandFolders(commandLine.files, nullptr, &unread);
  auto nextUnread = unread.begin();
  for (size_t index = 0; index < paths.size(); ++index) {
    const std::string& path = paths[index];
    std::string extension = GetFileExt(path);
    std::erase(extension, '.');
    if (nextUnread != unread.end() && nextUnread->index == index)
      out << ShownText(path) << ": would be skipped (" << (nextUnread++)->reason << ")\n";
    else if (TypeIdFromExtension(extension) == type_id::kNone)
      out << ShownText(path) << ": would be skipped (no picture format for this extension)\n";
    else
      out << ShownText(path) << " -> "
          << ShownText(OutputPathFor(path, size, commandLine.storage, commandLine.outputFolder, commandLine.toExtension))
          << "\n";
  }
  out << "dry run: nothing was read or written\n";
  return kExitAllWritten;
}

// The terminal's progress line: how many files have finished, in whatever order the workers
// finish them, redrawn a few times a second. Lines about single files go above it. Results
// come from the workers, ticks from the waiting thread: one lock keeps the lines whole.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool shown) : err_(err), shown_(shown) {}

  void Message(const std::string& text) {
    std::lock_guard lock(mutex_);
    ClearLocked();
    err_ << text << std::flush;
  }

  // The file whose result came last (results come in the order given).
  void Reported(const std::string& path) {
    std::lock_guard lock(mutex_);
    lastPath_ = path;
  }

  void Tick(const SessionProgress& progress) {
    std::lock_guard lock(mutex_);
    if (!shown_ || (drawn_ && progress.done == drawnDone_)) return;
    if (progress.listing) {
      err_ << "\r\033[Kfinding the pictures in the folders given..." << std::flush;
      drawn_ = true;
      drawnDone_ = SIZE_MAX;  // the first count is drawn over it
      return;
    }
    err_ << "\r\033[K[" << progress.done << "/" << progress.total << "] " << ShownText(lastPath_) << std::flush;
    drawn_ = true;
    drawnDone_ = progress.done;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    ClearLocked();
  }

 private:
  void ClearLocked() {
    if (!drawn_) return;
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  std::mutex mutex_;
  std::ostream& err_;
  const bool shown_;
  bool drawn_ = false;
  size_t drawnDone_ = 0;
  std::string lastPath_;
};

// Waits for the session's batch, drawing the progress line every tick meanwhile.
class BatchEnd {
 public:
  void Signal() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    signal_.notify_all();
  }
  void WaitDrawing(const ShrinkSession& session, ProgressLine& progress) {
    constexpr std::chrono::milliseconds kTick{100};
    std::unique_lock lock(mutex_);
    while (!signal_.wait_for(lock, kTick, [this] { return ended_; })) {
      lock.unlock();
      progress.Tick(session.Progress());
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool ended_ = false;
};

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
  return "usage: pixtrim [-s N] [--prefix | --subfolder | -o DIR] [--to FORMAT] [--quality N] [-j N] [--fast] [-q] "
         "[--keep-metadata [--strip-location]] [--dry-run] FILE...\n"
         "       pixtrim [--size N] [--prefix | --subfolder] [--to FORMAT] [--window [FILE...]]   (the window)\n"
         "       pixtrim --install-file-manager-actions";
}

std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app{"Makes smaller copies of pictures: the longer side of each copy becomes N pixels.", "pixtrim"};
  app.set_version_flag("--version", PIXTRIM_VERSION);
  auto* sizeOption =
      app.add_option("-s,--size", commandLine.sizeText, "Longer side of the copies in pixels (default 800)");
  bool prefix = false;
  bool subfolder = false;
  auto* prefixFlag = app.add_flag("--prefix", prefix, "Write N_NAME beside each source");
  auto* subfolderFlag = app.add_flag("--subfolder", subfolder, "Write N/NAME beside each source (default)");
  auto* outputOption = app.add_option("-o,--output-dir", commandLine.outputFolder,
                                      "Write every copy into DIR under its own name");
  outputOption->type_name("DIR");
  prefixFlag->excludes(subfolderFlag)->excludes(outputOption);
  subfolderFlag->excludes(outputOption);
  app.add_option("-j,--jobs", commandLine.jobs,
                 "Files shrunk at the same time (default: one per core, here " + std::to_string(AvailableCores()) +
                     ")")
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  app.add_flag("--fast", commandLine.fast,
               "Decode JPEG photos at a reduced scale first (1/2, 1/4 or 1/8, keeping at least twice "
               "the size): several times faster; same sizes and files, pixels differ slightly from "
               "the exact copies");
  auto* toOption = app.add_option("--to", commandLine.toExtension,
                                  "Write the copies in another format, named by its extension (jpg, png, webp, "
                                  "avif, heic, jxl, tif...); alpha is laid onto white where that format has none");
  toOption->type_name("FORMAT");
  app.add_flag("--keep-metadata", commandLine.keepMetadata,
               "Copy the EXIF and XMP of each source into its copy when the copy is JPEG, PNG, TIFF, WebP, "
               "JPEG 2000 (jp2), HEIF/HEIC, AVIF or JPEG XL: Orientation becomes 1, the pixel size the "
               "copy's, the thumbnail is dropped (the other formats get none). Without it a copy holds no "
               "EXIF, XMP or comment");
  app.add_flag("--strip-location", commandLine.stripLocation,
               "With --keep-metadata: leave every location property out of the copies (the GPS tags, and "
               "any EXIF or XMP property naming a position or a place, in any maker's schema)");
  app.add_flag("-q,--quiet", commandLine.quiet, "Do not name the files that were skipped, damaged or written "
               "without their metadata");
  app.add_option("--quality", commandLine.quality,
                 "Quality of JPEG copies and of the other lossy writers (JPEG 2000, JPEG in TIFF), 1 to 100 "
                 "(default 90)")
      ->check(CLI::Range(1, 100))
      ->type_name("N");
  app.add_flag("--dry-run", commandLine.dryRun, "Print which copy each file would give, and where; write nothing");
  app.add_flag("--window", commandLine.window,
               "Open the window (also without FILE); the files given are shrunk there as a drop");
  app.add_flag("--install-file-manager-actions", commandLine.installFileManagerActions,
               "Add Pixtrim's presets to the Nautilus and Thunar menus of this user, and say what was done");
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
  // "--to .jpg" is taken as "--to jpg".
  if (!commandLine.toExtension.empty() && commandLine.toExtension[0] == '.') commandLine.toExtension.erase(0, 1);
  if (*toOption && commandLine.toExtension.empty()) {
    err << "pixtrim: --to needs a format\n";
    return kExitUsage;
  }
  if (commandLine.sizeGiven) {
    if (const auto problem = CheckSize(commandLine.sizeText)) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  if (commandLine.files.empty() || commandLine.window) {
    if (const auto problem = CheckWindowOptions(commandLine) ? CheckWindowOptions(commandLine)
                                                             : CheckCopyFormat(commandLine)) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  return std::nullopt;
}

int RunShrink(const CommandLine& commandLine, std::ostream& out, std::ostream& err, bool showProgress) {
  for (const auto& problem : {CheckSize(commandLine.sizeText), CheckCopyFormat(commandLine)}) {
    if (problem) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  if (commandLine.dryRun) return ShowPlannedCopies(commandLine, out);
  BatchSettings settings;
  settings.storage = commandLine.storage;
  settings.outputFolder = commandLine.outputFolder;
  settings.options.fast = commandLine.fast;
  settings.options.quality = commandLine.quality;
  settings.options.toExtension = commandLine.toExtension;
  settings.options.keepMetadata = commandLine.keepMetadata;
  settings.options.stripLocation = commandLine.stripLocation;
  settings.jobs = commandLine.jobs;
  ProgressLine progress(err, showProgress);
  BatchEnd batchEnd;
  ShrinkSession session;
  SessionHandlers handlers;
  // Results arrive in drop order, whatever order the workers finish in; the progress line
  // counts the files finished.
  handlers.onResult = [&](size_t index, const ShrinkReport& report) {
    const std::string& path = session.Paths()[index];  // folders stand for the pictures found
    progress.Reported(path);
    progress.Tick(session.Progress());
    if (report.result == ShrinkResult::Cancelled || commandLine.quiet) return;
    if (report.result == ShrinkResult::Written && !report.damage.empty())
      progress.Message("pixtrim: damaged " + ShownText(path) + ": " + ShownText(report.damage) +
                       " (copy written from the part that could be read)\n");
    else if (report.result != ShrinkResult::Written)
      progress.Message("pixtrim: skipped " + ShownText(path) + ": " + ShownText(report.reason) + "\n");
    if (report.result == ShrinkResult::Written && !report.metadataLost.empty())
      progress.Message("pixtrim: metadata not kept " + ShownText(path) + ": " + ShownText(report.metadataLost) +
                       " (copy written without it)\n");
  };
  handlers.onDone = [&batchEnd] { batchEnd.Signal(); };
  SessionSummary summary;
  {
    InterruptStops interrupt(session);
    if (session.Start(commandLine.files, commandLine.sizeText, settings, std::move(handlers)) ==
        SessionStart::Started)
      batchEnd.WaitDrawing(session, progress);
    summary = session.Finish();
  }
  progress.Clear();
  const size_t notStarted = summary.notStarted;
  if (notStarted > 0)
    err << "pixtrim: interrupted; " << notStarted << (notStarted == 1 ? " file" : " files")
        << " not started\n";
  // Every file without a copy counts as skipped here, those an interrupt passed over too.
  const size_t written = summary.written;
  const size_t skipped = summary.NotWritten();
  const size_t damaged = summary.damaged.size();
  const size_t total = summary.given;  // the files named, folders counted by the pictures found in them
  out << total << (total == 1 ? " file" : " files") << " given, " << written
      << (written == 1 ? " copy" : " copies") << " written, " << skipped << " skipped";
  const size_t withoutMetadata = summary.withoutMetadata.size();
  if (damaged > 0) out << ", " << damaged << " from damaged " << (damaged == 1 ? "file" : "files");
  if (withoutMetadata > 0) out << ", " << withoutMetadata << " without the metadata asked for";
  out << "\n";
  return skipped == 0 && damaged == 0 && withoutMetadata == 0 ? kExitAllWritten : kExitSomeSkipped;
}

std::vector<std::string> WindowArguments(const CommandLine& commandLine) {
  std::vector<std::string> arguments;
  if (commandLine.sizeGiven) arguments.insert(arguments.end(), {"--size", commandLine.sizeText});
  if (commandLine.storageGiven)
    arguments.push_back(commandLine.storage == StorageChoice::Prefix ? "--prefix" : "--subfolder");
  if (!commandLine.toExtension.empty()) arguments.insert(arguments.end(), {"--to", commandLine.toExtension});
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
  if (commandLine.installFileManagerActions) return InstallFileManagerActionsForUser(std::cout, std::cerr);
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
