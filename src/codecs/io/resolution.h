// Resolutions taken from files, brought into what a Picture holds.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

// Dots per inch from pixels per metre, rounded to the nearest whole number.
inline double DpiFromPixelsPerMetre(double perMetre) { return std::floor(perMetre * 254.0 / 10000.0 + 0.5); }

// A resolution that SetDpiX could not turn into pixels per metre without overflow (or a
// negative one) counts as none: 0.
inline int32_t UsableDpi(double dpi) {
  constexpr double kMaxDpi = double(INT32_MAX) * 254.0 / 10000.0 - 1.0;
  return (dpi >= 0 && dpi <= kMaxDpi) ? int32_t(dpi) : 0;
}
