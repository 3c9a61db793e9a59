// Files a reader must refuse, and damaged copies of a good file that it must survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "support/bytes.h"

namespace support {

// A file the reader must refuse, and the text it must refuse it with.
struct RefusedFile {
  std::string name;
  Bytes file;
  const char* error;
};

inline void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }

// The read as `id` fails with the file's text and leaves no pixels.
void ExpectRefused(const RefusedFile& c, int32_t id);

// Reads every prefix of a good file and many copies with bytes from `firstChanged` on changed
// at random, from a stream that knows its size and from one that does not: each read either
// fails with a text or gives a picture. Run under the sanitizers this catches reads and writes
// outside buffers.
void SweepDamagedCopies(const Bytes& good, int32_t id, size_t firstChanged = 0);

}  // namespace support
