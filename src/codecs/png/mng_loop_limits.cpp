#include "codecs/png/mng_loop_limits.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "codecs/io/byte_order.h"
#include "codecs/io/checked_math.h"
#include "codecs/limits.h"

namespace mng {
namespace {

using bytes::Be32;
using bytes::PutBe32;
using bytes::ReadExactly;

// A chunk that repeats part of the stream (LOOP up to its ENDL, or TERM's "repeat" the whole
// stream), or an ENDL, with its place among all chunks.
struct RepeatMark {
  enum Kind { kLoop, kEndl, kTerm } kind;
  uint8_t level;        // LOOP and ENDL
  uint32_t iterations;  // LOOP: the count; TERM: the first four data bytes
  size_t chunkIndex;
  int64_t chunkOffset;  // of the chunk's length field
  uint32_t length;
  size_t end = SIZE_MAX;  // LOOP: the chunk index of its ENDL, SIZE_MAX when it has none
};

// LOOP data: level, iteration count. TERM data: action, action after the iterations, delay,
// iteration max.
constexpr uint32_t kLoopCountAt = 1;
constexpr uint32_t kTermLength = 10;
constexpr uint8_t kTermRepeat = 3;

std::optional<RepeatMark> ReadRepeatMark(ByteStream& file, const uint8_t* head, size_t index, int64_t offset) {
  const uint32_t length = Be32(head);
  uint8_t data[10] = {};
  if (std::memcmp(head + 4, "LOOP", 4) == 0 && length >= kLoopCountAt + 4 && ReadExactly(file, data, 5))
    return RepeatMark{RepeatMark::kLoop, data[0], Be32(data + kLoopCountAt), index, offset, length};
  if (std::memcmp(head + 4, "ENDL", 4) == 0 && length >= 1 && ReadExactly(file, data, 1))
    return RepeatMark{RepeatMark::kEndl, data[0], 0, index, offset, length};
  if (std::memcmp(head + 4, "TERM", 4) == 0 && length >= kTermLength && ReadExactly(file, data, kTermLength) &&
      data[0] == kTermRepeat)
    return RepeatMark{RepeatMark::kTerm, 0, Be32(data), index, offset, length};
  return std::nullopt;  // shorter ones are libmng's to refuse
}

// The repeating chunks of an MNG stream, found by walking chunk headers from `start`. No
// marks for other streams; nullopt for a stream with more of them than we plan for.
std::optional<std::vector<RepeatMark>> FindRepeats(ByteStream& file, int32_t start) {
  static constexpr uint8_t kSignature[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<RepeatMark> marks;
  uint8_t head[8];
  if (!file.Seek(start, SEEK_SET) || !ReadExactly(file, head, 8) || std::memcmp(head, kSignature, 8) != 0) return marks;
  for (size_t index = 0;; ++index) {
    const int64_t offset = file.Tell();
    if (offset < 0 || !ReadExactly(file, head, 8)) break;
    const uint32_t length = Be32(head);
    if (length > INT32_MAX) break;
    if (std::optional<RepeatMark> mark = ReadRepeatMark(file, head, index, offset)) {
      if (marks.size() == limits::kMaxMngRepeatMarks) return std::nullopt;
      marks.push_back(*mark);
    }
    if (std::memcmp(head + 4, "MEND", 4) == 0) break;
    const int64_t next = offset + 12 + int64_t(length);
    if (next > INT32_MAX || !file.Seek(int32_t(next), SEEK_SET)) break;
  }
  // Each ENDL closes the latest open LOOP of its level.
  std::vector<size_t> open[256];
  for (size_t i = 0; i < marks.size(); ++i) {
    std::vector<size_t>& ofLevel = open[marks[i].level];
    if (marks[i].kind == RepeatMark::kLoop) {
      ofLevel.push_back(i);
    } else if (marks[i].kind == RepeatMark::kEndl && !ofLevel.empty()) {
      marks[ofLevel.back()].end = marks[i].chunkIndex;
      ofLevel.pop_back();
    }
  }
  return marks;
}

// The CRC of a chunk whose data bytes from `at` hold `value`, big-endian.
std::optional<uint32_t> PatchedChunkCrc(ByteStream& file, const RepeatMark& mark, uint32_t at, uint32_t value) {
  if (!file.Seek(int32_t(mark.chunkOffset + 4), SEEK_SET)) return std::nullopt;
  uLong crc = crc32(0, nullptr, 0);
  uint8_t buffer[4096];
  uint64_t left = uint64_t(mark.length) + 4;  // the type and the data
  for (bool first = true; left > 0; first = false) {
    const size_t piece = size_t(std::min<uint64_t>(left, sizeof buffer));
    if (!ReadExactly(file, buffer, piece)) return std::nullopt;
    if (first) PutBe32(buffer + 4 + at, value);  // the first piece holds the type and the count
    crc = crc32(crc, buffer, uInt(piece));
    left -= piece;
  }
  return uint32_t(crc);
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) { return checked::Mul(a, b).value_or(UINT64_MAX); }

}  // namespace

// Lowers LOOP iteration counts so that all loops, nested ones multiplied out, come to at most
// limits::kMngLoopChunkBudget chunks replayed. A TERM that repeats a stream which draws
// nothing never ends at all, whatever its count says: TERM's repeat is turned into showing the
// last frame (only counted frames beyond the first pass are lost). nullopt when the stream
// cannot be planned for.
std::optional<std::vector<BytePatch>> PlanLoopLimits(ByteStream& file, int32_t start) {
  const std::optional<std::vector<RepeatMark>> marks = FindRepeats(file, start);
  if (!marks) return std::nullopt;
  std::vector<BytePatch> patches;
  const auto patch = [&](const RepeatMark& mark, uint32_t at, uint32_t value) {
    const std::optional<uint32_t> crc = PatchedChunkCrc(file, mark, at, value);
    if (!crc) return false;
    patches.push_back({mark.chunkOffset + 8 + at, value});
    patches.push_back({mark.chunkOffset + 8 + int64_t(mark.length), *crc});
    return true;
  };
  uint64_t budget = limits::kMngLoopChunkBudget;
  std::vector<std::pair<size_t, uint64_t>> enclosing;  // (end, iterations) of the loops we are in
  for (const RepeatMark& mark : *marks) {
    if (mark.kind == RepeatMark::kTerm) {
      if (!patch(mark, 0, mark.iterations & 0x00FFFFFF)) return std::nullopt;  // action 0: show the last frame
      continue;
    }
    if (mark.kind == RepeatMark::kEndl || mark.end == SIZE_MAX) continue;
    while (!enclosing.empty() && enclosing.back().first < mark.chunkIndex) enclosing.pop_back();
    // A count of 0 is planned for as 1: the body is read at least once.
    uint64_t outer = 1;
    for (const auto& e : enclosing) outer = SaturatingMul(outer, e.second);
    const uint64_t perIteration = std::max<uint64_t>(1, SaturatingMul(outer, mark.end - mark.chunkIndex));
    const uint64_t iterations = std::min<uint64_t>(mark.iterations, std::max<uint64_t>(1, budget / perIteration));
    budget -= std::min(budget, SaturatingMul(perIteration, iterations));
    enclosing.emplace_back(mark.end, std::max<uint64_t>(1, iterations));
    if (iterations != mark.iterations && !patch(mark, kLoopCountAt, uint32_t(iterations))) return std::nullopt;
  }
  if (!file.Seek(start, SEEK_SET)) return std::nullopt;
  return patches;
}

void ApplyPatches(const std::vector<BytePatch>& patches, int64_t at, uint8_t* bytes, size_t count) {
  auto patch = std::lower_bound(patches.begin(), patches.end(), at,
                                [](const BytePatch& p, int64_t offset) { return p.offset + 4 <= offset; });
  for (; patch != patches.end() && patch->offset < at + int64_t(count); ++patch) {
    uint8_t value[4];
    PutBe32(value, patch->value);
    for (int k = 0; k < 4; ++k) {
      const int64_t offset = patch->offset + k;
      if (offset >= at && offset < at + int64_t(count)) bytes[offset - at] = value[k];
    }
  }
}

}  // namespace mng
