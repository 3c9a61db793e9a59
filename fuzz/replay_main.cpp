// Feeds every file of the given corpus folders through the fuzz harness once, without
// libFuzzer, so that CI replays the corpora with any compiler (and under the sanitizers).
// Usage: pixtrim_fuzz_replay ID DIR [ID DIR ...]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_harness.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s ID DIR [ID DIR ...]\n", argv[0]);
    return 2;
  }
  size_t files = 0;
  for (int a = 1; a + 1 < argc; a += 2) {
    const int32_t id = std::atoi(argv[a]);
    const std::filesystem::path dir = argv[a + 1];
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
      FuzzDecodeAndReencode(id, bytes.data(), bytes.size());
      ++files;
    }
  }
  std::printf("replayed %zu files\n", files);
  return 0;
}
