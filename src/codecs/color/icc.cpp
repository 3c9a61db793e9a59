// Little CMS is included by this file only.
#include "codecs/color/icc.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "codecs/io/unique_handle.h"
#include "codecs/limits.h"

namespace icc {
namespace {

using ProfileHandle = std::unique_ptr<void, ReleaseWith<cmsCloseProfile>>;

// Both conversions keep what the eye sees of the source: the perceptual intent, which for the
// matrix profiles of cameras and phones is the colorimetric mapping itself.
constexpr cmsUInt32Number kIntent = INTENT_PERCEPTUAL;

// The size a profile's header gives must fit its bytes: Little CMS would open a profile cut
// short and pass over the tags it lost.
ProfileHandle OpenProfile(std::span<const uint8_t> profile) {
  constexpr size_t kHeaderBytes = 128;
  if (profile.size() < kHeaderBytes || profile.size() > limits::kMaxIccProfileBytes) return nullptr;
  const uint32_t declared = uint32_t(profile[0]) << 24 | uint32_t(profile[1]) << 16 | uint32_t(profile[2]) << 8 | profile[3];
  if (declared < kHeaderBytes || declared > profile.size()) return nullptr;
  return ProfileHandle(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
}

ProfileSpace SpaceOfOpen(cmsHPROFILE profile) {
  switch (cmsGetColorSpace(profile)) {
    case cmsSigRgbData: return ProfileSpace::Rgb;
    case cmsSigGrayData: return ProfileSpace::Grey;
    case cmsSigCmykData: return ProfileSpace::Cmyk;
    default: return ProfileSpace::Other;
  }
}

CmykToSrgb::Transform TransformToSrgb(cmsHPROFILE source, cmsUInt32Number inputFormat) {
  const ProfileHandle srgb(cmsCreate_sRGBProfile());
  if (!srgb) return nullptr;
  return CmykToSrgb::Transform(cmsCreateTransform(source, inputFormat, srgb.get(), TYPE_BGR_8, kIntent, 0));
}

cmsUInt32Number PixelFormatOf(ProfileSpace space) {
  switch (space) {
    case ProfileSpace::Grey: return TYPE_GRAY_8;
    case ProfileSpace::Cmyk: return TYPE_CMYK_8_REV;
    default: return TYPE_BGR_8;
  }
}

// Whether Little CMS can make a transform to sRGB of the profile: it then has every tag it
// needs, readable. Made without its precalculated tables, which only the conversions need.
bool ConvertsToSrgb(cmsHPROFILE profile, ProfileSpace space) {
  const ProfileHandle srgb(cmsCreate_sRGBProfile());
  if (!srgb) return false;
  const CmykToSrgb::Transform transform(cmsCreateTransform(profile, PixelFormatOf(space), srgb.get(), TYPE_BGR_8,
                                                           kIntent, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
  return transform != nullptr;
}

// Whether the profile gives colours that can exist for its device values: each value of a grid
// over [0, 1] goes to a finite XYZ of moderate size. A curve that runs away (a parametric curve
// whose factor is in the tens of thousands) would give encoders that work in absolute colour,
// libjxl's among them, values they are not made for; such a profile describes no real device.
bool GivesRealColours(cmsHPROFILE profile, ProfileSpace space) {
  if (space != ProfileSpace::Rgb && space != ProfileSpace::Grey) return true;
  const ProfileHandle xyz(cmsCreateXYZProfile());
  if (!xyz) return false;
  const bool grey = space == ProfileSpace::Grey;
  const CmykToSrgb::Transform transform(cmsCreateTransform(profile, grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT, xyz.get(),
                                                           TYPE_XYZ_DBL, kIntent, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
  if (!transform) return false;
  constexpr std::array<float, 5> kLevels{0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
  std::vector<float> grid;
  for (float r : kLevels) {
    if (grey) {
      grid.push_back(r);
      continue;
    }
    for (float g : kLevels)
      for (float b : kLevels) grid.insert(grid.end(), {r, g, b});
  }
  const size_t count = grey ? grid.size() : grid.size() / 3;
  std::vector<cmsCIEXYZ> out(count);
  cmsDoTransform(transform.get(), grid.data(), out.data(), cmsUInt32Number(count));
  constexpr double kLargest = 4.0;  // white is 1; wide-gamut primaries stay well inside this
  return std::all_of(out.begin(), out.end(), [](const cmsCIEXYZ& c) {
    return std::isfinite(c.X) && std::isfinite(c.Y) && std::isfinite(c.Z) && std::abs(c.X) <= kLargest &&
           std::abs(c.Y) <= kLargest && std::abs(c.Z) <= kLargest;
  });
}

bool WithinOneLevel(const uint8_t* a, const uint8_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > 1) return false;
  }
  return true;
}

// The grid of the sRGB test: each channel at 0, 32, ..., 224 and 255, blue-green-red.
std::vector<uint8_t> ColourGrid() {
  constexpr std::array<uint8_t, 9> kLevels{0, 32, 64, 96, 128, 160, 192, 224, 255};
  std::vector<uint8_t> grid;
  grid.reserve(3 * kLevels.size() * kLevels.size() * kLevels.size());
  for (uint8_t b : kLevels)
    for (uint8_t g : kLevels)
      for (uint8_t r : kLevels) grid.insert(grid.end(), {b, g, r});
  return grid;
}

bool ColourTransformKeepsGrid(cmsHTRANSFORM transform) {
  const std::vector<uint8_t> grid = ColourGrid();
  std::vector<uint8_t> out(grid.size());
  cmsDoTransform(transform, grid.data(), out.data(), cmsUInt32Number(grid.size() / 3));
  return WithinOneLevel(grid.data(), out.data(), grid.size());
}

bool GreyTransformKeepsLevels(cmsHTRANSFORM transform) {
  std::array<uint8_t, 256> levels{};
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = uint8_t(i);
  std::array<uint8_t, 3 * 256> out{};
  cmsDoTransform(transform, levels.data(), out.data(), cmsUInt32Number(levels.size()));
  for (size_t i = 0; i < levels.size(); ++i) {
    const uint8_t grey[3] = {levels[i], levels[i], levels[i]};
    if (!WithinOneLevel(grey, &out[3 * i], 3)) return false;
  }
  return true;
}

// Colour pixels and colour palettes go through the transform as blue-green-red triples.
void ConvertColourPixels(Picture& picture, cmsHTRANSFORM transform) {
  if (picture.IsPaletted()) {
    const uint32_t count = picture.ColorsUsed();
    std::vector<uint8_t> colours(3 * size_t(count));
    for (uint32_t i = 0; i < count; ++i) {
      const RgbQuad entry = picture.PaletteEntry(uint8_t(i));
      colours[3 * i] = entry.blue;
      colours[3 * i + 1] = entry.green;
      colours[3 * i + 2] = entry.red;
    }
    cmsDoTransform(transform, colours.data(), colours.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
      const RgbQuad old = picture.PaletteEntry(uint8_t(i));
      picture.SetPaletteEntry(uint8_t(i), colours[3 * i + 2], colours[3 * i + 1], colours[3 * i], old.reserved);
    }
    return;
  }
  if (picture.BitCount() != 24) return;
  for (int32_t y = 0; y < picture.Height(); ++y)
    cmsDoTransform(transform, picture.RowStart(y), picture.RowStart(y), cmsUInt32Number(picture.Width()));
}

// A grey palette stays grey: each entry takes the green of its sRGB colour (a neutral grey
// comes out with its three channels within a level of each other).
void ConvertGreyPalette(Picture& picture, cmsHTRANSFORM transform) {
  for (uint32_t i = 0; i < picture.ColorsUsed(); ++i) {
    const RgbQuad old = picture.PaletteEntry(uint8_t(i));
    uint8_t bgr[3];
    cmsDoTransform(transform, &old.green, bgr, 1);
    picture.SetPaletteEntry(uint8_t(i), bgr[1], bgr[1], bgr[1], old.reserved);
  }
}

}  // namespace

ProfileSpace SpaceOf(std::span<const uint8_t> profile) {
  const ProfileHandle open = OpenProfile(profile);
  if (!open) return ProfileSpace::None;
  const ProfileSpace space = SpaceOfOpen(open.get());
  if (space == ProfileSpace::Other) return space;
  return ConvertsToSrgb(open.get(), space) && GivesRealColours(open.get(), space) ? space : ProfileSpace::None;
}

bool HoldsGreyPixels(const Picture& picture) {
  if (!picture.IsPaletted()) return false;
  for (uint32_t i = 0; i < picture.ColorsUsed(); ++i) {
    const RgbQuad entry = picture.PaletteEntry(uint8_t(i));
    if (entry.red != entry.green || entry.green != entry.blue) return false;
  }
  return true;
}

void AttachProfile(Picture& picture, std::vector<uint8_t> profile) {
  const ProfileSpace space = SpaceOf(profile);
  const bool fits = space == ProfileSpace::Rgb || (space == ProfileSpace::Grey && HoldsGreyPixels(picture));
  picture.SetIccProfile(fits ? std::move(profile) : std::vector<uint8_t>());
}

std::span<const uint8_t> ProfileToWrite(const Picture& picture, bool writesGreySamples) {
  const std::span<const uint8_t> profile = picture.IccProfile();
  const ProfileSpace space = SpaceOf(profile);
  const bool fits = writesGreySamples ? space == ProfileSpace::Grey : space == ProfileSpace::Rgb;
  return fits ? profile : std::span<const uint8_t>();
}

void ConvertToSrgb(Picture& picture) {
  const ProfileHandle profile = OpenProfile(picture.IccProfile());
  picture.SetIccProfile({});
  if (!profile) return;
  const ProfileSpace space = SpaceOfOpen(profile.get());
  if (space == ProfileSpace::Rgb) {
    const CmykToSrgb::Transform transform = TransformToSrgb(profile.get(), TYPE_BGR_8);
    if (transform && !ColourTransformKeepsGrid(transform.get())) ConvertColourPixels(picture, transform.get());
  } else if (space == ProfileSpace::Grey && HoldsGreyPixels(picture)) {
    const CmykToSrgb::Transform transform = TransformToSrgb(profile.get(), TYPE_GRAY_8);
    if (transform && !GreyTransformKeepsLevels(transform.get())) ConvertGreyPalette(picture, transform.get());
  }
}

void CmykToSrgb::ReleaseTransform::operator()(void* transform) const { cmsDeleteTransform(transform); }

std::unique_ptr<CmykToSrgb> CmykToSrgb::For(std::span<const uint8_t> profile) {
  const ProfileHandle open = OpenProfile(profile);
  if (!open || SpaceOfOpen(open.get()) != ProfileSpace::Cmyk) return nullptr;
  Transform transform = TransformToSrgb(open.get(), TYPE_CMYK_8_REV);
  if (!transform) return nullptr;
  return std::make_unique<CmykToSrgb>(std::move(transform));
}

void CmykToSrgb::ConvertRow(const uint8_t* cmyk, uint8_t* bgr, uint32_t width) const {
  cmsDoTransform(transform_.get(), cmyk, bgr, width);
}

}  // namespace icc
