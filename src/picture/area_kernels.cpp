// Compiled once per instruction set: the SIMD library includes this file again for each target
// it builds (foreach_target) and dispatches each call to the best one the processor runs.
#include "picture/area_kernels.h"

#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "picture/area_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace area_average {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void StartColumnSumsKernel(uint16_t* sums, const uint8_t* row, size_t count) {
  const hn::ScalableTag<uint16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const size_t n = hn::Lanes(d16);
  size_t i = 0;
  for (; i + n <= count; i += n) hn::StoreU(hn::PromoteTo(d16, hn::LoadU(d8, row + i)), d16, sums + i);
  for (; i < count; ++i) sums[i] = row[i];
}

void AddRowToColumnSumsKernel(uint16_t* sums, const uint8_t* row, size_t count) {
  const hn::ScalableTag<uint16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const size_t n = hn::Lanes(d16);
  size_t i = 0;
  for (; i + n <= count; i += n) {
    hn::StoreU(hn::Add(hn::LoadU(d16, sums + i), hn::PromoteTo(d16, hn::LoadU(d8, row + i))), d16, sums + i);
  }
  for (; i < count; ++i) sums[i] = uint16_t(sums[i] + row[i]);
}

template <bool kSums, bool kA, bool kB>
void WeighColumnsOf(uint32_t* out, const uint16_t* sums, const uint8_t* a, uint32_t aWeight, const uint8_t* b,
                    uint32_t bWeight, size_t count) {
  const hn::ScalableTag<uint32_t> d32;
  const hn::Rebind<uint16_t, decltype(d32)> d16;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const size_t n = hn::Lanes(d32);
  const auto whole = hn::Set(d32, 1000), wa = hn::Set(d32, aWeight), wb = hn::Set(d32, bWeight);
  size_t i = 0;
  for (; i + n <= count; i += n) {
    auto v = hn::Zero(d32);
    if constexpr (kSums) v = hn::Mul(hn::PromoteTo(d32, hn::LoadU(d16, sums + i)), whole);
    if constexpr (kA) v = hn::Add(v, hn::Mul(hn::PromoteTo(d32, hn::LoadU(d8, a + i)), wa));
    if constexpr (kB) v = hn::Add(v, hn::Mul(hn::PromoteTo(d32, hn::LoadU(d8, b + i)), wb));
    hn::StoreU(v, d32, out + i);
  }
  for (; i < count; ++i) {
    uint32_t v = 0;
    if constexpr (kSums) v = 1000u * sums[i];
    if constexpr (kA) v += aWeight * a[i];
    if constexpr (kB) v += bWeight * b[i];
    out[i] = v;
  }
}

void WeighColumnsKernel(uint32_t* out, const uint16_t* sums, const uint8_t* a, uint32_t aWeight, const uint8_t* b,
                        uint32_t bWeight, size_t count) {
  using Kernel = void (*)(uint32_t*, const uint16_t*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, size_t);
  static constexpr Kernel kKernels[8] = {
      WeighColumnsOf<false, false, false>, WeighColumnsOf<false, false, true>, WeighColumnsOf<false, true, false>,
      WeighColumnsOf<false, true, true>,   WeighColumnsOf<true, false, false>, WeighColumnsOf<true, false, true>,
      WeighColumnsOf<true, true, false>,   WeighColumnsOf<true, true, true>};
  kKernels[(sums ? 4 : 0) | (a ? 2 : 0) | (b ? 1 : 0)](out, sums, a, aWeight, b, bWeight, count);
}

// A pixel's three values and the next pixel's first are summed as one vector of four lanes; the
// fourth lane is never read. 64 pixels at most are summed in 32 bits before they are widened.
void AddRunSumsKernel(const uint32_t* values, int64_t width, const int64_t* boundaries, int64_t count,
                      int64_t* firstRun, ptrdiff_t step) {
  int64_t from = 0;
  for (int64_t r = 0; r <= count; ++r) {
    const int64_t to = r < count ? boundaries[r] : width;
    int64_t* acc = firstRun + step * r;
    const uint32_t* p = values + 3 * from;
#if HWY_TARGET == HWY_SCALAR
    int64_t b = 0, g = 0, red = 0;
    for (int64_t i = from; i < to; ++i, p += 3) b += p[0], g += p[1], red += p[2];
    acc[0] += b;
    acc[1] += g;
    acc[2] += red;
#else
    const hn::FixedTag<uint32_t, 4> d;
    for (int64_t i = from; i < to;) {
      const int64_t end = to - i > 64 ? i + 64 : to;
      auto sum = hn::Zero(d);
      for (; i < end; ++i, p += 3) sum = hn::Add(sum, hn::LoadU(d, p));
      alignas(16) uint32_t lanes[4];
      hn::Store(sum, d, lanes);
      acc[0] += lanes[0];
      acc[1] += lanes[1];
      acc[2] += lanes[2];
    }
#endif
    from = to + 1;
  }
}

