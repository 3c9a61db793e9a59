// Animated PNG. libpng reads and writes still PNGs only, so the animation's chunks are walked
// here: acTL (frames and plays), fcTL (each frame's rectangle, delay, disposal and blending),
// and the frame data in IDAT or fdAT. Each frame's data is handed to libpng as the still PNG
// it would be (the file's header at the frame's size, its palette and transparency, the data
// as IDAT), and the decoded frame is composited onto the canvas. The writer does the reverse:
// each frame encoded by libpng, its IDAT data written as fdAT behind an fcTL.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/animation_limits.h"
#include "codecs/formats.h"
#include "codecs/frame_writer.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/frame_canvas.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"

namespace {

constexpr const char* kNoMemory = "APNG: not enough memory for the animation";
constexpr const char* kTooLong = "APNG: the frame data is longer than a frame may be";
constexpr const char* kBadFrame = "APNG: a frame lies outside the canvas";
constexpr const char* kEndsEarly = "APNG: the file ends before its last frame";
constexpr const char* kWriteFailed = "APNG: write failed";

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

constexpr uint8_t kDisposeBackground = 1;
constexpr uint8_t kDisposePrevious = 2;
constexpr uint8_t kBlendOver = 1;

using bytes::Be16;
using bytes::Be32;
using bytes::PutBe32;

void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

struct Chunk {
  char type[5] = {};
  std::vector<uint8_t> data;
};

// The chunks the frames need; the others are passed over unread.
bool Kept(const char* type) {
  for (const char* kept : {"IHDR", "acTL", "fcTL", "IDAT", "fdAT", "PLTE", "tRNS", "iCCP"})
    if (std::memcmp(type, kept, 4) == 0) return true;
  return false;
}

// A chunk's data, read in steps so that a length the file does not hold allocates nothing
// beyond what the file gives; false when the file ends inside it or it is longer than `limit`.
// A chunk the frames do not need comes back with its type and no data.
bool ReadChunk(ByteStream& file, Chunk& chunk, uint64_t limit) {
  uint8_t head[8];
  if (file.Read(head, 1, 8) != 8) return false;
  const uint32_t length = Be32(head);
  std::memcpy(chunk.type, head + 4, 4);
  if (length > 0x7FFFFFFFu || length > limit) return false;
  chunk.data.clear();
  if (!Kept(chunk.type)) return file.Seek64(int64_t(length) + 4, SEEK_CUR);
  constexpr size_t kStep = 1 << 16;
  for (uint32_t done = 0; done < length;) {
    const size_t step = std::min<size_t>(kStep, length - done);
    chunk.data.resize(done + step);
    if (file.Read(chunk.data.data() + done, 1, step) != step) return false;
    done += uint32_t(step);
  }
  uint8_t crc[4];
  return file.Read(crc, 1, 4) == 4;
}

bool Is(const Chunk& chunk, const char* type) { return std::memcmp(chunk.type, type, 4) == 0; }

void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  uint8_t head[8];
  PutBe32(head, uint32_t(size));
  std::memcpy(head + 4, type, 4);
  out.insert(out.end(), head, head + 8);
  out.insert(out.end(), data, data + size);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (size > 0) crc = crc32(crc, data, uInt(size));
  uint8_t tail[4];
  PutBe32(tail, uint32_t(crc));
  out.insert(out.end(), tail, tail + 4);
}

// What an fcTL says.
struct FrameControl {
  uint32_t width = 0, height = 0, left = 0, top = 0;
  uint16_t delayNumerator = 0, delayDenominator = 0;
  uint8_t dispose = 0, blend = 0;

  // A denominator of 0 means hundredths of a second.
  uint32_t DelayMs() const {
    const uint32_t denominator = delayDenominator == 0 ? 100 : delayDenominator;
    return uint32_t((uint64_t(delayNumerator) * 1000 + denominator / 2) / denominator);
  }
};

