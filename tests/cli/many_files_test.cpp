// The command line in scripts: lists of names, JSON lines, shards, up-to-date copies left
// alone, and exit statuses a job runner can tell apart.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/json_lines.h"
#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/batch.h"
#include "support/files.h"
#include "support/format_samples.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(JsonLines, EveryNameIsAStringAnyReaderTakes) {
  struct Case {
    std::string text;
    std::string json;
    bool valid;
  };
  // A \x escape in a literal takes in every hex digit that follows it. In "\xe9t" the t ends the
  // escape; a letter from a to f there would need the literal split in two.
  const std::vector<Case> cases = {
      {"plain/a.jpg", "\"plain/a.jpg\"", true},
      {"say \"hi\"\\.jpg", "\"say \\\"hi\\\"\\\\.jpg\"", true},
      {"tab\tnew\nline\x1b\x7f", "\"tab\\u0009new\\u000aline\\u001b\\u007f\"", true},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x93\xb7\"", true},
      {"latin1 \xe9t\xe9", "\"latin1 \\ufffdt\\ufffd\"", false},
      {"cut \xe4\xb8", "\"cut \\ufffd\\ufffd\"", false},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\"", false},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\"", false},
      {"beyond \xf4\x90\x80\x80", "\"beyond \\ufffd\\ufffd\\ufffd\\ufffd\"", false},
      {"lone \x80", "\"lone \\ufffd\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    // A second opinion from a full JSON parser, asked for the invalid names too: whatever bytes a
    // name holds, the line it stands in must still parse.
    EXPECT_TRUE(json::accept(JsonString(c.text))) << c.text;
  }
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  // Four bytes make one full group and one padded one: ff fe fd gives "//79", and fc alone gives
  // "/A==". The slashes pin the standard alphabet, not the one for URLs.
  EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");
}

TEST(ManyFilesParse, OptionsAndTheirUsageErrors) {
  // The pointers in argv point into the strings of words, so the program name must go in before
  // they are taken: an insert afterwards could move the strings. The result is nullopt when the
  // run may go on, otherwise the exit status to end with.
  const auto parse = [](std::vector<std::string> words, CommandLine& commandLine) {
    words.insert(words.begin(), "pixtrim");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    std::ostringstream out, err;
    return ParseCommandLine(int(argv.size()), argv.data(), commandLine, out, err);
  };
  CommandLine all;
  ASSERT_EQ(parse({"--files-from", "-", "-0", "--json", "--shard", "2/5", "--skip-existing"}, all), std::nullopt);
  EXPECT_EQ(all.filesFrom, "-");
  EXPECT_TRUE(all.nulSeparated);
  EXPECT_TRUE(all.json);
  // "2/5" is split into index 2 and count 5. Indexes start at 0, so 4 would be the last one for
  // five shards.
  EXPECT_EQ(all.shardIndex, 2u);
  EXPECT_EQ(all.shardCount, 5u);
  EXPECT_TRUE(all.skipExisting);
  CommandLine watch;
  ASSERT_EQ(parse({"--watch", "in", "-r", "--settle", "250"}, watch), std::nullopt);
  EXPECT_EQ(watch.watchFolder, "in");
  EXPECT_TRUE(watch.recursive);
  EXPECT_EQ(watch.settleMs, 250);

  // Each entry breaks one rule: an option without the one it belongs to, two sources of names at
  // once, or no names at all. For shards the index must lie below the count, so "3/3" is refused
  // where "2/3" would be the last; a count of 0, a sign, letters and a third part are refused too.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--null", "a.jpg"},
           {"--files-from", "list", "a.jpg"},
           {"--watch", "in", "a.jpg"},
           {"--watch", "in", "--files-from", "list"},
           {"--recursive", "a.jpg"},
           {"--settle", "10", "a.jpg"},
           {"--watch", "in", "--dry-run"},
           {"--window", "--files-from", "list"},
           {"--shard", "3/3", "a.jpg"},
           {"--shard", "1/0", "a.jpg"},
           {"--shard", "1", "a.jpg"},
           {"--shard", "-1/3", "a.jpg"},
           {"--shard", "a/b", "a.jpg"},
           {"--shard", "1/3/4", "a.jpg"},
           {"--json"},
           {"--skip-existing"},
       }) {
    CommandLine commandLine;
    EXPECT_EQ(parse(words, commandLine), kExitUsage) << words[0] << " " << words[1];
  }
}