// Each share is an integer below 2^28, exact in a double; (x + 0.5) / 1000 lies at least
// 0.0005 from any integer, far more than the rounding of the product by 0.001 can move it, so its
// floor is x / 1000 truncated. The sums of such integers stay exact.
template <class D, class V>
V Thousandths(D d, V x) {
  return hn::Floor(hn::Mul(hn::Add(x, hn::Set(d, 0.5)), hn::Set(d, 0.001)));
}

// The straddling bytes are first copied side by side, 3 zeros before and after, so that lane m
// reads its closing column at m + 3 and the column before at m: every output lane is then
// written once, by whole vectors.
// A straddling column's shares to one cell, below 2^27, to 64 bits through 32 (a direct
// conversion from double needs AVX-512; this one is two instructions everywhere).
template <class DI, class D32, class V>
hn::Vec<DI> ToInt64(DI di, D32 d32, V x) {
  return hn::PromoteTo(di, hn::DemoteTo(d32, x));
}

void AddStraddlesKernel(const StraddleLanes& lanes, const uint16_t* sums, const uint8_t* row, uint32_t finishing,
                        int64_t* done, int64_t* opened) {
  // A pixel's three values are copied as four (the fourth lands on the next pixel's first, or
  // on the scratch's spare end); a row's last pixel, whose fourth byte is not the row's, as three.
  const size_t count = lanes.closing + 3;
  const size_t cells = lanes.closing / 3;
  if (sums) {
    for (size_t k = 0; k < cells; ++k) std::memcpy(lanes.sums + 3 + 3 * k, sums + lanes.offset[k], 8);
  }
  if (row) {
    for (size_t k = 0; k < cells; ++k) {
      const int64_t at = lanes.offset[k];
      if (at + 3 <= lanes.lastByte) {
        std::memcpy(lanes.bytes + 3 + 3 * k, row + at, 4);
      } else {
        std::memcpy(lanes.bytes + 3 + 3 * k, row + at, 3);
      }
    }
  }
  const uint16_t* s = lanes.sums;
  const uint8_t* b = lanes.bytes;
  const uint32_t opening = 1000 - finishing;
  const hn::ScalableTag<double> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<int32_t, decltype(df)> d32;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t n = hn::Lanes(df);
  const auto fin = hn::Set(df, double(finishing)), open = hn::Set(df, double(opening));
  size_t m = 0;
  for (; m + n <= count; m += n) {
    const auto keep = hn::LoadU(df, lanes.keep + m), give = hn::LoadU(df, lanes.give + m);
    if (sums) {
      const auto own = hn::PromoteTo(df, hn::PromoteTo(d32, hn::LoadU(d16, s + 3 + m)));
      const auto before = hn::PromoteTo(df, hn::PromoteTo(d32, hn::LoadU(d16, s + m)));
      const auto add = hn::MulAdd(own, keep, hn::Mul(before, give));
      hn::StoreU(hn::Add(hn::LoadU(di, done + m), ToInt64(di, d32, add)), di, done + m);
    }
    if (row) {
      const auto own = hn::PromoteTo(df, hn::PromoteTo(d32, hn::LoadU(d8, b + 3 + m)));
      const auto before = hn::PromoteTo(df, hn::PromoteTo(d32, hn::LoadU(d8, b + m)));
      const auto ownKeep = hn::Mul(own, keep), beforeGive = hn::Mul(before, give);
      const auto toDone = hn::Add(Thousandths(df, hn::Mul(ownKeep, fin)), Thousandths(df, hn::Mul(beforeGive, fin)));
      const auto toOpened =
          hn::Add(Thousandths(df, hn::Mul(ownKeep, open)), Thousandths(df, hn::Mul(beforeGive, open)));
      hn::StoreU(hn::Add(hn::LoadU(di, done + m), ToInt64(di, d32, toDone)), di, done + m);
      hn::StoreU(ToInt64(di, d32, toOpened), di, opened + m);
    }
  }
  for (; m < count; ++m) {
    const int64_t keep = int64_t(lanes.keep[m]), give = int64_t(lanes.give[m]);
    if (sums) done[m] += keep * s[3 + m] + give * s[m];
    if (row) {
      done[m] += b[3 + m] * keep * finishing / 1000 + b[m] * give * finishing / 1000;
      opened[m] = b[3 + m] * keep * opening / 1000 + b[m] * give * opening / 1000;
    }
  }
}

