// Prints the name of every fuzz target, one a line: recognition's, then each format's from the
// format table. scripts/fuzz.sh takes its list of formats from here.
#include <cstdio>

#include "codecs/formats.h"
#include "fuzz_harness.h"

int main() {
  std::printf("%s\n", kRecognitionTarget);
  for (const FormatEntry& format : Formats()) std::printf("%s\n", FuzzName(format.id).c_str());
  return 0;
}
