// The shrink run under faults: folders that refuse writes, a full disk, sources that vanish,
// names taken by something else, and a large batch of good and broken files. Whatever fails,
// nothing the user had is lost and the sources stay byte for byte as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/batch.h"
#include "shrink/shrink.h"
#include "support/address_space.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/format_samples.h"
#include "support/pictures.h"

namespace {

namespace fs = std::filesystem;
using support::FolderNames;
using support::ReadFileText;
using support::WriteFileText;

// Every regular file under the folder with its bytes.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const fs::path& folder) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ReadFileText(entry.path());
  return files;
}

void DrawPicture(Picture& picture) {
  for (int32_t y = 0; y < picture.Height(); ++y)
    for (int32_t x = 0; x < picture.Width(); ++x)
      picture.PutColor(x, y, RgbQuad{uint8_t(x * 9), uint8_t(y * 11), uint8_t(x ^ y), 0});
}

void WritePicture(const fs::path& path, int32_t id, uint32_t width = 40, uint32_t height = 30) {
  Picture picture(width, height, id == type_id::kWbmp ? 1 : 24, 0);
  if (id != type_id::kWbmp) DrawPicture(picture);
  ASSERT_TRUE(SaveFile(picture, path.string(), id)) << path;
}

using support::GiveUpRoot;
using support::kCannotGiveUpRoot;
using support::RunInChild;

int ResultCode(const ShrinkReport& report) { return int(report.result); }

// Each test runs in a temporary folder open to the ordinary user the children may become.
class ShrinkFaults : public support::InTempFolder {
 protected:
  void SetUp() override {
    InTempFolder::SetUp();
    root_ = folder.Path();
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path root_;
};

// ---------------------------------------------------------------- folders that refuse writes

TEST_F(ShrinkFaults, ReadOnlyOutputFolderKeepsTheOlderCopy) {
  WritePicture("a.jpg", type_id::kJpeg);
  fs::create_directory("32");
  WriteFileText("32/a.jpg", "the copy made last week");
  fs::permissions("32", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const Snapshot before = TakeSnapshot(root_);

  const int result = RunInChild([] {
    if (!GiveUpRoot()) return kCannotGiveUpRoot;
    return ResultCode(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder));
  });
  if (result == kCannotGiveUpRoot) GTEST_SKIP() << "root cannot become an ordinary user here";
  EXPECT_EQ(result, int(ShrinkResult::NotWritten));
  EXPECT_EQ(TakeSnapshot(root_), before);
  EXPECT_EQ(FolderNames("32"), std::vector<std::string>{"a.jpg"}) << "no temporary file is left";
}

TEST_F(ShrinkFaults, ReadOnlySourceFolderWithPrefixedCopies) {
  fs::create_directory("photos");
  WritePicture("photos/a.png", type_id::kPng);
  WritePicture("photos/b.bmp", type_id::kBmp);
  fs::permissions("photos", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  const Snapshot before = TakeSnapshot(root_);

  const int written = RunInChild([] {
    if (!GiveUpRoot()) return kCannotGiveUpRoot;
    int count = 0;
    for (const char* path : {"photos/a.png", "photos/b.bmp"})
      count += ShrinkFileReporting(path, 20, StorageChoice::Prefix).result == ShrinkResult::Written;
    return count;
  });
  if (written == kCannotGiveUpRoot) GTEST_SKIP() << "root cannot become an ordinary user here";
  EXPECT_EQ(written, 0);
  EXPECT_EQ(TakeSnapshot(root_), before);
}

// ---------------------------------------------------------------- a full disk

// The file size limit makes every write past `bytes` fail as a full disk would.
int WithDiskFullAfter(rlim_t bytes, const std::function<int()>& work) {
  return RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    return work();
  });
}

struct WriterCase {
  int32_t id;
  support::SampleKind kind;  // the source picture
};

// Every writer with its sample, and PCX also from true colour.
std::vector<WriterCase> WriterCases() {
  std::vector<WriterCase> cases;
  for (const int32_t id : support::WritableFormatIds()) cases.push_back({id, support::SampleFor(id).kind});
  cases.push_back({type_id::kPcx, support::SampleKind::Colour});
  return cases;
}