class ManyFilesRun : public support::InTempFolder {
 protected:
  // The base class sets up first, since everything after it is written by relative name.
  void SetUp() override {
    InTempFolder::SetUp();
    // Tests further down count on these shapes. At size 32 the 64x48 picture becomes 32x24; at 800
    // the 30x90 one becomes 267x800, as 30 * 800 / 90 is 266.7. The text of bad.jpg starts with
    // "no", which are the bytes 0x6e 0x6f named in the skip message.
    support::SaveJpeg("a.jpg", 64, 48);
    support::SaveJpeg("b.jpg", 30, 90);
    support::WriteFileText("bad.jpg", "not a picture");
  }

  // Replaces the output kept from the run before, so a test must look at out_ and err_ before it
  // calls this again.
  int Run(const CommandLine& commandLine) {
    std::ostringstream out, err;
    const int status = RunShrink(commandLine, out, err, false);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  // Each line of standard output, parsed.
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::istringstream text(out_);
    for (std::string line; std::getline(text, line);) {
      try {
        lines.push_back(json::parse(line));
      } catch (const json::exception& error) {
        // A line that does not parse fails the test but is left out of the result, which moves the
        // later ones up. Tests that index into the lines therefore assert their number first.
        ADD_FAILURE() << error.what() << ": " << line;
      }
    }
    return lines;
  }

  std::string out_, err_;
};

TEST_F(ManyFilesRun, JsonLinesTellWhatBecameOfEachFile) {
  Picture drawn;
  support::DrawSample(drawn, support::SampleKind::Colour, 320, 240);
  ASSERT_TRUE(SaveFile(drawn, "photo.jpg", type_id::kJpeg));
  const std::string photo = support::ReadFileText("photo.jpg");
  // The header stays whole and the picture data ends early, so the file can still be decoded in
  // part: its copy is written and reported as damaged, not skipped.
  support::WriteFileText("cut.jpg", photo.substr(0, photo.size() * 2 / 3));
  const std::string oddName = "caf\xe9.jpg";  // Latin-1: not UTF-8
  fs::copy_file("a.jpg", oddName);
  CommandLine commandLine;
  commandLine.files = {"a.jpg", "cut.jpg", "bad.jpg", oddName};
  commandLine.json = true;
  commandLine.sizeText = "32";
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  EXPECT_NE(err_.find("pixtrim: skipped bad.jpg"), std::string::npos) << "messages stay on standard error";
  std::vector<json> lines = Lines();
  // One line for each of the four files, in the order given, and the summary last.
  ASSERT_EQ(lines.size(), 5u) << out_;
  EXPECT_EQ(lines[0]["src"], "a.jpg");
  EXPECT_EQ(lines[0]["dst"], "32/a.jpg");
  EXPECT_EQ(lines[0]["status"], "written");
  EXPECT_FALSE(lines[0].contains("reason"));
  EXPECT_EQ(lines[0]["width"], 32);
  EXPECT_EQ(lines[0]["height"], 24);
  EXPECT_EQ(lines[0]["bytes"], fs::file_size("32/a.jpg"));
  EXPECT_EQ(lines[0]["src_bytes"], fs::file_size("a.jpg"));
  EXPECT_TRUE(lines[0]["ms"].is_number());
  EXPECT_EQ(lines[1]["status"], "damaged");
  EXPECT_EQ(lines[1]["reason"], "Premature end of JPEG file");
  EXPECT_EQ(lines[2]["status"], "skipped");
  EXPECT_EQ(lines[2]["reason"], "Not a JPEG file: starts with 0x6e 0x6f");
  EXPECT_FALSE(lines[2].contains("bytes"));
  // The byte e9 is shown as U+FFFD (ef bf bd in UTF-8), from which the real name cannot be
  // recovered. The base64 fields carry the exact bytes for source and copy.
  EXPECT_EQ(lines[3]["src"], "caf\xef\xbf\xbd.jpg");
  EXPECT_EQ(lines[3]["src_base64"], Base64(oddName));
  EXPECT_EQ(lines[3]["dst_base64"], Base64("32/" + oddName));
  // Parsed objects are compared, so the order of keys does not matter, but a key added to the
  // summary must be added here. The damaged copy also counts as written: a.jpg, cut.jpg and the
  // Latin-1 name make 3, and with the one skipped that accounts for all 4 copies.
  EXPECT_EQ(lines[4]["summary"],
            json::parse(R"({"files":4,"copies":4,"written":3,"unchanged":0,"damaged":1,"without_metadata":0,)"
                        R"("own_size":0,"made_smaller":0,"over_bound":0,"skipped":1,"not_started":0,"stopped":false,)"
                        R"("exit":1})"));

  // Again with --skip-existing: the copies made are up to date, the rest is tried again.
  commandLine.skipExisting = true;
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  lines = Lines();
  ASSERT_EQ(lines.size(), 5u) << out_;
  EXPECT_EQ(lines[0]["status"], "unchanged");
  EXPECT_EQ(lines[0]["bytes"], fs::file_size("32/a.jpg"));
  EXPECT_FALSE(lines[0].contains("width")) << "nothing was read";
  EXPECT_EQ(lines[1]["status"], "damaged") << "made again, and named again";
  EXPECT_EQ(lines[2]["status"], "skipped");
  EXPECT_EQ(lines[3]["status"], "unchanged");
  // These are a.jpg and the Latin-1 name. The copy of cut.jpg exists as well, but a damaged copy
  // does not pass for up to date.
  EXPECT_EQ(lines[4]["summary"]["unchanged"], 2);
  EXPECT_EQ(lines[4]["summary"]["exit"], 1);
}

