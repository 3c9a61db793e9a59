// ScaleTo on the sizes the shrink run meets: a camera photo shrunk by area averaging, a small
// picture enlarged bilinearly, and a paletted picture (GIF-like) shrunk through its palette.
//
//   build/bench/resample_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=false
//
// Goals: area averaging >= 300 M source pixels/s, bilinear >= 50 M destination pixels/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "picture/picture.h"

namespace {

// Smooth gradients with a little noise, like a photo: runs of equal colours are rare.
uint8_t PhotoLevel(int x, int y, int channel, uint32_t& noise) {
  noise = noise * 1664525u + 1013904223u;
  const int level = (x * (3 + channel)) / 7 + (y * (5 - channel)) / 9 + int(noise >> 29);
  return uint8_t(level & 0xFF);
}

std::unique_ptr<Picture> PhotoPicture(int width, int height) {
  auto p = std::make_unique<Picture>(uint32_t(width), uint32_t(height), 24, 3);
  uint32_t noise = 1;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p->RowStart(y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[3 * x + c] = PhotoLevel(x, y, c, noise);
  }
  return p;
}

// A 6 x 7 x 6 colour cube plus greys, pixels quantised from the photo-like pattern.
std::unique_ptr<Picture> PalettedPicture(int width, int height) {
  auto p = std::make_unique<Picture>(uint32_t(width), uint32_t(height), 8, 2);
  for (int i = 0; i < 252; ++i)
    p->SetPaletteEntry(uint8_t(i), uint8_t(i / 42 * 51), uint8_t(i / 6 % 7 * 42), uint8_t(i % 6 * 51));
  for (int i = 252; i < 256; ++i) p->SetPaletteEntry(uint8_t(i), uint8_t(i - 200), uint8_t(i - 200), uint8_t(i - 200));
  uint32_t noise = 1;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p->RowStart(y);
    for (int x = 0; x < width; ++x) {
      const int b = PhotoLevel(x, y, 0, noise) / 51, g = PhotoLevel(x, y, 1, noise) / 43;
      const int r = PhotoLevel(x, y, 2, noise) / 51;
      row[x] = uint8_t(r * 42 + g * 6 + b);
    }
  }
  return p;
}

// With a destination the source stays as it is, so every iteration does the same work.
void RunScaleTo(benchmark::State& state, Picture& source, int newWidth, int newHeight, int64_t itemsPerCall) {
  Picture result;
  for (auto _ : state) {
    if (!source.ScaleTo(newWidth, newHeight, 4, &result)) state.SkipWithError("ScaleTo failed");
    benchmark::DoNotOptimize(result.Pixels());
  }
  state.SetItemsProcessed(state.iterations() * itemsPerCall);
}

void BM_AreaShrink24Bit4000x3000To800x600(benchmark::State& state) {
  auto source = PhotoPicture(4000, 3000);
  RunScaleTo(state, *source, 800, 600, 4000LL * 3000);  // items: source pixels
}
BENCHMARK(BM_AreaShrink24Bit4000x3000To800x600)->Unit(benchmark::kMillisecond);

void BM_BilinearEnlarge24Bit640x480To800x600(benchmark::State& state) {
  auto source = PhotoPicture(640, 480);
  RunScaleTo(state, *source, 800, 600, 800LL * 600);  // items: destination pixels
}
BENCHMARK(BM_BilinearEnlarge24Bit640x480To800x600)->Unit(benchmark::kMillisecond);

void BM_BilinearPaletted8Bit1600x1200To800x600(benchmark::State& state) {
  auto source = PalettedPicture(1600, 1200);
  RunScaleTo(state, *source, 800, 600, 800LL * 600);  // items: destination pixels
}
BENCHMARK(BM_BilinearPaletted8Bit1600x1200To800x600)->Unit(benchmark::kMillisecond);

}  // namespace
