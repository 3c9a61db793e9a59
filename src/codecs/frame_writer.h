// A writer of animations, beside the still writers of the format table: it takes the frames
// one after another, each the whole canvas as a viewer shows it, and writes each before the
// next one is made, so that a copy of an animation never holds more than a frame.
// A format offers one through its table entry (`writeFrames`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/io/byte_stream.h"
#include "picture/picture.h"

// What the whole animation is, known before its first frame.
struct AnimationHeader {
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameCount = 0;  // as the source's header counts them
  int32_t loopCount = 0;   // 0: for ever
  bool alpha = false;      // some frame may hold transparent pixels
};

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // `frame` is 24 bits, the canvas's size, with an alpha plane when the header says so
  // (opacity 0 to 255, colours not multiplied by it). False: Error() says why.
  virtual bool AddFrame(Picture& frame, uint32_t delayMs) = 0;
  // After the last frame: what is left to write (a trailer, the encoder's assembly).
  virtual bool Finish() = 0;
  const std::string& Error() const { return error_; }

 protected:
  bool Failed(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

 private:
  std::string error_;
};

// A format's animation writer at the stream's position. `settings` is the caller's picture
// (its settings: quality, the source's lossless word). Null when the writer cannot be made.
using OpenFrameWriter = std::unique_ptr<FrameWriter> (*)(ByteStream& file, const AnimationHeader& header,
                                                        const Picture& settings);
