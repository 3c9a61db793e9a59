// MNG and JNG through libmng. The reader lets libmng draw onto a canvas of our own (RGB rows
// plus a separate alpha plane on a white background); the writer puts one RGB image into an
// MNG stream through libmng's chunk functions.
#include <cstdio>  // libmng.h needs it first
#define MNG_USE_SO
#include <libmng.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"

namespace {

constexpr const char* kCannotInitialize = "could not initialize libmng";
constexpr const char* kMngError = "Error in MNG file";
constexpr const char* kEmptyCanvas = "Picture::Create : width and height must be greater than zero";
constexpr const char* kTooLarge = "PICTURE_MAX_MEMORY exceeded";
constexpr const char* kCannotCreate = "PictureMNG::Decode cannot create image";
constexpr const char* kNoSuchFrame = "Error: frame not present in MNG file";
constexpr const char* kNotRgb = "MNG encoder can save only RGB images";
constexpr const char* kNoMemory = "could not allocate memory for MNG";

constexpr mng_retcode kNoError = MNG_NOERROR;
constexpr mng_retcode kTimerWait = MNG_NEEDTIMERWAIT;

// libmng's allocations go through here and stop at limits::kMngMemoryBudget live bytes.
// Every block handed to libmng is linked into a list so that what libmng forgets to release
// on some error paths is released with the handle. One handle is open per thread at a time.
struct BlockHeader {
  BlockHeader* previous;
  BlockHeader* next;
  size_t length;
  size_t padding;  // keeps the block after the header 16-byte aligned
};
static_assert(sizeof(BlockHeader) % 16 == 0);

thread_local BlockHeader* liveBlocks = nullptr;
thread_local uint64_t liveBytes = 0;
thread_local bool refuseAllocations = false;

mng_ptr MNG_DECL Allocate(mng_size_t length) {
  if (refuseAllocations || length == 0 || length > limits::kMngMemoryBudget - liveBytes) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + length));  // libmng needs zeroes
  if (!block) return nullptr;
  block->length = length;
  block->next = liveBlocks;
  if (liveBlocks) liveBlocks->previous = block;
  liveBlocks = block;
  liveBytes += length;
  return block + 1;
}

void MNG_DECL Release(mng_ptr p, mng_size_t) {
  if (!p) return;
  BlockHeader* block = static_cast<BlockHeader*>(p) - 1;
  if (block->previous) block->previous->next = block->next;
  if (block->next) block->next->previous = block->previous;
  if (liveBlocks == block) liveBlocks = block->next;
  liveBytes -= std::min<uint64_t>(block->length, liveBytes);
  std::free(block);
}

void ReleaseForgottenBlocks() {
  while (liveBlocks) Release(liveBlocks + 1, 0);
}

mng_bool MNG_DECL OpenOrCloseStream(mng_handle) { return MNG_TRUE; }

// Four bytes of the stream replaced, big-endian, as libmng reads them.
struct BytePatch {
  int64_t offset;
  uint32_t value;
};

// What the callbacks share with the reader and writer for one handle.
struct MngState {
  ByteStream* file = nullptr;
  const std::vector<BytePatch>* patches = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::unique_ptr<uint8_t[]> canvas;  // bottom-up RGB rows
  std::unique_ptr<uint8_t[]> alpha;   // bottom-up, width bytes a row
  uint32_t timerWait = 0;
  uint64_t drawn = 0;  // drawing work handed to libmng so far
  uint64_t hardDrawLimit = limits::kMngSoftDrawLimit;
  const char* refusal = nullptr;  // our own reason for refusing the canvas
  bool failed = false;
  char errorText[256] = {};
};

MngState& StateOf(mng_handle handle) { return *static_cast<MngState*>(mng_get_userdata(handle)); }

// `patches` are in file order and do not overlap.
void ApplyPatches(const std::vector<BytePatch>& patches, int64_t at, uint8_t* bytes, size_t count) {
  auto patch = std::lower_bound(patches.begin(), patches.end(), at,
                                [](const BytePatch& p, int64_t offset) { return p.offset + 4 <= offset; });
  for (; patch != patches.end() && patch->offset < at + int64_t(count); ++patch)
    for (int k = 0; k < 4; ++k) {
      const int64_t offset = patch->offset + k;
      if (offset >= at && offset < at + int64_t(count)) bytes[offset - at] = uint8_t(patch->value >> (24 - 8 * k));
    }
}