std::string NameOf(const WriterCase& c) {
  return support::FormatName(c.id) + (c.kind == support::SampleFor(c.id).kind ? "" : "_Colour");
}

void PrintTo(const WriterCase& c, std::ostream* os) { *os << NameOf(c); }

class FullDisk : public ShrinkFaults, public testing::WithParamInterface<WriterCase> {};

TEST_P(FullDisk, FailedWriteKeepsTheOlderCopyAndLeavesNoPart) {
  const int32_t id = GetParam().id;
  const std::string name = "a." + std::string(FormatForId(id)->extensions.front());
  Picture source;
  support::DrawSample(source, GetParam().kind, 300, 200);
  ASSERT_TRUE(SaveFile(source, name, id)) << source.LastError();
  fs::create_directory("64");
  const std::string older = "the copy made last week: " + std::string(2000, 'x');
  WriteFileText("64/" + name, older);
  const Snapshot before = TakeSnapshot(root_);

  for (const rlim_t room : {rlim_t(0), rlim_t(40), rlim_t(300)}) {
    const int result = WithDiskFullAfter(room, [&] {
      return ResultCode(ShrinkFileReporting(name, 64, StorageChoice::SubFolder));
    });
    EXPECT_EQ(result, int(ShrinkResult::NotWritten)) << room << " bytes free";
    EXPECT_EQ(TakeSnapshot(root_), before) << room << " bytes free";
    EXPECT_EQ(FolderNames("64"), std::vector<std::string>{name}) << "no temporary file is left";
  }
  // With room again the copy is replaced.
  EXPECT_EQ(ShrinkFileReporting(name, 64, StorageChoice::SubFolder).result, ShrinkResult::Written);
  Picture copy;
  ASSERT_TRUE(LoadFile(copy, "64/" + name, id));
  EXPECT_EQ(copy.Width(), 64);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, FullDisk, testing::ValuesIn(WriterCases()),
                         [](const auto& info) { return NameOf(info.param); });

// ---------------------------------------------------------------- sources that change under the run

TEST_F(ShrinkFaults, SourcesThatVanishAfterListingAreSkipped) {
  fs::create_directory("in");
  const std::pair<const char*, int32_t> sources[] = {
      {"a.jpg", type_id::kJpeg}, {"b.jpg", type_id::kJpeg}, {"c.bmp", type_id::kBmp}, {"d.bmp", type_id::kBmp}};
  for (const auto& [name, id] : sources) WritePicture(fs::path("in") / name, id);
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator("in")) listed.push_back(entry.path().string());
  std::sort(listed.begin(), listed.end());

  // Between the listing and the run: one file is deleted, one becomes a folder, one is
  // cut to nothing.
  fs::remove("in/a.jpg");
  fs::remove("in/c.bmp");
  fs::create_directory("in/c.bmp");
  WriteFileText("in/d.bmp", "");
  const Snapshot before = TakeSnapshot(root_);

  EXPECT_EQ(ShrinkFiles(listed, "16", StorageChoice::SubFolder), 4);
  EXPECT_EQ(FolderNames("in/16"), std::vector<std::string>{"b.jpg"});
  Snapshot after = TakeSnapshot(root_);
  after.erase("in/16/b.jpg");
  EXPECT_EQ(after, before);
  EXPECT_EQ(ShrinkFileReporting("in/a.jpg", 16, StorageChoice::SubFolder).result, ShrinkResult::NotRead);
  EXPECT_EQ(ShrinkFileReporting("in/c.bmp", 16, StorageChoice::SubFolder).result, ShrinkResult::NotRead);
  EXPECT_EQ(ShrinkFileReporting("in/d.bmp", 16, StorageChoice::SubFolder).result, ShrinkResult::NotRead);
}

// ---------------------------------------------------------------- names taken by something else

