// What libpng's adaptive filtering weighs for each of the five PNG filters on a row of 8-bit
// samples: the sum of the filtered bytes' magnitudes, each read as a signed byte. Compiled for
// every instruction set the SIMD library targets and chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace png_filter {

// cost[f] for f = none, sub, up, average, Paeth; `previous` is the row above (zeros for the
// first), `bpp` the bytes per pixel (1 to 4).
void FilterCosts(const uint8_t* row, const uint8_t* previous, size_t bytes, size_t bpp, uint64_t cost[5]);

}  // namespace png_filter
