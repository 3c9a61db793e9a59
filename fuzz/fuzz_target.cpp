// libFuzzer entry: PIXTRIM_FUZZ_ID selects the picture type id this target decodes as.
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDecodeAndReencode(PIXTRIM_FUZZ_ID, data, size);
  return 0;
}
