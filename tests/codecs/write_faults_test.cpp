// Writers on a stream that runs out of room part way (a full disk, a broken pipe): every
// writer of the format table reports the failure instead of success, however far it got.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/format_samples.h"
#include "support/memory_codec.h"

namespace {

using support::FormatName;
using support::SampleKind;

struct WriterCase {
  int32_t id;
  SampleKind kind;
};

std::string KindName(SampleKind kind) {
  switch (kind) {
    case SampleKind::Colour: return "Colour";
    case SampleKind::Palette: return "Palette";
    case SampleKind::Palette4: return "Palette4";
    case SampleKind::Grey: return "Grey";
    case SampleKind::Mono: return "Mono";
  }
  return "Unknown";
}

std::string NameOf(const WriterCase& c) { return FormatName(c.id) + "_" + KindName(c.kind); }

void PrintTo(const WriterCase& c, std::ostream* os) { *os << NameOf(c); }

// Every writer with its sample, and the other depths some writers lay out differently.
std::vector<WriterCase> WriterCases() {
  std::vector<WriterCase> cases;
  for (const int32_t id : support::WritableFormatIds()) cases.push_back({id, support::SampleFor(id).kind});
  const std::vector<WriterCase> particular = {
      {type_id::kBmp, SampleKind::Palette}, {type_id::kPng, SampleKind::Palette4}, {type_id::kIco, SampleKind::Palette},
      {type_id::kTga, SampleKind::Palette}, {type_id::kPcx, SampleKind::Colour},   {type_id::kPcx, SampleKind::Mono},
  };
  cases.insert(cases.end(), particular.begin(), particular.end());
  return cases;
}

class WriterOnFullStream : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterOnFullStream, ReportsTheFailureWhereverTheRoomEnds) {
  Picture picture;
  support::DrawSample(picture, GetParam().kind, 40, 30);
  const int32_t size = int32_t(support::Encoded(picture, GetParam().id).size());
  ASSERT_GT(size, 8);
  for (const int32_t room : {0, 1, 7, size / 3, size / 2, size - 1}) {
    support::FullStream out(room);
    EXPECT_FALSE(Encode(picture, &out, GetParam().id)) << room << " of " << size << " bytes fit";
    EXPECT_NE(picture.LastError()[0], '\0');
  }
  picture.SetLastError("");
  support::FullStream exact(size);
  EXPECT_TRUE(Encode(picture, &exact, GetParam().id)) << picture.LastError();
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriterOnFullStream, testing::ValuesIn(WriterCases()),
                         [](const auto& info) { return NameOf(info.param); });

// A full disk as the C library sees it: stdio keeps the bytes in its buffer, and the error
// shows only when they are flushed.
TEST(WriterOnFullDisk, DevFullIsReportedThroughAFileHandle) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  Picture picture;
  support::DrawSample(picture, SampleKind::Colour, 40, 30);
  EXPECT_FALSE(Encode(picture, full, type_id::kBmp));
  EXPECT_STREQ(picture.LastError(), "Encode: the file could not be written completely");
  std::fclose(full);
}

}  // namespace