TEST_F(ShrinkFaults, FileWhereTheSubFolderShouldGo) {
  WritePicture("a.jpg", type_id::kJpeg);
  WriteFileText("32", "a file named like the sub-folder");
  fs::create_directory("out");
  WriteFileText("out/x", "a file where a folder of the output path should be");
  const Snapshot before = TakeSnapshot(root_);

  EXPECT_EQ(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder).result, ShrinkResult::NotWritten);
  EXPECT_EQ(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder, "out/x/y").result, ShrinkResult::NotWritten);
  EXPECT_EQ(ShrinkFiles({"a.jpg"}, "32", StorageChoice::SubFolder), 1);
  EXPECT_EQ(TakeSnapshot(root_), before);
}

TEST_F(ShrinkFaults, FolderWhereTheCopyShouldGo) {
  WritePicture("a.jpg", type_id::kJpeg);
  fs::create_directories("32/a.jpg/inside");
  WriteFileText("32/a.jpg/inside/keep.txt", "still here");
  const Snapshot before = TakeSnapshot(root_);

  EXPECT_EQ(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder).result, ShrinkResult::NotWritten);
  EXPECT_EQ(TakeSnapshot(root_), before);
  EXPECT_EQ(FolderNames("32"), std::vector<std::string>{"a.jpg"});
}

// ---------------------------------------------------------------- a large mixed batch

enum class Kind { Good, GoodWrongExtension, Empty, Text, CutToHeaderStart, HugeClaim };

// A BMP header claiming 65535 x 65535 followed by a few bytes.
std::string HugeBmp() {
  support::ByteWriter b;
  b.Text("BM").Le32(0).Le32(0).Le32(54).Le32(40).Le32(65535).Le32(65535).Le16(1).Le16(24).Fill(120 - 30);
  return std::string(b.data.begin(), b.data.end());
}

TEST_F(ShrinkFaults, ThousandMixedAndBrokenFilesInOneBatch) {
  const std::vector<int32_t> ids = {type_id::kJpeg, type_id::kBmp, type_id::kPng, type_id::kIco,
                                    type_id::kTga,  type_id::kPcx, type_id::kWbmp};  // WBMP last
  // One good file of each format to draw the others from.
  std::map<int32_t, std::string> good;
  for (const int32_t id : ids) {
    const fs::path path = "model." + std::string(FormatForId(id)->extensions.front());
    WritePicture(path, id, 12 + uint32_t(id), 9 + uint32_t(id) % 5);
    good[id] = ReadFileText(path);
    fs::remove(path);
  }

  fs::create_directory("batch");
  std::vector<std::string> paths;
  std::map<std::string, bool> shouldBeWritten;
  const Kind kinds[] = {Kind::Good, Kind::GoodWrongExtension, Kind::Good,     Kind::Empty,
                        Kind::Text, Kind::CutToHeaderStart,   Kind::HugeClaim};
  for (int i = 0; i < 1000; ++i) {
    const int32_t id = ids[size_t(i) % ids.size()];
    // Not WBMP content under another name: the TGA writer takes 8 and 24 bits only.
    const int32_t other = ids[size_t(i / 7) % (ids.size() - 1)];
    const Kind kind = kinds[size_t(i / 3) % std::size(kinds)];
    std::string bytes;
    int32_t named = id;
    switch (kind) {
      case Kind::Good: bytes = good[id]; break;
      case Kind::GoodWrongExtension:  // found by recognition, written as its name says
        bytes = good[other];
        break;
      case Kind::Empty: break;
      case Kind::Text: bytes = "this is not a picture, file " + std::to_string(i); break;
      case Kind::CutToHeaderStart: bytes = good[id].substr(0, 3); break;
      case Kind::HugeClaim: bytes = HugeBmp(); break;
    }
    const std::string path = "batch/f" + std::to_string(i) + "." + std::string(FormatForId(named)->extensions.front());
    WriteFileText(path, bytes);
    paths.push_back(path);
    shouldBeWritten[path] = kind == Kind::Good || kind == Kind::GoodWrongExtension;
  }
  const Snapshot before = TakeSnapshot("batch");

  EXPECT_EQ(ShrinkFiles(paths, "12", StorageChoice::SubFolder), 1000);

  Snapshot after = TakeSnapshot("batch");
  int written = 0;
  for (const std::string& path : paths) {
    const fs::path copy = fs::path("batch/12") / fs::path(path).filename();
    const bool exists = fs::exists(copy);
    if (exists != shouldBeWritten[path]) {
      ADD_FAILURE() << path << (exists ? " was written" : " was skipped: ")
                    << ShrinkFileReporting(path, 12, StorageChoice::SubFolder).reason;
    }
    if (!exists) continue;
    ++written;
    Picture picture;
    EXPECT_TRUE(LoadFile(picture, copy.string(), TypeIdFromExtension(copy.extension().string().substr(1))))
        << copy;
    after.erase(fs::relative(copy, "batch").string());
  }
  EXPECT_EQ(after, before) << "sources are never changed";
  EXPECT_GT(written, 300);
}