mng_bool MNG_DECL ReadData(mng_handle handle, mng_ptr buffer, mng_uint32 length, mng_uint32p read) {
  MngState& s = StateOf(handle);
  const int64_t at = s.file->Tell();
  *read = mng_uint32(s.file->Read(buffer, 1, length));
  if (s.patches && at >= 0) ApplyPatches(*s.patches, at, static_cast<uint8_t*>(buffer), *read);
  return MNG_TRUE;
}

mng_bool MNG_DECL WriteData(mng_handle handle, mng_ptr buffer, mng_uint32 length, mng_uint32p written) {
  *written = mng_uint32(StateOf(handle).file->Write(buffer, 1, length));
  return *written == length ? MNG_TRUE : MNG_FALSE;
}

mng_bool MNG_DECL ProcessHeader(mng_handle handle, mng_uint32 width, mng_uint32 height) {
  MngState& s = StateOf(handle);
  const uint32_t stride = StrideFor(width, 24);
  const auto area = checked::Mul(stride, height);
  if (width == 0 || height == 0) {
    s.refusal = kEmptyCanvas;
    return MNG_FALSE;
  }
  if (width > INT32_MAX || height > INT32_MAX || !area || *area > PICTURE_MAX_MEMORY) {
    s.refusal = kTooLarge;
    return MNG_FALSE;
  }
  s.canvas = TryAllocate(size_t(*area));
  s.alpha = TryAllocate(size_t(width) * height);
  if (!s.canvas || !s.alpha) {
    s.refusal = kCannotCreate;
    return MNG_FALSE;
  }
  std::memset(s.canvas.get(), 0xFF, size_t(*area));
  std::memset(s.alpha.get(), 0xFF, size_t(width) * height);
  s.width = width;
  s.height = height;
  s.stride = stride;
  s.hardDrawLimit = limits::kMngSoftDrawLimit + 8 * uint64_t(height) * (width + limits::kMngLineCost);
  return MNG_TRUE;
}

// libmng's row 0 is the top row; ours are stored bottom-up.
uint32_t StoredRow(const MngState& s, mng_uint32 line) { return line < s.height ? s.height - 1 - line : 0; }

mng_ptr MNG_DECL CanvasLine(mng_handle handle, mng_uint32 line) {
  MngState& s = StateOf(handle);
  s.drawn += s.width + limits::kMngLineCost;
  if (s.drawn > s.hardDrawLimit) refuseAllocations = true;
  return s.canvas ? s.canvas.get() + size_t(StoredRow(s, line)) * s.stride : nullptr;
}

mng_ptr MNG_DECL AlphaLine(mng_handle handle, mng_uint32 line) {
  MngState& s = StateOf(handle);
  return s.alpha ? s.alpha.get() + size_t(StoredRow(s, line)) * s.width : nullptr;
}

mng_bool MNG_DECL Refresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) { return MNG_TRUE; }

