// Feeds every file of the given corpus folders through the fuzz harness once, without
// libFuzzer, so that CI replays the corpora with any compiler (and under the sanitizers).
// Each ROOT holds one folder per format, named as the format's fuzz target: its files are
// read as that format; then every file under ROOT is fed to recognition.
// Usage: pixtrim_fuzz_replay ROOT...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/formats.h"
#include "fuzz_harness.h"

namespace {

size_t ReplayFolder(int32_t id, const std::filesystem::path& dir) {
  if (!std::filesystem::is_directory(dir)) return 0;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    FuzzDecodeAndReencode(id, bytes.data(), bytes.size());
    ++files;
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT...\n", argv[0]);
    return 2;
  }
  size_t files = 0;
  for (int a = 1; a < argc; ++a) {
    const std::filesystem::path root = argv[a];
    for (const FormatEntry& format : Formats()) files += ReplayFolder(format.id, root / FuzzName(format.id));
    files += ReplayFolder(type_id::kNone, root);
  }
  std::printf("replayed %zu files\n", files);
  return 0;
}
