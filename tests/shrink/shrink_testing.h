// Helpers of the shrink tests: a temporary folder to work in and JPEG sources drawn here.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

namespace shrink_testing {

namespace fs = std::filesystem;

// Gives each test a new folder that is current while it runs, with helpers to write a JPEG and
// read a file's bytes. ShrinkRun enters the folder in SetUp and goes back in TearDown, before its
// TempFolder member is destroyed, so the folder is no longer current when it is removed.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pixtrim-shrink-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer and
    // not a constant one.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteJpeg(const std::string& path, int width, int height) {
  Picture picture(uint32_t(width), uint32_t(height), 24, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x), uint8_t(y), 128, 0});
  picture.SetDpiX(72);
  picture.SetDpiY(72);
  ASSERT_TRUE(SaveFile(picture, path, type_id::kJpeg));
}

// Runs each test inside its own temporary folder.
class ShrinkRun : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(folder.Path());
  }
  void TearDown() override { fs::current_path(previous_); }
  TempFolder folder;

 private:
  fs::path previous_;
};

}  // namespace shrink_testing
