// MNG and JNG through libmng. The reader lets libmng draw onto a canvas of our own (RGB rows
// plus a separate alpha plane on a white background), over a stream whose loops
// mng_loop_limits.h has bounded; the writer puts one RGB image into an MNG stream through
// libmng's chunk functions.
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
#include <string_view>
#include <vector>

#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "codecs/png/mng_loop_limits.h"

namespace {

using mng::ApplyPatches;
using mng::BytePatch;
using mng::PlanLoopLimits;

constexpr const char* kCannotInitialize = "could not initialize libmng";
constexpr const char* kMngError = "MNG: libmng refused the file without saying why";
constexpr const char* kEndlessDrawing = "MNG: the animation draws without end (it loops with no delay)";
constexpr status::Code kEmptyCanvas = status::kEmptyPicture;
constexpr status::Code kTooLarge = status::kPictureTooLarge;
constexpr status::Code kNoCanvasMemory = status::kNoPictureMemory;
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
  status::Code refusalStatus;           // when that reason is a shared refusal
  bool failed = false;
  char errorText[256] = {};
};

MngState& StateOf(mng_handle handle) { return *static_cast<MngState*>(mng_get_userdata(handle)); }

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
    s.refusal = kEmptyCanvas.message;
    s.refusalStatus = kEmptyCanvas;
    return MNG_FALSE;
  }
  if (width > INT32_MAX || height > INT32_MAX || !area || *area > PICTURE_MAX_MEMORY) {
    s.refusal = kTooLarge.message;
    s.refusalStatus = kTooLarge;
    return MNG_FALSE;
  }
  s.canvas = TryAllocate(size_t(*area));
  s.alpha = TryAllocate(size_t(width) * height);
  if (!s.canvas || !s.alpha) {
    s.refusal = kNoCanvasMemory.message;
    s.refusalStatus = kNoCanvasMemory;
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
    if (state.refusalStatus) {
      picture.Refuse(state.refusalStatus);
    } else {
      picture.SetLastError(state.refusal);
    }
    return;
  }
  if (state.drawn > state.hardDrawLimit) {
    picture.SetLastError(kEndlessDrawing);  // not a lack of memory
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

bool CopyCanvas(Picture& handler, const MngState& state, bool opaque) {
  if (!handler.Create(state.width, state.height, 24, type_id::kMng)) return false;
  for (uint32_t y = 0; y < state.height; ++y) {
    uint8_t* row = handler.RowStart(int32_t(y));
    std::memcpy(row, state.canvas.get() + size_t(y) * state.stride, handler.Stride());
    handler.SwapRedBlue(row, handler.Stride());
  }
  // Transparency is the alpha plane's alone: white, the background's colour, is a colour like
  // any other in the frames.
  handler.Settings().transparentIndex = -1;
  if (!handler.EnsureAlphaPlane()) return Fail(handler, kNoCanvasMemory);
  if (opaque)
    std::memset(handler.AlphaPointer(), 0xFF, size_t(state.width) * state.height);
  else
    std::memcpy(handler.AlphaPointer(), state.alpha.get(), size_t(state.width) * state.height);
  return true;
}

// Whether the stream at `start` can make any pixel see-through: a tRNS chunk, an image with
// alpha (PNG colour types 4 and 6, JNG types 12 and 14), a promotion to alpha, or a palette
// delta, which may carry opacities. Without any of them every pixel is opaque, whatever the
// canvas says: libmng leaves the canvas's alpha at 0 under some frames' white pixels, and white
// is a colour like any other. A stream that cannot be walked to its end counts as one that
// may.
bool MayHoldTransparency(ByteStream& file, int32_t start) {
  constexpr size_t kMostChunks = size_t(1) << 20;
  uint8_t signature[8];
  if (!file.Seek(start, SEEK_SET) || file.Read(signature, 1, sizeof signature) != sizeof signature) return true;
  const std::string_view last = signature[1] == 'J' ? "IEND" : "MEND";  // a JNG is one image
  for (size_t chunks = 0; chunks < kMostChunks; ++chunks) {
    uint8_t head[8];
    if (file.Read(head, 1, sizeof head) != sizeof head) return true;
    const uint32_t length = bytes::Be32(head);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == last) return false;
    if (type == "tRNS" || type == "PPLT" || type == "PROM") return true;
    const int64_t next = int64_t(file.Tell()) + int64_t(length) + 4;
    if (type == "IHDR" || type == "BASI" || type == "JHDR") {
      uint8_t data[10];
      if (length < sizeof data || file.Read(data, 1, sizeof data) != sizeof data) return true;
      const uint8_t colourType = type == "JHDR" ? data[8] : data[9];
      if (type == "JHDR" ? (colourType == 12 || colourType == 14) : (colourType == 4 || colourType == 6)) return true;
    }
    if (next > INT32_MAX || !file.Seek(int32_t(next), SEEK_SET)) return true;
  }
  return true;
}