mng_uint32 MNG_DECL TickCount(mng_handle) {
  using namespace std::chrono;
  return mng_uint32(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

mng_bool MNG_DECL SetTimer(mng_handle handle, mng_uint32 msecs) {
  StateOf(handle).timerWait = msecs;  // we never wait: the next frame is asked for at once
  return MNG_TRUE;
}

// libmng reports some faults (chunks out of sequence, for one) only here while its calls
// still return success; errors are kept, warnings are not.
mng_bool MNG_DECL OnError(mng_handle handle, mng_int32, mng_int8 severity, mng_chunkid, mng_uint32,
                          mng_int32, mng_int32, mng_pchar text) {
  MngState& s = StateOf(handle);
  if (severity <= 1) return MNG_TRUE;
  if (!s.failed && text && *text) {
    std::strncpy(s.errorText, text, sizeof s.errorText - 1);
  }
  s.failed = true;
  return MNG_FALSE;
}

void CloseHandle(mng_handle h) {
  mng_cleanup(&h);
  ReleaseForgottenBlocks();
}
using MngHandle = UniqueHandle<std::remove_pointer_t<mng_handle>, CloseHandle>;

MngHandle OpenHandle(MngState& state) {
  refuseAllocations = false;
  MngHandle handle(mng_initialize(&state, Allocate, Release, MNG_NULL));
  if (!handle) {
    ReleaseForgottenBlocks();
    return handle;
  }
  mng_handle h = handle.get();
  const bool ok = mng_setcb_openstream(h, OpenOrCloseStream) == kNoError &&
                  mng_setcb_closestream(h, OpenOrCloseStream) == kNoError &&
                  mng_setcb_readdata(h, ReadData) == kNoError && mng_setcb_writedata(h, WriteData) == kNoError &&
                  mng_setcb_errorproc(h, OnError) == kNoError &&
                  mng_setcb_processheader(h, ProcessHeader) == kNoError &&
                  mng_setcb_getcanvasline(h, CanvasLine) == kNoError &&
                  mng_setcb_getalphaline(h, AlphaLine) == kNoError && mng_setcb_refresh(h, Refresh) == kNoError &&
                  mng_setcb_gettickcount(h, TickCount) == kNoError && mng_setcb_settimer(h, SetTimer) == kNoError;
  if (!ok) handle.reset();
  return handle;
}

// The text for a failed libmng call: its own when it gave one.
void SetMngError(Picture& picture, const MngState& state, mng_handle handle) {
  if (state.refusal) {
    picture.SetLastError(state.refusal);
    return;
  }
  if (state.drawn > state.hardDrawLimit) {
    picture.SetLastError(kMngError);  // an endless animation, not a lack of memory
    return;
  }
  if (state.errorText[0]) {
    picture.SetLastError(state.errorText);
    return;
  }
  mng_int8 severity = 0;
  mng_chunkid chunk = 0;
  mng_uint32 sequence = 0;
  mng_int32 extra1 = 0, extra2 = 0;
  mng_pchar text = nullptr;
  mng_getlasterror(handle, &severity, &chunk, &sequence, &extra1, &extra2, &text);
  picture.SetLastError(text && *text ? text : kMngError);
}

bool Succeeded(mng_retcode result, const MngState& state) {
  refuseAllocations = false;  // a refusal has done its work once the call came back
  return (result == kNoError || result == kTimerWait) && !state.failed && !state.refusal;
}

// Lets libmng read the whole stream, showing one frame after another, and counts them: a
// frame is shown by the first display call and by every resume while the stream is still
// being read (resumes after that replay the animation's loop). 0 when it failed.
int32_t ReadAndCountFrames(mng_handle handle, const MngState& state) {
  mng_retcode result = mng_readdisplay(handle);
  int32_t frames = 1;
  while (Succeeded(result, state) && result == kTimerWait && mng_status_reading(handle) &&
         frames < limits::kMaxMngFrames && state.drawn <= limits::kMngSoftDrawLimit) {
    result = mng_display_resume(handle);
    ++frames;
  }
  return Succeeded(result, state) && state.canvas ? frames : 0;
}

// Shows the stream again up to frame `index`, from the start of the file.
bool ShowFrame(mng_handle handle, const MngState& state, int32_t index) {
  mng_retcode result = mng_readdisplay(handle);
  for (int32_t i = 0; i < index && Succeeded(result, state); ++i) result = mng_display_resume(handle);
  return Succeeded(result, state) && state.canvas;
}

bool CopyCanvas(Picture& handler, const MngState& state) {
  if (!handler.Create(state.width, state.height, 24, type_id::kMng)) return Fail(handler, kCannotCreate);
  for (uint32_t y = 0; y < state.height; ++y) {
    uint8_t* row = handler.RowStart(int32_t(y));
    std::memcpy(row, state.canvas.get() + size_t(y) * state.stride, handler.Stride());
    handler.SwapRedBlue(row, handler.Stride());
  }
  if (!handler.EnsureAlphaPlane()) return Fail(handler, kCannotCreate);
  std::memcpy(handler.AlphaPointer(), state.alpha.get(), size_t(state.width) * state.height);
  // The background-use flag: transparent pixels show the white background.
  handler.Settings().transparentIndex = 0;
  handler.Settings().transparentColor = RgbQuad{255, 255, 255, 0};
  return true;
}

bool PrepareForReading(mng_handle handle) {
  return mng_set_canvasstyle(handle, MNG_CANVAS_RGB8_A8) == kNoError &&
         mng_set_bgcolor(handle, 0xFFFF, 0xFFFF, 0xFFFF) == kNoError &&
         mng_set_usebkgd(handle, MNG_TRUE) == kNoError;
}

// The compressed IDAT data of a 24-bit Picture: rows from the top, each with filter byte 0
// and red, green, blue; zlib at level 9 in one piece. Empty on failure.
std::unique_ptr<uint8_t[]> CompressRows(Picture& view, uLongf& compressedSize) {
  const uint32_t width = uint32_t(view.Width());
  const uint32_t height = uint32_t(view.Height());
  const auto rowBytes = checked::Add(checked::Mul(width, 3).value_or(UINT64_MAX), 1);
  const auto rawBytes = rowBytes ? checked::Mul(*rowBytes, height) : std::nullopt;
  if (!rawBytes || *rawBytes > UINT32_MAX) return nullptr;
  auto raw = TryAllocate(size_t(*rawBytes));
  if (!raw) return nullptr;
  uint8_t* out = raw.get();
  for (int32_t y = view.Height() - 1; y >= 0; --y) {
    const uint8_t* source = view.RowStart(y);
    *out++ = 0;
    for (uint32_t x = 0; x < width; ++x, out += 3) {
      out[0] = source[3 * x + 2];
      out[1] = source[3 * x + 1];
      out[2] = source[3 * x];
    }
  }
  compressedSize = compressBound(uLong(*rawBytes));
  auto compressed = TryAllocate(compressedSize);
  if (!compressed ||
      compress2(compressed.get(), &compressedSize, raw.get(), uLong(*rawBytes), Z_BEST_COMPRESSION) != Z_OK) {
    return nullptr;
  }
  return compressed;
}

bool PutChunks(mng_handle h, uint32_t width, uint32_t height, uint8_t* idat, uint32_t idatSize) {
  // MHDR first and MEND last make a stream that MNG readers, ours included, accept;
  // libmng refuses DEFI without MHDR. The simplicity profile says: valid profile, simple
  // MNG features at most (DEFI), no transparency, no JNG.
  constexpr mng_uint32 kSimplicity = MNG_SIMPLICITY_VALID | MNG_SIMPLICITY_SIMPLEFEATURES;
  return mng_create(h) == kNoError &&
         mng_putchunk_mhdr(h, width, height, 1000, 0, 0, 0, kSimplicity) == kNoError &&
         mng_putchunk_defi(h, 0, 0, 0, MNG_TRUE, 0, 0, MNG_FALSE, 0, 0, 0, 0) == kNoError &&
         mng_putchunk_ihdr(h, width, height, 8, 2, 0, 0, 0) == kNoError &&
         mng_putchunk_idat(h, idatSize, idat) == kNoError && mng_putchunk_iend(h) == kNoError &&
         mng_putchunk_mend(h) == kNoError;
}

// ---- loop limits ----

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

}  // namespace

bool ReadMng(Picture& handler, ByteStream& file, int32_t) {
  const int32_t start = file.Tell();
  const int32_t index = handler.Settings().frameIndex;
  const std::optional<std::vector<BytePatch>> patches = PlanLoopLimits(file, start);
  if (!patches) {
    handler.SetLastError(kMngError);
    return false;
  }
  {
    MngState state;
    state.file = &file;
    state.patches = &*patches;
    MngHandle handle = OpenHandle(state);
    if (!handle || !PrepareForReading(handle.get())) {
      handler.SetLastError(kCannotInitialize);
      return false;
    }
    const int32_t frames = ReadAndCountFrames(handle.get(), state);
    if (frames == 0) {
      SetMngError(handler, state, handle.get());
      return false;
    }
    handler.Settings().frameCount = frames;
    if (index < 0 || index >= frames) return Fail(handler, kNoSuchFrame);
    // The canvas holds the last frame read.
    if (index == frames - 1) return CopyCanvas(handler, state);
  }
  // Show the stream once more, stopping at the frame asked for.
  MngState state;
  state.file = &file;
  state.patches = &*patches;
  MngHandle handle = OpenHandle(state);
  if (!handle || !PrepareForReading(handle.get()) || !file.Seek(start, SEEK_SET)) {
    handler.SetLastError(kCannotInitialize);
    return false;
  }
  if (!ShowFrame(handle.get(), state, index)) {
    SetMngError(handler, state, handle.get());
    return false;
  }
  return CopyCanvas(handler, state);
}

bool WriteMng(Picture& view, ByteStream& file, int32_t) {
  if (WriterPrecheck(view, &file)) return false;
  if (view.IsPaletted()) return Fail(view, kNotRgb);
  uLongf idatSize = 0;
  auto idat = CompressRows(view, idatSize);
  if (!idat || idatSize > UINT32_MAX) return Fail(view, kNoMemory);
  MngState state;
  state.file = &file;
  MngHandle handle = OpenHandle(state);
  if (!handle) {
    view.SetLastError(kCannotInitialize);
    return false;
  }
  if (!PutChunks(handle.get(), uint32_t(view.Width()), uint32_t(view.Height()), idat.get(), uint32_t(idatSize)) ||
      mng_write(handle.get()) != kNoError || state.failed) {
    SetMngError(view, state, handle.get());
    return false;
  }
  return true;
}
