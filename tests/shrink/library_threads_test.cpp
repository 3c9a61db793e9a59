// The codec libraries under thread and memory caps, and the threads a batch lends them: a
// refused thread start, an exception of a library or a memory limit the library could not
// survive is a clean failure for lack of resources, never a hang or the end of the program;
// threads lent to a decoder change no byte of a copy.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codecs/address_space.h"
#include "codecs/formats.h"
#include "codecs/library_boundary.h"
#include "codecs/library_threads.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "shrink/batch.h"
#include "shrink/shrink.h"
#include "shrink/thread_budget.h"
#include "support/address_space.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/lending_share.h"
#include "support/pictures.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXTRIM_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PIXTRIM_ADDRESS_SANITIZED 1
#endif
#ifdef PIXTRIM_ADDRESS_SANITIZED
#include <sanitizer/asan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;
using support::Bytes;

using support::LendingShare;

// Runs `work` in a child ended after `seconds`: a hang fails the test (-1) instead of
// stopping the suite, and the thread starts refused there are refused there only.
int InChildWithin(unsigned seconds, const std::function<int()>& work) {
  return support::RunInChild([&] {
    ::alarm(seconds);
    return work();
  });
}

// A photo-like picture: smooth gradients and texture, so that lossy writers have work.
void SavePhoto(const std::string& path, int32_t id, uint32_t width = 320, uint32_t height = 240) {
  Picture picture;
  support::DrawRgb(picture, width, height, [](uint32_t x, uint32_t y) {
    const uint32_t noise = (x * 2654435761u ^ y * 40503u) >> 27;
    return support::Rgb(uint8_t(x / 2 + noise), uint8_t(y + (x * y) / 97), uint8_t(200 - y / 2 + noise));
  });
  ASSERT_TRUE(SaveFile(picture, path, id)) << path << ": " << picture.LastError();
}

ShrinkReport ShrinkTo(const std::string& path, const std::string& to, int quality = 0) {
  ShrinkOptions options;
  options.toExtension = to;
  options.quality = quality;
  return ShrinkFileReporting(path, 160, StorageChoice::SubFolder, {}, options);
}

// ---------------------------------------------------------------- refused thread starts

struct RefusalCase {
  const char* name;
  const char* source;  // its extension names its format
  const char* to;      // the copy's format
  int lent;            // threads the share lends the decoder
  ShrinkResult refused;  // what a shrink gives while every thread start is refused
};

const RefusalCase kRefusals[] = {
    // libde265's one worker (it would wait for ever for a worker it could not start).
    {"HeicRead", "photo.heic", "bmp", 0, ShrinkResult::NotRead},
    {"HeicReadWithThreadsLent", "photo.heic", "bmp", 3, ShrinkResult::NotRead},
    // x265's frame thread (the same).
    {"HeicWrite", "photo.png", "heic", 0, ShrinkResult::NotWritten},
    // Lent threads that cannot be started are only not used.
    {"JxlReadWithThreadsLent", "photo.jxl", "bmp", 3, ShrinkResult::Written},
    {"AvifReadWithThreadsLent", "photo.avif", "bmp", 3, ShrinkResult::Written},
};

class CodecCaps : public support::InTempFolder {};
class RefusedThreadStarts : public CodecCaps, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedThreadStarts, EndTheFileCleanlyAsShortOfResources) {
  const RefusalCase& c = GetParam();
  const std::string extension = fs::path(c.source).extension().string().substr(1);
  SavePhoto(c.source, TypeIdFromExtension(extension));
  const int result = InChildWithin(20, [&] {
    LendingShare share(c.lent);
    const ScopedThreadShare lending(&share);
    RefuseThreadStartsForTesting(1 << 20);
    const ShrinkReport refused = ShrinkTo(c.source, c.to);
    if (refused.result != c.refused) return 1;
    if (refused.result != ShrinkResult::Written &&
        (!refused.shortOfResources || refused.reason.find("thread") == std::string::npos)) {
      std::fprintf(stderr, "reason: %s\n", refused.reason.c_str());
      return 2;
    }
    RefuseThreadStartsForTesting(0);
    return ShrinkTo(c.source, c.to).result == ShrinkResult::Written ? 0 : 3;
  });
  EXPECT_EQ(result, 0) << "-1: a hang or a signal; 1: another result; 2: not short of resources or "
                          "no word of threads; 3: not written once threads could be had";
}

