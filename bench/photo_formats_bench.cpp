// Read and write times of the photo formats (WebP, HEIC, AVIF, JPEG XL) beside JPEG's, for a
// 12 MP photo and for its 800-pixel copy, each written by Pixtrim's own writers.
//
// Goal: reading a 12 MP HEIC and writing its 800-pixel HEIC copy well under a second on one
// core; an 800-pixel copy written well under a second in every format.
//
//   PIXTRIM_PHOTO=/tmp/pixtrim-photos/Dragonfly_by_Bolly.jpg build/bench/photo_formats_bench
//
// Without PIXTRIM_PHOTO a drawn 4000 x 3000 picture stands in for the photo. The CPU column
// is the whole process's: x265, aom and libde265 work on threads of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

namespace {

// Smooth gradients with a little noise, like a photo.
std::unique_ptr<Picture> DrawnPhoto(int width, int height) {
  auto p = std::make_unique<Picture>(uint32_t(width), uint32_t(height), 24, 0);
  uint32_t noise = 1;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p->RowStart(y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        row[3 * x + c] = uint8_t(((x * (3 + c)) / 7 + (y * (5 - c)) / 9 + int(noise >> 29)) & 0xFF);
      }
  }
  return p;
}

enum class Copy { Full, Small };

Picture& Source(Copy copy) {
  static const std::pair<std::unique_ptr<Picture>, std::unique_ptr<Picture>> pictures = [] {
    auto full = std::make_unique<Picture>();
    const char* path = std::getenv("PIXTRIM_PHOTO");
    if (!path || !LoadFile(*full, path, type_id::kJpeg)) full = DrawnPhoto(4000, 3000);
    auto small = std::make_unique<Picture>();
    const int32_t longer = std::max(full->Width(), full->Height());
    full->ScaleTo(int32_t(int64_t(full->Width()) * 800 / longer), int32_t(int64_t(full->Height()) * 800 / longer), 4,
                  small.get());
    return std::make_pair(std::move(full), std::move(small));
  }();
  return copy == Copy::Full ? *pictures.first : *pictures.second;
}

std::vector<uint8_t> EncodeOnce(Picture& picture, int32_t id) {
  MemoryStream out;
  out.Open();
  if (!Encode(picture, &out, id)) return {};
  const uint8_t* data = out.GetData();
  return std::vector<uint8_t>(data, data + out.Size());
}

// Each picture is written once per format and kept for the read benchmarks.
const std::vector<uint8_t>& EncodedFile(Copy copy, int32_t id) {
  static std::map<std::pair<int, int32_t>, std::vector<uint8_t>> files;
  const auto key = std::make_pair(int(copy), id);
  auto it = files.find(key);
  if (it == files.end()) it = files.emplace(key, EncodeOnce(Source(copy), id)).first;
  return it->second;
}

void Write(benchmark::State& state, Copy copy, int32_t id) {
  Picture& picture = Source(copy);
  size_t bytes = 0;
  for (auto _ : state) {
    MemoryStream out;
    out.Open();
    if (!Encode(picture, &out, id)) state.SkipWithError(picture.LastError());
    bytes = size_t(out.Size());
  }
  state.counters["MP"] = double(picture.Width()) * picture.Height() / 1e6;
  state.counters["KiB"] = double(bytes) / 1024;
}

void Read(benchmark::State& state, Copy copy, int32_t id) {
  const std::vector<uint8_t>& file = EncodedFile(copy, id);
  if (file.empty()) {
    state.SkipWithError("the writer failed");
    return;
  }
  for (auto _ : state) {
    MemoryStream in(const_cast<uint8_t*>(file.data()), int32_t(file.size()));
    Picture picture;
    if (!Decode(picture, &in, id)) state.SkipWithError(picture.LastError());
    benchmark::DoNotOptimize(picture.Pixels());
  }
  state.counters["KiB"] = double(file.size()) / 1024;
}

void Register() {
  const std::pair<const char*, int32_t> formats[] = {{"JPEG", type_id::kJpeg}, {"WebP", type_id::kWebp},
                                                      {"HEIC", type_id::kHeic}, {"AVIF", type_id::kAvif},
                                                      {"JXL", type_id::kJxl}};
  for (const auto& [name, id] : formats)
    for (const Copy copy : {Copy::Full, Copy::Small}) {
      const std::string size = copy == Copy::Full ? "/12MP" : "/800px";
      benchmark::RegisterBenchmark(("Read/" + std::string(name) + size).c_str(), Read, copy, id)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->MinTime(0.5);
      benchmark::RegisterBenchmark(("Write/" + std::string(name) + size).c_str(), Write, copy, id)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->MinTime(0.5);
    }
}

const bool registered = (Register(), true);

}  // namespace
