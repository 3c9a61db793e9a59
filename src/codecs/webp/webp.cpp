// WebP through libwebp: still pictures with the decoder, animations (their first frame) with
// the demuxer's animation decoder, the EXIF orientation from the demuxer's EXIF chunk.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/exif.h"
#include "codecs/io/fail.h"
#include "codecs/io/interleaved.h"
#include "codecs/io/orientation.h"
#include "codecs/io/unique_handle.h"
#include "codecs/io/whole_stream.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "codecs/quality_scale.h"
#include "codecs/webp/webp_handles.h"
#include "codecs/row_reader.h"

namespace {

constexpr const char* kNotWebp = "Not a WebP file";
constexpr const char* kTooLong = "WebP file too long";
constexpr status::Code kTooLarge = status::kPictureTooLarge;
constexpr const char* kDecodeFailed = "WebP data is damaged or truncated";
constexpr const char* kNoFrame = "WebP animation has no frame";
constexpr status::Code kNoMemory = status::kInsufficientMemory;
constexpr const char* kEncoderSetup = "WebP encoder cannot be set up";
constexpr const char* kEncodeFailed = "Error saving WebP file";

// The format word of the settings: 1 when the picture came from a lossless WebP file, whose
// copy is then written lossless too.
constexpr uint32_t kLossless = 1;
// libwebp's quality for each of the program's, with its photo preset (more noise shaping, a
// softer filter): on the benchmark photos the copies are then smaller than the JPEG copy at
// the same quality (about three quarters at the default 90) at about its butteraugli distance.
constexpr QualityPoint kLossyQuality[] = {{1, 1}, {50, 70}, {75, 82}, {90, 90}, {100, 100}};
// Lossless copies are written at libwebp's default effort.
constexpr float kLosslessEffort = 75.0f;

// Returned by reference, so the reader sets the word and the writer tests it through the same
// slot.
uint32_t& LosslessWord(Picture& picture) {
  return picture.Settings().codecOptions[size_t(TypeSlotFromId(type_id::kWebp))];
}

// ------------------------------------------------------------------ reading

bool DecodeStill(Picture& handler, const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& features) {
  InterleavedLayout layout{uint32_t(features.width), uint32_t(features.height), 0, features.has_alpha ? 4u : 3u,
                           features.has_alpha != 0};
  // Rows are packed without padding: 101 pixels take 404 bytes with alpha and 303 without.
  // Widening the width first keeps the product in size_t.
  layout.stride = size_t(layout.width) * layout.channels;
  std::vector<uint8_t> rows;
  try {
    rows.resize(layout.stride * layout.height);
  } catch (const std::bad_alloc&) {
    return Fail(handler, kNoMemory);
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Fail(handler, kDecodeFailed);
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  // libwebp decodes straight into rows instead of allocating its own buffer, so rows must keep its
  // size and stay alive until the decode is over.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rows.data();
  config.output.u.RGBA.stride = int(layout.stride);
  config.output.u.RGBA.size = rows.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Runs before the status is tested so that success and failure both pass through it; external
  // memory is left alone, and rows stays valid for the conversion below.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Fail(handler, kDecodeFailed);
  return PictureFromInterleaved(handler, rows.data(), layout, type_id::kWebp);
}


// The first frame as the animation shows it: drawn onto its canvas.
bool DecodeFirstFrame(Picture& handler, const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& features) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Fail(handler, kDecodeFailed);
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Only points at the file's bytes; they must outlive the decoder, which reads from them.
  const WebPData data{bytes.data(), bytes.size()};
  AnimDecoder decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return Fail(handler, kDecodeFailed);
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return Fail(handler, kDecodeFailed);
  if (info.frame_count == 0 || !WebPAnimDecoderHasMoreFrames(decoder.get())) return Fail(handler, kNoFrame);
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) return Fail(handler, kDecodeFailed);
  // The canvas has four channels even when the file has no alpha, so the stride is always width *
  // 4 and the last field alone says whether the fourth channel counts. The canvas memory belongs
  // to the decoder, so the conversion has to happen while the decoder lives.
  const InterleavedLayout layout{info.canvas_width, info.canvas_height, size_t(info.canvas_width) * 4, 4,
                                 features.has_alpha != 0};
  if (!PictureFromInterleaved(handler, canvas, layout, type_id::kWebp)) return false;
  handler.Settings().frameCount = int32_t(info.frame_count);
  // libwebp reports the time at which a frame ends, in milliseconds from the start. For the first
  // frame that equals its duration: one shown for 100 ms gives 100.
  handler.Settings().frameDelay = uint32_t(timestamp);
  return true;
}


