// ICC profiles: which ones a picture keeps, which one a writer puts into its file, and the
// conversions to sRGB through Little CMS for pixels whose profile cannot go with them (a CMYK
// photo read as RGB, a copy in a format that holds no profile).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "picture/picture.h"

namespace icc {

enum class ProfileSpace { None, Rgb, Grey, Cmyk, Other };

// The colour space of a profile's pixels; None for an empty profile, one above
// limits::kMaxIccProfileBytes, one Little CMS refuses, or an RGB or grey one whose curves give
// colours that cannot exist (values running to infinity).
ProfileSpace SpaceOf(std::span<const uint8_t> profile);

// True when the picture's pixels are shades of grey: a palette of grey entries only.
bool HoldsGreyPixels(const Picture& picture);

// Gives the picture the profile its file held, when it is one to keep: one Little CMS takes,
// of the colour space of the pixels as read (RGB for colour or palette pixels, grey for grey
// ones). Any other profile is dropped; the picture stays as it was read.
void AttachProfile(Picture& picture, std::vector<uint8_t> profile);

// The profile a writer puts into its file: the picture's, when its colour space is the one
// of the samples the writer writes (grey samples take a grey profile, colour ones an RGB one);
// empty otherwise.
std::span<const uint8_t> ProfileToWrite(const Picture& picture, bool writesGreySamples);

// For a copy in a format that holds no profile: the pixels (or the palette) are turned into
// sRGB through the picture's profile, unless it is sRGB already, and the profile is dropped.
// A profile counts as sRGB when Little CMS's transform from it to its own sRGB moves none of
// a grid of colours (every channel at 0, 32, ..., 224, 255; every grey level for a grey
// profile) by more than one level: a conversion would change nothing one can see.
void ConvertToSrgb(Picture& picture);

// Turns rows of CMYK samples into blue-green-red sRGB through a CMYK profile. The samples are
// stored inverted (0 is full ink), as Adobe's CMYK JPEGs hold them.
class CmykToSrgb {
 public:
  // Null when the profile is no CMYK profile Little CMS takes.
  static std::unique_ptr<CmykToSrgb> For(std::span<const uint8_t> profile);
  void ConvertRow(const uint8_t* cmyk, uint8_t* bgr, uint32_t width) const;

  struct ReleaseTransform {
    void operator()(void* transform) const;
  };
  using Transform = std::unique_ptr<void, ReleaseTransform>;  // a cmsHTRANSFORM
  explicit CmykToSrgb(Transform transform) : transform_(std::move(transform)) {}

 private:
  Transform transform_;
};

}  // namespace icc