// A quotient is first guessed from the reciprocal, then moved by one where the remainder, exact
// in a double (both sum and product are integers below 2^53), shows it off.
void DivideSumsKernel(const int64_t* sums, size_t count, int64_t divisor, uint8_t* out) {
  const hn::ScalableTag<double> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<int32_t, decltype(df)> d32;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t n = hn::Lanes(df);
  const auto d = hn::Set(df, double(divisor)), reciprocal = hn::Set(df, 1.0 / double(divisor));
  const auto one = hn::Set(df, 1.0), zero = hn::Zero(df);
  const auto low8 = hn::Set(d32, 0xFF);
  // Below the limit both the sums and their quotients (under 2^30) stay exact.
  const auto limit = hn::Set(di, divisor <= (int64_t(1) << 22) ? divisor << 30 : int64_t(1) << 52);
  size_t i = 0;
  for (; i + n <= count; i += n) {
    const auto raw = hn::LoadU(di, sums + i);
    if (!hn::AllTrue(di, hn::Lt(raw, limit))) break;  // left to the plain division below
    const auto s = hn::ConvertTo(df, raw);
    auto q = hn::Floor(hn::Mul(s, reciprocal));
    const auto r = hn::NegMulAdd(q, d, s);
    q = hn::Add(q, hn::IfThenElseZero(hn::Ge(r, d), one));
    q = hn::Sub(q, hn::IfThenElseZero(hn::Lt(r, zero), one));
    hn::StoreU(hn::DemoteTo(d8, hn::And(hn::DemoteTo(d32, q), low8)), d8, out + i);
  }
  for (; i < count; ++i) out[i] = uint8_t(sums[i] / divisor);
}

}  // namespace HWY_NAMESPACE
}  // namespace area_average
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace area_average {

HWY_EXPORT(StartColumnSumsKernel);
HWY_EXPORT(AddRowToColumnSumsKernel);
HWY_EXPORT(WeighColumnsKernel);
HWY_EXPORT(AddRunSumsKernel);
HWY_EXPORT(AddStraddlesKernel);
HWY_EXPORT(DivideSumsKernel);

void StartColumnSums(uint16_t* sums, const uint8_t* row, size_t count) {
  HWY_DYNAMIC_DISPATCH(StartColumnSumsKernel)(sums, row, count);
}

void AddRowToColumnSums(uint16_t* sums, const uint8_t* row, size_t count) {
  HWY_DYNAMIC_DISPATCH(AddRowToColumnSumsKernel)(sums, row, count);
}

void WeighColumns(uint32_t* out, const uint16_t* sums, const uint8_t* a, uint32_t aWeight, const uint8_t* b,
                  uint32_t bWeight, size_t count) {
  HWY_DYNAMIC_DISPATCH(WeighColumnsKernel)(out, sums, a, aWeight, b, bWeight, count);
}

void AddRunSums(const uint32_t* values, int64_t width, const int64_t* boundaries, int64_t count, int64_t* firstRun,
                ptrdiff_t step) {
  HWY_DYNAMIC_DISPATCH(AddRunSumsKernel)(values, width, boundaries, count, firstRun, step);
}

void AddStraddles(const StraddleLanes& lanes, const uint16_t* sums, const uint8_t* row, uint32_t finishing,
                  int64_t* done, int64_t* opened) {
  HWY_DYNAMIC_DISPATCH(AddStraddlesKernel)(lanes, sums, row, finishing, done, opened);
}

bool DivideSums(const int64_t* sums, size_t count, int64_t divisor, uint8_t* out) {
  if (divisor < 1 || divisor > (int64_t(1) << 40)) return false;
  HWY_DYNAMIC_DISPATCH(DivideSumsKernel)(sums, count, divisor, out);
  return true;
}

}  // namespace area_average
#endif  // HWY_ONCE