// The Orientation of the file's EXIF chunk; 0 without one. The chunk holds TIFF data, by some
// writers preceded by the "Exif\0\0" of a JPEG segment.
int32_t ExifOrientation(const std::vector<uint8_t>& bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  Demuxer demuxer(WebPDemux(&data));
  if (!demuxer || !(WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG)) return 0;
  WebPChunkIterator chunk;
  // Chunk numbers start at 1, so this asks for the first EXIF chunk.
  if (!WebPDemuxGetChunk(demuxer.get(), "EXIF", 1, &chunk)) return 0;
  // Set up only after the lookup has filled the iterator, and declared after the demuxer so that
  // it is released before the demuxer goes.
  ChunkIterator release(&chunk);
  static constexpr uint8_t kExifMark[] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<uint8_t> payload(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
  // Brings both forms to the one with the mark: a payload starting with "II*" becomes
  // "Exif\0\0II*", while one that already has the mark is not given a second. The size test comes
  // first so that memcmp never reads past a short payload.
  if (payload.size() < sizeof kExifMark || std::memcmp(payload.data(), kExifMark, sizeof kExifMark) != 0)
    payload.insert(payload.begin(), std::begin(kExifMark), std::end(kExifMark));
  ExifResolution values;
  ParseExifSegment(payload, values);
  return values.orientation;
}

// The file's ICC profile (its ICCP chunk); empty without one.
std::vector<uint8_t> IccProfile(const std::vector<uint8_t>& bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  Demuxer demuxer(WebPDemux(&data));
  if (!demuxer || !(WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG)) return {};
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(demuxer.get(), "ICCP", 1, &chunk)) return {};
  ChunkIterator release(&chunk);
  return std::vector<uint8_t>(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
}

// The canvas size of an extended file's VP8X chunk, which libwebp refuses outright (as no WebP
// file) when it holds more than 2^32 pixels; 0 x 0 for a simple file, whose sides fit 14 bits.
PictureSize ExtendedCanvas(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 30 || std::memcmp(bytes.data() + 12, "VP8X", 4) != 0) return {};
  const auto side = [&](size_t at) { return int32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) + 1; };
  return PictureSize{side(24), side(27)};
}

// Whether a whole read checks the picture's size against what a picture may hold, or the
// row reader leaves that to what it holds (HeldBytes).
enum class SizeCheck { WholePicture, HeldRows };

// The checks both reads make before decoding: a RIFF WebP container, its features, and for a
// whole read a size a picture may have. False with the refusal in `refused`.
bool CheckHeader(Picture& refused, const std::vector<uint8_t>& bytes, WebPBitstreamFeatures& features,
                 SizeCheck check) {
  // libwebp would also take a bare VP8 or VP8L bitstream; a WebP file is a RIFF container.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WEBP", 4) != 0)
    return Fail(refused, kNotWebp);
  // A canvas too large for libwebp is too large for a picture too: said as other formats say it.
  const PictureSize canvas = ExtendedCanvas(bytes);
  const bool canvasAllowed =
      canvas.width == 0 || refused.SizeAllowed(uint32_t(canvas.width), uint32_t(canvas.height), 24);
  if (check == SizeCheck::WholePicture && !canvasAllowed) return Fail(refused, kTooLarge);
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return canvasAllowed ? Fail(refused, kNotWebp) : Fail(refused, kTooLarge);
  // The size of the still picture or of the animation's canvas, before anything is decoded.
  if (features.width <= 0 || features.height <= 0) return Fail(refused, kNotWebp);
  if (check == SizeCheck::WholePicture &&
      !refused.SizeAllowed(uint32_t(features.width), uint32_t(features.height), 24))
    return Fail(refused, kTooLarge);
  return true;
}

// ------------------------------------------------------------------ rows

// Pages that hold decoded rows: libwebp's incremental decoder writes its rows into one buffer
// as large as the picture, and never reads them back. The buffer is only address space: each
// row's pages are handed back to the system once the row has gone to the shrink, so that a
// few rows are held at a time however large the picture.
class ReleasedRows {
 public:
  ReleasedRows() = default;
  ReleasedRows(const ReleasedRows&) = delete;
  ReleasedRows& operator=(const ReleasedRows&) = delete;
  ~ReleasedRows() {
    if (mapped_) ::munmap(mapped_, mappedSize_);
  }

