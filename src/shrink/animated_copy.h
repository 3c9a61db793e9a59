// Copies of animations: the source's frames, each composited by its reader onto the whole
// canvas, resized one at a time and handed to the copy's frame writer before the next frame
// is decoded, so that memory holds a frame or two and never the whole animation. Where the
// copy is to be one picture (a format without animation, or the first frame asked for), the
// first composited frame is that picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/row_reader.h"
#include "picture/picture.h"

struct AnimationRequest {
  // The copy's size for the canvas's size.
  std::function<PictureSize(PictureSize)> targetFor;
  // Set by another thread to stop: seen between rows and between frames.
  const std::atomic<bool>* stop = nullptr;
};

enum class AnimationResult {
  Written,      // the copy is written (or, for the first frame, in the picture)
  NotAnimated,  // one picture, or an animation whose frames the memory limit does not allow:
                // the still read gives the copy as it always did
  Failed,       // the file is refused: `error`
  Stopped,
};

struct AnimationOutcome {
  AnimationResult result = AnimationResult::NotAnimated;
  std::string error;
  bool shortOfMemory = false;
  std::string damage;  // the frames given stop where the file broke off
  int32_t width = 0, height = 0;
  int32_t frames = 0;
};

// The source's frames, when it is an animation of more than one frame: its reader, opened on
// the stream's position; null otherwise, with `outcome` saying why (NotAnimated: the stream
// must be taken back to where it was for the still read).
std::unique_ptr<RowReader> OpenAnimation(ByteStream& file, const FormatEntry& format, int32_t id,
                                         const Picture& settings, const AnimationRequest& request,
                                         AnimationOutcome& outcome);

// Every frame of the opened animation resized and written by `format`'s frame writer to
// `copy`; the delays and the loop count go with them. The writer takes the settings the
// reader's layout has (a WebP source's lossless word), at `quality` when it is not 0.
AnimationOutcome WriteAnimatedCopy(RowReader& reader, const FormatEntry& format, ByteStream& copy, int quality,
                                   const AnimationRequest& request);

// The first frame of the opened animation, resized, into `picture` (24 bits, with an alpha
// plane when the animation has transparency).
AnimationOutcome ReadFirstFrame(RowReader& reader, Picture& picture, const AnimationRequest& request);
