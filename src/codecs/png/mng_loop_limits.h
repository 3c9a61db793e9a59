// Keeps libmng from looping without end. A LOOP whose body draws nothing makes libmng replay
// the body's chunks inside one call, as many times as the LOOP asks, and a TERM that repeats
// such a stream never ends at all. Before libmng sees a stream, its LOOP counts are lowered to
// what limits::kMngLoopChunkBudget allows and TERM's repeat becomes "show the last frame".
// The file is only read: the changes are byte patches that the reader lays over what libmng
// reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/io/byte_stream.h"

namespace mng {

// Four bytes of the stream replaced, big-endian, as libmng reads them.
struct BytePatch {
  int64_t offset;
  uint32_t value;
};

// The patches (a new count and the chunk's new CRC for each LOOP that asks for too much; a
// new action and CRC for each repeating TERM) for the MNG stream at `start`, in file order
// and without overlaps; none for a stream that is no MNG. nullopt when the stream cannot be
// planned for (more repeating chunks than limits::kMaxMngRepeatMarks, or a chunk that cannot
// be read back). The stream is left at `start` when a plan is returned.
std::optional<std::vector<BytePatch>> PlanLoopLimits(ByteStream& file, int32_t start);

// Lays the patches over `count` bytes read at stream offset `at`.
void ApplyPatches(const std::vector<BytePatch>& patches, int64_t at, uint8_t* bytes, size_t count);

}  // namespace mng
