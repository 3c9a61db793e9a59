#include "shrink/thread_budget.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "codecs/address_space.h"
#include "picture/size_gate.h"

namespace {

// Besides its picture a thread holds its stack (the default 8 MiB).
constexpr uint64_t kStackBytes = uint64_t(8) << 20;

}  // namespace

int ThreadsTheMemoryLimitHolds(int wanted) {
  ShareOneMallocArenaUnderLimits();
  const std::optional<uint64_t> left = AddressSpaceLeft();
  if (!left) return wanted;
  const uint64_t each = PictureMemoryLimit() + kStackBytes;
  return int(std::clamp<uint64_t>(*left / each, 1, uint64_t(std::max(wanted, 1))));
}

void ThreadBudget::Start(int threads) {
  std::lock_guard lock(mutex_);
  threads_ = std::max(threads, 1);
  unfinished_ = 0;
  lent_ = 0;
  short_.store(false);
}

void ThreadBudget::FileAdded() {
  std::lock_guard lock(mutex_);
  ++unfinished_;
}

void ThreadBudget::FileDone() {
  std::lock_guard lock(mutex_);
  if (unfinished_ > 0) --unfinished_;
}

int ThreadBudget::Take(int wanted) {
  if (short_.load() || wanted <= 0) return 0;
  std::lock_guard lock(mutex_);
  // Every unfinished file holds, or will soon hold, a thread of its own.
  const int held = int(std::min<size_t>(unfinished_, size_t(threads_))) + lent_;
  const int lent = std::clamp(threads_ - held, 0, wanted);
  lent_ += lent;
  return lent;
}

void ThreadBudget::Give(int count) {
  std::lock_guard lock(mutex_);
  lent_ = std::max(lent_ - count, 0);
}

// Called with the batch's queue held: it takes no lock.
void ThreadBudget::NoteShortage() { short_.store(true); }