bool ParseFrameControl(const Chunk& chunk, FrameControl& control) {
  if (chunk.data.size() < 26) return false;
  const uint8_t* p = chunk.data.data();
  control = FrameControl{Be32(p + 4), Be32(p + 8), Be32(p + 12), Be32(p + 16),
                         Be16(p + 20), Be16(p + 22), p[24], p[25]};
  return true;
}

class ApngReader final : public CanvasFrameReader {
 public:
  explicit ApngReader(ByteStream& file) : CanvasFrameReader(type_id::kPng, kNoMemory), file_(file) {}

  RowAnswer Open();
  // Besides the canvas: a decoded frame as large as it (with libpng's rows), and its data.
  uint64_t HeldBytes(uint64_t other) override {
    return CanvasFrameReader::HeldBytes(other) + 5 * uint64_t(facts_.width) * uint64_t(facts_.height) + (1 << 20);
  }
  RowAnswer Start() override {
    const RowAnswer started = CanvasFrameReader::Start();
    if (!started.IsReady()) return started;
    try {
      colour_.resize(3 * size_t(facts_.width));
      alpha_.resize(size_t(facts_.width));
    } catch (const std::bad_alloc&) {
      return RowAnswer::Failed(kNoMemory);
    }
    return RowAnswer::Ready();
  }
  bool NextFrame(FrameInfo& frame) override;
  std::vector<uint8_t> TakeIccProfile() override { return std::move(profile_); }

 private:
  bool DecodeFrame(const FrameControl& control, const std::vector<uint8_t>& data);
  void Composite(const Picture& decoded, const FrameControl& control);

  ByteStream& file_;
  std::vector<uint8_t> header_;      // IHDR's data
  std::vector<Chunk> sideChunks_;    // PLTE, tRNS, iCCP: each frame's PNG takes them
  std::vector<uint8_t> colour_, alpha_;
  std::vector<uint8_t> profile_;
  Chunk pending_;                    // a chunk read past the end of a frame's data
  bool havePending_ = false;
  bool defaultIsFrame_ = false;      // the IDAT picture is the first frame
  FrameControl previous_;
  int32_t given_ = 0;
  bool ended_ = false;
};

RowAnswer ApngReader::Open() {
  uint8_t signature[8];
  if (file_.Read(signature, 1, 8) != 8 || std::memcmp(signature, kSignature, 8) != 0) return RowAnswer::NotThisWay();
  Chunk chunk;
  if (!ReadChunk(file_, chunk, 1 << 20) || !Is(chunk, "IHDR") || chunk.data.size() != 13) return RowAnswer::NotThisWay();
  header_ = chunk.data;
  int32_t frames = 0, plays = 0;
  // The chunks before the picture data: acTL makes the file an animation, an fcTL there makes
  // the IDAT picture its first frame.
  for (;;) {
    if (!ReadChunk(file_, chunk, limits::kMaxEncodedFileBytes)) return RowAnswer::NotThisWay();
    if (Is(chunk, "IDAT") || Is(chunk, "IEND")) break;
    if (Is(chunk, "acTL") && chunk.data.size() >= 8) {
      frames = int32_t(std::min<uint32_t>(Be32(chunk.data.data()), 0x7FFFFFFF));
      plays = int32_t(std::min<uint32_t>(Be32(chunk.data.data() + 4), 65535));
    } else if (Is(chunk, "fcTL")) {
      FrameControl control;
      if (!ParseFrameControl(chunk, control)) return RowAnswer::NotThisWay();
      defaultIsFrame_ = true;
      previous_ = control;
    } else if (Is(chunk, "PLTE") || Is(chunk, "tRNS") || Is(chunk, "iCCP")) {
      sideChunks_.push_back(chunk);
    }
  }
  if (frames < 2 || !Is(chunk, "IDAT")) return RowAnswer::NotThisWay();
  pending_ = std::move(chunk);
  havePending_ = true;
  const uint32_t width = Be32(header_.data()), height = Be32(header_.data() + 4);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return RowAnswer::NotThisWay();
  const std::string refusal = AnimationRefusal("APNG", frames, width, height);
  if (!refusal.empty()) return RowAnswer::Failed(refusal.c_str());
  facts_.width = width;
  facts_.height = height;
  // Frames blend onto a canvas that starts transparent: any frame may leave pixels so.
  facts_.alpha = true;
  facts_.frameCount = frames;
  facts_.loopCount = plays;
  return RowAnswer::Ready();
}

