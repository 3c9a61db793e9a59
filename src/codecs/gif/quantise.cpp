#include "codecs/gif/quantise.h"

#include <libimagequant.h>
#if PIXTRIM_OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/io/fail.h"
#include "codecs/io/unique_handle.h"
#include "picture/size_gate.h"

namespace {

constexpr const char* kNoMemory = "GIF: not enough memory to choose the palette";
constexpr const char* kQuantiseFailed = "GIF: the palette could not be chosen";

using Attributes = UniqueHandle<liq_attr, liq_attr_destroy>;
using Image = UniqueHandle<liq_image, liq_image_destroy>;
using Result = UniqueHandle<liq_result, liq_result_destroy>;

// The picture top row first as red, green, blue, alpha: libimagequant's only input. Alpha is
// made all or nothing, since a GIF pixel is either shown or not: the colour of a transparent
// pixel is then no colour to spend an entry on.
bool TopDownRgba(const Picture& source, std::vector<uint8_t>& rgba) {
  const int32_t width = source.Width(), height = source.Height();
  try {
    rgba.resize(size_t(width) * size_t(height) * 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool alpha = source.HasAlphaPlane();
  uint8_t* out = rgba.data();
  for (int32_t y = height - 1; y >= 0; --y) {
    const uint8_t* row = source.RowStart(y);
    const uint8_t* opacity = alpha ? source.AlphaPointer(0, y) : nullptr;
    for (int32_t x = 0; x < width; ++x, out += 4) {
      const bool shown = !opacity || opacity[x] >= 128;
      out[0] = shown ? row[3 * x + 2] : 0;
      out[1] = shown ? row[3 * x + 1] : 0;
      out[2] = shown ? row[3 * x] : 0;
      out[3] = shown ? 255 : 0;
    }
  }
  return true;
}

}  // namespace

bool QuantiseToPalette(const Picture& source, Picture& paletted, const QuantiseSettings& settings) {
#if PIXTRIM_OPENMP
  // libimagequant's loops would start a team of threads per call on every worker of a batch,
  // which already runs one file per core: this thread's teams are one thread.
  omp_set_num_threads(1);
#endif
  std::vector<uint8_t> rgba;
  if (!TopDownRgba(source, rgba)) return Fail(paletted, kNoMemory);
  const int32_t width = source.Width(), height = source.Height();
  Attributes attributes(liq_attr_create());
  if (!attributes) return Fail(paletted, kNoMemory);
  liq_set_max_colors(attributes.get(), 256);
  liq_set_speed(attributes.get(), settings.speed);
  Image image(liq_image_create_rgba(attributes.get(), rgba.data(), width, height, 0));
  if (!image) return Fail(paletted, kNoMemory);
  liq_result* made = nullptr;
  if (liq_image_quantize(image.get(), attributes.get(), &made) != LIQ_OK) return Fail(paletted, kQuantiseFailed);
  Result result(made);
  liq_set_dithering_level(result.get(), settings.dithering);
  std::vector<uint8_t> indices;
  try {
    indices.resize(size_t(width) * size_t(height));
  } catch (const std::bad_alloc&) {
    return Fail(paletted, kNoMemory);
  }
  if (liq_write_remapped_image(result.get(), image.get(), indices.data(), indices.size()) != LIQ_OK)
    return Fail(paletted, kQuantiseFailed);
  const liq_palette* palette = liq_get_palette(result.get());

  if (!paletted.Create(uint32_t(width), uint32_t(height), 8, paletted.TypeId())) return false;
  int32_t transparent = -1;
  const uint32_t count = std::max(palette->count, 2u);
  for (uint32_t i = 0; i < 256; ++i) {
    const liq_color c = i < palette->count ? palette->entries[i] : liq_color{0, 0, 0, 255};
    paletted.SetPaletteEntry(uint8_t(i), c.r, c.g, c.b);
    if (i < palette->count && c.a < 128 && transparent < 0) transparent = int32_t(i);
  }
  paletted.Settings().transparentIndex = transparent;
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(paletted.RowStart(height - 1 - y), indices.data() + size_t(y) * size_t(width), size_t(width));
  // The colours used, as the writer's table takes them.
  paletted.SetImportantColors(count);
  return true;
}