// Progressive display would stop after each IDAT chunk to show the rows so far, and each stop
// would count as a frame: frame 0 of a still picture whose data comes in several chunks would
// be its top part on the background. Frames are whole images only.
bool PrepareForReading(mng_handle handle) {
  return mng_set_doprogressive(handle, MNG_FALSE) == kNoError &&
         mng_set_canvasstyle(handle, MNG_CANVAS_RGB8_A8) == kNoError &&
         mng_set_bgcolor(handle, 0xFFFF, 0xFFFF, 0xFFFF) == kNoError &&
         mng_set_usebkgd(handle, MNG_TRUE) == kNoError;
}

// Whether some pixel is not fully opaque: then the rows carry the alpha plane too.
bool HasSeeThroughPixels(const Picture& view) {
  if (!view.HasAlphaPlane()) return false;
  const uint8_t* alpha = view.AlphaPointer();
  const size_t count = size_t(view.Width()) * size_t(view.Height());
  return std::any_of(alpha, alpha + count, [](uint8_t a) { return a != 255; });
}

// The compressed IDAT data of a 24-bit Picture: rows from the top, each with filter byte 0
// and red, green, blue (and alpha when `withAlpha`); zlib at level 9 in one piece. Empty on
// failure.
std::unique_ptr<uint8_t[]> CompressRows(Picture& view, bool withAlpha, uLongf& compressedSize) {
  const uint32_t width = uint32_t(view.Width());
  const uint32_t height = uint32_t(view.Height());
  const uint32_t channels = withAlpha ? 4 : 3;
  const auto rowBytes = checked::Add(checked::Mul(width, channels).value_or(UINT64_MAX), 1);
  const auto rawBytes = rowBytes ? checked::Mul(*rowBytes, height) : std::nullopt;
  if (!rawBytes || *rawBytes > UINT32_MAX) return nullptr;
  auto raw = TryAllocate(size_t(*rawBytes));
  if (!raw) return nullptr;
  uint8_t* out = raw.get();
  for (int32_t y = view.Height() - 1; y >= 0; --y) {
    const uint8_t* source = view.RowStart(y);
    const uint8_t* alpha = withAlpha ? view.AlphaPointer(0, y) : nullptr;
    *out++ = 0;
    for (uint32_t x = 0; x < width; ++x, out += channels) {
      out[0] = source[3 * x + 2];
      out[1] = source[3 * x + 1];
      out[2] = source[3 * x];
      if (alpha) out[3] = alpha[x];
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

bool PutChunks(mng_handle h, uint32_t width, uint32_t height, bool withAlpha, uint8_t* idat, uint32_t idatSize) {
  // MHDR first and MEND last make a stream that MNG readers, ours included, accept;
  // libmng refuses DEFI without MHDR. The simplicity profile says: valid profile, simple
  // MNG features at most (DEFI), transparency only when the rows carry alpha, no JNG.
  const mng_uint32 simplicity = MNG_SIMPLICITY_VALID | MNG_SIMPLICITY_SIMPLEFEATURES |
                                (withAlpha ? MNG_SIMPLICITY_TRANSPARENCY : 0);
  constexpr mng_uint8 kRgb = 2, kRgbAlpha = 6;
  return mng_create(h) == kNoError &&
         mng_putchunk_mhdr(h, width, height, 1000, 0, 0, 0, simplicity) == kNoError &&
         mng_putchunk_defi(h, 0, 0, 0, MNG_TRUE, 0, 0, MNG_FALSE, 0, 0, 0, 0) == kNoError &&
         mng_putchunk_ihdr(h, width, height, 8, withAlpha ? kRgbAlpha : kRgb, 0, 0, 0) == kNoError &&
         mng_putchunk_idat(h, idatSize, idat) == kNoError && mng_putchunk_iend(h) == kNoError &&
         mng_putchunk_mend(h) == kNoError;
}

}  // namespace

bool ReadMng(Picture& handler, ByteStream& file, int32_t) {
  const int32_t start = file.Tell();
  const int32_t index = handler.Settings().frameIndex;
  const bool opaque = !MayHoldTransparency(file, start);
  if (!file.Seek(start, SEEK_SET)) return Fail(handler, kMngError);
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
    if (index == frames - 1) return CopyCanvas(handler, state, opaque);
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
  return CopyCanvas(handler, state, opaque);
}

bool WriteMng(Picture& view, ByteStream& file, int32_t) {
  if (view.IsPaletted()) return Fail(view, kNotRgb);
  uLongf idatSize = 0;
  const bool withAlpha = HasSeeThroughPixels(view);
  auto idat = CompressRows(view, withAlpha, idatSize);
  if (!idat || idatSize > UINT32_MAX) return Fail(view, kNoMemory);
  MngState state;
  state.file = &file;
  MngHandle handle = OpenHandle(state);
  if (!handle) {
    view.SetLastError(kCannotInitialize);
    return false;
  }
  if (!PutChunks(handle.get(), uint32_t(view.Width()), uint32_t(view.Height()), withAlpha, idat.get(),
                 uint32_t(idatSize)) ||
      mng_write(handle.get()) != kNoError || state.failed) {
    SetMngError(view, state, handle.get());
    return false;
  }
  return true;
}

// libmng reads MNG, JNG and PNG streams, each opening with its eight-byte signature; only the
// bytes the three share are asked for.
bool MayBeMng(std::span<const uint8_t> head) {
  return head.size() < 8 || std::memcmp(head.data() + 2, "NG\r\n\x1A\n", 6) == 0;
}
