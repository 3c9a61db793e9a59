// For tests that run under a limit on the address space (ulimit -v): the address sanitizer
// reserves terabytes of it, so they skip under it; and the process's size now.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The process's address space in bytes (VmSize).
inline uint64_t VirtualBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

}  // namespace support
