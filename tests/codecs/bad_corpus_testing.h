// The check shared by the malformed-file corpora under tests/data/<format>/bad: every file is
// refused cleanly or read safely, as its name says (refuse-* or safe-*), and the library
// prints nothing while reading it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

inline void ExpectBadCorpusRefusedOrReadSafely(const std::string& format, const std::string& extension, int32_t id) {
  const std::filesystem::path folder = std::filesystem::path(PIXTRIM_TEST_DATA) / format / "bad";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != extension) continue;
    ++files;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
    Picture picture;
    testing::internal::CaptureStderr();
    const bool ok = Decode(picture, &stream, id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (name.rfind("refuse-", 0) == 0) {
      EXPECT_FALSE(ok);
      EXPECT_STRNE(picture.LastError(), "");
      EXPECT_FALSE(picture.HasPixels());
    } else {
      EXPECT_TRUE(ok) << picture.LastError();
    }
  }
  EXPECT_GT(files, 0);
}
