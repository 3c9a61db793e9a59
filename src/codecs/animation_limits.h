// The refusal of an animation over the frame or pixel ceilings of codecs/limits.h, in the
// words every animation reader uses.
#pragma once

#include <cstdint>
#include <string>

// Empty when `frames` frames of `width` x `height` stay within the ceilings; otherwise why
// the file is refused, beginning with the format's name.
std::string AnimationRefusal(const char* format, int64_t frames, int64_t width, int64_t height);
