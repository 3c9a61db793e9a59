#include "fuzz_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "shrink/animated_copy.h"
#include "shrink/streamed_read.h"
#include "picture/size_gate.h"

// Metafile text goes through cairo's font API, and fontconfig keeps its configuration for the
// life of the process: the leak checker would report that cache after the first text record.
// Two codec libraries under libheif leave small blocks behind, never ours: x265 about 1 KiB for
// each HEIC written, dav1d 40 bytes after some damaged AV1 streams.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libx265.so\nleak:libdav1d.so\n";
}

namespace {

// Writes the picture in every format; the slow writers only for one input in `kSlowWriterShare`.
constexpr size_t kSlowWriterShare = 16;

void WriteEveryFormat(Picture& picture, size_t inputSize) {
  for (const FormatEntry& format : Formats()) {
    if (format.slowWriter && inputSize % kSlowWriterShare != 0) continue;
    MemoryStream out;
    out.Open();
    Encode(picture, &out, format.id);
  }
}

[[noreturn]] void SignatureRefusedReadableFile(const FormatEntry& format) {
  std::fprintf(stderr, "the %.*s signature check rules out a file its reader accepts\n", int(format.name.size()),
               format.name.data());
  std::abort();
}

std::span<const uint8_t> HeadOf(const uint8_t* data, size_t size) {
  return {data, std::min(size, kSignatureBytes)};
}

// Recognition skips the readers whose signature check rules the file out: each of them must
// refuse it as well, or recognition would answer otherwise than trying every reader.
void CheckSkippedReadersRefuse(const uint8_t* data, size_t size) {
  for (const FormatEntry& format : Formats()) {
    if (!format.recognize || format.signature(HeadOf(data, size))) continue;
    MemoryStream in = ReadOnlyMemory(data, size);
    Picture handler;
    if (format.read(handler, in, type_id::kNone)) SignatureRefusedReadableFile(format);
  }
}

// The memory limit of the shrinking reads under the fuzzer: low, so that a header claiming a
// large picture is refused or streamed cheaply, and progressive JPEGs reach the temporary
// file that holds their coefficients.
constexpr uint64_t kFuzzStreamedMemory = 16 * 1024 * 1024;

// Reads the file straight into a small copy, as the shrink run does, when its format can.
void ShrinkWhileDecoding(int32_t id, const uint8_t* data, size_t size) {
  const FormatEntry* format = FormatForId(id);
  if (!format || !format->openRows) return;
  const auto targetFor = [](PictureSize full) {
    return PictureSize{std::clamp(full.width / 3, 1, 32), std::clamp(full.height / 3, 1, 32)};
  };
  SetPictureMemoryLimit(kFuzzStreamedMemory);
  for (const ShrinkMode mode : {ShrinkMode::Exact, ShrinkMode::Fast}) {
    MemoryStream in = ReadOnlyMemory(data, size);
    Picture copy;  // an ordinary small picture: the writers get such pictures below
    ReadStreamed(copy, in, *format, id, StreamedRequest{targetFor, mode});
  }
  SetPictureMemoryLimit(0);
}

}  // namespace

namespace {

// An animation's frames, each composited and shrunk, written again as an animation of the
// same format; and its first frame alone.
void ShrinkAnimation(int32_t id, const uint8_t* data, size_t size) {
  const FormatEntry* format = FormatForId(id);
  if (!format || !format->openFrames) return;
  const AnimationRequest request{[](PictureSize full) {
    return PictureSize{std::clamp(full.width / 3, 1, 24), std::clamp(full.height / 3, 1, 24)};
  }};
  SetPictureMemoryLimit(kFuzzStreamedMemory);
  for (const bool firstFrame : {false, true}) {
    MemoryStream in = ReadOnlyMemory(data, size);
    Picture settings;
    AnimationOutcome outcome;
    const std::unique_ptr<RowReader> frames = OpenAnimation(in, *format, id, settings, request, outcome);
    if (!frames) break;
    if (firstFrame) {
      Picture copy;
      ReadFirstFrame(*frames, copy, request);
      continue;
    }
    MemoryStream out;
    if (out.Open()) WriteAnimatedCopy(*frames, *format, out, 0, request);
  }
  SetPictureMemoryLimit(0);
}

}  // namespace

void FuzzDecodeAndReencode(int32_t id, const uint8_t* data, size_t size) {
  SetPictureAreaLimit(kFuzzAreaLimit);
  if (id == type_id::kNone) CheckSkippedReadersRefuse(data, size);
  ShrinkWhileDecoding(id, data, size);
  ShrinkAnimation(id, data, size);
  MemoryStream in = ReadOnlyMemory(data, size);
  Picture picture;
  if (!Decode(picture, &in, id)) return;
  const FormatEntry* format = FormatForId(id);
  if (format && !format->signature(HeadOf(data, size))) SignatureRefusedReadableFile(*format);
  if (!picture.HasPixels() || picture.Width() <= 0 || picture.Height() <= 0) return;
  // Small sizes keep the writers fast; one side shrinks and one grows now and then so
  // both resample paths run.
  const int32_t w = std::max(1, std::min(picture.Width(), 24) + int32_t(size & 3));
  const int32_t h = std::max(1, std::min(picture.Height(), 24) - int32_t((size >> 2) & 1));
  picture.ScaleTo(w, h, 4, nullptr);
  WriteEveryFormat(picture, size);
}

std::string FuzzName(int32_t id) {
  const FormatEntry* format = FormatForId(id);
  if (!format) return kRecognitionTarget;
  std::string name(format->name);
  for (char& c : name) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

std::optional<int32_t> FuzzIdFor(const std::string& name) {
  if (name == kRecognitionTarget) return type_id::kNone;
  for (const FormatEntry& format : Formats()) {
    if (FuzzName(format.id) == name) return format.id;
  }
  return std::nullopt;
}
