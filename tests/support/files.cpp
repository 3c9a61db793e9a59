/*
 * Gives tests scratch folders, whole-file reads and writes, and fixtures under PIXTRIM_TEST_DATA.
 * TempFolder ties a folder on disk to its own lifetime, and InTempFolder makes one the current
 * folder between SetUp and TearDown.
 */
#include "support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace support {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "pixtrim-test-XXXXXX").string();
  // mkdtemp fills in the X's within pattern itself. On failure path_ stays empty, and the
  // destructor then removes nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
  EXPECT_FALSE(path_.empty()) << "no temporary folder could be made";
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code error;
  // Owner rights come back first, since remove_all cannot empty a folder that a test made
  // read-only. Each folder is changed before the increment descends into it.
  for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory(error)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

std::vector<std::string> TempFolder::Names() const { return FolderNames(path_); }

void InTempFolder::SetUp() {
  previous_ = fs::current_path();
  fs::current_path(folder.Path());
}

void InTempFolder::TearDown() { fs::current_path(previous_); }

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so sorting lets tests compare lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileText(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the text is flushed before
  // returning.
  std::ofstream(path, std::ios::binary).write(text.data(), std::streamsize(text.size()));
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

fs::path FixtureFolder() { return fs::path(PIXTRIM_TEST_DATA); }

std::string FixturePath(std::string_view relative) { return (FixtureFolder() / relative).string(); }

Bytes ReadFixture(std::string_view relative) {
  const Bytes bytes = ReadFileBytes(FixturePath(relative));
  // An empty fixture counts as missing, but the test carries on after the failure.
  EXPECT_FALSE(bytes.empty()) << "no fixture " << relative;
  return bytes;
}

}  // namespace support
