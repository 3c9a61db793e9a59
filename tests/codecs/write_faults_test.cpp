// Writers on a stream that runs out of room part way (a full disk, a broken pipe): every
// writer reports the failure instead of success, however far it got.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

namespace {

// A memory stream that takes `room` bytes and refuses everything after them.
class RefusingStream : public MemoryStream {
 public:
  explicit RefusingStream(int32_t room) : room_(room) { Open(); }

  size_t Write(const void* buffer, size_t size, size_t count) override {
    if (size == 0 || count == 0) return 0;
    const int64_t wanted = int64_t(size) * int64_t(count);
    if (Tell() + wanted <= room_) return MemoryStream::Write(buffer, size, count);
    const size_t fits = size_t(std::max<int64_t>(0, room_ - Tell())) / size;
    if (fits) MemoryStream::Write(buffer, size, fits);
    refused_ = true;
    return fits;
  }
  bool PutC(uint8_t byte) override { return Write(&byte, 1, 1) == 1; }
  int32_t Error() override { return refused_ ? 1 : MemoryStream::Error(); }

 private:
  int32_t room_;
  bool refused_ = false;
};

void Draw(Picture& picture, uint32_t bits) {
  picture.Create(40, 30, bits, 0);
  if (bits == 24) {
    for (int32_t y = 0; y < 30; ++y)
      for (int32_t x = 0; x < 40; ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x * 6), uint8_t(y * 8), 99, 0});
  } else {
    for (int32_t y = 0; y < 30; ++y)
      for (int32_t x = 0; x < 40; ++x) picture.PutIndex(x, y, uint8_t((x + y) % picture.ColorsUsed()));
  }
}

struct WriterCase {
  int32_t id;
  uint32_t bits;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << FormatForId(c.id)->name << c.bits; }

class WriterOnFullStream : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterOnFullStream, ReportsTheFailureWhereverTheRoomEnds) {
  Picture picture;
  Draw(picture, GetParam().bits);
  MemoryStream whole;
  whole.Open();
  if (!Encode(picture, &whole, GetParam().id)) GTEST_SKIP() << "this writer is not built yet";
  const int32_t size = whole.Size();
  ASSERT_GT(size, 8);
  for (const int32_t room : {0, 1, 7, size / 3, size / 2, size - 1}) {
    RefusingStream out(room);
    EXPECT_FALSE(Encode(picture, &out, GetParam().id)) << room << " of " << size << " bytes fit";
    EXPECT_NE(picture.LastError()[0], '\0');
  }
  picture.SetLastError("");
  RefusingStream exact(size);
  EXPECT_TRUE(Encode(picture, &exact, GetParam().id)) << picture.LastError();
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriterOnFullStream,
                         testing::Values(WriterCase{type_id::kBmp, 24}, WriterCase{type_id::kBmp, 8},
                                         WriterCase{type_id::kJpeg, 24}, WriterCase{type_id::kPng, 24},
                                         WriterCase{type_id::kPng, 4}, WriterCase{type_id::kIco, 24},
                                         WriterCase{type_id::kIco, 8}, WriterCase{type_id::kTga, 24},
                                         WriterCase{type_id::kTga, 8}, WriterCase{type_id::kPcx, 24},
                                         WriterCase{type_id::kPcx, 1}, WriterCase{type_id::kWbmp, 1},
                                         WriterCase{type_id::kGif, 8}, WriterCase{type_id::kTiff, 24},
                                         WriterCase{type_id::kPnm, 24}, WriterCase{type_id::kRas, 24},
                                         WriterCase{type_id::kJp2, 24}, WriterCase{type_id::kPgx, 8},
                                         WriterCase{type_id::kMng, 24}, WriterCase{type_id::kSka, 8}),
                         [](const auto& info) {
                           return std::string(FormatForId(info.param.id)->name) + std::to_string(info.param.bits);
                         });

// A full disk as the C library sees it: stdio keeps the bytes in its buffer, and the error
// shows only when they are flushed.
TEST(WriterOnFullDisk, DevFullIsReportedThroughAFileHandle) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  Picture picture;
  Draw(picture, 24);
  EXPECT_FALSE(Encode(picture, full, type_id::kBmp));
  EXPECT_STREQ(picture.LastError(), "Encode: the file could not be written completely");
  std::fclose(full);
}

}  // namespace
