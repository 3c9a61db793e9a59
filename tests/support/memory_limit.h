// The picture memory limit lowered for one test, so that a picture of a few thousand pixels
// stands for one beyond the real limit.
#pragma once

#include <cstdint>

#include "picture/size_gate.h"

namespace support {

class MemoryLimit {
 public:
  explicit MemoryLimit(uint64_t bytes) { SetPictureMemoryLimit(bytes); }
  ~MemoryLimit() { SetPictureMemoryLimit(0); }
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;
};

}  // namespace support
