// The shrink run's main path: a colour JPEG photo shrunk to 800 pixels while it is decoded
// (exact and --fast), against reading it whole and resampling, and the area shrinks that take
// the decoder's rows on their own (upright, and turned by EXIF).
//
// Goals: both area shrinks well above the decoder's pace (>= 300 M source pixels/s); the
// exact read within 1.15x of a plain libjpeg decode of the same photo; three sizes from one
// pass of the rows well under the three reads a size at a time take (the decode is shared).
//
//   build/bench/jpeg_shrink_bench
//   PIXTRIM_PHOTOS=/tmp/pixtrim-photos build/bench/jpeg_shrink_bench --benchmark_filter=Corpus
//
// With PIXTRIM_PHOTOS naming a folder of *.jpg (bench/peers.sh makes one), the Corpus
// benchmark shrinks every photo both ways and reports the mean absolute difference per channel
// between --fast and the exact copy (goal: under 2 levels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "codecs/io/byte_stream.h"
#include "codecs/formats.h"
#include "shrink/streamed_read.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "picture/oriented_shrink.h"
#include "picture/top_down_shrink.h"

namespace {

constexpr int32_t kSize = 800;

PictureSize TargetFor(PictureSize full) {
  const float scale = float(double(kSize) / double(std::max(full.width, full.height)));
  return {int32_t(double(scale) * full.width + 0.5), int32_t(double(scale) * full.height + 0.5)};
}

// The JPEG read straight into its copy, as the shrink run drives it.
bool ReadShrunk(Picture& picture, ByteStream& file, ShrinkMode mode) {
  const StreamedRequest request{TargetFor, mode};
  return ReadStreamed(picture, file, *FormatForId(type_id::kJpeg), type_id::kJpeg, request).result ==
         StreamedResult::Read;
}

// Smooth gradients with a little noise, like a photo.
std::unique_ptr<Picture> PhotoPicture(int width, int height) {
  auto p = std::make_unique<Picture>(uint32_t(width), uint32_t(height), 24, 3);
  uint32_t noise = 1;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p->RowStart(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        row[3 * x + c] = uint8_t(((x * (3 + c)) / 7 + (y * (5 - c)) / 9 + int(noise >> 29)) & 0xFF);
      }
    }
  }
  return p;
}

// A 20 MP camera-sized JPEG, made once.
const std::vector<uint8_t>& PhotoJpeg() {
  static const std::vector<uint8_t> bytes = [] {
    auto picture = PhotoPicture(5472, 3648);
    MemoryStream stream;
    stream.Open();
    Encode(*picture, &stream, type_id::kJpeg);
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.Size());
  }();
  return bytes;
}

