/*
 * Tests the frame count first, then the pixels of all frames together, and words the refusal for
 * the first ceiling passed; a value equal to its ceiling is accepted.
 */
#include "codecs/animation_limits.h"

#include "codecs/limits.h"

std::string AnimationRefusal(const char* format, int64_t frames, int64_t width, int64_t height) {
  const std::string name(format);
  if (frames > limits::kMaxAnimationFrames)
    return name + ": the animation has " + std::to_string(frames) + " frames, more than the " +
           std::to_string(limits::kMaxAnimationFrames) + " a copy may take";
  // Counts each frame at full size: 100 frames of 1000 x 1000 make 100 million.
  const uint64_t pixels = uint64_t(frames) * uint64_t(width) * uint64_t(height);
  if (pixels > limits::kMaxAnimationPixels)
    return name + ": the animation's " + std::to_string(frames) + " frames of " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels are more than the " +
           std::to_string(limits::kMaxAnimationPixels / 1000000) + " million pixels a copy may take";
  return {};
}
