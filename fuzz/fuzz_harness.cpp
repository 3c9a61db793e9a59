#include "fuzz_harness.h"

#include <algorithm>

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "codecs/picture_files.h"

// Metafile text goes through cairo's font API, and fontconfig keeps its configuration for the
// life of the process: the leak checker would report that cache after the first text record.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

void WriteEveryFormat(Picture& picture) {
  for (const FormatEntry& format : Formats()) {
    MemoryStream out;
    out.Open();
    Encode(picture, &out, format.id);
  }
}

}  // namespace

void FuzzDecodeAndReencode(int32_t id, const uint8_t* data, size_t size) {
  SetPictureAreaLimit(kFuzzAreaLimit);
  MemoryStream in = ReadOnlyMemory(data, size);
  Picture picture;
  if (!Decode(picture, &in, id)) return;
  if (!picture.HasPixels() || picture.Width() <= 0 || picture.Height() <= 0) return;
  // Small sizes keep the writers fast; one side shrinks and one grows now and then so
  // both resample paths run.
  const int32_t w = std::max(1, std::min(picture.Width(), 24) + int32_t(size & 3));
  const int32_t h = std::max(1, std::min(picture.Height(), 24) - int32_t((size >> 2) & 1));
  picture.ScaleTo(w, h, 4, nullptr);
  WriteEveryFormat(picture);
}
