/*
 * Turns the program's arguments into a run in the terminal or a start of the window. Parsing fills
 * a CommandLine and refuses options that do not fit together; it gives an exit status only when
 * the program should end there. A run makes batch settings and a session from it, prints results
 * from the session's handlers while the calling thread draws progress, and forms the summary and
 * exit status once the batch has ended. The progress line and the end signal each have a lock,
 * since workers and the calling thread both use them.
 */
#include "cli/command_line.h"

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/file_manager_actions.h"
#include "cli/json_lines.h"
#include "codecs/formats.h"
#include "shrink/copy_fingerprint.h"
#include "shrink/folders.h"
#include "shrink/name_sources.h"
#include "shrink/session.h"
#include "shrink/shown_name.h"
#include "shrink/size_bound.h"
#include "shrink/watched_folder.h"

namespace {

// A size the run would ignore is a mistake on the command line, not a run that writes nothing.
std::optional<std::string> CheckSize(const std::string& sizeText) {
  // Only whether the text parses matters here; SettingsFrom parses it again to get the sizes
  // themselves.
  const ParsedSizes parsed = ParseCopySizes(sizeText);
  if (parsed.Ok()) return std::nullopt;
  return "--size \"" + sizeText + "\": " + parsed.problem + "; a size is " + kSizeFormsText;
}

// --to names a format by an extension; only formats that can be written are taken.
std::optional<std::string> CheckCopyFormat(const CommandLine& commandLine) {
  // An empty extension means that no format was asked for, which is fine; 0 is the answer for an
  // extension that cannot be written.
  if (commandLine.toExtension.empty() || WritableFormatFor(commandLine.toExtension) != 0) return std::nullopt;
  std::string choices;
  for (const std::string& extension : WritableExtensions()) choices += (choices.empty() ? "" : ", ") + extension;
  return "--to must name a format pixtrim can write, not \"" + commandLine.toExtension + "\"; one of: " + choices;
}

// The window takes the size, the storage choice, the copies' format and files; the other options are about a
// command-line run and would be dropped without a word.
std::optional<std::string> CheckWindowOptions(const CommandLine& commandLine) {
  // The first option set in this chain is the one named: with both --jobs and --quiet given, the
  // message speaks of --jobs. A new option that only a run understands needs a line here, or the
  // window would drop it silently. A shard of 0/1 passes, because a count of 1 divides nothing.
  const char* runOnly = !commandLine.outputFolder.empty() ? "--output-dir"
                        : commandLine.jobs != 0           ? "--jobs"
                        : commandLine.fast                ? "--fast"
                        : commandLine.keepMetadata        ? "--keep-metadata"
                        : commandLine.stripLocation       ? "--strip-location"
                        : commandLine.shrinkOnly          ? "--shrink-only"
                        : commandLine.keepDate            ? "--keep-date"
                        : commandLine.maxFileBytes != 0   ? "--max-file-size"
                        : commandLine.firstFrame          ? "--first-frame"
                        : commandLine.quiet               ? "--quiet"
                        : commandLine.quality != 0        ? "--quality"
                        : commandLine.dryRun              ? "--dry-run"
                        : commandLine.nulSeparated        ? "--null"
                        : commandLine.json                ? "--json"
                        : commandLine.shardCount > 1      ? "--shard"
                        : commandLine.skipExisting        ? "--skip-existing"
                        : commandLine.recursive           ? "--recursive"
                                                          : nullptr;
  if (runOnly == nullptr) return std::nullopt;
  return std::string(runOnly) + " needs files to shrink on the command line (the window does not take it)";
}

// Does not look at whether the size text parsed, so the caller has to do that first, as RunShrink
// does with CheckSize.
BatchSettings SettingsFrom(const CommandLine& commandLine) {
  BatchSettings settings;
  settings.sizes = ParseCopySizes(commandLine.sizeText).sizes;
  settings.storage = commandLine.storage;
  settings.outputFolder = commandLine.outputFolder;
  settings.options.fast = commandLine.fast;
  settings.options.quality = commandLine.quality;
  settings.options.toExtension = commandLine.toExtension;
  settings.options.keepMetadata = commandLine.keepMetadata;
  settings.options.stripLocation = commandLine.stripLocation;
  settings.options.shrinkOnly = commandLine.shrinkOnly;
  settings.options.keepDate = commandLine.keepDate;
  settings.options.maxFileBytes = commandLine.maxFileBytes;
  settings.dryRun = commandLine.dryRun;
  settings.options.firstFrame = commandLine.firstFrame;
  settings.jobs = commandLine.jobs;
  // Watching implies --skip-existing, so that starting the watch again does not make the copies of
  // an earlier run a second time.
  settings.skipExisting = commandLine.skipExisting || !commandLine.watchFolder.empty();
  settings.shardIndex = commandLine.shardIndex;
  settings.shardCount = commandLine.shardCount;
  return settings;
}

// Where the names of a run read as it comes are taken from; null for a list given whole (the
// files named on the command line, without --shard). Sets `problem` when the list or folder
// cannot be had.
std::unique_ptr<NameSource> NamesFor(const CommandLine& commandLine, const BatchSettings& settings,
                                     NameList*& list, std::string& problem, std::ostream& err) {
  // Set only for a name list, and then points into the source returned. It does not own it: the
  // pointer is good only as long as whoever takes the source keeps it.
  list = nullptr;
  if (!commandLine.watchFolder.empty()) {
    WatchSettings watch;
    watch.folder = commandLine.watchFolder;
    watch.recursive = commandLine.recursive;
    watch.settle = std::chrono::milliseconds(commandLine.settleMs);
    std::unique_ptr<WatchedFolder> folder = WatchedFolder::Open(watch, settings, problem);
    // Sub-folders that cannot be watched are only a warning and the run goes on; a folder that
    // cannot be opened at all gives null here, with the reason left in problem.
    if (folder && folder->Unwatched() > 0)
      err << "pixtrim: " << folder->Unwatched() << (folder->Unwatched() == 1 ? " sub-folder" : " sub-folders")
          << " of " << ShownText(watch.folder) << " cannot be watched: " << folder->UnwatchedReason()
          << " (the pictures there now are shrunk, those that land later are not)\n";
    return folder;
  }
  if (!commandLine.filesFrom.empty()) {
    std::unique_ptr<NameList> names =
        NameList::Open(commandLine.filesFrom, commandLine.nulSeparated ? '\0' : '\n', problem);
    // The right side is built before the assignment, so the reason that Open left in problem
    // survives at the end of the new text.
    if (!names) problem = "cannot read the list " + commandLine.filesFrom + ": " + problem;
    list = names.get();
    return names;
  }
  // A shard of the files named on the command line is read as a stream too; with a count of 1 the
  // plain list is used.
  if (commandLine.shardCount > 1) return std::make_unique<GivenNames>(commandLine.files);
  return nullptr;
}

// What a dry run says of each copy: where it would go and its pixel size, or why the run
// would not make it.
std::string PlannedLine(const ShrinkReport& report, const BatchSettings& settings) {
  // Names go through ShownText before they are printed, here and in the other messages about
  // files.
  const std::string source = ShownText(report.source);
  switch (report.result) {
    // In a dry run Written stands for a copy that would be made. A 640x480 picture kept at its own
    // size ends in "(640x480, its own size)"; with a byte limit the pixel size is only an upper
    // bound, which the last part says.
    case ShrinkResult::Written: {
      std::string line = source + " -> " + ShownText(report.outputPath) + " (" + std::to_string(report.width) + "x" +
                         std::to_string(report.height);
      if (report.ownSize) line += ", its own size";
      if (settings.options.maxFileBytes > 0) line += ", or smaller to stay within " + ShownBytes(settings.options.maxFileBytes);
      return line + ")\n";
    }
    case ShrinkResult::Unchanged:
      return source + " -> " + ShownText(report.outputPath) + " (up to date, left as it is)\n";
    // A file passed over by an interrupt gets no line; the empty text is written as it is.
    case ShrinkResult::Cancelled:
      return "";
    default:
      return source + ": would be skipped (" + ShownText(report.reason) + ")\n";
  }
}

// The terminal's progress line: how many files have finished, in whatever order the workers
// finish them, redrawn a few times a second. Lines about single files go above it. Results
// come from the workers, ticks from the waiting thread: one lock keeps the lines whole.
class ProgressLine {
 public:
  // With shown false nothing is ever drawn, so drawn_ stays false and no control sequence reaches
  // err; messages still get through.
  ProgressLine(std::ostream& err, bool shown) : err_(err), shown_(shown) {}