INSTANTIATE_TEST_SUITE_P(Codecs, RefusedThreadStarts, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lent threads

class LentThreads : public CodecCaps, public testing::WithParamInterface<const char*> {};

TEST_P(LentThreads, ChangeNoByteOfTheCopy) {
  const std::string source = std::string("photo.") + GetParam();
  SavePhoto(source, TypeIdFromExtension(GetParam()), 640, 480);
  ASSERT_EQ(ShrinkTo(source, "png").result, ShrinkResult::Written);
  const Bytes alone = support::ReadFileBytes("160/photo.png");
  LendingShare share(7);
  {
    const ScopedThreadShare lending(&share);
    ASSERT_EQ(ShrinkTo(source, "png").result, ShrinkResult::Written);
  }
  EXPECT_GT(share.taken, 0) << "the decoder asked for threads";
  EXPECT_EQ(support::ReadFileBytes("160/photo.png"), alone);
}

INSTANTIATE_TEST_SUITE_P(Decoders, LentThreads, testing::Values("heic", "avif", "jxl"));

// The encoders keep to a fixed thread count: their copies do not depend on the threads a
// batch could lend or on how many files run at once.
TEST_F(CodecCaps, CopiesAreTheSameBytesWhateverTheJobs) {
  std::vector<std::string> paths;
  for (const char* name : {"a.heic", "b.avif", "c.jxl", "d.webp"}) {
    SavePhoto(std::string("src-") + name, TypeIdFromExtension(fs::path(name).extension().string().substr(1)));
    for (int i = 0; i < 3; ++i) {
      paths.push_back(std::to_string(i) + name);
      fs::copy_file(std::string("src-") + name, paths.back());
    }
  }
  std::vector<Bytes> first;
  for (const int jobs : {1, 12}) {
    BatchSettings settings;
    settings.sizes = {CopySize::LongerSide(160)};
    settings.jobs = jobs;
    for (const ShrinkReport& report : RunBatch(paths, settings)) ASSERT_EQ(report.result, ShrinkResult::Written);
    std::vector<Bytes> copies;
    for (const std::string& path : paths) copies.push_back(support::ReadFileBytes("160/" + path));
    if (first.empty()) first = copies;
    EXPECT_EQ(copies, first) << "--jobs " << jobs;
  }
}

// ---------------------------------------------------------------- the batch's budget

TEST(ThreadBudget, LendsOnlyTheThreadsNoFileWaitsFor) {
  ThreadBudget budget;
  budget.Start(8);  // eight threads, three files
  for (int i = 0; i < 3; ++i) budget.FileAdded();
  EXPECT_EQ(budget.Take(10), 5);
  EXPECT_EQ(budget.Take(1), 0) << "all lent";
  budget.Give(5);
  budget.FileDone();
  budget.FileDone();
  EXPECT_EQ(budget.Take(10), 7) << "one file left";
  budget.Give(7);
  for (int i = 0; i < 9; ++i) budget.FileAdded();  // more files than threads
  EXPECT_EQ(budget.Take(4), 0);
  budget.Start(4);
  budget.FileAdded();
  budget.NoteShortage();
  EXPECT_EQ(budget.Take(4), 0) << "nothing once the batch ran short";
}

// Every thread the program starts goes through the pthread_create of library_threads.cpp, and
// from there through the sanitizer's own: a thread started past it is unknown to the
// sanitizer, whose reports then blame the main thread for its blocks and whose leak checker
// never scans its stack (what only it holds is a "leak": libFuzzer's own threads' state was,
// with the runtime clang links into the program).
TEST(StartedThreads, AreKnownToTheSanitizer) {
#ifdef PIXTRIM_ADDRESS_SANITIZED
  std::unique_ptr<int> block;
  std::thread([&] { block = std::make_unique<int>(1); }).join();
  int allocatedBy = -1;
  __asan_get_alloc_stack(block.get(), nullptr, 0, &allocatedBy);
  EXPECT_GT(allocatedBy, 0) << "the thread that allocated the block, as the sanitizer numbers them (0: main)";
#else
  GTEST_SKIP() << "for a build with the address sanitizer";
#endif
}

// ---------------------------------------------------------------- exceptions of a library

TEST(CodecBoundary, ExceptionsOfALibraryEndTheCallAsAFailure) {
  struct Case {
    const char* name;
    std::function<bool()> call;
    int errnoAfter;
    const char* text;
  };
  const Case cases[] = {
      {"NoMemory", [] () -> bool { throw std::bad_alloc(); }, ENOMEM, "Insufficient memory"},
      {"NoThread", [] () -> bool { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       ENOMEM, "cannot start a thread"},
      {"Other", [] () -> bool { throw std::runtime_error("bad tile"); }, 0, "bad tile"},
      {"NotAnException", [] () -> bool { throw 7; }, 0, "the codec library failed"},
  };
  for (const Case& c : cases) {
    Picture picture;
    errno = 0;
    EXPECT_FALSE(CallCodec(picture, c.call)) << c.name;
    EXPECT_EQ(errno, c.errnoAfter) << c.name;
    EXPECT_NE(std::string(picture.LastError()).find(c.text), std::string::npos) << c.name << ": " << picture.LastError();
  }
}

// ---------------------------------------------------------------- caps of the system

using support::kAddressSanitizer;
using support::VirtualBytes;

bool LimitAddressSpace(uint64_t bytes) {
  const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// libjxl stops the program when an allocation fails: under a limit its work begins only when
// what it may take fits, and claims count against each other.
TEST(AddressSpaceClaim, ClaimsMustFitBesideWhatTheProcessHoldsAndEachOther) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  const int result = InChildWithin(20, [] {
    ::mallopt(M_ARENA_MAX, 1);
    if (!LimitAddressSpace(VirtualBytes() + (uint64_t(256) << 20))) return 10;
    const uint64_t left = AddressSpaceLeft().value_or(0);
    if (left < (uint64_t(128) << 20)) return 11;
    {
      const AddressSpaceClaim large(left * 2);
      if (large.Granted() || large.Refusal().empty() || errno != ENOMEM) return 1;
    }
    const AddressSpaceClaim first(left / 2);
    if (!first.Granted()) return 2;
    {
      const AddressSpaceClaim second(left / 2);
      if (second.Granted()) return 3;
    }
    return AddressSpaceClaim(left / 4).Granted() ? 0 : 4;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(CodecCaps, JxlCopyThatMayNotFitTheMemoryLimitIsRefusedWithItsReason) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  SavePhoto("wide.png", type_id::kPng, 1600, 1000);
  const int result = InChildWithin(20, [] {
    ::mallopt(M_ARENA_MAX, 1);
    // Room to read the picture, not for what libjxl may take to encode a copy of it.
    if (!LimitAddressSpace(VirtualBytes() + (uint64_t(96) << 20))) return 10;
    ShrinkOptions options;
    options.toExtension = "jxl";
    const ShrinkReport report = ShrinkFileReporting("wide.png", 1600, StorageChoice::SubFolder, {}, options);
    if (report.result != ShrinkResult::NotWritten || !report.shortOfResources) return 1;
    return report.reason.find("not enough memory for libjxl") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(result, 0) << "-1: the program ended on a signal";
}

// Under a cap on the user's threads (as an ordinary user: root is not held to it) every file
// is written or skipped for want of threads, and what is written is what an uncapped run
// writes. The user is a number no account has, so that only this child counts.
TEST_F(CodecCaps, BatchUnderAThreadCapWritesOrSkipsEveryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become a user of its own for the cap";
  fs::permissions(".", fs::perms::all);
  std::vector<std::string> paths;
  for (const char* name : {"a.heic", "b.avif", "c.jxl", "d.webp", "e.heic", "f.jxl"})
    SavePhoto(name, TypeIdFromExtension(fs::path(name).extension().string().substr(1)));
  paths = {"a.heic", "b.avif", "c.jxl", "d.webp", "e.heic", "f.jxl"};
  BatchSettings settings;
  settings.sizes = {CopySize::LongerSide(160)};
  settings.jobs = 4;
  for (const ShrinkReport& report : RunBatch(paths, settings)) ASSERT_EQ(report.result, ShrinkResult::Written);
  for (const rlim_t cap : {1, 2, 4}) {
    const int result = InChildWithin(30, [&] {
      if (::setgid(47313) != 0 || ::setuid(47313) != 0) return 10;
      const rlimit limit{cap, cap};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
      BatchSettings capped = settings;
      capped.outputFolder = "capped";
      int wrong = 0;
      const std::vector<ShrinkReport> reports = RunBatch(paths, capped);
      for (size_t i = 0; i < paths.size(); ++i) {
        const ShrinkReport& report = reports[i];
        if (report.result == ShrinkResult::Written) {
          wrong += support::ReadFileBytes("capped/" + paths[i]) != support::ReadFileBytes("160/" + paths[i]);
        } else {
          wrong += report.reason.find("thread") == std::string::npos &&
                   report.reason.find("memory") == std::string::npos;
        }
      }
      return wrong;
    });
    EXPECT_EQ(result, 0) << "cap " << cap << ": -1 is a hang or a signal; others the files wrongly done";
    fs::remove_all("capped");
  }
}

// ---------------------------------------------------------------- quality

// --quality reaches every lossy writer: a lower one gives a smaller copy.
TEST_F(CodecCaps, QualityShapesEveryLossyWriter) {
  SavePhoto("photo.png", type_id::kPng, 480, 360);
  for (const char* to : {"jpg", "webp", "heic", "avif", "jxl", "jp2"}) {
    ASSERT_EQ(ShrinkTo("photo.png", to, 30).result, ShrinkResult::Written) << to;
    const auto low = fs::file_size(std::string("160/photo.") + to);
    ASSERT_EQ(ShrinkTo("photo.png", to, 90).result, ShrinkResult::Written) << to;
    const auto high = fs::file_size(std::string("160/photo.") + to);
    EXPECT_LT(low, high) << to;
  }
}

}  // namespace
