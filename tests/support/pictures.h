// Pictures drawn by tests, and comparisons of what came back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace support {

// A colour given as red, green, blue.
inline RgbQuad Rgb(uint8_t red, uint8_t green, uint8_t blue) { return RgbQuad{blue, green, red, 0}; }

// A 24-bit picture whose pixel (x, yFromTop) is colour(x, yFromTop).
void DrawRgb(Picture& p, uint32_t width, uint32_t height, const std::function<RgbQuad(uint32_t, uint32_t)>& colour);

// An 8-bit identity-grey picture whose pixel (x, yFromTop) is level(x, yFromTop).
void DrawGrey(Picture& p, uint32_t width, uint32_t height, const std::function<uint8_t(uint32_t, uint32_t)>& level);

// A picture with a palette of distinct colours (paletted) or a colour ramp (24 bits) and a
// pattern that differs in every row and column; with `alpha`, an opacity that does too.
void DrawPattern(Picture& p, uint32_t width, uint32_t height, uint32_t bits, bool alpha = false);

// A colour JPEG file of the given size at 72 dots per inch.
void SaveJpeg(const std::string& path, int width, int height);

// A progressive colour JPEG of a noisy pattern, written by libjpeg (the program's own writer
// writes baseline files): a panorama as cameras code it, whose coefficients a read keeps whole.
std::vector<uint8_t> ProgressiveJpeg(int width, int height);

// The stored colour at (x, yFromTop); with `withAlpha`, the reserved byte holds the opacity
// when there is an alpha plane.
RgbQuad PixelFromTop(const Picture& p, int32_t x, int32_t yFromTop, bool withAlpha = false);

// Colours of every pixel as displayed: top row first, each row from the left; the reserved
// byte holds the opacity when the picture has an alpha plane, else 0.
std::vector<RgbQuad> DisplayColors(const Picture& p);

// Same size, the same presence of an alpha plane, and at every pixel the same opacity and
// colour channels that differ by at most `tolerance`.
testing::AssertionResult SamePixels(const Picture& expected, const Picture& actual, int tolerance = 0);

// Same size, bit count, palette, alpha plane and pixels.
testing::AssertionResult SamePicture(const Picture& expected, const Picture& actual);

// A picture read while shrinking against the one the whole read and resample gave: everything
// a writer looks at (header, palette, pixels, alpha plane, settings, damage) is the same.
void ExpectSameCopy(const Picture& streamed, const Picture& whole);

}  // namespace support