// ---------------------------------------------------------------- copies that must be kept

TEST_F(ShrinkFaults, WriteProtectedCopyIsKept) {
  WritePicture("a.jpg", type_id::kJpeg);
  fs::create_directory("32");
  WriteFileText("32/a.jpg", "a copy the user protected");
  ::chmod("32/a.jpg", 0444);
  const Snapshot before = TakeSnapshot(root_);

  // No write permission at all keeps the copy for root too, as rm asks root before removing it.
  const ShrinkReport report = ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder);
  EXPECT_EQ(report.result, ShrinkResult::NotWritten);
  EXPECT_EQ(report.reason, "cannot replace 32/a.jpg: Permission denied");
  EXPECT_EQ(TakeSnapshot(root_), before);
  EXPECT_EQ(FolderNames("32"), std::vector<std::string>{"a.jpg"});

  // A copy that another user owns and only they may write, in a folder open to all.
  if (::geteuid() != 0) GTEST_SKIP() << "an ordinary user cannot own a file another one cannot write";
  ::chmod("32/a.jpg", 0644);
  fs::permissions("32", fs::perms::all);
  const Snapshot owned = TakeSnapshot(root_);
  const int result = RunInChild([] {
    if (!GiveUpRoot()) return kCannotGiveUpRoot;
    return ResultCode(ShrinkFileReporting("a.jpg", 32, StorageChoice::SubFolder));
  });
  if (result == kCannotGiveUpRoot) GTEST_SKIP() << "root cannot become an ordinary user here";
  EXPECT_EQ(result, int(ShrinkResult::NotWritten));
  EXPECT_EQ(TakeSnapshot(root_), owned);
}

// ---------------------------------------------------------------- permissions of the copies

TEST_F(ShrinkFaults, CopyIsNeverMoreOpenThanItsSource) {
  const mode_t oldMask = ::umask(022);
  struct Case {
    mode_t source;
    mode_t expected;  // under umask 022
  };
  const std::vector<Case> cases = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0664, 0644}, {0400, 0400},
                                   {0755, 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source));
    WritePicture("a.png", type_id::kPng);
    ::chmod("a.png", c.source);
    fs::remove_all("32");
    ASSERT_EQ(ShrinkFileReporting("a.png", 32, StorageChoice::SubFolder).result, ShrinkResult::Written);
    struct stat copy {};
    ASSERT_EQ(::stat("32/a.png", &copy), 0);
    EXPECT_EQ(copy.st_mode & 0777, c.expected);
    // A replaced copy keeps its own permissions but is never made more open than the source.
    ::chmod("32/a.png", 0666);
    ASSERT_EQ(ShrinkFileReporting("a.png", 32, StorageChoice::SubFolder).result, ShrinkResult::Written);
    ASSERT_EQ(::stat("32/a.png", &copy), 0);
    EXPECT_EQ(copy.st_mode & 0777, c.source & 0666);
    fs::remove("a.png");
  }
  // A link where the copy goes is replaced by the copy; its target lends no mode and is kept.
  WritePicture("a.png", type_id::kPng);
  ::chmod("a.png", 0600);
  WriteFileText("open.txt", "a file open to all");
  ::chmod("open.txt", 0666);
  fs::remove_all("32");
  fs::create_directory("32");
  fs::create_symlink("../open.txt", "32/a.png");
  ASSERT_EQ(ShrinkFileReporting("a.png", 32, StorageChoice::SubFolder).result, ShrinkResult::Written);
  struct stat copy {};
  ASSERT_EQ(::lstat("32/a.png", &copy), 0);
  EXPECT_TRUE(S_ISREG(copy.st_mode));
  EXPECT_EQ(copy.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText("open.txt"), "a file open to all");
  ::umask(oldMask);
}

