// libFuzzer entry for every format. The format is the one the program is named for
// (fuzz_<format>, as scripts/fuzz.sh links it) or, failing that, PIXTRIM_FUZZ_FORMAT; "any"
// fuzzes recognition.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_harness.h"

namespace {

int32_t g_id = 0;

std::string FormatNameFor(const char* program) {
  std::string name = program;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.rfind("fuzz_", 0) == 0) return name.substr(5);
  const char* chosen = std::getenv("PIXTRIM_FUZZ_FORMAT");
  return chosen ? chosen : "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  const std::string name = FormatNameFor((*argv)[0]);
  const std::optional<int32_t> id = FuzzIdFor(name);
  if (!id) {
    std::fprintf(stderr, "no format \"%s\": name the program fuzz_<format> or set PIXTRIM_FUZZ_FORMAT\n",
                 name.c_str());
    std::exit(2);
  }
  g_id = *id;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDecodeAndReencode(g_id, data, size);
  return 0;
}