TEST_F(ManyFilesRun, ExitStatusSaysWhetherEveryFileHasItsCopy) {
  CommandLine good;
  good.files = {"a.jpg", "b.jpg"};
  good.skipExisting = true;
  EXPECT_EQ(Run(good), kExitAllWritten);
  EXPECT_EQ(out_, "2 files given, 2 copies written, 0 up to date, 0 skipped\n");
  EXPECT_EQ(Run(good), kExitAllWritten) << "up to date counts as done";
  EXPECT_EQ(out_, "2 files given, 0 copies written, 2 up to date, 0 skipped\n");
  // Takes over skipExisting, so both good files are already done and the one bad file alone
  // changes the status.
  CommandLine bad = good;
  bad.files.push_back("bad.jpg");
  EXPECT_EQ(Run(bad), kExitSomeSkipped);
}

// A stop while the last file is in work: that file's read ends without a copy, and the run says
// it was stopped, so that a job runner does not count it as complete.
TEST_F(ManyFilesRun, AStopDuringTheLastFileExitsWith130) {
  for (const bool json : {false, true}) {
    fs::remove_all("800");
    // The signal is raised in the test process itself, so the run must have its handling in place
    // by the time a file starts: the default action of SIGINT would end the whole test program.
    SetFileStartHook([](const std::string&) { ::raise(SIGINT); });
    CommandLine commandLine;
    commandLine.files = {"a.jpg"};
    commandLine.json = json;
    const int status = Run(commandLine);
    // The hook outlives the run. Left set, it would interrupt the next test that shrinks a file.
    SetFileStartHook(nullptr);
    EXPECT_EQ(status, kExitStopped);
    EXPECT_FALSE(fs::exists("800/a.jpg")) << "the file in work got no copy";
    if (json) {
      EXPECT_EQ(Lines().back()["summary"]["stopped"], true);
    }
    EXPECT_NE(err_.find("stopped"), std::string::npos) << err_;
  }
}

TEST_F(ManyFilesRun, FilesFromAListWithFoldersAndOddNames) {
  fs::create_directories("album/800");
  fs::copy_file("a.jpg", "album/c.jpg");
  fs::copy_file("a.jpg", "album/800/c.jpg");  // a copy folder: left out
  fs::copy_file("a.jpg", "line\nbreak.jpg");
  // The length is given because the text holds NUL bytes; without it the string would end after
  // the first "a.jpg". The names with their NULs take 6 + 6 + 15 + 12 = 39 bytes, to be counted
  // again when a name changes.
  support::WriteFileText("list", std::string("a.jpg\0album\0line\nbreak.jpg\0missing.jpg\0", 39));
  CommandLine commandLine;
  commandLine.filesFrom = "list";
  commandLine.nulSeparated = true;
  commandLine.json = true;
  EXPECT_EQ(Run(commandLine), kExitSomeSkipped);
  std::vector<std::string> sources;
  for (const json& line : Lines())
    if (line.contains("src")) sources.push_back(line["src"]);
  // The folder is replaced by the picture in it, at its place in the list. The missing file still
  // gets a line of its own, and it is what makes the status kExitSomeSkipped.
  EXPECT_EQ(sources, (std::vector<std::string>{"a.jpg", "album/c.jpg", "line\nbreak.jpg", "missing.jpg"}));
  EXPECT_TRUE(fs::is_regular_file("800/line\nbreak.jpg"));

  commandLine.filesFrom = "no such list";
  EXPECT_EQ(Run(commandLine), kExitUsage);
  EXPECT_EQ(err_, "pixtrim: cannot read the list no such list: No such file or directory\n");
}