  bool Map(size_t size) {
    // One large page more, so that the rows start on one: a fault per 2 MiB of rows instead
    // of one per 4 KiB, where the system gives large pages.
    mappedSize_ = size + kLargePage;
    void* mapped = ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (mapped == MAP_FAILED) return false;
    mapped_ = static_cast<uint8_t*>(mapped);
    base_ = mapped_ + (kLargePage - reinterpret_cast<uintptr_t>(mapped_) % kLargePage) % kLargePage;
    ::madvise(base_, size, MADV_HUGEPAGE);
    return true;
  }
  uint8_t* Data() { return base_; }
  // Everything before `end` is no longer needed: handed back a large page at a time.
  void ReleaseBefore(size_t end) {
    const size_t upTo = end / kLargePage * kLargePage;
    if (upTo > released_) {
      ::madvise(base_ + released_, upTo - released_, MADV_DONTNEED);
      released_ = upTo;
    }
  }

 private:
  static constexpr size_t kLargePage = size_t(2) << 20;
  uint8_t* mapped_ = nullptr;
  size_t mappedSize_ = 0;
  uint8_t* base_ = nullptr;
  size_t released_ = 0;
};

using IncrementalDecoder = UniqueHandle<WebPIDecoder, WebPIDelete>;

// A still WebP's rows as libwebp decodes them, straight into the shrink; with --fast, at the
// reduced size libwebp's own scaler gives.
class WebpRowReader final : public RowReader {
 public:
  RowAnswer Open(ByteStream& file, const Picture& settings) {
    Picture refused;
    refused.CopySettings(settings);
    if (!ReadRestOfStream(file, limits::kMaxEncodedFileBytes, bytes_))
      return RowAnswer::Failed(bytes_.empty() ? kNotWebp : kTooLong);
    if (!CheckHeader(refused, bytes_, features_, SizeCheck::HeldRows)) return RowAnswer::Failed(refused);
    if (features_.has_animation) return RowAnswer::NotThisWay();
    const int32_t orientation = ExifOrientation(bytes_);
    // The turned shrink takes colour without opacity.
    if (orientation >= 2 && orientation <= 8 && features_.has_alpha) return RowAnswer::NotThisWay();
    facts_.width = features_.width;
    facts_.height = features_.height;
    facts_.alpha = features_.has_alpha != 0;
    facts_.orientation = orientation >= 2 && orientation <= 8 ? orientation : 1;
    lossless_ = features_.format == 2;
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }
  // libwebp's scaler works on the full-size planes after they are decoded: halving costs more
  // than the smaller rows save (on the benchmark photos a --fast batch took 4 % more CPU than
  // the exact one), a quarter or an eighth saves a tenth. So --fast is exact where a halving
  // would do.
  std::optional<PictureSize> ReducedSize(unsigned denominator) const override {
    if (denominator < 4) return std::nullopt;
    return PictureSize{int32_t((features_.width + denominator - 1) / denominator),
                       int32_t((features_.height + denominator - 1) / denominator)};
  }
  RowAnswer Reduce(unsigned denominator) override {
    const std::optional<PictureSize> reduced = ReducedSize(denominator);
    facts_.width = reduced->width;
    facts_.height = reduced->height;
    scaled_ = true;
    return RowAnswer::Ready();
  }
  // The file, libwebp's working rows (a few macroblock rows of the picture's width, or the
  // lossless decoder's cache), the rows not yet handed back, and the layout row. libwebp
  // holds some planes whole, at the file's own size whatever the scale: the lossless
  // decoder its ARGB picture, the lossy one its alpha plane.
  uint64_t HeldBytes(uint64_t) override {
    const uint64_t width = uint64_t(std::max<int64_t>(features_.width, facts_.width));
    const uint64_t pixels = uint64_t(features_.width) * uint64_t(features_.height);
    const uint64_t wholePlanes = lossless_ ? 4 * pixels : facts_.alpha ? pixels : 0;
    return bytes_.size() + wholePlanes + 64 * 4 * width + 40 * uint64_t(facts_.width) * Channels() + (1 << 20);
  }
  RowAnswer Start() override;
  const Picture& Layout() const override { return layout_; }
  RowAnswer ReadRows(RowSink& sink) override;
  std::vector<uint8_t> TakeIccProfile() override { return IccProfile(bytes_); }

 private:
  size_t Channels() const { return facts_.alpha ? 4 : 3; }
  bool HandOut(RowSink& sink, int lastRow);

  std::vector<uint8_t> bytes_;
  WebPBitstreamFeatures features_{};
  RowFacts facts_;
  bool lossless_ = false;
  bool scaled_ = false;
  Picture layout_{type_id::kWebp};
  ReleasedRows rows_;
  WebPDecoderConfig config_{};
  IncrementalDecoder decoder_;
  std::vector<uint8_t> colour_, alpha_;
  int given_ = 0;
};

