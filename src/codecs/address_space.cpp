#include "codecs/address_space.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

namespace {

// Left free beside a claim for what the other files in work allocate meanwhile (thread
// stacks, small buffers) that no claim counts.
constexpr uint64_t kSpareBytes = uint64_t(32) << 20;

std::mutex g_mutex;
uint64_t g_claimed = 0;  // by the claims alive

std::optional<uint64_t> LimitOf(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return uint64_t(limit.rlim_cur);
}

// The process's address space and data in bytes, as the kernel counts them against the two
// limits (fields 1 and 6 of /proc/self/statm, in pages).
struct Held {
  uint64_t addressSpace = 0;
  uint64_t data = 0;
};

std::optional<Held> HeldNow() {
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return std::nullopt;
  unsigned long long pages[6] = {};
  const int read = std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3],
                               &pages[4], &pages[5]);
  std::fclose(statm);
  if (read != 6) return std::nullopt;
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  return Held{pages[0] * page, pages[5] * page};
}

std::string Mebibytes(uint64_t bytes) { return std::to_string((bytes + (uint64_t(1) << 19)) >> 20) + " MiB"; }

// Room left under the tighter of the two limits, less the claims; 0 when the process's own
// size cannot be read. Called with g_mutex held.
std::optional<uint64_t> RoomLeft() {
  const std::optional<uint64_t> space = LimitOf(RLIMIT_AS);
  const std::optional<uint64_t> data = LimitOf(RLIMIT_DATA);
  if (!space && !data) return std::nullopt;
  const std::optional<Held> held = HeldNow();
  if (!held) return 0;
  const auto left = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  uint64_t room = UINT64_MAX;
  if (space) room = std::min(room, left(*space, held->addressSpace));
  if (data) room = std::min(room, left(*data, held->data));
  return left(room, g_claimed);
}

}  // namespace

std::optional<uint64_t> AddressSpaceLeft() {
  std::lock_guard lock(g_mutex);
  return RoomLeft();
}

void ShareOneMallocArenaUnderLimits() {
  static const bool done = [] {
    if (LimitOf(RLIMIT_AS) || LimitOf(RLIMIT_DATA)) mallopt(M_ARENA_MAX, 1);
    return true;
  }();
  (void)done;
}

AddressSpaceClaim::AddressSpaceClaim(uint64_t bytes) {
  std::lock_guard lock(g_mutex);
  const std::optional<uint64_t> room = RoomLeft();
  if (!room) return;
  const uint64_t free = *room > kSpareBytes ? *room - kSpareBytes : 0;
  if (bytes > free) {
    granted_ = false;
    refusal_ = "it may need " + Mebibytes(bytes) + " and the memory limit leaves " + Mebibytes(free);
    errno = ENOMEM;
    return;
  }
  g_claimed += bytes;
  bytes_ = bytes;
}

AddressSpaceClaim::~AddressSpaceClaim() {
  if (bytes_ == 0) return;
  std::lock_guard lock(g_mutex);
  g_claimed -= bytes_;
}
