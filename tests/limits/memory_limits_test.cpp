// Pictures at and beyond the memory limit: a header that claims a huge size is refused before
// any large allocation, and a small file that unpacks to a huge picture (a decompression bomb)
// is refused by Create's limit without the reader taking more memory than that limit.
//
// This program counts every allocation with a replaced malloc (the C libraries' included; with
// the address sanitizer, which owns malloc, C++ allocations through operators new and delete),
// so it is kept apart from the other test programs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "support/shrunk_read.h"
#include "picture/picture.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/memory_codec.h"

// ---------------------------------------------------------------- counting allocator

namespace {

std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_peakBytes{0};

void Count(void* block) {
  if (!block) return;
  const int64_t live = g_liveBytes += int64_t(malloc_usable_size(block));
  int64_t peak = g_peakBytes.load();
  while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
  }
}

void Uncount(void* block) {
  if (block) g_liveBytes -= int64_t(malloc_usable_size(block));
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc: count what C++ allocates (the Picture, the readers' buffers).
// Not inlined: GCC would otherwise see operator new's block reach free() and warn.
[[gnu::noinline]] static void* CountedAllocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  Count(block);
  return block;
}
[[gnu::noinline]] static void CountedFree(void* block) {
  Uncount(block);
  std::free(block);
}
void* operator new(size_t size) {
  if (void* block = CountedAllocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* block = CountedAllocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAllocate(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, size_t) noexcept { CountedFree(block); }
void operator delete[](void* block, size_t) noexcept { CountedFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { CountedFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { CountedFree(block); }
#else
// Without the sanitizer, malloc itself is replaced (glibc allows it), so that what libjpeg
// and libpng allocate counts as well as C++'s operator new, which calls malloc.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
  void* block = __libc_malloc(size);
  Count(block);
  return block;
}
void* calloc(size_t count, size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  Count(block);
  return block;
}
void* realloc(void* block, size_t size) noexcept {
  Uncount(block);
  void* moved = __libc_realloc(block, size);
  Count(moved ? moved : (size != 0 ? block : nullptr));
  return moved;
}
void* memalign(size_t alignment, size_t size) noexcept {
  void* block = __libc_memalign(alignment, size);
  Count(block);
  return block;
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  void* block = memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}
void free(void* block) noexcept {
  Uncount(block);
  __libc_free(block);
}
}
#endif

namespace {

using support::ByteWriter;
using support::Bytes;

constexpr int64_t kMiB = 1024 * 1024;

// The most the C++ heap grew above its starting level while `work` ran.
int64_t PeakGrowthDuring(const std::function<void()>& work) {
  const int64_t start = g_liveBytes.load();
  g_peakBytes = start;
  work();
  return g_peakBytes.load() - start;
}

// Restores the default area limit however a test ends.
class AreaLimit {
 public:
  explicit AreaLimit(uint64_t pixels) { SetPictureAreaLimit(pixels); }
  ~AreaLimit() { SetPictureAreaLimit(0); }
};

void PngChunk(ByteWriter& b, const char* type, const Bytes& data) {
  b.Be32(uint32_t(data.size()));
  const size_t start = b.Size();
  b.Text(std::string_view(type, 4)).Raw(data);
  b.Be32(uint32_t(crc32(0, b.data.data() + start, uInt(b.Size() - start))));
}

// The measurements below mean something only if the counter sees allocations at all. The
// blocks escape through a volatile pointer, or the compiler may leave out the allocation.
uint8_t* volatile g_escape = nullptr;

TEST(AllocationCounter, SeesWhatItMeasures) {
  EXPECT_GE(PeakGrowthDuring([] {
              g_escape = new uint8_t[8 * kMiB];
              delete[] g_escape;
            }),
            8 * kMiB);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GE(PeakGrowthDuring([] {
              g_escape = static_cast<uint8_t*>(std::malloc(8 * kMiB));
              std::free(g_escape);
            }),
            8 * kMiB)
      << "malloc is not counted";
#endif
}

// ---------------------------------------------------------------- headers claiming 65535 x 65535

constexpr uint32_t kHuge = 65535;

ByteWriter BmpInfo(uint32_t width, uint32_t height, uint16_t bits) {
  ByteWriter b;
  b.Le32(40).Le32(width).Le32(height).Le16(1).Le16(bits);
  for (int i = 0; i < 6; ++i) b.Le32(0);
  return b;
}

Bytes HugeBmp() {
  ByteWriter b;
  b.Raw({'B', 'M'}).Le32(0).Le32(0).Le32(54).Raw(BmpInfo(kHuge, kHuge, 24).data).Fill(64, 0x55);
  return b.data;
}

// An icon whose directory says 256 x 256 but whose bitmap header claims far more.
Bytes HugeIco() {
  ByteWriter b;
  b.Le16(0).Le16(1).Le16(1).Raw({0, 0, 0, 0}).Le16(1).Le16(32).Le32(40 + 64).Le32(22);
  b.Raw(BmpInfo(kHuge, 2 * kHuge, 32).data).Fill(64, 0x55);
  return b.data;
}

Bytes HugeTga() {
  ByteWriter b;
  b.Raw({0, 0, 2}).Fill(9).Le16(kHuge).Le16(kHuge).U8(24).U8(0x20).Fill(64, 0x55);
  return b.data;
}

Bytes HugePcx() {
  ByteWriter b;
  b.Raw({10, 5, 1, 8});
  // 65534 wide, so that a line's even byte count can hold it.
  for (uint32_t v : {0u, 0u, kHuge - 2, kHuge - 1, 72u, 72u}) b.Le16(v);
  b.Fill(65 - b.Size());
  b.U8(3);  // planes
  b.Le16(kHuge - 1).Le16(1);
  b.Fill(128 - b.Size()).Fill(64, 0xC1);
  return b.data;
}

Bytes HugeWbmp() {
  // Type 0, fixed header 0, then width and height in 7-bit groups: 65535 = 0x83 0xFF 0x7F.
  ByteWriter b;
  b.Raw({0, 0, 0x83, 0xFF, 0x7F, 0x83, 0xFF, 0x7F}).Fill(64, 0xAA);
  return b.data;
}

Bytes HugePng() {
  ByteWriter b;
  b.Raw({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  ByteWriter header;
  header.Be32(kHuge).Be32(kHuge).Raw({8, 2, 0, 0, 0});
  PngChunk(b, "IHDR", header.data);
  // A stored deflate block of a few zero bytes: the rest of the picture is missing.
  PngChunk(b, "IDAT", {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0, 0, 0, 0, 0, 0x04, 0x00, 0x01});
  PngChunk(b, "IEND", {});
  return b.data;
}

// A real 16 x 16 JPEG whose frame header is changed to claim 65535 x 65535.
Bytes HugeJpeg() {
  Picture small(16, 16, 24, 0);
  Bytes b = support::Encoded(small, type_id::kJpeg);
  for (size_t i = 0; i + 8 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) {
      b[i + 5] = b[i + 7] = 0xFF;
      b[i + 6] = b[i + 8] = 0xFF;
      return b;
    }
  }
  return {};
}

Bytes HugePnm() {
  ByteWriter b;
  b.Text("P6\n65535 65535\n255\n").Fill(64, 0x55);
  return b.data;
}

Bytes HugePgx() {
  ByteWriter b;
  b.Text("PG ML +16 65535 65535\n").Fill(64, 0x55);
  return b.data;
}

struct HugeCase {
  const char* name;
  int32_t id;
  Bytes (*make)();
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

class HugeHeader : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeHeader, RefusedBeforeAnyLargeAllocation) {
  const Bytes bytes = GetParam().make();
  ASSERT_FALSE(bytes.empty());
  for (const int32_t id : {GetParam().id, type_id::kNone}) {
    Picture picture;
    bool read = true;
    const int64_t peak = PeakGrowthDuring([&] {
      MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
      read = Decode(picture, &in, id);
    });
    EXPECT_FALSE(read) << "as id " << id;
    EXPECT_NE(picture.LastError()[0], '\0') << "as id " << id;
    EXPECT_LT(peak, 4 * kMiB) << "as id " << id;
  }
}

// A read that shrinks while it decodes takes a picture of any size whose working memory fits
// the limit, so the claimed size alone no longer refuses the file there: the read stops at the
// first row the data does not hold (or before any row, where the file's size shows the rows
// are missing) and leaves the file to the whole read, which refuses it. At most a few rows of
// the claimed width are held on the way.
TEST_P(HugeHeader, ShrinkingReadStopsAtTheFirstMissingRow) {
  const FormatEntry* format = FormatForId(GetParam().id);
  if (!support::ShrinksWhileDecoding(*format)) GTEST_SKIP() << "read whole only";
  const Bytes bytes = GetParam().make();
  ASSERT_FALSE(bytes.empty());
  Picture picture;
  bool read = true;
  const auto to800 = [](PictureSize full) {
    return full.width >= full.height ? PictureSize{800, int32_t(int64_t(full.height) * 800 / full.width)}
                                     : PictureSize{int32_t(int64_t(full.width) * 800 / full.height), 800};
  };
  const int64_t peak = PeakGrowthDuring([&] {
    MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
    read = support::ReadShrunk(picture, in, *format, to800);
  });
  EXPECT_FALSE(read);
  EXPECT_FALSE(picture.HasPixels());
  EXPECT_LT(peak, 32 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(EveryReaderWithSizesInItsHeader, HugeHeader,
                         testing::Values(HugeCase{"Bmp", type_id::kBmp, HugeBmp},
                                         HugeCase{"Ico", type_id::kIco, HugeIco},
                                         HugeCase{"Tga", type_id::kTga, HugeTga},
                                         HugeCase{"Pcx", type_id::kPcx, HugePcx},
                                         HugeCase{"Wbmp", type_id::kWbmp, HugeWbmp},
                                         HugeCase{"Png", type_id::kPng, HugePng},
                                         HugeCase{"Pnm", type_id::kPnm, HugePnm},
                                         HugeCase{"Pgx", type_id::kPgx, HugePgx},
                                         HugeCase{"Jpeg", type_id::kJpeg, HugeJpeg}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- decompression bombs

// One colour over 2048 x 2048 pixels packs into a few kilobytes in every compressing format.
constexpr uint32_t kBombSide = 2048;
constexpr uint64_t kBombLimit = 1024 * 1024;  // pixels allowed while a bomb is read

Bytes SolidBomb(int32_t id) {
  // GIF writes true colour as a mosaic of small tiles, each with its own table: not small.
  const bool paletted = id == type_id::kPcx || id == type_id::kGif;
  Picture solid(kBombSide, kBombSide, paletted ? 8 : 24, 0);
  solid.FillPixels(0x40);
  return support::Encoded(solid, id);
}

class DecompressionBomb : public testing::TestWithParam<int32_t> {};

TEST_P(DecompressionBomb, RefusedByTheAreaLimitWithinTheLimit) {
  const Bytes bomb = SolidBomb(GetParam());
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), kBombSide * kBombSide / 16) << "not a bomb: the file is not small";

  AreaLimit limit(kBombLimit);
  Picture picture;
  bool read = true;
  const int64_t peak = PeakGrowthDuring([&] {
    MemoryStream in = ReadOnlyMemory(bomb.data(), bomb.size());
    read = Decode(picture, &in, GetParam());
  });
  EXPECT_FALSE(read);
  EXPECT_NE(picture.LastError()[0], '\0');
  EXPECT_LT(peak, int64_t(kBombLimit) * 4) << "more than the limit's 32-bit pixels";
  EXPECT_FALSE(picture.HasPixels());
}

// The same file reads once the limit allows it: the refusal came from the limit alone.
TEST_P(DecompressionBomb, ReadsWithoutTheLimit) {
  const Bytes bomb = SolidBomb(GetParam());
  ASSERT_FALSE(bomb.empty());
  Picture picture;
  MemoryStream in = ReadOnlyMemory(bomb.data(), bomb.size());
  ASSERT_TRUE(Decode(picture, &in, GetParam())) << picture.LastError();
  EXPECT_EQ(picture.Width(), int32_t(kBombSide));
}

INSTANTIATE_TEST_SUITE_P(CompressingFormats, DecompressionBomb,
                         testing::Values(type_id::kJpeg, type_id::kPng, type_id::kGif, type_id::kPcx,
                                         type_id::kTiff),
                         [](const auto& info) {
                           return std::string(FormatForId(info.param)->name);
                         });

// Beyond 256 MiB of pixels nothing is allocated, whatever the area limit.
TEST(PictureLimit, CreateRefusesBeyondTheMemoryCeilingWithoutAllocating) {
  const struct {
    uint32_t width, height, bits;
  } cases[] = {{kHuge, kHuge, 24}, {kHuge, kHuge, 1}, {1, 0x7FFFFFFF, 1}, {0x10000, 0x10000, 8}, {16385, 16384, 8}};
  for (const auto& c : cases) {
    Picture picture;
    const int64_t peak = PeakGrowthDuring([&] { EXPECT_EQ(picture.Create(c.width, c.height, c.bits, 0), nullptr); });
    EXPECT_STREQ(picture.LastError(), status::text::kPictureTooLarge) << c.width << " x " << c.height;
    EXPECT_LT(peak, kMiB) << c.width << " x " << c.height;
  }
}

}  // namespace

namespace {

// A text chunk may claim a gigabyte in a file of 41 bytes: side chunks are skipped unread, so
// the claimed length is never allocated.
TEST(SideChunks, ClaimedLengthIsNeverAllocated) {
  const Bytes bytes = support::ReadFixture("png/crashers/text-chunk-claims-1gb.png");
  ASSERT_FALSE(bytes.empty());
  Picture picture;
  const int64_t peak = PeakGrowthDuring([&] {
    MemoryStream in = ReadOnlyMemory(bytes.data(), bytes.size());
    Decode(picture, &in, type_id::kPng);
  });
  EXPECT_LT(peak, int64_t(4) << 20);
}

}  // namespace
