// A damaged JPEG XL file is refused in the reader's own words, and libjxl's own debug lines
// ("./lib/jxl/dec_ans.cc:208: JXL_FAILURE: ...") do not reach the program's stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "codecs/formats.h"
#include "picture/picture.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/memory_codec.h"

namespace {

// What is written on file descriptor 2 while `work` runs.
template <typename Work>
std::string Stderr(Work work) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(capture), 2);
  work();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text += char(c);
  std::fclose(capture);
  return text;
}

TEST(JxlMessages, DamagedFilesLeaveStderrQuiet) {
  const support::Bytes file = support::ReadFileBytes(support::FixturePath("jxl/turned6.jxl"));
  ASSERT_EQ(file.size(), 772u);
  // Bytes flipped in the entropy-coded data, and in the extensions of a header.
  const struct {
    const char* name;
    std::vector<size_t> flipped;
  } cases[] = {
      {"BadHistogram", {263, 626, 577, 153, 398, 638, 505, 660}},
      {"LongExtension", {216, 754, 501, 573, 582, 507, 426, 674}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Bytes damaged = file;
    for (const size_t at : c.flipped) damaged[at] ^= 0xFF;
    Picture read;
    const std::string printed = Stderr([&] { EXPECT_FALSE(support::DecodeFromMemory(read, damaged, type_id::kJxl)); });
    EXPECT_EQ(printed, "");
    EXPECT_NE(std::string(read.LastError()).find("JPEG XL"), std::string::npos) << read.LastError();
  }
  // The program's own lines still go out.
  EXPECT_EQ(Stderr([] { std::fprintf(stderr, "pixtrim: %s\n", "a line"); }), "pixtrim: a line\n");
}

}  // namespace