// The shared refusal for lack of memory, as the whole read gives it.
RowAnswer NoMemory() {
  Picture refused;
  refused.Refuse(kNoMemory);
  return RowAnswer::Failed(refused);
}

RowAnswer WebpRowReader::Start() {
  const size_t stride = size_t(facts_.width) * Channels();
  if (!rows_.Map(stride * size_t(facts_.height)) || !WebPInitDecoderConfig(&config_))
    return RowAnswer::NotThisWay();
  // Blue, green, red as a picture's rows hold them: opaque rows go to the shrink as decoded.
  config_.output.colorspace = facts_.alpha ? MODE_BGRA : MODE_BGR;
  config_.output.is_external_memory = 1;
  config_.output.u.RGBA.rgba = rows_.Data();
  config_.output.u.RGBA.stride = int(stride);
  config_.output.u.RGBA.size = stride * size_t(facts_.height);
  if (scaled_) {
    config_.options.use_scaling = 1;
    config_.options.scaled_width = int(facts_.width);
    config_.options.scaled_height = int(facts_.height);
  }
  decoder_.reset(WebPIDecode(nullptr, 0, &config_));
  try {
    colour_.resize(3 * size_t(facts_.width));
    alpha_.resize(size_t(facts_.width));
  } catch (const std::bad_alloc&) {
    return NoMemory();
  }
  if (!decoder_) return NoMemory();
  Picture& layout = layout_;
  if (!layout.Create(uint32_t(facts_.width), 1, 24, type_id::kWebp) || (facts_.alpha && !layout.EnsureAlphaPlane()))
    return NoMemory();
  LosslessWord(layout) = lossless_ ? kLossless : 0;
  return RowAnswer::Ready();
}

// The rows decoded since the last call, as the layout stores them (the opacity of a row with
// alpha taken apart), then their pages handed back.
bool WebpRowReader::HandOut(RowSink& sink, int lastRow) {
  const size_t width = size_t(facts_.width), stride = width * Channels();
  for (; given_ < lastRow; ++given_) {
    const uint8_t* row = rows_.Data() + stride * size_t(given_);
    if (!facts_.alpha) {
      if (!sink.Row(row, nullptr)) return false;
      continue;
    }
    for (size_t x = 0; x < width; ++x) {
      std::memcpy(&colour_[3 * x], row + 4 * x, 3);
      alpha_[x] = row[4 * x + 3];
    }
    if (!sink.Row(colour_.data(), alpha_.data())) return false;
  }
  rows_.ReleaseBefore(stride * size_t(given_));
  return true;
}

RowAnswer WebpRowReader::ReadRows(RowSink& sink) {
  constexpr size_t kStep = 64 * 1024;
  for (size_t fed = 0; fed < bytes_.size();) {
    fed = std::min(bytes_.size(), fed + kStep);
    const VP8StatusCode status = WebPIUpdate(decoder_.get(), bytes_.data(), fed);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) return RowAnswer::Failed(kDecodeFailed);
    int lastRow = 0;
    if (WebPIDecGetRGB(decoder_.get(), &lastRow, nullptr, nullptr, nullptr) && !HandOut(sink, lastRow))
      return RowAnswer::NotThisWay();
    if (status == VP8_STATUS_OK) return given_ == facts_.height ? RowAnswer::Ready() : RowAnswer::Failed(kDecodeFailed);
  }
  // The file ends before its last row: the whole read refuses it so.
  return RowAnswer::Failed(kDecodeFailed);
}

// ------------------------------------------------------------------ writing

using Mux = UniqueHandle<WebPMux, WebPMuxDelete>;

// Owns the buffer that the encoder grows. Initialising in the constructor makes the clearing valid
// even if nothing was written, and copying is barred because two copies would free the same
// memory.
struct EncodedBytes {
  WebPMemoryWriter writer;
  EncodedBytes() { WebPMemoryWriterInit(&writer); }
  ~EncodedBytes() { WebPMemoryWriterClear(&writer); }
  EncodedBytes(const EncodedBytes&) = delete;
  EncodedBytes& operator=(const EncodedBytes&) = delete;
};

