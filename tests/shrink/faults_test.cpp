// The shrink run under faults: folders that refuse writes, a full disk, sources that vanish,
// names taken by something else, and a large batch of good and broken files. Whatever fails,
// nothing the user had is lost and the sources stay byte for byte as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/shrink.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/format_samples.h"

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

// Runs `work` in a child process and returns its exit code (-1 when it did not exit normally).
int RunInChild(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Root writes into read-only folders: the child gives up root for an ordinary user first.
bool GiveUpRoot() {
  if (::geteuid() != 0) return true;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

int ResultCode(const ShrinkReport& report) { return int(report.result); }

constexpr int kCannotGiveUpRoot = 100;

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

}  // namespace
