// The pixtrim command line: options, messages, summary and exit status.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/command_line.h"
#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "shrink/batch.h"
#include "picture/picture.h"
#include "support/files.h"
#include "support/format_samples.h"

namespace {

namespace fs = std::filesystem;

// argv as the program gets it.
class Arguments {
 public:
  // The program name goes in before the pointers are taken, because an insert can move the strings
  // and with them the characters that data() points to. For {"a.jpg"} Count() is 2 and Values()
  // has three entries, the last one null as argv[argc] is. The pointers lead into this object's
  // own words, so a copy of it would still point into the first one.
  Arguments(std::initializer_list<std::string> words) : words_(words) {
    words_.insert(words_.begin(), "pixtrim");
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  int Count() const { return int(words_.size()); }
  char** Values() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// What one call of the parser left behind. An empty status means that the run should go on. 0
// stands for an answered --help or --version, and kExitUsage for words that were refused with a
// message in err.
struct Parsed {
  std::optional<int> status;
  CommandLine commandLine;
  std::string out, err;
};

// Runs the parser against streams of its own, so that a test can compare the messages as text. The
// command line is returned with a refusal too, which lets a test look at fields without asking for
// the status.
Parsed Parse(std::initializer_list<std::string> words) {
  Arguments arguments(words);
  Parsed parsed;
  std::ostringstream out, err;
  parsed.status = ParseCommandLine(arguments.Count(), arguments.Values(), parsed.commandLine, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

TEST(CommandLineParse, DefaultsAndChoices) {
  const Parsed plain = Parse({"a.jpg", "b.jpg"});
  EXPECT_EQ(plain.status, std::nullopt);
  EXPECT_EQ(plain.commandLine.sizeText, "800");
  EXPECT_EQ(plain.commandLine.storage, StorageChoice::SubFolder);
  EXPECT_EQ(plain.commandLine.files, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(plain.commandLine.jobs, 0) << "one per core";
  EXPECT_FALSE(plain.commandLine.fast);

  // The size must be kept as typed, with its leading zero and unit. The status is not looked at
  // here, since a size ending in px is among those refused in
  // SizeFormsAreTakenOrRefusedWithWhatIsTaken. --quiet right after --prefix also shows that
  // --prefix takes no value.
  const Parsed prefix = Parse({"--size", "0640px", "--prefix", "--quiet", "a.jpg"});
  EXPECT_EQ(prefix.commandLine.sizeText, "0640px");
  EXPECT_EQ(prefix.commandLine.storage, StorageChoice::Prefix);
  EXPECT_TRUE(prefix.commandLine.quiet);

  const Parsed folder = Parse({"--output-dir", "out", "a.jpg"});
  EXPECT_EQ(folder.commandLine.outputFolder, "out");

  // The four short options must fill the same fields as their long forms. The parser's message is
  // printed with a failure, because it names the word that was not understood.
  const Parsed shortForms = Parse({"-s", "1024", "-j", "2", "-o", "out", "-q", "--quality", "75", "a.jpg"});
  EXPECT_EQ(shortForms.status, std::nullopt) << shortForms.err;
  EXPECT_EQ(shortForms.commandLine.sizeText, "1024");
  EXPECT_EQ(shortForms.commandLine.jobs, 2);
  EXPECT_EQ(shortForms.commandLine.outputFolder, "out");
  EXPECT_TRUE(shortForms.commandLine.quiet);
  EXPECT_EQ(shortForms.commandLine.quality, 75);
  EXPECT_EQ(plain.commandLine.quality, 0) << "the writers' default";

  const Parsed speed = Parse({"--jobs", "3", "--fast", "a.jpg"});
  EXPECT_EQ(speed.status, std::nullopt);
  EXPECT_EQ(speed.commandLine.jobs, 3);
  EXPECT_TRUE(speed.commandLine.fast);

  EXPECT_FALSE(plain.commandLine.keepMetadata) << "copies hold no metadata unless asked";
  EXPECT_FALSE(plain.commandLine.stripLocation);
  const Parsed metadata = Parse({"--keep-metadata", "--strip-location", "a.jpg"});
  EXPECT_EQ(metadata.status, std::nullopt) << metadata.err;
  EXPECT_TRUE(metadata.commandLine.keepMetadata);
  EXPECT_TRUE(metadata.commandLine.stripLocation);

  EXPECT_FALSE(plain.commandLine.firstFrame) << "animations stay animated unless asked";
  EXPECT_TRUE(Parse({"--first-frame", "a.gif"}).commandLine.firstFrame);
}

TEST(CommandLineParse, HelpVersionAndUsageErrors) {
  const Parsed help = Parse({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--output-dir", "--jobs", "--fast"}) EXPECT_NE(help.out.find(option), std::string::npos);
  const Parsed version = Parse({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version macro has to be a string literal, since it is joined to the newline at compile
  // time.
  EXPECT_EQ(version.out, PIXTRIM_VERSION "\n");  // the one release version, also in About and the package
  // The first list spells out its type so that the loop can deduce it for the bare braces that
  // follow. In {"--size", "a.jpg"} the file name is taken as the size, which is refused whether or
  // not another file follows. 0 and 101 lie just outside the range for quality.
  for (auto words : {std::initializer_list<std::string>{"--prefix", "--subfolder", "a.jpg"},
                     {"--prefix", "--output-dir", "x", "a.jpg"},
                     {"--unknown", "a.jpg"},
                     {"--size"},
                     {"--output-dir", "", "a.jpg"},
                     {"--jobs", "0", "a.jpg"},
                     {"--jobs", "many", "a.jpg"},
                     {"--size", "a.jpg"},
                     {"--size", "a.jpg", "b.jpg"},
                     {"--quality", "0", "a.jpg"},
                     {"--quality", "101", "a.jpg"}}) {
    const Parsed bad = Parse(words);
    EXPECT_EQ(bad.status, kExitUsage) << *words.begin();
    EXPECT_FALSE(bad.err.empty());
  }
}

// Stands in for the window program: records what it was started with.
struct FakeWindow {
  // With display set to false the starter reports that no window can be shown.
  bool display = true;
  // Empty until the window is started. That tells a window never opened from one opened without
  // arguments, which holds an empty vector.
  std::optional<std::vector<std::string>> openedWith;
  // Both functions point back to this object, so it must live as long as the starter is in use.
  WindowStarter Starter() {
    return {[this] { return display; },
            [this](const std::vector<std::string>& arguments) {
              openedWith = arguments;
              // A number unlike the exit statuses expected elsewhere, so that finding it as the
              // result of RunCommandLine shows that the window's own status was passed on.
              return 42;
            }};
  }
};

TEST(CommandLineWindow, TheWindowGetsTheSettingsNamedAndTheFiles) {
  struct Case {
    std::initializer_list<std::string> words;
    std::vector<std::string> windowArguments;
  };
  // Only settings that were typed are handed on: no words at all give no arguments, not the
  // default size. --window itself is dropped, and the files follow "--", so that a name beginning
  // with a dash is not read as an option.
  for (const Case& c : std::initializer_list<Case>{
           {{}, {}},
           {{"--size", "1024", "--prefix"}, {"--size", "1024", "--prefix"}},
           {{"--subfolder"}, {"--subfolder"}},
           {{"--window", "a.jpg", "b c.jpg"}, {"--", "a.jpg", "b c.jpg"}},
           {{"--size", "600", "--window", "a.jpg"}, {"--size", "600", "--", "a.jpg"}},
       }) {
    Arguments arguments(c.words);
    FakeWindow window;
    EXPECT_EQ(RunCommandLine(arguments.Count(), arguments.Values(), window.Starter()), 42);
    // Comparing the optional with a vector also fails if the window was never opened.
    EXPECT_EQ(window.openedWith, c.windowArguments);
  }
}

TEST(CommandLineWindow, NoDisplayOrOptionsTheWindowCannotTakeAreUsageErrors) {
  // A display is present in these cases, so the refusal must come from the words themselves. The
  // last two name an option that the window does take, but with a size that is refused.
  for (auto words : {std::initializer_list<std::string>{"--output-dir", "out"},
                     {"--jobs", "2"},
                     {"--fast"},
                     {"--keep-metadata"},
                     {"--strip-location"},
                     {"--first-frame"},
                     {"--size", "a.jpg"},
                     {"--size", "5"}}) {
    Arguments arguments(words);
    FakeWindow window;
    EXPECT_EQ(RunCommandLine(arguments.Count(), arguments.Values(), window.Starter()), kExitUsage)
        << *words.begin();
    EXPECT_EQ(window.openedWith, std::nullopt);
  }
  // The same kinds of words open the window in the test above. Only the missing display makes them
  // errors here.
  for (auto words : {std::initializer_list<std::string>{}, {"--size", "1024", "--prefix"}, {"--window", "a.jpg"}}) {
    Arguments arguments(words);
    FakeWindow window;
    window.display = false;
    EXPECT_EQ(RunCommandLine(arguments.Count(), arguments.Values(), window.Starter()), kExitUsage);
    EXPECT_EQ(window.openedWith, std::nullopt);
  }
}

class CommandLineRun : public testing::Test {
 protected:
  // Two good sources, one of them with its extension in capitals, and two that must be skipped for
  // different reasons. The sources are 60 x 40, so a copy at the default size of 800 is an
  // enlargement.
  void SetUp() override {
    Picture picture(60, 40, 24, 0);
    picture.FillPixels(90);
    for (const char* name : {"a.jpg", "b.JPG"}) ASSERT_TRUE(SaveFile(picture, Path(name), type_id::kJpeg));
    // The first two letters, n and o, are the 0x6e 0x6f that the reason for skipping this file
    // quotes.
    support::WriteFileText(Path("bad.jpg"), "not a picture");
    support::WriteFileText(Path("x.xyz"), "no picture format has this extension");
  }

  std::string Path(const std::string& name) const { return folder / name; }

  // Calls RunShrink directly, without the parser, so a test can set fields to values that the
  // parser would refuse. The progress line is off by default, which leaves only messages in err_.
  int Run(CommandLine commandLine, bool showProgress = false) {
    std::ostringstream out, err;
    const int status = RunShrink(commandLine, out, err, showProgress);
    out_ = out.str();
    err_ = err.str();
    return status;
  }
  static CommandLine With(std::vector<std::string> files) {
    CommandLine commandLine;
    commandLine.files = std::move(files);
    return commandLine;
  }

  support::TempFolder folder;
  // The text of the latest Run; the next one replaces it, so a test must check it before running
  // again.
  std::string out_, err_;
};

TEST_F(CommandLineRun, AllWrittenExitsZero) {
  EXPECT_EQ(Run(With({Path("a.jpg"), Path("b.JPG")})), kExitAllWritten);
  EXPECT_EQ(out_, "2 files given, 2 copies written, 0 skipped\n");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(fs::is_regular_file(Path("800/a.jpg")));
  EXPECT_TRUE(fs::is_regular_file(Path("800/b.JPG")));
}

TEST_F(CommandLineRun, SkippedFilesAreNamedWithTheirReason) {
  CommandLine commandLine = With({Path("a.jpg"), Path("bad.jpg"), Path("x.xyz")});
  for (int jobs : {1, 3}) {  // named in the order given, however the workers finish
    commandLine.jobs = jobs;
    EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
    EXPECT_EQ(out_, "3 files given, 1 copy written, 2 skipped\n");
    EXPECT_EQ(err_, "pixtrim: skipped " + Path("bad.jpg") + ": Not a JPEG file: starts with 0x6e 0x6f\n" +
                        "pixtrim: skipped " + Path("x.xyz") + ": no picture format for this extension\n");
  }
  // Quiet changes what is said, not the result: the files are still skipped and the exit status
  // still tells.
  commandLine.quiet = true;
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  EXPECT_EQ(err_, "");
}

TEST_F(CommandLineRun, ACopyFromADamagedFileIsNamedAndExitsOne) {
  Picture photo;
  support::DrawSample(photo, support::SampleKind::Colour, 320, 240);
  ASSERT_TRUE(SaveFile(photo, Path("photo.jpg"), type_id::kJpeg));
  const std::string bytes = support::ReadFileText(Path("photo.jpg"));
  // Two thirds of the bytes keep the headers and the beginning of the picture, so the reader has
  // something to copy before the data ends too early.
  support::WriteFileText(Path("cut.jpg"), bytes.substr(0, bytes.size() * 2 / 3));
  // Both copies are written and none is skipped, yet the run does not count as clean: a damaged
  // source gives the same status as a skipped one.
  EXPECT_EQ(Run(With({Path("a.jpg"), Path("cut.jpg")})), kExitSomeSkipped);
  EXPECT_EQ(out_, "2 files given, 2 copies written, 0 skipped, 1 from damaged file\n");
  EXPECT_EQ(err_, "pixtrim: damaged " + Path("cut.jpg") +
                      ": Premature end of JPEG file (copy written from the part that could be read)\n");
  EXPECT_TRUE(fs::is_regular_file(Path("800/cut.jpg")));
}

// A JPEG with an EXIF block naming the camera "Cam" (a little-endian TIFF header, one
// directory of one entry); with `brokenHeader` the header's 42 is 43.
std::string WithExif(const std::string& jpeg, bool brokenHeader) {
  // 26 bytes: an 8-byte header whose offset 8 leads to the directory, a count of 1, one 12-byte
  // entry and a zero offset for no further directory. The entry is tag 0x010f, text, 4 bytes long,
  // so "Cam" with its null fits in the value field itself. The length is given because the text
  // holds null bytes, at which a plain literal would end.
  std::string tiff("II\x2a\0\x08\0\0\0" "\x01\0" "\x0f\x01\x02\0\x04\0\0\0" "Cam\0" "\0\0\0\0", 26);
  if (brokenHeader) tiff[2] = '\x2b';
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The length field of a JPEG block counts its own two bytes but not the marker. Here that is 6 +
  // 26 + 2 = 34, written high byte first as 0x00 0x22.
  const size_t length = payload.size() + 2;
  // The block goes between the two-byte start marker and the rest of the file; 0xff 0xe1 is the
  // APP1 marker that EXIF uses. The rest of the JPEG is unchanged, so both files still decode.
  return jpeg.substr(0, 2) + "\xff\xe1" + char(length >> 8) + char(length & 0xff) + payload + jpeg.substr(2);
}

TEST_F(CommandLineRun, KeepMetadataCarriesTheExifAndNamesACopyWithoutIt) {
  const std::string jpeg = support::ReadFileText(Path("a.jpg"));
  support::WriteFileText(Path("tagged.jpg"), WithExif(jpeg, false));
  support::WriteFileText(Path("broken.jpg"), WithExif(jpeg, true));
  // The null after the name is part of the search, which makes a chance match in the compressed
  // data less likely.
  const auto holdsCamera = [&](const std::string& copy) {
    return support::ReadFileText(Path(copy)).find(std::string("Cam\0", 4)) != std::string::npos;
  };

  CommandLine commandLine = With({Path("tagged.jpg"), Path("broken.jpg")});
  EXPECT_EQ(Run(commandLine), kExitAllWritten);  // by default nothing is kept, nothing is missed
  EXPECT_FALSE(holdsCamera("800/tagged.jpg"));

  commandLine.keepMetadata = true;
  // Both copies are written, but one lacks what was asked for, and that is enough for the status
  // of an incomplete run.
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  EXPECT_EQ(out_, "2 files given, 2 copies written, 0 skipped, 1 without the metadata asked for\n");
  EXPECT_EQ(err_, "pixtrim: metadata not kept " + Path("broken.jpg") +
                      ": This does not look like a TIFF image (copy written without it)\n");
  // The first run left a copy of this name without the camera, so this also shows that an existing
  // copy is replaced and not kept.
  EXPECT_TRUE(holdsCamera("800/tagged.jpg"));
  EXPECT_TRUE(fs::is_regular_file(Path("800/broken.jpg")));
}

TEST_F(CommandLineRun, QualityReachesTheLossyWriters) {
  Picture photo;
  support::DrawSample(photo, support::SampleKind::Colour, 320, 240);
  ASSERT_TRUE(SaveFile(photo, Path("photo.jpg"), type_id::kJpeg));
  uintmax_t bytes[2] = {};
  for (int quality : {40, 0}) {  // 0: the default, 90
    CommandLine commandLine = With({Path("photo.jpg")});
    commandLine.sizeText = "200";
    commandLine.quality = quality;
    // This must stop the test on failure, since fs::file_size throws when the copy does not exist.
    ASSERT_EQ(Run(commandLine), kExitAllWritten);
    // The comparison serves as the index: quality 40 goes to bytes[0] and the default to bytes[1].
    // The size is read inside the loop because the next round writes the same file again.
    bytes[quality == 0] = fs::file_size(Path("200/photo.jpg"));
  }
  // The default copy must be more than one and a half times as large. With 4000 bytes at quality
  // 40, it would need more than 6000. The wide margin keeps small changes in the encoder from
  // failing the test.
  EXPECT_LT(bytes[0] * 3 / 2, bytes[1]) << "quality 40 is much smaller than 90";
}

TEST_F(CommandLineRun, DryRunSaysWhereAndWritesNothing) {
  CommandLine commandLine = With({Path("a.jpg"), Path("x.xyz")});
  commandLine.dryRun = true;
  commandLine.storage = StorageChoice::Prefix;
  commandLine.sizeText = "640";
  // The listing is taken after the fixture has written its files, so any name that the dry run
  // adds would show as a difference.
  const auto before = support::FolderNames(folder.Path());
  // The exit status is the one the run would give: a file would be skipped.
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  // The longer side becomes 640 and the other follows: 40 * 640 / 60 = 426.67, which is rounded to
  // 427.
  EXPECT_EQ(out_, Path("a.jpg") + " -> " + Path("640_a.jpg") + " (640x427)\n" + Path("x.xyz") +
                      ": would be skipped (no picture format for this extension)\n" +
                      "dry run: 1 copy would be written, 0 up to date, 1 skipped; nothing was written\n");
  EXPECT_EQ(support::FolderNames(folder.Path()), before);
}

// Text written from several threads, which a test may wait for while it is being written.
class SharedText : public std::streambuf {
 public:
  // Returns a copy made under the lock, because another thread may be appending at the same time.
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Whether `part` was written within `limit`.
  bool WaitFor(const std::string& part, std::chrono::seconds limit) {
    // The condition looks at the whole text so far, so a part written before the wait began is
    // found at once, and a wake-up for other text just goes on waiting. False means that the time
    // ran out.
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }

 protected:
  // No buffer is ever set for this stream, so single characters arrive here. They go through
  // xsputn to get the same locking and wake-up as longer text.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    {
      // The lock ends with this block, before the waiters are woken, so that a woken thread does
      // not run straight into a mutex that is still held.
      std::lock_guard lock(mutex_);
      text_.append(bytes, size_t(count));
    }
    written_.notify_all();
    // The full count is returned because a stream takes a smaller one as a failed write and stops
    // accepting text.
    return count;
  }

 private:
  // Guards text_; written_ is signalled after each addition to it.
  std::mutex mutex_;
  std::condition_variable written_;
  std::string text_;
};

// The first file given is held back until the line has counted the six others: the progress
// line counts the files finished then, before the first file's result can be reported. The
// line never counts back, though the workers and the waiting thread both draw it.
TEST_F(CommandLineRun, ProgressCountsTheFilesFinished) {
  Picture first;
  support::DrawSample(first, support::SampleKind::Colour, 400, 300);
  ASSERT_TRUE(SaveFile(first, Path("first.png"), type_id::kPng));
  // It has to be the first in the list: results are reported in the order given, so holding this
  // one holds back the reports of the other six.
  std::vector<std::string> files{Path("first.png")};
  for (int i = 0; i < 6; ++i) {
    files.push_back(Path("small" + std::to_string(i) + ".jpg"));
    fs::copy_file(Path("a.jpg"), files.back());
  }
  // Declared before the stream that writes into it, so that it is also destroyed after it.
  SharedText text;
  std::ostream err(&text);
  // The bound only ends a failing run: a line that counted results would never show 6 here.
  bool sixShownWhileHeld = false;
  // The hook runs as a file is started and blocks there, which keeps the first file unfinished
  // until the count of six is seen or 30 seconds have passed.
  SetFileStartHook([&](const std::string& path) {
    if (path == Path("first.png")) sixShownWhileHeld = text.WaitFor("[6/7] ", std::chrono::seconds(30));
  });
  CommandLine commandLine = With(files);
  // One worker is held by the hook while the other finishes the six small files. With a single
  // worker nothing could be counted during the wait, and it would run to its limit.
  commandLine.jobs = 2;
  std::ostringstream out;
  const int status = RunShrink(commandLine, out, err, true);
  // The hook refers to local variables of this test, so it must be gone before they are.
  SetFileStartHook(nullptr);
  EXPECT_EQ(status, kExitAllWritten);
  err_ = text.Text();
  EXPECT_TRUE(sixShownWhileHeld) << "the files finished while the first one is held\n" << err_;
  // Each drawing of the line: "\r\033[K[done/7] path", the path that of the last result
  // reported: none yet when 6 were counted.
  const std::string sixDrawn = "\033[K[6/7] ";
  const size_t six = err_.find(sixDrawn);
  ASSERT_NE(six, std::string::npos) << err_;
  // The path would stand right after the count. A carriage return there is the start of the next
  // drawing, which means that the path was empty.
  EXPECT_EQ(err_.substr(six + sixDrawn.size(), 1), "\r") << "no result reported while the first file is held";
  std::vector<int> counts;
  // The searched text is four characters long, so at + 4 is the first digit, and stoi stops at the
  // slash: "[6/7]" gives 6. The final clearing has no bracket after it and is not counted.
  for (size_t at = err_.find("\033[K["); at != std::string::npos; at = err_.find("\033[K[", at + 1))
    counts.push_back(std::stoi(err_.substr(at + 4)));
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << err_;
  EXPECT_EQ(err_.substr(err_.size() - 4), "\r\033[K") << "the line is cleared at the end";
}

// 400 x 300 to 12000 x 9000: more than a picture may hold. No copy at the source's size.
TEST_F(CommandLineRun, ACopyThatCannotBeResizedIsSkipped) {
  Picture photo;
  support::DrawSample(photo, support::SampleKind::Colour, 400, 300);
  ASSERT_TRUE(SaveFile(photo, Path("photo.png"), type_id::kPng));
  CommandLine commandLine = With({Path("photo.png")});
  commandLine.sizeText = "12000";
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  EXPECT_EQ(out_, "1 file given, 0 copies written, 1 skipped\n");
  // rfind with position 0 tests only the start of the text, so what follows the size in the
  // message is left open.
  EXPECT_EQ(err_.rfind("pixtrim: skipped " + Path("photo.png") + ": cannot resize to 12000x9000", 0), 0u) << err_;
  // The folder for the copies must not be left behind when nothing was written into it.
  EXPECT_FALSE(fs::exists(Path("12000")));
}

TEST_F(CommandLineRun, AFolderStandsForThePicturesInside) {
  fs::create_directories(Path("album/trip"));
  fs::copy_file(Path("a.jpg"), Path("album/a.jpg"));
  fs::copy_file(Path("a.jpg"), Path("album/trip/b.jpg"));
  support::WriteFileText(Path("album/notes.txt"), "not named as a picture: left alone");
  for (int run = 0; run < 2; ++run) {  // the second run finds the copies and leaves them out
    EXPECT_EQ(Run(With({Path("album")})), kExitAllWritten);
    // The text file is neither counted as given nor reported as skipped, unlike x.xyz in the tests
    // above, which was named itself. Were the copies of the first run taken as sources, the second
    // run would count four files.
    EXPECT_EQ(out_, "2 files given, 2 copies written, 0 skipped\n");
  }
  EXPECT_TRUE(fs::is_regular_file(Path("album/800/a.jpg")));
  EXPECT_TRUE(fs::is_regular_file(Path("album/trip/800/b.jpg")));
  // Such a folder would be the mark of a copy that was shrunk again.
  EXPECT_FALSE(fs::exists(Path("album/800/800")));
}

TEST_F(CommandLineRun, PrefixAndOutputFolder) {
  CommandLine prefix = With({Path("a.jpg")});
  prefix.storage = StorageChoice::Prefix;
  // The name of the copy uses the number and not the typed text: "0050" gives 50_a.jpg.
  prefix.sizeText = "0050";
  EXPECT_EQ(Run(prefix), kExitAllWritten);
  EXPECT_TRUE(fs::is_regular_file(Path("50_a.jpg")));

  CommandLine outside = With({Path("a.jpg"), Path("b.JPG")});
  // Neither of the two folders exists yet, so the run has to create both levels.
  outside.outputFolder = Path("out/deeper");
  EXPECT_EQ(Run(outside), kExitAllWritten);
  EXPECT_TRUE(fs::is_regular_file(Path("out/deeper/a.jpg")));
  EXPECT_TRUE(fs::is_regular_file(Path("out/deeper/b.JPG")));
}

TEST_F(CommandLineRun, UsageErrorsWriteNothing) {
  // These sizes go to RunShrink without passing through the parser, so it must check them itself
  // before it creates any folder.
  CommandLine small = With({Path("a.jpg")});
  small.sizeText = "10";
  CommandLine empty = With({Path("a.jpg")});
  empty.sizeText = "";
  for (const CommandLine& commandLine : {small, empty}) {
    EXPECT_EQ(Run(commandLine), kExitUsage);
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(err_.empty());
  }
  EXPECT_FALSE(fs::exists(Path("10")));
}

TEST_F(CommandLineRun, RepeatedNamesInOneOutputFolderSkipOnlyThoseFiles) {
  fs::create_directory(Path("other"));
  fs::copy_file(Path("b.JPG"), Path("other/a.jpg"));
  // The first and third files would both become out/a.jpg. Neither wins by its place in the list:
  // both are skipped, each message names the other one, and b.JPG is still copied.
  CommandLine twins = With({Path("a.jpg"), Path("b.JPG"), Path("other/a.jpg")});
  twins.outputFolder = Path("out");
  EXPECT_EQ(Run(twins), kExitSomeSkipped);
  EXPECT_EQ(out_, "3 files given, 1 copy written, 2 skipped\n");
  EXPECT_EQ(err_, "pixtrim: skipped " + Path("a.jpg") + ": the copy " + Path("out/a.jpg") +
                      " would also be the copy of " + Path("other/a.jpg") + "\n" + "pixtrim: skipped " +
                      Path("other/a.jpg") + ": the copy " + Path("out/a.jpg") + " would also be the copy of " +
                      Path("a.jpg") + "\n");
  EXPECT_EQ(support::FolderNames(Path("out")), std::vector<std::string>{"b.JPG"});
}

TEST_F(CommandLineRun, CopyOntoAnotherFileGivenIsSkippedWithItsName) {
  const std::string other = support::ReadFileText(Path("b.JPG"));
  // Now this file is a source and also has the very name that the copy of a.jpg would get with the
  // prefix 800_.
  fs::rename(Path("b.JPG"), Path("800_a.jpg"));
  CommandLine prefix = With({Path("800_a.jpg"), Path("a.jpg")});
  prefix.storage = StorageChoice::Prefix;
  EXPECT_EQ(Run(prefix), kExitSomeSkipped);
  EXPECT_EQ(err_, "pixtrim: skipped " + Path("a.jpg") + ": the copy would replace " + Path("800_a.jpg") +
                      ", another file given\n");
  // The source in the way must keep its own bytes, while its own copy is written under a second
  // prefix.
  EXPECT_EQ(support::ReadFileText(Path("800_a.jpg")), other);
  EXPECT_TRUE(fs::is_regular_file(Path("800_800_a.jpg")));
}

TEST_F(CommandLineRun, OutputFolderThatHoldsTheSourceIsRefused) {
  const std::string bytes = support::ReadFileText(Path("a.jpg"));
  CommandLine same = With({Path("a.jpg")});
  // With the same folder and the same name the copy would land on its own source, so the file is
  // skipped and its bytes stay as they were.
  same.outputFolder = folder.Path();
  EXPECT_EQ(Run(same), kExitSomeSkipped);
  EXPECT_EQ(support::ReadFileText(Path("a.jpg")), bytes);
}

// ---------------------------------------------------------------- sizes, folders and options a newcomer meets

TEST(CommandLineParse, SizeFormsAreTakenOrRefusedWithWhatIsTaken) {
  // A list may have a space after its comma, but the next list shows that a space alone does not
  // separate sizes, and that naming a size twice is refused.
  for (const char* size : {"800", "50%", "1920x1080", "800,1600,2400", "800, 50%"}) {
    const Parsed parsed = Parse({"--size", size, "a.jpg"});
    EXPECT_EQ(parsed.status, std::nullopt) << size << ": " << parsed.err;
  }
  for (const char* size : {"800px", "1200.5", "1024 768", "10", "0%", "800,800", "1024x", "50%%"}) {
    const Parsed parsed = Parse({"--size", size, "a.jpg"});
    EXPECT_EQ(parsed.status, kExitUsage) << size;
    // The message must quote the size exactly as typed and also give an example of a form that is
    // taken.
    EXPECT_NE(parsed.err.find(std::string("--size \"") + size + "\""), std::string::npos) << parsed.err;
    EXPECT_NE(parsed.err.find("a percentage (50%)"), std::string::npos) << parsed.err;
  }
  // K counts in steps of 1024, so 500K is 512000 bytes.
  EXPECT_EQ(Parse({"--max-file-size", "500K", "a.jpg"}).commandLine.maxFileBytes, 500u * 1024);
  for (const char* bound : {"lots", "0", "1.5M"}) EXPECT_EQ(Parse({"--max-file-size", bound, "a.jpg"}).status, kExitUsage);
}

// One or two lines an option, named with what it takes, none of the parser's own notes, and
// examples to start from.
TEST(CommandLineParse, HelpIsShortAndShowsExamples) {
  const Parsed help = Parse({"--help"});
  // The space at the end of the option entries makes sure that nothing is attached to the name of
  // the value.
  for (const char* shown : {"-s,--size SIZE ", "-o,--output-dir DIR ", "--max-file-size BYTES ", "--shrink-only ",
                            "--keep-date ", "FILE ...", "Examples:\n  pixtrim "})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  for (const char* noise : {"Excludes", "Needs", "TEXT", ":INT", "[1 - "}) EXPECT_EQ(help.out.find(noise), std::string::npos) << noise;
  std::istringstream lines(help.out);
  int continued = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 90u) << line;
    // An option's text goes on under its own column for one more line at most (examples aside).
    if (line.rfind("Examples:", 0) == 0) break;
    // A line that begins with 30 spaces continues the option above it; any other line sets the
    // count back to 0. A second continued line brings it to 2 and fails the check below.
    continued = line.rfind(std::string(30, ' '), 0) == 0 ? continued + 1 : 0;
    EXPECT_LE(continued, 1) << line;
  }
}

TEST_F(CommandLineRun, QuietSaysNothingWhenAllWentWell) {
  CommandLine quiet = With({Path("a.jpg")});
  quiet.quiet = true;
  EXPECT_EQ(Run(quiet), kExitAllWritten);
  // Joining the two texts checks with one comparison that both are empty.
  EXPECT_EQ(out_ + err_, "");
  quiet.files.push_back(Path("bad.jpg"));
  EXPECT_EQ(Run(quiet), kExitSomeSkipped);
  EXPECT_EQ(out_, "2 files given, 1 copy written, 1 skipped\n") << "a run that went wrong still says so";
  EXPECT_EQ(err_, "") << "naming no file";
}

TEST_F(CommandLineRun, AMissingFolderIsNamedAsMissing) {
  // The name has no extension, so the reason must come from trying to open it and not from the
  // lack of a picture format.
  EXPECT_EQ(Run(With({Path("Pictures")})), kExitSomeSkipped);
  EXPECT_EQ(err_, "pixtrim: skipped " + Path("Pictures") + ": cannot be opened: No such file or directory\n");
}

// A photo library's year and date folders, a camera card's numbered folders with the same
// names in each, and a folder shrunk twice with a prefix: every picture gets its copy, no copy
// is shrunk again, and nothing is skipped.
TEST_F(CommandLineRun, FoldersAsPeopleHaveThem) {
  for (const char* name : {"Pictures/2024/07/15/IMG_1.jpg", "DCIM/100APPLE/IMG_0001.JPG", "DCIM/101APPLE/IMG_0001.JPG"}) {
    fs::create_directories(fs::path(Path(name)).parent_path());
    fs::copy_file(Path("a.jpg"), Path(name));
  }
  EXPECT_EQ(Run(With({Path("Pictures")})), kExitAllWritten);
  EXPECT_EQ(out_, "1 file given, 1 copy written, 0 skipped\n");
  EXPECT_TRUE(fs::is_regular_file(Path("Pictures/2024/07/15/800/IMG_1.jpg")));

  CommandLine card = With({Path("DCIM")});
  // With an output folder, a folder that was given keeps its own name and its subfolders below it.
  // The two pictures named IMG_0001.JPG therefore stay apart, where a flat folder would make them
  // clash.
  card.outputFolder = Path("out");
  EXPECT_EQ(Run(card), kExitAllWritten) << err_;
  EXPECT_TRUE(fs::is_regular_file(Path("out/DCIM/100APPLE/IMG_0001.JPG")));
  EXPECT_TRUE(fs::is_regular_file(Path("out/DCIM/101APPLE/IMG_0001.JPG")));
  card.files = {Path("DCIM/100APPLE/IMG_0001.JPG")};  // a file named itself goes straight in
  EXPECT_EQ(Run(card), kExitAllWritten);
  EXPECT_TRUE(fs::is_regular_file(Path("out/IMG_0001.JPG")));

  CommandLine prefix = With({Path("DCIM")});
  prefix.storage = StorageChoice::Prefix;
  prefix.sizeText = "200,50%";
  // Two files at two sizes make 4 copies. The second run finds 6 pictures in the folders and must
  // recognise the 4 prefixed ones as copies, or its summary would count more than 2 files.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Run(prefix), kExitAllWritten) << err_;
    EXPECT_EQ(out_, "2 files given, 2 sizes each, 4 copies written, 0 skipped\n");
  }
  // A percentage keeps its sign in the prefix. The earlier runs over this card wrote to the output
  // folder, so no 800 folder appears here.
  EXPECT_EQ(support::FolderNames(Path("DCIM/100APPLE")),
            (std::vector<std::string>{"200_IMG_0001.JPG", "50%_IMG_0001.JPG", "IMG_0001.JPG"}));
}

// Options that count in the summary, and a copy that cannot fit its bound named with what it
// came to (exit 1, the copy kept).
TEST_F(CommandLineRun, ShrinkOnlyAndMaxFileSizeAreCounted) {
  CommandLine commandLine = With({Path("a.jpg"), Path("b.JPG")});
  // The sources are 60 x 40: 100 would enlarge them, so those two copies stay at their own size,
  // while 30 shrinks both. That gives 4 copies, 2 of them counted as not enlarged.
  commandLine.sizeText = "100,30";
  commandLine.shrinkOnly = true;
  EXPECT_EQ(Run(commandLine), kExitAllWritten);
  EXPECT_EQ(out_, "2 files given, 2 sizes each, 4 copies written, 0 skipped, 2 at their own size (not enlarged)\n");
  commandLine.json = true;
  EXPECT_EQ(Run(commandLine), kExitAllWritten);
  // The same key is used twice in the JSON output: as true for a single copy and as the number 2
  // for the total.
  EXPECT_NE(out_.find("\"own_size\":true"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"own_size\":2"), std::string::npos) << out_;

  CommandLine bounded = With({Path("a.jpg")});
  bounded.sizeText = "30";
  bounded.maxFileBytes = 100;  // below any JPEG's headers
  EXPECT_EQ(Run(bounded), kExitSomeSkipped);
  EXPECT_EQ(out_, "1 file given, 1 copy written, 0 skipped, 1 over 100 bytes\n");
  // Only the start and the end of the message are compared, because the size in bytes between them
  // depends on the encoder.
  EXPECT_EQ(err_.rfind("pixtrim: cannot make " + Path("30/a.jpg") + " smaller than 100 bytes at ", 0), 0u) << err_;
  EXPECT_NE(err_.find(" at quality 40 (the smallest copy made was kept)\n"), std::string::npos) << err_;
  EXPECT_TRUE(fs::is_regular_file(Path("30/a.jpg")));
}

// ---------------------------------------------------------------- --to

TEST(CommandLineParse, ToTakesAWritableFormatOnly) {
  EXPECT_EQ(Parse({"--to", "webp", "a.jpg"}).commandLine.toExtension, "webp");
  // A leading dot is dropped and the case is kept as typed.
  EXPECT_EQ(Parse({"--to", ".JXL", "a.jpg"}).commandLine.toExtension, "JXL");
  EXPECT_EQ(Parse({"--to", "", "a.jpg"}).status, kExitUsage);
  // The long spellings people type are extensions of the table too.
  for (const char* value : {"jpeg", "jfif", "tiff", "wbmp"}) {
    CommandLine commandLine;
    commandLine.files = {"a.jpg"};
    commandLine.toExtension = value;
    // The source is only a name here and need not exist. The check is that the format is not
    // refused as a usage error, whatever else the run reports.
    commandLine.dryRun = true;
    std::ostringstream out, err;
    EXPECT_NE(RunShrink(commandLine, out, err, false), kExitUsage) << value << ": " << err.str();
  }
  // Unknown and read-only formats are usage errors that name the choices.
  for (const char* value : {"xyz", "wmf", "avi", "web", "pngfoo", "jpgx"}) {  // only whole extensions
    CommandLine commandLine;
    commandLine.files = {"a.jpg"};
    commandLine.toExtension = value;
    std::ostringstream out, err;
    EXPECT_EQ(RunShrink(commandLine, out, err, false), kExitUsage) << value;
    EXPECT_NE(err.str().find(value), std::string::npos);
    for (const char* choice : {"jpg", "png", "webp", "avif", "heic", "jxl", "tif"})
      EXPECT_NE(err.str().find(choice), std::string::npos) << choice;
  }
}

// A picture with transparent corners, as a source of every format in the table below.
class CopyInAnotherFormat : public testing::TestWithParam<std::tuple<const char*, const char*>> {
 protected:
  support::TempFolder folder;
};

// Sources and copies between a few formats, alpha-keeping or not: the copy has the other
// format's extension and content, the copy's size, and where the copy's format has no alpha
// the transparent corner is white.
TEST_P(CopyInAnotherFormat, WritesTheCopyAsAsked) {
  const auto [from, to] = GetParam();
  Picture source(40, 20, 24, 0);
  // The picture is dark, so a corner whose alpha was merely dropped would show up as dark and not
  // as white.
  source.FillPixels(40);
  ASSERT_TRUE(source.EnsureAlphaPlane());
  // Row 0 is the bottom row, so the 8 x 8 transparent square lies at the origin that is read back
  // below.
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 40; ++x) source.PutAlpha(x, y, x < 8 && y < 8 ? 0 : 255);  // bottom left
  const std::string name = folder / (std::string("IMG_0001.") + from);
  ASSERT_TRUE(SaveFile(source, name, TypeIdFromExtension(from)));

  CommandLine commandLine;
  commandLine.files = {name};
  // The longer side goes from 40 to 20, so the copy is 20 x 10 and the transparent square shrinks
  // to about 4 x 4.
  commandLine.sizeText = "20";
  commandLine.toExtension = to;
  // The prefix keeps the copy apart from its source when both have the same format, as in jpg to
  // jpg.
  commandLine.storage = StorageChoice::Prefix;
  std::ostringstream out, err;
  ASSERT_EQ(RunShrink(commandLine, out, err, false), kExitAllWritten) << err.str();
  const std::string copy = folder / (std::string("20_IMG_0001.") + to);
  ASSERT_TRUE(fs::is_regular_file(copy));
  Picture read;
  ASSERT_TRUE(LoadFile(read, copy, type_id::kNone)) << read.LastError();
  EXPECT_EQ(read.TypeId(), TypeIdFromExtension(to));
  EXPECT_EQ(read.Width(), 20);
  EXPECT_EQ(read.Height(), 10);
  const FormatEntry* fromFormat = FormatForId(TypeIdFromExtension(from));
  const FormatEntry* toFormat = FormatForId(TypeIdFromExtension(to));
  // This matters only where alpha is lost between source and copy, as from png to jpg. A source
  // format without alpha has already lost the transparent corner when it was saved above.
  if (fromFormat->writesAlpha && !toFormat->writesAlpha) {
    const RgbQuad corner = read.ColorAt(0, 0, false);
    // 235 and not 255, since lossy formats do not bring back white exactly.
    EXPECT_GE(corner.red, 235);
    EXPECT_GE(corner.green, 235);
    EXPECT_GE(corner.blue, 235);
  }
}

constexpr const char* kCopyFormats[] = {"jpg", "png", "webp", "heic", "avif", "jxl"};

// Combine pairs each of the 6 formats with all 6, the same one included, which makes 36 tests.
INSTANTIATE_TEST_SUITE_P(Formats, CopyInAnotherFormat,
                         testing::Combine(testing::ValuesIn(kCopyFormats), testing::ValuesIn(kCopyFormats)),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and they must be unique; this gives "jpg_to_png".
                           return std::string(std::get<0>(info.param)) + "_to_" + std::get<1>(info.param);
                         });

TEST_F(CommandLineRun, ToWithoutFlagKeepsTheSourceFormatAndSubFolder) {
  CommandLine commandLine = With({Path("a.jpg")});
  commandLine.toExtension = "png";
  EXPECT_EQ(Run(commandLine), kExitAllWritten);
  EXPECT_TRUE(fs::is_regular_file(Path("800/a.png")));
  EXPECT_FALSE(fs::exists(Path("800/a.jpg")));
  // A new command line without a target format. The check for a missing a.jpg has to come before
  // this run, which writes that very file.
  EXPECT_EQ(Run(With({Path("a.jpg")})), kExitAllWritten);
  EXPECT_TRUE(fs::is_regular_file(Path("800/a.jpg")));
}

// Two sources that differ only by their extension would get one copy's name: neither is written.
TEST_F(CommandLineRun, ToThatMakesTwoCopiesOneSkipsBothWithOneFolder) {
  Picture picture(60, 40, 24, 0);
  picture.FillPixels(90);
  ASSERT_TRUE(SaveFile(picture, Path("a.png"), type_id::kPng));
  CommandLine commandLine = With({Path("a.jpg"), Path("a.png")});
  // Both sources would now become out/a.webp, although their own names differ.
  commandLine.toExtension = "webp";
  commandLine.outputFolder = Path("out");
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  EXPECT_FALSE(fs::exists(Path("out/a.webp")));
  EXPECT_NE(err_.find("would also be the copy of"), std::string::npos) << err_;
}

// What reaches a terminal: the program runs with its standard error on a pseudo-terminal (so
// that it also shows its progress line), and a name that holds escape sequences and a newline
// must come out escaped, on one line.
TEST_F(CommandLineRun, HostileNamesReachTheTerminalEscaped) {
  // The name holds a sequence that sets a terminal's title, one that erases the line, a newline
  // and a carriage return.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2K\nfake line\r.jpg";
  fs::copy_file(Path("a.jpg"), Path(hostile));
  support::WriteFileText(Path("bad" + hostile), "not a picture");
  int terminal = -1;
  // Text still waiting in the buffers would be copied into the child by the fork and could be
  // written twice.
  std::fflush(nullptr);
  // The child gets the new terminal as its standard input, output and error. The parent reads what
  // was shown through the other end.
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves with _exit, so that it neither goes on with the other tests nor runs the
    // fixture's clean-up, which belongs to the parent. The fake window is only there because
    // RunCommandLine needs a starter.
    Arguments arguments({"--jobs", "1", Path(hostile), Path("bad" + hostile)});
    ::_exit(RunCommandLine(arguments.Count(), arguments.Values(), FakeWindow().Starter()));
  }
  std::string shown;
  char buffer[4096];
  // The parent reads to the end before it waits for the child, which could otherwise block on a
  // full terminal buffer and never exit. On Linux the read fails once the child has closed its
  // side, so an error ends the loop just as 0 does.
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(n));
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), kExitSomeSkipped);
  // The doubled backslashes stand for visible ones: each control byte must appear as the four
  // characters \x and two hex digits, the newline as \x0a and the carriage return as \x0d.
  const std::string escaped = "\\x1b]0;owned\\x07\\x1b[2K\\x0afake line\\x0d.jpg";
  EXPECT_NE(shown.find("skipped " + Path("bad") + escaped + ": Not a JPEG file"), std::string::npos) << shown;
  // The bracket and space are the end of the counter, as in "[1/2] ", so this finds the name in
  // the progress line and not in the message about a skipped file.
  EXPECT_NE(shown.find("] " + Path(escaped)), std::string::npos) << "the progress line: " << shown;
  EXPECT_EQ(shown.find("\x1b]"), std::string::npos) << "no raw title sequence";
  EXPECT_EQ(shown.find("fake line\r"), std::string::npos);
  // A terminal commonly turns a newline into a carriage return and a newline. The searched text
  // begins at the newline itself, so a raw name would be found either way.
  EXPECT_EQ(shown.find("\nfake line"), std::string::npos);
}

}  // namespace