// The encoded file with the profile's ICCP chunk put in (the muxer writes the extended header
// that announces it).
bool WriteWithProfile(ByteStream& file, const EncodedBytes& encoded, std::span<const uint8_t> profile) {
  const WebPData bitstream{encoded.writer.mem, encoded.writer.size};
  // The 0 means the muxer refers to the encoded bytes without copying them, so encoded must
  // outlive mux.
  Mux mux(WebPMuxCreate(&bitstream, 0));
  if (!mux) return false;
  const WebPData chunk{profile.data(), profile.size()};
  if (WebPMuxSetChunk(mux.get(), "ICCP", &chunk, 1) != WEBP_MUX_OK) return false;
  AssembledBytes assembled;
  if (WebPMuxAssemble(mux.get(), &assembled.data) != WEBP_MUX_OK) return false;
  return WriteAll(file, assembled.data.bytes, assembled.data.size);
}

// The encoder's output callback, which may be called several times with consecutive pieces.
// Returning 0 makes WebPEncode stop and fail, which is how a stream error reaches WriteWebp.
int WriteToStream(const uint8_t* data, size_t size, const WebPPicture* picture) {
  return WriteAll(*static_cast<ByteStream*>(picture->custom_ptr), data, size) ? 1 : 0;
}

}  // namespace

bool ReadWebp(Picture& handler, ByteStream& file, int32_t) {
  std::vector<uint8_t> bytes;
  if (!ReadRestOfStream(file, limits::kMaxEncodedFileBytes, bytes)) {
    return Fail(handler, bytes.empty() ? kNotWebp : kTooLong);
  }
  WebPBitstreamFeatures features;
  if (!CheckHeader(handler, bytes, features, SizeCheck::WholePicture)) return false;
  const bool read = features.has_animation ? DecodeFirstFrame(handler, bytes, features)
                                           : DecodeStill(handler, bytes, features);
  if (!read) return false;
  LosslessWord(handler) = features.format == 2 ? kLossless : 0;
  TurnUpright(handler, ExifOrientation(bytes));
  icc::AttachProfile(handler, IccProfile(bytes));
  return true;
}

bool CopyEncoderConfig(const Picture& view, WebPConfig& config) {
  const bool lossless = view.Settings().codecOptions[size_t(TypeSlotFromId(type_id::kWebp))] == kLossless;
  const float quality = lossless ? kLosslessEffort : OnWriterScale(view.Settings().jpegQuality, kLossyQuality);
  if (!WebPConfigPreset(&config, lossless ? WEBP_PRESET_DEFAULT : WEBP_PRESET_PHOTO, quality)) return false;
  config.lossless = lossless ? 1 : 0;
  config.method = 4;
  config.exact = lossless ? 1 : 0;
  return WebPValidateConfig(&config) != 0;
}

bool WriteWebp(Picture& view, ByteStream& file, int32_t) {
  WebPConfig config;
  const bool lossless = LosslessWord(view) == kLossless;
  if (!CopyEncoderConfig(view, config)) return Fail(view, kEncoderSetup);

  const bool alpha = view.HasAlphaPlane();
  const std::vector<uint8_t> rows = InterleavedFromPicture(view, false, alpha);
  if (rows.empty()) return Fail(view, kNoMemory);
  EncoderPicture encoder;
  WebPPicture& picture = encoder.picture;
  picture.width = view.Width();
  picture.height = view.Height();
  picture.use_argb = lossless ? 1 : 0;
  const int stride = view.Width() * (alpha ? 4 : 3);
  const int imported = alpha ? WebPPictureImportRGBA(&picture, rows.data(), stride)
                             : WebPPictureImportRGB(&picture, rows.data(), stride);
  if (!imported) return Fail(view, kEncodeFailed);  // too large for WebP, or no memory
  const std::span<const uint8_t> profile = icc::ProfileToWrite(view, false);
  if (profile.empty()) {
    picture.writer = WriteToStream;
    picture.custom_ptr = &file;
    if (!WebPEncode(&config, &picture)) return Fail(view, kEncodeFailed);
    return true;
  }
  EncodedBytes encoded;
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &encoded.writer;
  if (!WebPEncode(&config, &picture) || !WriteWithProfile(file, encoded, profile)) return Fail(view, kEncodeFailed);
  return true;
}

// "RIFF", the length, then "WEBP".
bool MayBeWebp(std::span<const uint8_t> head) {
  return (head.size() < 4 || bytes::StartsWith(head, "RIFF")) &&
         (head.size() < 12 || std::memcmp(head.data() + 8, "WEBP", 4) == 0);
}

std::unique_ptr<RowReader> OpenWebpRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest&,
                                        RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<WebpRowReader>(), answer,
                      [&](WebpRowReader& reader) { return reader.Open(file, settings); });
}