  // Wipes the progress line before writing, and the next Tick draws it again because drawn_ is
  // then false. The text brings its own line end; an empty one just wipes the line.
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

  // The workers and the waiting thread each read the progress before taking the lock: a count
  // read before a higher one was drawn is not drawn, so that the line never counts back.
  void Tick(const SessionProgress& progress) {
    // Three cases draw nothing: no line wanted, the same count already on screen, or a count older
    // than one drawn. With 5 drawn, a thread arriving late with 4 is turned away; after a Message
    // wiped the line, 5 may be drawn again, since only lower counts are refused.
    std::lock_guard lock(mutex_);
    if (!shown_ || (drawn_ && progress.done == drawnDone_) || progress.done < mostDone_) return;
    if (progress.listing) {
      err_ << "\r\033[Kfinding the pictures in the folders given..." << std::flush;
      drawn_ = true;
      drawnDone_ = SIZE_MAX;  // the first count is drawn over it
      return;
    }
    // The carriage return goes back to the start and the escape sequence erases to the end of the
    // line, so a short name leaves no tail of a longer one. While files are still being counted
    // the total carries a plus, as in "[3/10+]".
    err_ << "\r\033[K[" << progress.done << "/" << progress.total << (progress.counting ? "+" : "") << "] "
         << ShownText(lastPath_) << std::flush;
    drawn_ = true;
    drawnDone_ = progress.done;
    mostDone_ = progress.done;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    ClearLocked();
  }

