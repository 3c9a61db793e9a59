// Animated WebP: the frames as libwebp's animation decoder composites them onto the canvas
// (each frame's offset, its blending and the disposal of the one before), and the animated
// copy through libwebp's animation encoder, which finds what changed from frame to frame.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/animation_limits.h"
#include "codecs/formats.h"
#include "codecs/frame_writer.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/frame_canvas.h"
#include "codecs/io/unique_handle.h"
#include "codecs/io/whole_stream.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "codecs/webp/webp_handles.h"
#include "picture/size_gate.h"

namespace {

constexpr const char* kDecodeFailed = "WebP data is damaged or truncated";
constexpr const char* kNoMemory = "WebP: not enough memory for the animation";
constexpr const char* kEncodeFailed = "Error saving WebP file";

using AnimEncoder = UniqueHandle<WebPAnimEncoder, WebPAnimEncoderDelete>;


// Whether any composited frame may hold a transparent pixel: the canvas starts transparent,
// so a first frame that leaves part of it uncovered, a frame disposed to the background over
// part of it, or a frame with alpha of its own, may show it. The VP8X header's alpha flag
// says only the last.
bool MayShowTransparency(const WebPData& data, const WebPAnimInfo& info) {
  Demuxer demuxer(WebPDemux(&data));
  WebPIterator frame;
  if (!demuxer || !WebPDemuxGetFrame(demuxer.get(), 1, &frame)) return true;
  FrameIterator release(&frame);
  do {
    const bool covers = frame.x_offset == 0 && frame.y_offset == 0 && uint32_t(frame.width) == info.canvas_width &&
                        uint32_t(frame.height) == info.canvas_height;
    if (frame.has_alpha || ((frame.frame_num == 1 || frame.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND) && !covers))
      return true;
  } while (WebPDemuxNextFrame(&frame));
  return false;
}

// Whether every frame is lossless (VP8L): the copy is then written lossless too, as a still
// lossless WebP's copy is.
bool AllFramesLossless(const WebPData& data) {
  Demuxer demuxer(WebPDemux(&data));
  WebPIterator frame;
  if (!demuxer || !WebPDemuxGetFrame(demuxer.get(), 1, &frame)) return false;
  FrameIterator release(&frame);
  do {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) != VP8_STATUS_OK ||
        features.format != 2)
      return false;
  } while (WebPDemuxNextFrame(&frame));
  return true;
}

class WebpFrameReader final : public RowReader {
 public:
  RowAnswer Open(ByteStream& file) {
    // Only an extended file says it is an animation, in its VP8X flags: a still one is left
    // to the still read without reading more than its header.
    uint8_t head[21];
    if (file.Read(head, 1, sizeof head) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WEBPVP8X", 8) != 0 || !(head[20] & ANIMATION_FLAG))
      return RowAnswer::NotThisWay();
    // What the animation decoder does not take, the still read refuses in its own words.
    if (!file.Seek(-int32_t(sizeof head), SEEK_CUR) || !ReadRestOfStream(file, limits::kMaxEncodedFileBytes, bytes_))
      return RowAnswer::NotThisWay();
    if (bytes_.size() < 12 || std::memcmp(bytes_.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes_.data() + 8, "WEBP", 4) != 0)
      return RowAnswer::NotThisWay();
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes_.data(), bytes_.size(), &features) != VP8_STATUS_OK || !features.has_animation)
      return RowAnswer::NotThisWay();
    // libwebp makes the canvas (and a copy of it) as the decoder is made: the size and the frame
    // count are checked before, the size as the still read checks it.
    const WebPData data{bytes_.data(), bytes_.size()};
    const uint64_t canvas = uint64_t(features.width) * uint64_t(features.height);
    if (features.width <= 0 || features.height <= 0 || !StreamedMemoryAllowed(bytes_.size() + 8 * canvas))
      return RowAnswer::NotThisWay();
    {
      Demuxer demuxer(WebPDemux(&data));
      if (!demuxer) return RowAnswer::NotThisWay();
      const std::string refusal = AnimationRefusal("WebP", WebPDemuxGetI(demuxer.get(), WEBP_FF_FRAME_COUNT),
                                                   features.width, features.height);
      if (!refusal.empty()) return RowAnswer::Failed(refusal.c_str());
    }
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return RowAnswer::NotThisWay();
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    decoder_.reset(WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info;
    if (!decoder_ || !WebPAnimDecoderGetInfo(decoder_.get(), &info) || info.frame_count < 2)
      return RowAnswer::NotThisWay();
    facts_.width = info.canvas_width;
    facts_.height = info.canvas_height;
    facts_.alpha = MayShowTransparency(data, info);
    lossless_ = AllFramesLossless(data);
    facts_.frameCount = int32_t(info.frame_count);
    facts_.loopCount = int32_t(std::min<uint32_t>(info.loop_count, 65535));
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }
  // The file, the decoder's canvas and the one it keeps of the frame before, and a row.
  uint64_t HeldBytes(uint64_t) override {
    return bytes_.size() + 8 * uint64_t(facts_.width) * uint64_t(facts_.height) + 4 * uint64_t(facts_.width);
  }
  RowAnswer Start() override {
    try {
      colour_.resize(3 * size_t(facts_.width));
      alpha_.resize(size_t(facts_.width));
    } catch (const std::bad_alloc&) {
      return RowAnswer::Failed(kNoMemory);
    }
    if (!MakeFrameLayout(layout_, int32_t(facts_.width), facts_.alpha, type_id::kWebp))
      return RowAnswer::Failed(kNoMemory);
    layout_.Settings().codecOptions[size_t(TypeSlotFromId(type_id::kWebp))] = lossless_ ? 1 : 0;
    return RowAnswer::Ready();
  }
  const Picture& Layout() const override { return layout_; }

