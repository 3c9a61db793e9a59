// Files for tests: a temporary folder that is removed with everything in it, a fixture that
// runs each test inside one, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace support {

// A fresh folder under the system's temporary folder. Its contents go with it, folders a test
// made read-only included.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names of what the folder holds, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

// Runs each test with a temporary folder as the current folder.
class InTempFolder : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempFolder folder;

 private:
  std::filesystem::path previous_;
};

// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::filesystem::path& folder);

std::string ReadFileText(const std::filesystem::path& path);
Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, std::string_view text);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);

// Files kept under tests/data.
std::filesystem::path FixtureFolder();
std::string FixturePath(std::string_view relative);
Bytes ReadFixture(std::string_view relative);

}  // namespace support