bool ApngReader::DecodeFrame(const FrameControl& control, const std::vector<uint8_t>& data) {
  if (control.width == 0 || control.height == 0 || control.left > uint64_t(facts_.width) ||
      control.top > uint64_t(facts_.height) || uint64_t(control.left) + control.width > uint64_t(facts_.width) ||
      uint64_t(control.top) + control.height > uint64_t(facts_.height)) {
    failed_ = kBadFrame;
    return false;
  }
  std::vector<uint8_t> png(kSignature, kSignature + 8);
  std::vector<uint8_t> header = header_;
  PutBe32(header.data(), control.width);
  PutBe32(header.data() + 4, control.height);
  AppendChunk(png, "IHDR", header.data(), header.size());
  for (const Chunk& side : sideChunks_) AppendChunk(png, side.type, side.data.data(), side.data.size());
  AppendChunk(png, "IDAT", data.data(), data.size());
  AppendChunk(png, "IEND", nullptr, 0);
  MemoryStream stream(png.data(), int32_t(png.size()));
  Picture decoded(type_id::kPng);
  if (!Decode(decoded, &stream, type_id::kPng) && !decoded.HasPixels()) {
    Damaged(kEndsEarly);
    return false;
  }
  if (!decoded.Damage().empty()) Damaged("APNG: a frame's data is damaged");
  if (given_ == 0) profile_.assign(decoded.IccProfile().begin(), decoded.IccProfile().end());
  Composite(decoded, control);
  return true;
}

void ApngReader::Composite(const Picture& decoded, const FrameControl& control) {
  for (uint32_t y = 0; y < control.height; ++y) {
    ShownRow(decoded, decoded.Height() - 1 - int32_t(y), colour_.data(), alpha_.data());
    uint8_t* colour = canvas_.Colour(int32_t(control.top + y)) + 3 * size_t(control.left);
    uint8_t* alpha = canvas_.Alpha(int32_t(control.top + y)) + control.left;
    for (uint32_t x = 0; x < control.width; ++x) {
      const uint32_t a = alpha_[x];
      if (control.blend != kBlendOver || a == 255) {
        std::memcpy(colour + 3 * x, colour_.data() + 3 * x, 3);
        alpha[x] = uint8_t(a);
        continue;
      }
      if (a == 0) continue;
      // Source over destination, in colours not multiplied by their opacity.
      const uint32_t below = alpha[x] * (255 - a) / 255;
      const uint32_t out = a + below;
      for (int s = 0; s < 3; ++s)
        colour[3 * x + s] = uint8_t((colour_[3 * x + s] * a + colour[3 * x + s] * below + out / 2) / out);
      alpha[x] = uint8_t(out);
    }
  }
}

