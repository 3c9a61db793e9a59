#include "picture/area_average.h"

#include <algorithm>

#include "picture/area_kernels.h"


namespace area_average {
namespace {

float StoreAsFloat(double value) { return static_cast<float>(value); }

// The ends of the cells advance by the float scale, each sum rounded to float, and a source
// index is compared with them as a float. Over thousands of cells that rounding drifts: above
// about 8000 destination pixels on one side the ends can run ahead and leave the last cells
// unclosed (a wrong edge pixel and a column or row never written), or fall behind and close one
// cell too many (a write past the end of the row or of the picture). Such a plan is rejected and
// the ends are then computed directly in double precision; every other plan is kept as it is.
bool BuildFloatPlan(SplitPlan& plan, int64_t sourceCount, int64_t destCount, float scale) {
  float end = StoreAsFloat(double(scale) - 1.0);
  plan.count = 0;
  for (int64_t t = 0; t < sourceCount; ++t) {
    if (float(t) < end) continue;
    const int64_t weight = int64_t((double(t) - double(end)) * 1000.0);
    if (plan.count == destCount || weight < 0 || weight > kAccuracy) return false;
    plan.at[plan.count] = t;
    plan.weight[plan.count] = weight;
    ++plan.count;
    end = StoreAsFloat(double(end) + double(scale));
  }
  return plan.count >= destCount - 1;
}

void BuildExactPlan(SplitPlan& plan, int64_t sourceCount, int64_t destCount) {
  const double ratio = double(sourceCount) / double(destCount);
  plan.count = 0;
  int64_t t = 0;
  for (int64_t k = 0; k < destCount && t < sourceCount; ++k) {
    const double end = double(k + 1) * ratio - 1.0;
    t = std::max<int64_t>(t, int64_t(end < 0 ? 0 : end));
    if (double(t) < end) ++t;
    if (t >= sourceCount) break;
    plan.at[k] = t;
    plan.weight[k] = std::clamp<int64_t>(int64_t((double(t) - end) * 1000.0), 0, kAccuracy);
    plan.count = k + 1;
    ++t;
  }
}

}  // namespace

bool MakeSplitPlan(SplitPlan& plan, int64_t sourceCount, int64_t destCount, float scale) {
  plan.at = TryAllocateArray<int64_t>(size_t(destCount));
  plan.weight = TryAllocateArray<int64_t>(size_t(destCount));
  if (!plan.at || !plan.weight) return false;
  if (!BuildFloatPlan(plan, sourceCount, destCount, scale)) BuildExactPlan(plan, sourceCount, destCount);
  return true;
}

int64_t TotalWeight(float xScale, float yScale) {
  return int64_t((double(xScale) * double(kAccuracy)) * double(yScale));
}

Divider::Divider(int64_t divisor) : divisor_(divisor) {
  if (divisor < 2) return;  // limit_ 0: always divide
  const uint64_t d = uint64_t(divisor);
  reciprocal_ = uint64_t((static_cast<unsigned __int128>(1) << 64) / d + 1);
  limit_ = UINT64_MAX / d;
}

void Divider::Divide(const int64_t* sums, size_t count, uint8_t* out) const {
  if (DivideSums(sums, count, divisor_, out)) return;
  for (size_t i = 0; i < count; ++i) out[i] = (*this)(sums[i]);
}

}  // namespace area_average