  bool NextFrame(FrameInfo& frame) override {
    if (damage_ || !WebPAnimDecoderHasMoreFrames(decoder_.get())) return false;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder_.get(), &canvas_, &timestamp)) {
      damage_ = kDecodeFailed;
      return false;
    }
    frame = FrameInfo{given_++, uint32_t(std::max(timestamp - lastTimestamp_, 0))};
    lastTimestamp_ = timestamp;
    return true;
  }

  RowAnswer ReadRows(RowSink& sink) override {
    const size_t width = size_t(facts_.width);
    for (int64_t y = 0; y < facts_.height; ++y) {
      const uint8_t* rgba = canvas_ + 4 * width * size_t(y);
      for (size_t x = 0; x < width; ++x) {
        colour_[3 * x] = rgba[4 * x + 2];
        colour_[3 * x + 1] = rgba[4 * x + 1];
        colour_[3 * x + 2] = rgba[4 * x];
        alpha_[x] = rgba[4 * x + 3];
      }
      if (!sink.Row(colour_.data(), facts_.alpha ? alpha_.data() : nullptr)) return RowAnswer::NotThisWay();
    }
    return RowAnswer::Ready();
  }

  std::string Damage() const override { return damage_ ? damage_ : ""; }

 private:
  std::vector<uint8_t> bytes_;
  AnimDecoder decoder_;
  RowFacts facts_;
  Picture layout_{type_id::kWebp};
  std::vector<uint8_t> colour_, alpha_;
  uint8_t* canvas_ = nullptr;
  int32_t given_ = 0;
  int lastTimestamp_ = 0;
  bool lossless_ = false;
  const char* damage_ = nullptr;
};

class WebpFrameWriter final : public FrameWriter {
 public:
  WebpFrameWriter(ByteStream& file, const Picture& settings) : file_(file), settings_(settings) {}

  bool Open(const AnimationHeader& header) {
    if (!CopyEncoderConfig(settings_, config_)) return false;
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) return false;
    options.anim_params.loop_count = header.loopCount;
    options.allow_mixed = 0;
    encoder_.reset(WebPAnimEncoderNew(header.width, header.height, &options));
    rgba_.resize(4 * size_t(header.width) * size_t(header.height));
    return encoder_ != nullptr;
  }

  bool AddFrame(Picture& frame, uint32_t delayMs) override {
    const int32_t width = frame.Width(), height = frame.Height();
    const bool alpha = frame.HasAlphaPlane();
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = frame.RowStart(height - 1 - y);
      const uint8_t* opacity = alpha ? frame.AlphaPointer(0, height - 1 - y) : nullptr;
      uint8_t* out = rgba_.data() + 4 * size_t(width) * size_t(y);
      for (int32_t x = 0; x < width; ++x) {
        out[4 * x] = row[3 * x + 2];
        out[4 * x + 1] = row[3 * x + 1];
        out[4 * x + 2] = row[3 * x];
        out[4 * x + 3] = opacity ? opacity[x] : 255;
      }
    }
    EncoderPicture picture;
    picture.picture.width = width;
    picture.picture.height = height;
    picture.picture.use_argb = 1;
    if (!WebPPictureImportRGBA(&picture.picture, rgba_.data(), 4 * width)) return Failed(kEncodeFailed);
    if (!WebPAnimEncoderAdd(encoder_.get(), &picture.picture, timestamp_, &config_)) return Failed(kEncodeFailed);
    timestamp_ += int(std::min<uint32_t>(delayMs, 1u << 24));
    return true;
  }

  bool Finish() override {
    if (!WebPAnimEncoderAdd(encoder_.get(), nullptr, timestamp_, nullptr)) return Failed(kEncodeFailed);
    AssembledBytes assembled;
    if (!WebPAnimEncoderAssemble(encoder_.get(), &assembled.data)) return Failed(kEncodeFailed);
    return WriteAll(file_, assembled.data.bytes, assembled.data.size) || Failed(kEncodeFailed);
  }

 private:
  ByteStream& file_;
  const Picture& settings_;
  WebPConfig config_{};
  AnimEncoder encoder_;
  std::vector<uint8_t> rgba_;
  int timestamp_ = 0;
};

}  // namespace

std::unique_ptr<RowReader> OpenWebpFrames(ByteStream& file, const Picture&, int32_t, const RowRequest&,
                                          RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<WebpFrameReader>(), answer,
                      [&](WebpFrameReader& reader) { return reader.Open(file); });
}

std::unique_ptr<FrameWriter> OpenWebpFrameWriter(ByteStream& file, const AnimationHeader& header,
                                                 const Picture& settings) {
  if (header.width <= 0 || header.height <= 0 || header.width > WEBP_MAX_DIMENSION ||
      header.height > WEBP_MAX_DIMENSION)
    return nullptr;
  auto writer = std::make_unique<WebpFrameWriter>(file, settings);
  try {
    if (!writer->Open(header)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return writer;
}