// ---------------------------------------------------------------- sources that are no files

TEST_F(ShrinkFaults, NonRegularSourcesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo("pipe.jpg", 0600), 0);
  fs::create_directory("folder.png");
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"pipe.jpg", "a named pipe, not a regular file"},
      {"folder.png", "is a folder, not a picture file"},
  };
  // A child, so that a hang ends the test with a failure instead of hanging it.
  for (const Case& c : cases) {
    const int result = RunInChild([&] {
      ::alarm(10);
      const ShrinkReport report = ShrinkFileReporting(c.path, 32, StorageChoice::SubFolder);
      return report.result == ShrinkResult::NotRead && report.reason == c.reason ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << c.path << ": " << ShrinkFileReporting(c.path, 32, StorageChoice::SubFolder).reason;
  }
  EXPECT_FALSE(fs::exists("32"));
  // In a batch with good files the pipe holds nothing up.
  WritePicture("a.jpg", type_id::kJpeg);
  const int written = RunInChild([] {
    ::alarm(20);
    BatchSettings settings;
    settings.sizes = {CopySize::LongerSide(32)};
    settings.jobs = 2;
    int count = 0;
    for (const ShrinkReport& report : RunBatch({"pipe.jpg", "a.jpg", "folder.png"}, settings))
      count += report.result == ShrinkResult::Written;
    return count;
  });
  EXPECT_EQ(written, 1);
}

// ---------------------------------------------------------------- reasons

TEST_F(ShrinkFaults, ReasonsSayWhatWentWrong) {
  WritePicture("a.jpg", type_id::kJpeg);
  WriteFileText("32", "a file where the sub-folder goes");
  fs::create_directory("out");
  const std::string huge = HugeBmp();
  WriteFileText("huge.bmp", huge);
  WriteFileText("empty.png", "");
  WriteFileText("text.tif", "not a picture");
  const std::string longName = std::string(250, 'n') + ".jpg";
  fs::copy_file("a.jpg", longName);
  struct Case {
    std::string path;
    StorageChoice storage;
    std::string outputFolder;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a.jpg", StorageChoice::SubFolder, "", "cannot create the folder 32: Not a directory"},
      {"a.jpg", StorageChoice::SubFolder, "32/deeper", "cannot open the folder 32: Not a directory"},
      {"missing.jpg", StorageChoice::SubFolder, "", "cannot be opened: No such file or directory"},
      {"huge.bmp", StorageChoice::SubFolder, "out",
       "the picture is 65535 x 65535 pixels at 24 bits, 12288 MiB, more than the 256 MiB a picture may take"},
      {longName, StorageChoice::Prefix, "", "cannot write 32_" + longName + ": File name too long"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShrinkFileReporting(c.path, 32, c.storage, c.outputFolder).reason, c.reason) << c.path;
  // Whatever the reader says, never that all went well.
  for (const char* path : {"empty.png", "text.tif"}) {
    const std::string reason = ShrinkFileReporting(path, 32, StorageChoice::SubFolder, "out").reason;
    EXPECT_FALSE(reason.empty()) << path;
    EXPECT_EQ(reason.find("Success"), std::string::npos) << path << ": " << reason;
  }
}

TEST(WriteFailureReasons, SystemTextFolderAndFullDisk) {
  struct Case {
    WriteFailure failure;
    std::string writerText;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{WriteStep::Write, ENOSPC}, "Write Error", "cannot write out/a.png: disk full"},
      {{WriteStep::Write, EDQUOT}, "", "cannot write out/a.png: disk full"},
      {{WriteStep::Sync, ENOSPC}, "", "cannot write out/a.png: disk full"},
      {{WriteStep::CreateTemporary, ENOSPC}, "", "cannot write out/a.png: disk full"},
      {{WriteStep::Write, EIO}, "Error saving PNG file", "cannot write out/a.png: Input/output error"},
      {{WriteStep::Write, 0}, "Error saving PNG file", "Error saving PNG file"},
      {{WriteStep::Write, 0}, "", "cannot create out/a.png"},
      {{WriteStep::CreateTemporary, EACCES}, "", "cannot write in the folder out/: Permission denied"},
      {{WriteStep::CreateTemporary, EROFS}, "", "cannot write in the folder out/: Read-only file system"},
      {{WriteStep::CreateTemporary, EMFILE}, "", "cannot create out/a.png: Too many open files"},
      {{WriteStep::Protected, EACCES}, "", "cannot replace out/a.png: Permission denied"},
      {{WriteStep::Replace, EISDIR}, "", "cannot write out/a.png: Is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteFailureText(c.failure, c.writerText, "out/a.png"), c.reason) << c.reason;
  }
  EXPECT_EQ(WriteFailureText({WriteStep::CreateTemporary, EACCES}, "", "a.png"),
            "cannot write in the folder .: Permission denied");
}

// A full disk shows in the stream whatever each writer makes of it.
TEST(WriteFailureReasons, EveryWriterLeavesTheFullDiskToTheStream) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const WriterCase& c : WriterCases()) {
    const int32_t id = c.id;
    StdioStream full;
    ASSERT_TRUE(full.Open("/dev/full", "wb"));
    Picture picture;
    support::DrawSample(picture, c.kind, 40, 30);
    EXPECT_FALSE(Encode(picture, &full, id)) << support::FormatName(id);
    EXPECT_EQ(full.SystemError(), ENOSPC) << support::FormatName(id);
  }
}