bool ApngReader::NextFrame(FrameInfo& frame) {
  if (ended_ || failed_ || given_ >= facts_.frameCount) return false;
  if (given_ > 0) {
    if (previous_.dispose == kDisposeBackground) {
      canvas_.Clear(previous_.left, previous_.top, previous_.width, previous_.height);
    } else if (previous_.dispose == kDisposePrevious) {
      canvas_.Restore();
    }
  }
  // The frame's control and its data: the IDAT chunks for the first frame when the picture
  // is one, else the fdAT chunks after the next fcTL.
  FrameControl control;
  bool haveControl = given_ == 0 && defaultIsFrame_;
  if (haveControl) control = previous_;
  std::vector<uint8_t> data;
  bool inData = false;
  Chunk chunk;
  for (;;) {
    if (havePending_) {
      chunk = std::move(pending_);
      havePending_ = false;
    } else if (!ReadChunk(file_, chunk, limits::kMaxEncodedFileBytes)) {
      break;
    }
    const bool idat = Is(chunk, "IDAT"), fdat = Is(chunk, "fdAT");
    if (Is(chunk, "IEND")) break;
    if (Is(chunk, "fcTL")) {
      if (inData || haveControl) {
        pending_ = std::move(chunk);
        havePending_ = true;
        if (inData) break;
        haveControl = false;  // an fcTL without data: the next one counts
        continue;
      }
      if (!ParseFrameControl(chunk, control)) break;
      haveControl = true;
      continue;
    }
    const bool frameData = (idat && given_ == 0 && defaultIsFrame_) || (fdat && haveControl && chunk.data.size() >= 4);
    if (!frameData) {
      if (inData) break;
      continue;
    }
    const size_t skip = fdat ? 4 : 0;
    if (data.size() + chunk.data.size() > limits::kMaxEncodedFileBytes) {
      failed_ = kTooLong;
      return false;
    }
    data.insert(data.end(), chunk.data.begin() + ptrdiff_t(skip), chunk.data.end());
    inData = true;
  }
  if (!inData || !haveControl) {
    ended_ = true;
    if (given_ < facts_.frameCount) Damaged(kEndsEarly);
    return false;
  }
  // The first frame's "previous" disposal leaves the canvas as it starts, transparent.
  if (control.dispose == kDisposePrevious && given_ == 0) control.dispose = kDisposeBackground;
  if (control.dispose == kDisposePrevious && !canvas_.Save()) {
    failed_ = kNoMemory;
    return false;
  }
  if (!DecodeFrame(control, data)) {
    ended_ = true;
    return false;
  }
  previous_ = control;
  frame = FrameInfo{given_++, control.DelayMs()};
  return true;
}

// ---------------------------------------------------------------- writing

// The chunks of a PNG libpng wrote, split at its picture data.
struct EncodedFrame {
  std::vector<uint8_t> header;        // IHDR's data
  std::vector<Chunk> before;          // the chunks between IHDR and the first IDAT
  std::vector<std::vector<uint8_t>> data;  // each IDAT's data
};

bool SplitChunks(const uint8_t* bytes, size_t size, EncodedFrame& frame) {
  if (size < 8 || std::memcmp(bytes, kSignature, 8) != 0) return false;
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t length = Be32(bytes + at);
    if (length > size - at - 12) return false;
    Chunk chunk;
    std::memcpy(chunk.type, bytes + at + 4, 4);
    const uint8_t* data = bytes + at + 8;
    if (Is(chunk, "IHDR")) {
      frame.header.assign(data, data + length);
    } else if (Is(chunk, "IDAT")) {
      frame.data.emplace_back(data, data + length);
    } else if (Is(chunk, "IEND")) {
      break;
    } else if (frame.data.empty()) {
      chunk.data.assign(data, data + length);
      frame.before.push_back(std::move(chunk));
    }
    at += 12 + length;
  }
  return frame.header.size() == 13 && !frame.data.empty();
}

class ApngWriter final : public FrameWriter {
 public:
  ApngWriter(ByteStream& file, const AnimationHeader& header) : file_(file), header_(header) {}

