// The size gate for the video decoders under libheif. libheif checks the picture size a HEIF
// file declares (its ispe box), but the HEVC or AV1 stream inside carries a size of its own,
// and the decoder allocates its frames for that one: a file of a kilobyte that declares 16 x 32
// and holds a stream of 25000 x 27000 made libde265 take gigabytes and minutes before anything
// could be checked. libheif 1.15 gives no way to bound the decoders, so the calls through
// which it sets them up and hands them their streams are taken here (the program's definitions
// come before the libraries' in symbol lookup) and passed on to the libraries' own functions:
// - de265_push_NAL: a sequence parameter set whose picture the gate refuses is not passed on,
//   and the decode fails with libde265's "coded parameter out of range";
// - dav1d_open: dav1d's own frame size limit is set to what the gate allows.
// The same calls size the decoders' threads (library_threads.h): libheif would give libde265
// a worker thread and dav1d one per core for every picture, whatever else runs, and libde265
// waits for ever for a worker it could not start. Each gets the threads parked for it on the
// calling thread; without any, dav1d decodes on the calling thread and libde265 gets the one
// worker libheif would give it, started beforehand.
#include <dav1d/dav1d.h>
#include <dlfcn.h>
#include <libde265/de265.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/heif/decoder_limits.h"
#include "codecs/library_threads.h"
#include "picture/size_gate.h"

namespace {

// Reads the bits of a NAL unit's payload, the emulation prevention bytes (00 00 03) taken out.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    bytes_.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(data[i]);
    }
  }

  std::optional<uint32_t> Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) return std::nullopt;
      value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }

  bool Skip(size_t count) {
    position_ += count;
    return position_ <= bytes_.size() * 8;
  }

  // ue(v): an Exp-Golomb code; values beyond 32 bits are nonsense here and end the reading.
  std::optional<uint32_t> UnsignedGolomb() {
    int leadingZeros = 0;
    for (;;) {
      const std::optional<uint32_t> bit = Bits(1);
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++leadingZeros > 31) return std::nullopt;
    }
    const std::optional<uint32_t> rest = Bits(leadingZeros);
    if (!rest) return std::nullopt;
    return uint32_t((uint64_t(1) << leadingZeros) - 1 + *rest);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

constexpr uint32_t kSpsNalType = 33;

// profile_tier_level() of an SPS: the general part, then what each sub-layer adds.
bool SkipProfileTierLevel(BitReader& bits, uint32_t maxSubLayersMinus1) {
  if (!bits.Skip(96)) return false;
  std::vector<bool> profilePresent(maxSubLayersMinus1), levelPresent(maxSubLayersMinus1);
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    const std::optional<uint32_t> flags = bits.Bits(2);
    if (!flags) return false;
    profilePresent[i] = (*flags & 2) != 0;
    levelPresent[i] = (*flags & 1) != 0;
  }
  if (maxSubLayersMinus1 > 0 && !bits.Skip(2 * (8 - maxSubLayersMinus1))) return false;
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i] && !bits.Skip(88)) return false;
    if (levelPresent[i] && !bits.Skip(8)) return false;
  }
  return true;
}

struct LumaSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The picture size a sequence parameter set NAL unit declares; nothing for other units and
// for one cut short (libde265 refuses those itself).
std::optional<LumaSize> SpsPictureSize(const uint8_t* nal, size_t size) {
  if (size < 3 || ((nal[0] >> 1) & 0x3F) != kSpsNalType) return std::nullopt;
  BitReader bits(nal + 2, size - 2);
  if (!bits.Skip(4)) return std::nullopt;  // sps_video_parameter_set_id
  const std::optional<uint32_t> maxSubLayersMinus1 = bits.Bits(3);
  if (!maxSubLayersMinus1 || !bits.Skip(1) || !SkipProfileTierLevel(bits, *maxSubLayersMinus1)) return std::nullopt;
  if (!bits.UnsignedGolomb()) return std::nullopt;  // sps_seq_parameter_set_id
  const std::optional<uint32_t> chromaFormat = bits.UnsignedGolomb();
  if (!chromaFormat || (*chromaFormat == 3 && !bits.Skip(1))) return std::nullopt;
  const std::optional<uint32_t> width = bits.UnsignedGolomb();
  const std::optional<uint32_t> height = bits.UnsignedGolomb();
  if (!width || !height) return std::nullopt;
  return LumaSize{*width, *height};
}