// Shards of one list, each run on its own (as by several machines), do every file exactly once.
TEST_F(ManyFilesRun, ShardsOfAListDoEveryFileOnce) {
  std::string list;
  // A multiset keeps duplicates, so a file done by two shards makes the comparison fail; a plain
  // set would hide it.
  std::multiset<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    fs::copy_file("a.jpg", name);
    list += name + "\n";
    expected.insert(name);
  }
  support::WriteFileText("list", list);
  std::multiset<std::string> done;
  for (uint32_t shard = 0; shard < 3; ++shard) {
    CommandLine commandLine;
    commandLine.filesFrom = "list";
    commandLine.shardIndex = shard;
    commandLine.shardCount = 3;
    commandLine.json = true;
    commandLine.outputFolder = "out";
    EXPECT_EQ(Run(commandLine), kExitAllWritten) << err_;
    for (const json& line : Lines())
      if (line.contains("src")) done.insert(line["src"].get<std::string>());
  }
  EXPECT_EQ(done, expected);
  // All shards write to one folder, so twelve names there mean that no copy replaced another and
  // nothing else was left behind.
  EXPECT_EQ(support::FolderNames("out").size(), expected.size());
}

}  // namespace

namespace {

// A dry run takes its names, shard and up-to-date copies as the run would, and writes nothing.
TEST_F(ManyFilesRun, ADryRunPlansWhatTheRunWouldDo) {
  support::WriteFileText("list", "a.jpg\nb.jpg\nbad.jpg\nnotes.txt\n");
  support::WriteFileText("notes.txt", "no picture");
  CommandLine commandLine;
  commandLine.filesFrom = "list";
  commandLine.skipExisting = true;
  CommandLine once = commandLine;
  once.filesFrom.clear();
  once.files = {"a.jpg"};
  // A real run makes the copy of a.jpg first, so that the plan has one file that is up to date.
  ASSERT_EQ(Run(once), kExitAllWritten);
  commandLine.dryRun = true;
  std::string planned;
  for (uint32_t shard = 0; shard < 2; ++shard) {
    commandLine.shardIndex = shard;
    commandLine.shardCount = 2;
    Run(commandLine);
    planned += out_;
  }
  // The header gives the copy's size; a file that is no picture is foreseen as skipped.
  for (const std::string line : {"a.jpg -> 800/a.jpg (up to date, left as it is)\n", "b.jpg -> 800/b.jpg (267x800)\n",
                                 "bad.jpg: would be skipped (Not a JPEG file: starts with 0x6e 0x6f)\n",
                                 "notes.txt: would be skipped (no picture format for this extension)\n"}) {
    const size_t at = planned.find(line);
    EXPECT_NE(at, std::string::npos) << line << planned;
    // When the line is missing, at is npos and at + 1 wraps round to 0; the second search then
    // finds nothing either, and only the check above fails.
    EXPECT_EQ(planned.find(line, at + 1), std::string::npos) << "in one shard only: " << line;
  }
  EXPECT_FALSE(fs::exists("800/b.jpg"));
}

}  // namespace

namespace {

// What a dry run says of each copy, and what the run then did, in one form: the copy and its
// size, or that the file was skipped and why.
std::vector<std::string> Planned(const std::string& out) {
  // Turns the dry run's text into the form that Done builds from JSON, so the two must change
  // together. "b.jpg -> 800/b.jpg (267x800)" becomes "b.jpg -> 800/b.jpg 267x800".
  std::vector<std::string> outcomes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dry run:", 0) == 0) continue;
    const size_t arrow = line.find(" -> ");
    const size_t skipped = line.find(": would be skipped (");
    if (arrow != std::string::npos) {
      const size_t open = line.find(" (", arrow);
      // Stops at a comma or the closing parenthesis, so "(up to date, left as it is)" yields "up
      // to date", the words Done uses for an unchanged copy.
      std::string size = line.substr(open + 2, line.find_first_of(",)", open) - open - 2);
      outcomes.push_back(line.substr(0, open) + " " + size);
    } else if (skipped != std::string::npos) {
      // The 20 is the length of ": would be skipped (", and 21 also drops the closing parenthesis
      // at the line's end. Parentheses inside the reason are kept.
      outcomes.push_back(line.substr(0, skipped) + " skipped: " + line.substr(skipped + 20, line.size() - skipped - 21));
    }
  }
  return outcomes;
}