  bool AddFrame(Picture& frame, uint32_t delayMs) override {
    if (header_.alpha && !frame.EnsureAlphaPlane()) return Failed(kNoMemory);
    if (!header_.alpha) frame.DropAlphaPlane();
    frame.Settings().transparentIndex = -1;
    MemoryStream memory;
    if (!memory.Open() || !Encode(frame, &memory, type_id::kPng)) return Failed(frame.LastError());
    EncodedFrame encoded;
    if (!SplitChunks(memory.GetData(), size_t(memory.Size()), encoded)) return Failed(kWriteFailed);
    std::vector<uint8_t> out;
    if (written_ == 0) {
      out.assign(kSignature, kSignature + 8);
      AppendChunk(out, "IHDR", encoded.header.data(), encoded.header.size());
      firstHeader_ = encoded.header;
      for (const Chunk& chunk : encoded.before) AppendChunk(out, chunk.type, chunk.data.data(), chunk.data.size());
      animationControlAt_ = out.size();
      AppendAnimationControl(out, uint32_t(header_.frameCount));
    } else if (encoded.header != firstHeader_) {
      return Failed(kWriteFailed);  // every frame is one canvas of one colour type
    }
    AppendFrameControl(out, uint32_t(frame.Width()), uint32_t(frame.Height()), delayMs);
    for (const std::vector<uint8_t>& data : encoded.data) {
      if (written_ == 0) {
        AppendChunk(out, "IDAT", data.data(), data.size());
        continue;
      }
      std::vector<uint8_t> numbered(4 + data.size());
      PutBe32(numbered.data(), sequence_++);
      std::memcpy(numbered.data() + 4, data.data(), data.size());
      AppendChunk(out, "fdAT", numbered.data(), numbered.size());
    }
    if (written_ == 0) start_ = file_.Tell();
    ++written_;
    return file_.Write(out.data(), 1, out.size()) == out.size() || Failed(kWriteFailed);
  }

  bool Finish() override {
    if (written_ == 0) return Failed(kWriteFailed);
    std::vector<uint8_t> end;
    AppendChunk(end, "IEND", nullptr, 0);
    if (file_.Write(end.data(), 1, end.size()) != end.size()) return Failed(kWriteFailed);
    if (written_ == header_.frameCount) return true;
    // Fewer frames came than the source announced: the count is written again.
    const int32_t back = file_.Tell();
    std::vector<uint8_t> control;
    AppendAnimationControl(control, uint32_t(written_));
    return (file_.Seek(start_ + int32_t(animationControlAt_), SEEK_SET) &&
            file_.Write(control.data(), 1, control.size()) == control.size() && file_.Seek(back, SEEK_SET)) ||
           Failed(kWriteFailed);
  }

 private:
  void AppendAnimationControl(std::vector<uint8_t>& out, uint32_t frames) {
    uint8_t data[8];
    PutBe32(data, frames);
    PutBe32(data + 4, uint32_t(header_.loopCount));
    AppendChunk(out, "acTL", data, sizeof data);
  }

  // Every frame covers the canvas and replaces what was there.
  void AppendFrameControl(std::vector<uint8_t>& out, uint32_t width, uint32_t height, uint32_t delayMs) {
    uint8_t data[26] = {};
    PutBe32(data, sequence_++);
    PutBe32(data + 4, width);
    PutBe32(data + 8, height);
    const bool inMs = delayMs <= 65535;
    PutBe16(data + 20, inMs ? delayMs : std::min<uint32_t>((delayMs + 5) / 10, 65535));
    PutBe16(data + 22, inMs ? 1000 : 100);
    AppendChunk(out, "fcTL", data, sizeof data);
  }

  ByteStream& file_;
  const AnimationHeader header_;
  std::vector<uint8_t> firstHeader_;
  uint32_t sequence_ = 0;
  int32_t written_ = 0;
  int32_t start_ = 0;
  size_t animationControlAt_ = 0;
};

}  // namespace

std::unique_ptr<RowReader> OpenPngFrames(ByteStream& file, const Picture&, int32_t, const RowRequest&,
                                         RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<ApngReader>(file), answer, [](ApngReader& reader) { return reader.Open(); });
}

std::unique_ptr<FrameWriter> OpenPngFrameWriter(ByteStream& file, const AnimationHeader& header, const Picture&) {
  if (header.width <= 0 || header.height <= 0) return nullptr;
  return std::make_unique<ApngWriter>(file, header);
}
