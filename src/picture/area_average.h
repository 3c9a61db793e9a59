// The pieces of the area-averaging shrink that ScaleTo (rows bottom first, from a whole
// picture), TopDownAreaShrink (rows top first, as a decoder delivers them) and
// OrientedAreaShrink share. All form every destination sum from the same integer terms; only
// the order of exact integer additions differs, so all give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace area_average {

template <class T>
using Array = std::unique_ptr<T[]>;

// Zero-filled array, or nullptr when memory runs out: the caller then fails cleanly.
template <class T>
Array<T> TryAllocateArray(size_t count) {
  return Array<T>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

inline constexpr int64_t kAccuracy = 1000;  // weights are thousandths of a source pixel

// Where the destination cells of one axis end. Cell k is closed at source index at[k]: that
// pixel gives 1000 - weight[k] thousandths to cell k and weight[k] to cell k + 1. The pixels
// between two closes lie wholly inside one cell. The same plan serves every row (columns) or
// the whole picture (rows), so the float arithmetic that finds it runs once per axis.
struct SplitPlan {
  Array<int64_t> at;
  Array<int64_t> weight;
  int64_t count = 0;
};

// False when memory runs out.
bool MakeSplitPlan(SplitPlan& plan, int64_t sourceCount, int64_t destCount, float scale);

// The total weight of one destination pixel, as the area average divides by it.
int64_t TotalWeight(float xScale, float yScale);

// The low 8 bits of sum / divisor, truncated, for one divisor. One division per output byte
// is most of the cost of a finished pixel: for a sum n with n * d < 2^64,
// floor(n * (floor(2^64 / d) + 1) / 2^64) is exactly n / d (the rounded-up reciprocal errs by
// less than 1 / d in total); other sums are divided.
class Divider {
 public:
  explicit Divider(int64_t divisor);
  uint8_t operator()(int64_t sum) const {
    if (sum >= 0 && uint64_t(sum) < limit_) {
      return uint8_t(uint64_t((static_cast<unsigned __int128>(uint64_t(sum)) * reciprocal_) >> 64));
    }
    return uint8_t(sum / divisor_);
  }
  // out[i] = (*this)(sums[i]) for a row of sums, none negative.
  void Divide(const int64_t* sums, size_t count, uint8_t* out) const;

 private:
  int64_t divisor_;
  uint64_t reciprocal_ = 0, limit_ = 0;
};

}  // namespace area_average
