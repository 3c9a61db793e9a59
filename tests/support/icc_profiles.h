// ICC profiles made with Little CMS for the tests, and its conversions of single colours, the
// reference the copies' colours are checked against.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "support/bytes.h"

namespace support {

// Display P3 (phones' photos) and Adobe RGB (1998) (cameras set to it): matrix profiles with
// their primaries, white point and curves.
Bytes DisplayP3Profile();
Bytes AdobeRgbProfile();
// Display P3's primaries with a curve whose factor is 26112 instead of about 0.95: it runs to
// values no device gives (found by fuzzing, in a profile a HEIF file carried).
Bytes RunawayCurveProfile();
// Little CMS's own sRGB.
Bytes SrgbProfile();
// Grey with a gamma 1.8 curve.
Bytes GreyProfile();
// A CMYK printing profile: a table from ink (0 = none) to Lab, inks a little off the ideal
// ones so that it gives other colours than the plain conversion.
Bytes CmykProfile();
// `profile` with a private tag of `extra` bytes, so that it needs several JPEG segments.
Bytes WithPadding(const Bytes& profile, size_t extra);

using Colour = std::array<uint8_t, 3>;  // red, green, blue

// The colour in sRGB that `colour` in `profile` is (RGB or grey: the first channel for grey).
Colour ToSrgb(std::span<const uint8_t> profile, Colour colour);
// The same for ink amounts (cyan, magenta, yellow, black; 0 = no ink).
Colour CmykToSrgb(std::span<const uint8_t> profile, std::array<uint8_t, 4> ink);

}  // namespace support
