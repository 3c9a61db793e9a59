// Draws a few small pictures and writes each in every format, as seeds for the fuzzers.
// Usage: pixtrim_make_seeds OUTDIR   (writes OUTDIR/<format>/<picture>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "fuzz_harness.h"

namespace {

// Indices wrap at the palette's size, so no pixel names a colour beyond it: with 16 colours, (6,
// 4) gives 54 % 16 = 6.
void Draw(Picture& p) {
  for (int32_t y = 0; y < p.Height(); ++y)
    for (int32_t x = 0; x < p.Width(); ++x) {
      if (p.IsPaletted()) {
        p.PutIndex(x, y, uint8_t((x * 7 + y * 3) % p.ColorsUsed()));
      } else {
        // In the largest 24-bit seed, 8 x 6, the products peak at 210, 200 and 140, so none wraps.
        p.PutColor(x, y, RgbQuad{uint8_t(x * 30), uint8_t(y * 40), uint8_t((x ^ y) * 20), 0});
      }
    }
}

struct Seed {
  const char* name;
  uint32_t width, height, bits;
  bool gray, alpha;
};

// Names become file names within each format's folder, so they must differ. Nine 1-bit pixels
// spill into a second byte, and seven 4-bit ones end mid-byte.
constexpr Seed kSeeds[] = {
    {"rgb8x6", 8, 6, 24, false, false},  {"alpha6x6", 6, 6, 24, false, true},
    {"pal5x3", 5, 3, 8, false, false},   {"gray7x4", 7, 4, 8, true, false},
    {"four7x5", 7, 5, 4, false, false},  {"mono9x4", 9, 4, 1, false, false},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const Seed& seed : kSeeds) {
    Picture p(seed.width, seed.height, seed.bits, 0);
    if (seed.gray) {
      p.FillGrayRamp();
    } else if (p.IsPaletted()) {
      // The casts keep values modulo 256: entry 3 gets 111, 273 - 256 = 17 and 252.
      for (uint32_t i = 0; i < p.ColorsUsed(); ++i)
        p.SetPaletteEntry(uint8_t(i), uint8_t(i * 37), uint8_t(i * 91), uint8_t(255 - i));
    }
    Draw(p);
    // Only row 0 gets the alpha ramp, 0 to 200 in steps of 40.
    if (seed.alpha && p.EnsureAlphaPlane())
      for (int32_t x = 0; x < p.Width(); ++x) p.PutAlpha(x, 0, uint8_t(x * 40));
    for (const FormatEntry& format : Formats()) {
      MemoryStream out;
      out.Open();
      // A format that refuses the picture leaves no file, and the other formats still get theirs.
      if (!Encode(p, &out, format.id) || out.Size() <= 0) continue;
      const auto dir = std::filesystem::path(argv[1]) / FuzzName(format.id);
      std::filesystem::create_directories(dir);
      std::ofstream(dir / seed.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(out.GetData()), out.Size());
      ++written;
    }
  }
  std::printf("wrote %d seeds\n", written);
  return 0;
}