template <typename Function>
Function* LibraryFunction(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

using PushNal = de265_error(de265_decoder_context*, const void*, int, de265_PTS, void*);
using StartWorkers = de265_error(de265_decoder_context*, int);
using Open = int(Dav1dContext**, const Dav1dSettings*);

PushNal* LibraryPushNal() {
  static PushNal* const library = LibraryFunction<PushNal>("de265_push_NAL");
  return library;
}

StartWorkers* LibraryStartWorkers() {
  static StartWorkers* const library = LibraryFunction<StartWorkers>("de265_start_worker_threads");
  return library;
}

// Streams this thread refused for their picture's size.
thread_local uint64_t t_refusedStreams = 0;

// The form of the decodes this thread makes now.
thread_local HeifDecodeForm t_form = HeifDecodeForm::Rgb;

// Quarter bytes a pixel. As planes: the decoder's frame and libheif's copy of it, and the
// decoder's tables and buffers beside; measured 4.6 to 4.7 bytes a pixel for 4:2:0 through
// libde265 and dav1d alike, 5.2 for 4:2:2 and 6.7 for 4:4:4, counted as 5, 5.5 and 7.
uint64_t QuarterBytesPerPixel(bool av1, HeifDecodeForm form) {
  switch (form) {
    case HeifDecodeForm::Rgb: return av1 ? 32 : 30;
    case HeifDecodeForm::Planes420: return 20;
    case HeifDecodeForm::Planes422: return 22;
    case HeifDecodeForm::Planes444: return 28;
  }
  return 32;
}

Open* LibraryOpen() {
  static Open* const library = LibraryFunction<Open>("dav1d_open");
  return library;
}

}  // namespace

extern "C" {

de265_error de265_push_NAL(de265_decoder_context* context, const void* data, int length, de265_PTS pts,
                           void* userData) {
  PushNal* const library = LibraryPushNal();
  if (!library) return DE265_ERROR_LIBRARY_INITIALIZATION_FAILED;
  if (data && length > 0) {
    const std::optional<LumaSize> size = SpsPictureSize(static_cast<const uint8_t*>(data), size_t(length));
    if (size && !HevcPictureSizeAllowed(size->width, size->height)) {
      // A side of 0 is damage, not size.
      if (size->width > 0 && size->height > 0) ++t_refusedStreams;
      return DE265_ERROR_CODED_PARAMETER_OUT_OF_RANGE;
    }
  }
  return library(context, data, length, pts, userData);
}

int dav1d_open(Dav1dContext** context, const Dav1dSettings* settings) {
  Open* const library = LibraryOpen();
  if (!library || !settings) return DAV1D_ERR(EINVAL);
  Dav1dSettings bounded = *settings;
  // Pixels whose decode holds the memory limit at most.
  const unsigned limit =
      unsigned(std::min<uint64_t>(PictureMemoryLimit() * 4 / QuarterBytesPerPixel(true, t_form), UINT32_MAX));
  if (bounded.frame_size_limit == 0 || bounded.frame_size_limit > limit) bounded.frame_size_limit = limit;
  bounded.n_threads = std::max(1, ParkedLibraryThreads());
  bounded.max_frame_delay = 1;  // one picture: no frames to decode ahead
  return library(context, &bounded);
}

de265_error de265_start_worker_threads(de265_decoder_context* context, int) {
  StartWorkers* const library = LibraryStartWorkers();
  if (!library) return DE265_ERROR_LIBRARY_INITIALIZATION_FAILED;
  if (const int parked = ParkedLibraryThreads(); parked > 0) return library(context, parked);
  // Without a worker of its own libde265 decodes some streams wrongly (a one-tile grid made
  // with heif-enc): it gets one, started here. libheif goes on without it when it cannot be
  // had, and the reader then refuses the picture for that (the refusal is counted).
  const LibraryThreads worker(ThreadUse::Fixed, 1);
  return worker.Ready() ? library(context, 1) : DE265_ERROR_CANNOT_START_THREADPOOL;
}

}  // extern "C"

uint64_t HeifDecodeBytes(uint64_t pixels, bool av1, HeifDecodeForm form) {
  return pixels * QuarterBytesPerPixel(av1, form) / 4;
}

HeifDecodeFormScope::HeifDecodeFormScope(HeifDecodeForm form) : previous_(t_form) { t_form = form; }
HeifDecodeFormScope::~HeifDecodeFormScope() { t_form = previous_; }

bool HevcPictureSizeAllowed(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && PictureSizeAllowed(width, height, 24) &&
         StreamedMemoryAllowed(HeifDecodeBytes(uint64_t(width) * height, false, t_form));
}

uint64_t RefusedHevcStreams() { return t_refusedStreams; }

void PrepareDecoderLimits() {
  LibraryPushNal();
  LibraryStartWorkers();
  LibraryOpen();
}