// The full 20 MP photo (exact copies) and the half-scale decode of it that --fast shrinks.
void BM_TopDownAreaShrink(benchmark::State& state) {
  auto source = PhotoPicture(int(state.range(0)), int(state.range(1)));
  const PictureSize target = TargetFor({source->Width(), source->Height()});
  for (auto _ : state) {
    Picture scaled(uint32_t(target.width), uint32_t(target.height), 24, 3);
    TopDownAreaShrink shrink(source->Width(), source->Height(), scaled);
    shrink.Start();
    for (int y = source->Height() - 1; y >= 0; --y) shrink.AddRow(source->RowStart(y));
    shrink.Finish();
    benchmark::DoNotOptimize(scaled.Pixels());
  }
  state.counters["source_px/s"] =
      benchmark::Counter(double(source->Width()) * source->Height(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TopDownAreaShrink)->Args({5472, 3648})->Args({2736, 1824})->Unit(benchmark::kMillisecond);

// A portrait photo stored on its side (EXIF orientation 6), shrunk upright.
void BM_OrientedAreaShrink(benchmark::State& state) {
  auto source = PhotoPicture(5472, 3648);
  const PictureSize target = TargetFor({source->Height(), source->Width()});
  for (auto _ : state) {
    Picture scaled(uint32_t(target.width), uint32_t(target.height), 24, 3);
    OrientedAreaShrink shrink(source->Width(), source->Height(), 6, scaled);
    shrink.Start();
    for (int y = source->Height() - 1; y >= 0; --y) shrink.AddRow(source->RowStart(y));
    shrink.Finish();
    benchmark::DoNotOptimize(scaled.Pixels());
  }
  state.counters["source_px/s"] =
      benchmark::Counter(double(source->Width()) * source->Height(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OrientedAreaShrink)->Unit(benchmark::kMillisecond);

void BM_ReadJpegShrunk(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = PhotoJpeg();
  const ShrinkMode mode = state.range(0) ? ShrinkMode::Fast : ShrinkMode::Exact;
  for (auto _ : state) {
    MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
    Picture picture;
    if (!ReadShrunk(picture, stream, mode)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(picture.Pixels());
  }
  state.SetLabel(mode == ShrinkMode::Fast ? "fast" : "exact");
}
BENCHMARK(BM_ReadJpegShrunk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Copies of 800, 1600 and 2400 pixels: three reads of the photo, one for each size, against
// one pass of its rows feeding the three shrinks (a list of sizes).
void BM_ReadJpegShrunkToThreeSizes(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = PhotoJpeg();
  std::vector<std::function<PictureSize(PictureSize)>> targetsFor;
  for (const int32_t size : {800, 1600, 2400})
    targetsFor.push_back([size](PictureSize full) {
      const float scale = float(double(size) / double(std::max(full.width, full.height)));
      return PictureSize{int32_t(double(scale) * full.width + 0.5), int32_t(double(scale) * full.height + 0.5)};
    });
  const FormatEntry& jpeg = *FormatForId(type_id::kJpeg);
  const bool onePass = state.range(0) != 0;
  for (auto _ : state) {
    Picture copies[3];
    if (onePass) {
      Picture* const pointers[] = {&copies[0], &copies[1], &copies[2]};
      MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
      if (ReadStreamedCopies(pointers, stream, jpeg, type_id::kJpeg, targetsFor, ShrinkMode::Exact, nullptr).result !=
          StreamedResult::Read)
        state.SkipWithError("not read");
    } else {
      for (size_t i = 0; i < 3; ++i) {
        MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
        const StreamedRequest request{targetsFor[i], ShrinkMode::Exact};
        if (ReadStreamed(copies[i], stream, jpeg, type_id::kJpeg, request).result != StreamedResult::Read)
          state.SkipWithError("not read");
      }
    }
    benchmark::DoNotOptimize(copies[2].Pixels());
  }
  state.SetLabel(onePass ? "one pass" : "a read per size");
}
BENCHMARK(BM_ReadJpegShrunkToThreeSizes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: libjpeg decoding the photo one row at a time into a buffer it reuses.
void BM_LibjpegDecode(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = PhotoJpeg();
  for (auto _ : state) {
    jpeg_decompress_struct library{};
    jpeg_error_mgr errors{};
    library.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&library);
    jpeg_mem_src(&library, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&library, TRUE);
    library.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&library);
    std::vector<JSAMPLE> row(size_t(library.output_width) * 3);
    JSAMPROW pointer = row.data();
    while (library.output_scanline < library.output_height) jpeg_read_scanlines(&library, &pointer, 1);
    jpeg_finish_decompress(&library);
    jpeg_destroy_decompress(&library);
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_LibjpegDecode)->Unit(benchmark::kMillisecond);

// The ordinary way: the whole photo decoded into a Picture, then ScaleTo.
void BM_ReadWholeThenScale(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = PhotoJpeg();
  for (auto _ : state) {
    MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
    Picture picture;
    if (!Decode(picture, &stream, type_id::kJpeg)) state.SkipWithError("not read");
    const PictureSize target = TargetFor({picture.Width(), picture.Height()});
    picture.ScaleTo(target.width, target.height);
    benchmark::DoNotOptimize(picture.Pixels());
  }
}
BENCHMARK(BM_ReadWholeThenScale)->Unit(benchmark::kMillisecond);

bool ReadShrunkFile(const std::string& path, ShrinkMode mode, Picture& picture) {
  StdioStream file;
  return file.Open(path.c_str(), "rb") && ReadShrunk(picture, file, mode);
}

// Both ways over the photos of PIXTRIM_PHOTOS; counts the mean absolute difference per channel.
void BM_CorpusFastAgainstExact(benchmark::State& state) {
  const char* folder = std::getenv("PIXTRIM_PHOTOS");
  std::vector<std::string> photos;
  std::error_code error;
  if (folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().extension() == ".jpg") photos.push_back(entry.path().string());
  }
  if (photos.empty()) {
    state.SkipWithError("set PIXTRIM_PHOTOS to a folder of *.jpg photos");
    return;
  }
  std::sort(photos.begin(), photos.end());
  double difference = 0, samples = 0, worst = 0;
  for (auto _ : state) {
    difference = samples = worst = 0;
    for (const std::string& path : photos) {
      Picture exact, fast;
      if (!ReadShrunkFile(path, ShrinkMode::Exact, exact) || !ReadShrunkFile(path, ShrinkMode::Fast, fast) ||
          exact.Header().biSizeImage != fast.Header().biSizeImage) {
        state.SkipWithError(("not shrunk both ways: " + path).c_str());
        return;
      }
      double sum = 0;
      const size_t rowBytes = 3 * size_t(exact.Width());
      for (int32_t y = 0; y < exact.Height(); ++y) {
        const uint8_t* a = exact.RowStart(y);
        const uint8_t* b = fast.RowStart(y);
        for (size_t i = 0; i < rowBytes; ++i) sum += std::abs(int(a[i]) - int(b[i]));
      }
      const double count = double(rowBytes) * exact.Height();
      worst = std::max(worst, sum / count);
      difference += sum;
      samples += count;
    }
  }
  state.counters["photos"] = double(photos.size());
  state.counters["mean_abs_diff"] = difference / samples;
  state.counters["worst_photo_mad"] = worst;
}
BENCHMARK(BM_CorpusFastAgainstExact)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