 private:
  // Call with mutex_ held. It must not take the lock itself: std::mutex is not recursive, and
  // Message and Clear already hold it.
  void ClearLocked() {
    if (!drawn_) return;
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  // Guards the fields below and keeps the writes to err_ made through this class from mixing.
  std::mutex mutex_;
  std::ostream& err_;
  const bool shown_;
  bool drawn_ = false;
  // The count in the line on screen, meaningful only while drawn_ is true; SIZE_MAX while the line
  // tells of finding pictures.
  size_t drawnDone_ = 0;
  size_t mostDone_ = 0;  // the highest count drawn
  std::string lastPath_;
};

// Waits for the session's batch, drawing the progress line every tick meanwhile.
class BatchEnd {
 public:
  // The flag stays set, so a batch that ends before WaitDrawing is entered is not missed. It is
  // set under the lock: otherwise the waiter could test it, find it false and go to sleep just
  // after the notification.
  void Signal() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    signal_.notify_all();
  }
  // Returns only after Signal and has no time limit of its own, so call it only for a batch that
  // was started.
  void WaitDrawing(const ShrinkSession& session, ProgressLine& progress) {
    constexpr std::chrono::milliseconds kTick{100};
    std::unique_lock lock(mutex_);
    // wait_for gives the flag's value: false after 100 ms without an end, which draws once more,
    // and true as soon as the batch has ended, even between two ticks.
    while (!signal_.wait_for(lock, kTick, [this] { return ended_; })) {
      // Released while drawing, so that a slow terminal does not hold up the worker that calls
      // Signal.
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

// The session being run, for the interrupt handler: the first Ctrl-C stops the files being read
// between two rows (they get no copy; no half-written copy is left) and starts no other; a
// second one ends the program.
std::atomic<ShrinkSession*> g_session = nullptr;

// Puts the default action back for the signal received only. A second SIGINT therefore ends the
// program, while a SIGTERM after one SIGINT still comes here and asks the session to stop again.
void StopOnInterrupt(int signal) {
  if (ShrinkSession* session = g_session.load()) session->Stop();
  ::signal(signal, SIG_DFL);
}

// Routes SIGINT and SIGTERM to one session for as long as this object lives, then puts the earlier
// handlers back. There is a single g_session, so two of these must not overlap, and the session
// has to outlive the object.
class InterruptStops {
 public:
  explicit InterruptStops(ShrinkSession& session) {
    // An atomic built on a lock could hang if the signal came while the interrupted thread held
    // that lock.
    static_assert(std::atomic<ShrinkSession*>::is_always_lock_free, "read in a signal handler");
    // Set before the handlers go in, so that a signal arriving right away already finds the
    // session.
    g_session = &session;
    previousInt_ = ::signal(SIGINT, StopOnInterrupt);
    previousTerm_ = ::signal(SIGTERM, StopOnInterrupt);
  }
  ~InterruptStops() {
    ::signal(SIGINT, previousInt_);
    ::signal(SIGTERM, previousTerm_);
    // Cleared last: were it done before the old handlers are back, a signal in between would find
    // no session and be lost.
    g_session = nullptr;
  }
  InterruptStops(const InterruptStops&) = delete;
  InterruptStops& operator=(const InterruptStops&) = delete;

 private:
  void (*previousInt_)(int);
  void (*previousTerm_)(int);
};

// "I/N": shard I of N, counted from 0.
std::optional<std::string> ParseShard(const std::string& text, CommandLine& commandLine) {
  // Takes digits only, since stoul would also accept a sign, leading spaces or trailing text. Nine
  // digits reach 999999999, which fits in uint32_t, so the conversion neither throws nor loses
  // bits.
  const auto number = [](const std::string& digits, uint32_t& value) {
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = uint32_t(std::stoul(digits));
    return true;
  };
  // "2/8" splits into 2 and 8 and is taken. "8/8" fails because the index must be below the count,
  // "3" has no slash, and "1/2/3" fails because the part after the first slash, "2/3", is not all
  // digits.
  const size_t slash = text.find('/');
  uint32_t index = 0;
  uint32_t count = 0;
  if (slash == std::string::npos || !number(text.substr(0, slash), index) || !number(text.substr(slash + 1), count) ||
      count == 0 || index >= count)
    return "--shard must be I/N with 0 <= I < N (shards counted from 0), not \"" + text + "\"";
  // Written only after every check has passed, so a refused text leaves the command line's shard
  // as it was.
  commandLine.shardIndex = index;
  commandLine.shardCount = count;
  return std::nullopt;
}

// Nothing to shrink here (no file, list or folder), or the window asked for.
bool WantsTheWindow(const CommandLine& commandLine) {
  // Also true for --install-file-manager-actions without files, which is why RunCommandLine looks
  // at that flag first.
  return commandLine.window ||
         (commandLine.files.empty() && commandLine.filesFrom.empty() && commandLine.watchFolder.empty());
}

}  // namespace

// Kept by hand beside the options declared in ParseCommandLine: one added or renamed there has to
// be changed here as well.
std::string UsageLine() {
  return "usage: pixtrim [-s SIZE] [--prefix | --subfolder | -o DIR] [--to FORMAT] [--quality N] [--shrink-only] "
         "[--max-file-size BYTES] [--keep-date] [-j N] [--fast] [-q] [--keep-metadata [--strip-location]] [--dry-run] "
         "[--json] [--skip-existing] [--shard I/N] FILE...\n"
         "       pixtrim [OPTIONS] --files-from FILE|- [--null]\n"
         "       pixtrim [OPTIONS] --watch DIR [--recursive] [--settle MS]\n"
         "       pixtrim [--size SIZE] [--prefix | --subfolder] [--to FORMAT] [--window [FILE...]]   (the window)\n"
         "       pixtrim --install-file-manager-actions";
}

namespace {

// Each option as `--size SIZE`: the texts say what the value is and what goes with what,
// without CLI11's notes of types, ranges and exclusions.
class HelpFormatter : public CLI::Formatter {
 public:
  // Replaces CLI11's own text after an option's name. "N:INT in [1 - 100]" is cut at the colon to
  // "N"; a type name without a colon is kept whole.
  std::string make_option_opts(const CLI::Option* option) const override {
    // Without what the checks add to it (":INT in [1 - 256]").
    const std::string type = option->get_type_name().substr(0, option->get_type_name().find(':'));
    // An option without a type name, such as a flag, gets no text and no stray space.
    return type.empty() ? std::string() : " " + type;
  }
};

// Shows results of the default size and storage choice, so a change to those defaults has to be
// made here too.
constexpr const char* kExamples =
    "Examples:\n"
    "  pixtrim ~/Pictures                 an 800-pixel copy of every photo, in 800/ beside it\n"
    "  pixtrim -s 50% --prefix IMG_1.jpg  50%_IMG_1.jpg beside it, half as wide and as high\n"
    "  pixtrim -s 1024,2048 -o small --to jpg --max-file-size 500K DCIM\n"
    "                                     JPEG copies of at most 500 KB in small/1024/DCIM/...\n"
    "                                     and small/2048/DCIM/...";

}  // namespace

// Gives nothing when the program should go on, and otherwise the status to end with. The options
// are bound to the fields of commandLine, so one that is not given leaves its field alone. CLI11
// checks the ranges and most of the exclusions; what it is not told of is checked after the parse.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& commandLine, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app{"Makes smaller copies of pictures (by default 800 pixels on the longer side).", "pixtrim"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer(kExamples);
  app.set_version_flag("--version", PIXTRIM_VERSION);
  // The pointers kept from add_option serve to tie options together or to ask after the parse
  // whether one was given.
  auto* sizeOption = app.add_option("-s,--size", commandLine.sizeText,
                                    "800 (the longer side), 50%, 1920x1080 (fits in the box)\n"
                                    "or a list 800,1600: one copy per size (default 800)");
  sizeOption->type_name("SIZE");
  // Two plain flags during the parse, joined into one storage choice after it; both stay false
  // when neither is given.
  bool prefix = false;
  bool subfolder = false;
  auto* prefixFlag = app.add_flag("--prefix", prefix, "Write SIZE_NAME beside each source");
  auto* subfolderFlag = app.add_flag("--subfolder", subfolder, "Write SIZE/NAME beside each source (default)");
  auto* outputOption = app.add_option("-o,--output-dir", commandLine.outputFolder,
                                      "Write the copies into DIR; a folder given keeps its\n"
                                      "sub-folders there, each size its own with a list");
  outputOption->type_name("DIR");
  // CLI11 applies an exclusion in both directions, so these three calls cover every pair of
  // --prefix, --subfolder and --output-dir.
  prefixFlag->excludes(subfolderFlag)->excludes(outputOption);
  subfolderFlag->excludes(outputOption);
  auto* toOption = app.add_option("--to", commandLine.toExtension,
                                  "Write the copies as jpg, png, webp, avif, heic, jxl,\n"
                                  "tif... (an extension of the format table)");
  toOption->type_name("FORMAT");
  // The range leaves out 0, so 0 can stand for "not given", which CheckWindowOptions relies on;
  // --jobs works the same way.
  app.add_option("--quality", commandLine.quality, "Quality of the lossy writers, 1 to 100 (default 90)")
      ->check(CLI::Range(1, 100))
      ->type_name("N");
  app.add_flag("--shrink-only", commandLine.shrinkOnly,
               "Copy a picture already within the size at its own\nsize: never enlarge");
  // Taken as text because of the K, M and G endings, and turned into bytes after the parse.
  std::string maxFileSizeText;
  auto* maxFileSizeOption = app.add_option("--max-file-size", maxFileSizeText,
                                           "At most this much a copy (500K, 2M): a lower quality,\n"
                                           "then fewer pixels, never silently more");
  maxFileSizeOption->type_name("BYTES");
  app.add_flag("--keep-date", commandLine.keepDate, "Give each copy its source's modified time");
  app.add_flag("--keep-metadata", commandLine.keepMetadata,
               "Keep the EXIF and XMP (Orientation 1, the copy's\nsize, no thumbnail)");
  app.add_flag("--strip-location", commandLine.stripLocation,
               "With --keep-metadata: leave every location out");
  app.add_flag("--first-frame", commandLine.firstFrame,
               "Copy only the first frame of animations (GIF, APNG,\nWebP), in every format");
  app.add_option("-j,--jobs", commandLine.jobs,
                 "Files shrunk at the same time (default: one per\ncore, here " +
                     std::to_string(AvailableCores()) + ")")
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  app.add_flag("--fast", commandLine.fast,
               "Decode JPEG photos and still WebPs at 1/2, 1/4 or 1/8\nfirst: faster, pixels differ slightly");
  app.add_flag("-q,--quiet", commandLine.quiet, "Print nothing when all went well; name no file");
  app.add_flag("--dry-run", commandLine.dryRun,
               "Say which copies would be made, where and how large,\nand which skipped; write nothing");
  auto* filesFromOption = app.add_option("--files-from", commandLine.filesFrom,
                                         "Take the names from FILE (- for standard input),\none a line, as they come");
  filesFromOption->type_name("FILE");
  auto* nullFlag = app.add_flag("-0,--null", commandLine.nulSeparated,
                                "With --files-from: names end with NUL (find -print0)");
  app.add_flag("--json", commandLine.json, "A JSON object per copy on standard output as it is\nmade, then a summary");
  std::string shardText;
  auto* shardOption = app.add_option("--shard", shardText, "Take only shard I of N (0 <= I < N), by the copy's path");
  shardOption->type_name("I/N");
  app.add_flag("--skip-existing", commandLine.skipExisting,
               "Leave alone each copy made from the same source\nwith the same settings");
  auto* watchOption = app.add_option("--watch", commandLine.watchFolder,
                                     "Shrink the pictures in DIR, then each one that lands\nthere, until stopped");
  watchOption->type_name("DIR");
  auto* recursiveFlag = app.add_flag("-r,--recursive", commandLine.recursive, "With --watch: its sub-folders too");
  auto* settleOption = app.add_option("--settle", commandLine.settleMs,
                                      "With --watch: how long a file must be left alone\n"
                                      "before it is taken (default 1000)");
  // From 0 to 3600000 ms, which is one hour.
  settleOption->check(CLI::Range(0, 3600000))->type_name("MS");
  app.add_flag("--window", commandLine.window, "Open the window; the files given are shrunk there");
  app.add_flag("--install-file-manager-actions", commandLine.installFileManagerActions,
               "Add the presets to this user's Nautilus and Thunar menus");
  auto* filesOption = app.add_option("FILE", commandLine.files, "Pictures to shrink; a folder stands for its own");
  filesOption->type_name("...");
  // Names come from one place only: a list, a watched folder or the command line. These exclusions
  // cover the three pairs.
  filesFromOption->excludes(filesOption)->excludes(watchOption);
  watchOption->excludes(filesOption);
  nullFlag->needs(filesFromOption);
  recursiveFlag->needs(watchOption);
  settleOption->needs(watchOption);
  try {
    // CLI11 reports --help and --version as exceptions derived from ParseError. They are caught
    // before the general case, or asking for help would end with the usage error status.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own status is dropped in favour of the one used for
    // all command-line mistakes.
    app.exit(e, out, err);
    return kExitUsage;
  }
  // An option tests true when it was given, whatever its value, so a text that cannot be read is
  // refused instead of being taken for an absent option.
  if (*shardOption) {
    if (const auto problem = ParseShard(shardText, commandLine)) {
      err << "pixtrim: " << *problem << "\n";
      return kExitUsage;
    }
  }
  if (*maxFileSizeOption) {
    const std::optional<uint64_t> bytes = ParseByteCount(maxFileSizeText);
    if (!bytes) {
      err << "pixtrim: --max-file-size must be a number of bytes, or of K, M or G (500K, 2M), not \""
          << maxFileSizeText << "\"\n";
      return kExitUsage;
    }
    commandLine.maxFileBytes = *bytes;
  }
  if (commandLine.window && (*filesFromOption || *watchOption)) {
    err << "pixtrim: --window takes files named on the command line, not --files-from or --watch\n";
    return kExitUsage;
  }
  if (commandLine.dryRun && *watchOption) {
    err << "pixtrim: --dry-run cannot be used with --watch\n";
    return kExitUsage;
  }
  // storageGiven and sizeGiven tell a choice from a default: only what was named is passed on to
  // the window, which otherwise keeps its own settings.
  commandLine.storage = prefix ? StorageChoice::Prefix : StorageChoice::SubFolder;
  commandLine.storageGiven = prefix || subfolder;
  commandLine.sizeGiven = sizeOption->count() > 0;
  // Further on an empty folder means that no --output-dir was given, so an empty value has to be
  // caught here, or the copies would go beside their sources without a word.
  if (*outputOption && commandLine.outputFolder.empty()) {
    err << "pixtrim: --output-dir needs a folder\n";
    return kExitUsage;
  }
  // "--to .jpg" is taken as "--to jpg".
  if (!commandLine.toExtension.empty() && commandLine.toExtension[0] == '.') commandLine.toExtension.erase(0, 1);
  // Tested after the dot is taken off, so that "--to ." is refused too.
  if (*toOption && commandLine.toExtension.empty()) {
    err << "pixtrim: --to needs a format\n";
    return kExitUsage;
  }
  // RunShrink checks the size as well; this check is also for the window, which does not go
  // through there.
  if (commandLine.sizeGiven) {
    if (const auto problem = CheckSize(commandLine.sizeText)) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  // Options that the window does not take are reported before a wrong format. For a run in the
  // terminal RunShrink checks the format.
  if (WantsTheWindow(commandLine)) {
    if (const auto problem = CheckWindowOptions(commandLine) ? CheckWindowOptions(commandLine)
                                                             : CheckCopyFormat(commandLine)) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  return std::nullopt;
}

namespace {

// The lines about single files on standard error, unless quiet. The copies of one file come
// one after the other: a line that says the same of each of them is given once.
class FileLines {
 public:
  // Writes through the progress line, which must outlive this object, so that each message wipes
  // the bar first.
  explicit FileLines(ProgressLine& progress) : progress_(progress) {}

  // One copy can give several lines, for damage, lost metadata and a missed byte limit, but a
  // skipped one gives just its reason and an unchanged one nothing. Cancelled reports must be kept
  // out by the caller, or they would be called skipped.
  void Report(const ShrinkReport& report) {
    const std::string& path = report.source;
    if (report.result == ShrinkResult::Written && !report.damage.empty())
      Say("pixtrim: damaged " + ShownText(path) + ": " + ShownText(report.damage) +
          " (copy written from the part that could be read)\n");
    else if (report.result != ShrinkResult::Written && report.result != ShrinkResult::Unchanged)
      Say("pixtrim: skipped " + ShownText(path) + ": " + ShownText(report.reason) + "\n");
    if (report.result == ShrinkResult::Written && !report.metadataLost.empty())
      Say("pixtrim: metadata not kept " + ShownText(path) + ": " + ShownText(report.metadataLost) +
          " (copy written without it)\n");
    // Names the copy and not the source, because the limit holds for each size by itself.
    if (report.result == ShrinkResult::Written && !report.overBound.empty())
      Say("pixtrim: cannot make " + ShownText(report.outputPath) + " smaller than " + ShownText(report.overBound) +
          " (the smallest copy made was kept)\n");
  }

 private:
  // Compares with the line just before only, which is enough to drop a skip reason repeated for
  // each size of one file.
  void Say(std::string line) {
    if (line == last_) return;
    progress_.Message(line);
    last_ = std::move(line);
  }

  ProgressLine& progress_;
  std::string last_;
};

// Everything but 1 takes the plural: "0 files", "1 copy".
std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Three files in two sizes with one copy missing read "3 files given, 2 sizes each, 5 copies
// written, 1 skipped". The later parts appear only when their count is above 0.
void PrintSummary(const SessionSummary& summary, const BatchSettings& settings, std::ostream& out) {
  // Every copy not made counts as skipped here, those an interrupt passed over too.
  out << Counted(summary.given, "file", "files") << " given, ";  // folders counted by the pictures found in them
  if (summary.copiesPerFile > 1) out << summary.copiesPerFile << " sizes each, ";
  out << Counted(summary.written, "copy", "copies") << " written, ";
  if (settings.skipExisting) out << summary.unchanged << " up to date, ";
  out << summary.NotWritten() << " skipped";
  if (summary.damagedCount > 0) out << ", " << summary.damagedCount << " from damaged " << (summary.damagedCount == 1 ? "file" : "files");
  if (summary.withoutMetadataCount > 0) out << ", " << summary.withoutMetadataCount << " without the metadata asked for";
  if (summary.ownSize > 0) out << ", " << summary.ownSize << " at their own size (not enlarged)";
  const std::string bound = ShownBytes(settings.options.maxFileBytes);
  if (summary.madeSmaller > 0) out << ", " << summary.madeSmaller << " made smaller than asked to fit " << bound;
  if (summary.overBoundCount > 0) out << ", " << summary.overBoundCount << " over " << bound;
  out << "\n";
}

// The written count here is of copies planned, since the results of a dry run use Written for
// them.
void PrintDryRunSummary(const SessionSummary& summary, std::ostream& out) {
  out << "dry run: " << Counted(summary.written, "copy", "copies") << " would be written, "
      << summary.unchanged << " up to date, " << summary.NotWritten() << " skipped; nothing was written\n";
}

}  // namespace

// Runs one batch from start to end and blocks until it is over. Mistakes in the settings or the
// source of names end it before a session is made; after that the status comes from the summary.
int RunShrink(const CommandLine& commandLine, std::ostream& out, std::ostream& err, bool showProgress) {
  for (const auto& problem : {CheckSize(commandLine.sizeText), CheckCopyFormat(commandLine)}) {
    if (problem) {
      err << "pixtrim: " << *problem << "\n" << UsageLine() << "\n";
      return kExitUsage;
    }
  }
  const BatchSettings settings = SettingsFrom(commandLine);
  NameList* list = nullptr;
  std::string problem;
  // Decided by problem and not by a null stream, because null is also the normal answer for files
  // named on the command line.
  std::unique_ptr<NameSource> stream = NamesFor(commandLine, settings, list, problem, err);
  if (!problem.empty()) {
    err << "pixtrim: " << ShownText(problem) << "\n";
    return kExitUsage;
  }
  ProgressLine progress(err, showProgress);
  FileLines lines(progress);
  BatchEnd batchEnd;
  // Declared after the objects its handlers refer to, so that it is destroyed before them.
  ShrinkSession session;
  SessionHandlers handlers;
  // Results arrive in list order, whatever order the workers finish in; the progress line
  // counts the files finished. A dry run says what each copy would be instead.
  handlers.onResult = [&](size_t, const ShrinkReport& report) {
    // A dry run goes before --json. The empty message wipes the progress line first, since
    // standard output and standard error often share one terminal.
    if (commandLine.dryRun) {
      progress.Message("");
      out << PlannedLine(report, settings) << std::flush;
    } else if (commandLine.json) {
      out << JsonFileLine(report) << std::endl;  // a line as each copy is done
    }
    // The name is stored before the tick, so that a line drawn now already shows it.
    progress.Reported(report.source);
    progress.Tick(session.Progress());
    if (report.result != ShrinkResult::Cancelled && !commandLine.quiet && !commandLine.dryRun) lines.Report(report);
  };
  handlers.onDone = [&batchEnd] { batchEnd.Signal(); };
  SessionSummary summary;
  {
    // In force from before the start until Finish has returned, so an interrupt during the start
    // reaches the session too. Once the block ends, Ctrl-C acts as it did before the run.
    InterruptStops interrupt(session);
    const SessionStart start =
        stream ? session.StartStream(std::move(stream), commandLine.sizeText, settings, std::move(handlers))
               : session.Start(commandLine.files, commandLine.sizeText, settings, std::move(handlers));
    // A batch that did not start is not waited for; Finish gives the summary in both cases.
    if (start == SessionStart::Started) batchEnd.WaitDrawing(session, progress);
    summary = session.Finish();
  }
  // The lines that follow go straight to the streams, so the bar has to be gone first.
  progress.Clear();
  const bool stopped = session.StopRequested();
  const size_t notStarted = summary.notStarted;
  // With several sizes the number is of copies; with one size it equals the number of files, and
  // files are named.
  if (stopped && !commandLine.quiet)
    err << "pixtrim: stopped; "
        << (summary.copiesPerFile > 1 ? Counted(notStarted, "copy", "copies") : Counted(notStarted, "file", "files"))
        << " not started\n";
  // The list now belongs to the session, which lives to the end of this function, so the pointer
  // can still be used.
  const size_t refused = list ? list->Refused() : 0;
  if (refused > 0)
    err << "pixtrim: " << refused << (refused == 1 ? " name" : " names")
        << " of the list not taken: longer than a path can be, or holding a NUL\n";
  const std::string listError = list ? list->ReadError() : std::string();
  if (!listError.empty()) err << "pixtrim: the list " << ShownText(commandLine.filesFrom) << " could not be read to its end: " << listError << "\n";
  // Copies made smaller to fit the limit or left at their own size count as success; damage, lost
  // metadata, a missed limit and names lost from the list do not.
  const bool allDone = summary.NotWritten() == 0 && summary.damagedCount == 0 && summary.withoutMetadataCount == 0 &&
                       summary.overBoundCount == 0 && refused == 0 && listError.empty();
  // A stop asked for goes first, so a stopped run does not report full success even if every file
  // was finished by then.
  const int status = stopped ? kExitStopped : allDone ? kExitAllWritten : kExitSomeSkipped;
  // --quiet silences only the plain summary; those of a dry run and of --json are printed
  // regardless.
  if (commandLine.dryRun)
    PrintDryRunSummary(summary, out);
  else if (commandLine.json)
    out << JsonSummaryLine(summary, stopped, status) << std::endl;
  else if (!commandLine.quiet || status != kExitAllWritten)  // quiet: nothing at all when all went well
    PrintSummary(summary, settings, out);
  return status;
}

std::vector<std::string> WindowArguments(const CommandLine& commandLine) {
  std::vector<std::string> arguments;
  if (commandLine.sizeGiven) arguments.insert(arguments.end(), {"--size", commandLine.sizeText});
  if (commandLine.storageGiven)
    arguments.push_back(commandLine.storage == StorageChoice::Prefix ? "--prefix" : "--subfolder");
  if (!commandLine.toExtension.empty()) arguments.insert(arguments.end(), {"--to", commandLine.toExtension});
  if (!commandLine.files.empty()) {
    // Ends the options, so that a file whose name begins with a dash is not read as one.
    arguments.push_back("--");
    arguments.insert(arguments.end(), commandLine.files.begin(), commandLine.files.end());
  }
  return arguments;
}

// Tells only that a display or a Qt platform is named, not that it can be opened. A variable set
// to nothing counts as not set.
bool DisplayNamedInEnvironment() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

int RunCommandLine(int argc, char** argv, const WindowStarter& window) {
  CommandLine commandLine;
  // A status means the program ends here: help or the version was shown, or a mistake was
  // reported.
  if (const auto status = ParseCommandLine(argc, argv, commandLine, std::cout, std::cerr)) return *status;
  if (commandLine.installFileManagerActions) return InstallFileManagerActionsForUser(std::cout, std::cerr);
  if (WantsTheWindow(commandLine)) {
    // Asked before the window is started, so that on a machine without a display the user reads
    // how to name files instead.
    if (!window.available()) {
      std::cerr << "pixtrim: no display to open the window on; name the pictures to shrink them here:\n"
                << UsageLine() << "\n";
      return kExitUsage;
    }
    return window.open(WindowArguments(commandLine));
  }
  // Drawn only when standard error is a terminal, as the control sequences would clutter a file or
  // a pipe; where standard output goes does not matter.
  const bool showProgress = !commandLine.quiet && ::isatty(STDERR_FILENO);
  return RunShrink(commandLine, std::cout, std::cerr, showProgress);
}