// ---------------------------------------------------------------- temporary files of killed runs

TEST_F(ShrinkFaults, StaleTemporaryFilesOfAKilledRunAreRemovedLater) {
  Picture source;
  support::DrawPattern(source, 600, 450, 24);
  ASSERT_TRUE(SaveFile(source, "big.bmp", type_id::kBmp));
  fs::create_directory("32");
  WriteFileText("32/big.bmp", "older copy");
  const auto temporaries = [] {
    std::vector<std::string> names;
    for (const std::string& name : FolderNames("32"))
      if (name != "big.bmp") names.push_back(name);
    return names;
  };
  // Killed as soon as its temporary file shows, until one is left behind.
  bool left = false;
  pid_t lastChild = 0;
  for (int attempt = 0; attempt < 20 && !left; ++attempt) {
    std::fflush(nullptr);
    const pid_t child = lastChild = ::fork();
    if (child == 0) {
      ShrinkFileReporting("big.bmp", 4000, StorageChoice::Prefix, "32");
      ::_exit(0);
    }
    for (int wait = 0; wait < 20000 && temporaries().empty() && ::waitpid(child, nullptr, WNOHANG) == 0; ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    left = !temporaries().empty();
  }
  ASSERT_TRUE(left) << "no run was caught while writing";
  EXPECT_EQ(ReadFileText("32/big.bmp"), "older copy");
  // Temporary files of live writers are left alone: one whose process runs (it may not have
  // locked its file yet), and one whose lock is held (by a process of another pid namespace).
  const std::string byProcess = ".big.bmp." + std::to_string(::getppid()) + "-00000000000000aa.tmp";
  const std::string byLock = ".big.bmp." + std::to_string(lastChild) + "-00000000000000bb.tmp";
  WriteFileText("32/" + byProcess, "");
  WriteFileText("32/" + byLock, "");
  const int lockFd = ::open(("32/" + byLock).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  EXPECT_EQ(ShrinkFileReporting("big.bmp", 64, StorageChoice::Prefix, "32").result, ShrinkResult::Written);
  std::vector<std::string> expected = {byProcess, byLock};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(temporaries(), expected);
  // A batch lists the folder once, and gives each stale file of a copy once; the live ones
  // stay where they are.
  const std::string byDeadRun = ".big.bmp." + std::to_string(lastChild) + "-00000000000000cc.tmp";
  WriteFileText("32/" + byDeadRun, "");
  StaleTemporaryScan scan;
  EXPECT_EQ(scan.Take("32/big.bmp"), std::vector<std::string>{"32/" + byDeadRun});
  EXPECT_EQ(scan.Take("32/big.bmp"), std::vector<std::string>{});
  ::close(lockFd);
}

// ---------------------------------------------------------------- memory and file handles run short

using support::kAddressSanitizer;
using support::VirtualBytes;

// Large photos, and PNG files named .jpg that the JPEG reader refuses and recognition reads.
std::vector<std::string> HeavyBatch(int photos, int disguised) {
  std::vector<std::string> paths;
  for (int i = 0; i < photos; ++i) {
    paths.push_back("photo" + std::to_string(i) + ".jpg");
    if (i == 0) {
      support::SaveJpeg(paths.back(), 2400, 1800);
    } else {
      fs::copy_file("photo0.jpg", paths.back());
    }
  }
  Picture png;
  support::DrawPattern(png, 1600, 1200, 24);
  for (int i = 0; i < disguised; ++i) {
    paths.push_back("disguised" + std::to_string(i) + ".jpg");
    if (i == 0) {
      EXPECT_TRUE(SaveFile(png, paths.back(), type_id::kPng));
    } else {
      fs::copy_file("disguised0.jpg", paths.back());
    }
  }
  return paths;
}

// The count of files written, or 200 + the reason of the first file not written.
int ShrinkAllUnderLimit(const std::vector<std::string>& paths, int resource, rlim_t limit) {
  const rlimit bound{limit, limit};
  if (::setrlimit(resource, &bound) != 0) return 255;
  BatchSettings settings;
  settings.sizes = {CopySize::LongerSide(400)};
  settings.jobs = 16;
  int written = 0;
  for (const ShrinkReport& report : RunBatch(paths, settings)) {
    if (report.result == ShrinkResult::Written) ++written;
    else std::fprintf(stderr, "not written: %s\n", report.reason.c_str());
  }
  return written;
}

// Every copy whole: none was cut short or written at the source's size.
void ExpectCopiesOfTheTargetSize(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Picture copy;
    ASSERT_TRUE(LoadFile(copy, "400/" + path, type_id::kJpeg)) << path;
    EXPECT_EQ(copy.Width(), 400) << path;
    EXPECT_EQ(copy.Height(), 300) << path;
  }
}

TEST_F(ShrinkFaults, ManyJobsUnderAMemoryLimitEndWithEveryCopy) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  const std::vector<std::string> paths = HeavyBatch(12, 8);
  const int written = RunInChild([&] {
    // One malloc arena: each thread's own arena would reserve its 64 MiB of address space
    // whether it holds anything or not, and which threads made one depends on the timing.
    // The limit then measures the pictures in work, not the allocator's reservations.
    ::mallopt(M_ARENA_MAX, 1);
    // Room for one or two files at a time, not for sixteen.
    return ShrinkAllUnderLimit(paths, RLIMIT_AS, rlim_t(VirtualBytes() + 120L * 1024 * 1024));
  });
  EXPECT_EQ(written, int(paths.size())) << "-1: the batch ended on a signal";
  ExpectCopiesOfTheTargetSize(paths);
}

TEST_F(ShrinkFaults, ManyJobsWithFewFileHandlesEndWithEveryCopy) {
  // The undefined-behaviour sanitizer, built with the address sanitizer, opens a pipe to learn
  // whether an object's memory can be read before it checks a virtual call: with no handle
  // left it reports a sound call as a fault and ends the batch.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizers need file handles of their own";
  const std::vector<std::string> paths = HeavyBatch(10, 10);
  const int written = RunInChild([&] {
    // The lowest descriptor free now, plus room for a few files at a time, not for sixteen.
    const int next = ::dup(0);
    ::close(next);
    return ShrinkAllUnderLimit(paths, RLIMIT_NOFILE, rlim_t(next + 4));
  });
  EXPECT_EQ(written, int(paths.size()));
  ExpectCopiesOfTheTargetSize(paths);
}

}  // namespace
