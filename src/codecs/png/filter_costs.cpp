// Compiled once per instruction set (foreach_target) and dispatched to the processor's best.
#include "codecs/png/filter_costs.h"

#include <cstdlib>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each instruction set, so it must keep naming this
// very file.
#define HWY_TARGET_INCLUDE "codecs/png/filter_costs.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace png_filter {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Folds a difference to its low byte and measures it as a signed byte: 3 - 5 = -2 becomes 254,
// which counts as 2; 128 counts as 128.
inline int Magnitude(int filtered) {
  const int v = filtered & 0xFF;
  return v < 128 ? v : 256 - v;
}

// Ties go to a, then b, then c; the vector code below must choose in the same order or the costs
// would differ between lanes and leftover bytes.
inline int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

inline void AddByte(int x, int a, int b, int c, uint64_t cost[5]) {
  cost[0] += uint64_t(Magnitude(x));
  cost[1] += uint64_t(Magnitude(x - a));
  cost[2] += uint64_t(Magnitude(x - b));
  cost[3] += uint64_t(Magnitude(x - ((a + b) >> 1)));
  cost[4] += uint64_t(Magnitude(x - Paeth(a, b, c)));
}

// In 16-bit lanes: a magnitude is at most 128, so 256 of them add up in 16 bits before the
// sums are moved out.
void FilterCostsKernel(const uint8_t* row, const uint8_t* previous, size_t bytes, size_t bpp, uint64_t cost[5]) {
  for (int f = 0; f < 5; ++f) cost[f] = 0;
  size_t i = 0;
  // The first pixel has no left neighbour, so a and c count as 0. Starting the later loops at bpp
  // also keeps their i - bpp reads inside the rows.
  for (; i < bpp && i < bytes; ++i) AddByte(row[i], 0, previous[i], 0, cost);
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<int16_t> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  const hn::RebindToUnsigned<decltype(d)> du;
  const size_t n = hn::Lanes(d);
  const auto low8 = hn::Set(d, 0xFF), full = hn::Set(d, 256);
  // The lane form of Magnitude: 254 gives min(254, 2) = 2. The result is taken as unsigned because
  // a full run can reach 256 * 128 = 32768, one more than int16_t holds.
  const auto magnitude = [&](auto v) {
    const auto w = hn::And(v, low8);
    return hn::BitCast(du, hn::Min(w, hn::Sub(full, w)));
  };
  while (i + n <= bytes) {
    const auto zero = hn::Zero(du);
    hn::Vec<decltype(du)> each[5] = {zero, zero, zero, zero, zero};
    for (int steps = 0; steps < 256 && i + n <= bytes; ++steps, i += n) {
      const auto x = hn::PromoteTo(d, hn::LoadU(d8, row + i));
      // The left neighbours are unfiltered input bytes, so no lane waits for another's result,
      // even when bpp is smaller than n.
      const auto a = hn::PromoteTo(d, hn::LoadU(d8, row + i - bpp));
      const auto b = hn::PromoteTo(d, hn::LoadU(d8, previous + i));
      const auto c = hn::PromoteTo(d, hn::LoadU(d8, previous + i - bpp));
      // With p = a + b - c, p - a is b - c, p - b is a - c and p - c is a + b - 2c.
      const auto pa = hn::Abs(hn::Sub(b, c)), pb = hn::Abs(hn::Sub(a, c));
      const auto pc = hn::Abs(hn::Sub(hn::Add(a, b), hn::Add(c, c)));
      // a where pa <= pb and pa <= pc, else b where pb <= pc, else c (integer lanes have no <=)
      const auto paeth =
          hn::IfThenElse(hn::Or(hn::Gt(pa, pb), hn::Gt(pa, pc)), hn::IfThenElse(hn::Gt(pb, pc), c, b), a);
      each[0] = hn::Add(each[0], magnitude(x));
      each[1] = hn::Add(each[1], magnitude(hn::Sub(x, a)));
      each[2] = hn::Add(each[2], magnitude(hn::Sub(x, b)));
      each[3] = hn::Add(each[3], magnitude(hn::Sub(x, hn::ShiftRight<1>(hn::Add(a, b)))));
      each[4] = hn::Add(each[4], magnitude(hn::Sub(x, paeth)));
    }
    const hn::Repartition<uint32_t, decltype(du)> d32;
    for (int f = 0; f < 5; ++f) {
      // Both halves are widened to 32 bits before the lanes are summed, since their total may not
      // fit in 16.
      const auto wide = hn::Add(hn::PromoteTo(d32, hn::LowerHalf(each[f])),
                                hn::PromoteTo(d32, hn::UpperHalf(hn::Half<decltype(du)>(), each[f])));
      cost[f] += hn::GetLane(hn::SumOfLanes(d32, wide));
    }
  }
#endif
  // Takes the bytes too few to fill a vector, or everything after the first pixel on the scalar
  // target.
  for (; i < bytes; ++i) AddByte(row[i], row[i - bpp], previous[i], previous[i - bpp], cost);
}

}  // namespace HWY_NAMESPACE
}  // namespace png_filter
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace png_filter {

HWY_EXPORT(FilterCostsKernel);

void FilterCosts(const uint8_t* row, const uint8_t* previous, size_t bytes, size_t bpp, uint64_t cost[5]) {
  HWY_DYNAMIC_DISPATCH(FilterCostsKernel)(row, previous, bytes, bpp, cost);
}

}  // namespace png_filter
#endif  // HWY_ONCE