std::vector<std::string> Done(const std::string& out) {
  std::vector<std::string> outcomes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const json copy = json::parse(line);
    // The summary has no source or copy, and the plan has no counterpart to it.
    if (copy.contains("summary")) continue;
    const std::string src = copy["src"];
    if (copy["status"] == "written")
      outcomes.push_back(src + " -> " + copy["dst"].get<std::string>() + " " + std::to_string(copy["width"].get<int>()) +
                         "x" + std::to_string(copy["height"].get<int>()));
    else if (copy["status"] == "unchanged")
      outcomes.push_back(src + " -> " + copy["dst"].get<std::string>() + " up to date");
    else
      outcomes.push_back(src + " skipped: " + copy["reason"].get<std::string>());
  }
  return outcomes;
}

// A dry run foresees what the run does, copy by copy: the clashes of a list judged whole and of
// one read as it comes, the files that are no pictures, up-to-date copies, the sizes of each
// copy (a source that an earlier copy replaces first by its planned size), and the same exit.
TEST_F(ManyFilesRun, ADryRunForeseesEveryCopyAndSkip) {
  for (const char* name : {"cam/100/IMG.JPG", "cam/101/IMG.JPG"}) {
    fs::create_directories(fs::path(name).parent_path());
    fs::copy_file("a.jpg", name);
  }
  support::WriteFileText("notes.txt", "no picture");
  fs::create_directory("800");
  // At 10x10 it differs in shape from the 800x600 copy of a.jpg that takes its place. A plan that
  // took the size from the file on disk would foresee the wrong size for what is made from it.
  support::SaveJpeg("800/a.jpg", 10, 10);  // an older copy, replaced before it is read
  support::WriteFileText("list", "cam/100/IMG.JPG\ncam/101/IMG.JPG\nb.jpg\n");
  support::WriteFileText("chain", "a.jpg\n800/a.jpg\n");
  struct Case {
    const char* name;
    void (*set)(CommandLine&);
  };
  // The cases share one folder and run in this order, each leaving its copies for the next. The
  // last one needs the tree that the case before it wrote with the same sizes. Size 100 is above
  // the longest side of every source there, 64 and 90, so shrinkOnly has a bearing on it.
  const std::vector<Case> cases = {
      {"one output folder, a list judged whole",
       [](CommandLine& c) { c.files = {"cam/100/IMG.JPG", "cam/101/IMG.JPG", "b.jpg", "bad.jpg", "notes.txt"};
                            c.outputFolder = "out"; }},
      {"one output folder, a list read as it comes", [](CommandLine& c) { c.filesFrom = "list"; c.outputFolder = "out2"; }},
      {"a copy that is another file given", [](CommandLine& c) { c.files = {"a.jpg", "800/a.jpg"}; }},
      {"a copy written before it is read", [](CommandLine& c) { c.filesFrom = "chain"; }},
      {"a folder's tree, sizes and shrink only",
       [](CommandLine& c) { c.files = {"cam", "b.jpg"}; c.outputFolder = "tree"; c.sizeText = "50,50%,100";
                            c.shrinkOnly = true; }},
      {"copies up to date", [](CommandLine& c) { c.files = {"cam", "b.jpg"}; c.outputFolder = "tree";
                                                 c.sizeText = "50,50%,100"; c.shrinkOnly = true; c.skipExisting = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine commandLine;
    c.set(commandLine);
    commandLine.dryRun = true;
    const std::vector<std::string> before = support::FolderNames(".");
    // The dry run must come first: once the real run has written its copies, sources may be
    // replaced and copies up to date, and the plan would be for another state.
    const int foreseen = Run(commandLine);
    const std::vector<std::string> planned = Planned(out_);
    EXPECT_EQ(support::FolderNames("."), before) << "nothing written";
    commandLine.dryRun = false;
    // Only the real run speaks JSON, as Done parses JSON lines while Planned reads the plain text
    // of the dry run.
    commandLine.json = true;
    EXPECT_EQ(Run(commandLine), foreseen);
    // Compared in order, so the plan must also name the copies in the sequence in which the run
    // reports them.
    EXPECT_EQ(planned, Done(out_));
    EXPECT_FALSE(planned.empty());
  }
}

}  // namespace
