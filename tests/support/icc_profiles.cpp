/*
 * Builds ICC profiles in memory with Little CMS and converts single colours through such profiles.
 * The builders assemble a profile object, from primaries and a curve or tag by tag, and turn it
 * into bytes with Saved, so callers never hold a library handle. ToSrgb and CmykToSrgb go the
 * other way: they open the bytes, make a transform to sRGB and run one pixel through it.
 */
#include "support/icc_profiles.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <memory>

namespace support {
namespace {

// Little CMS profile and transform handles are plain void pointers. Separate deleter types make
// Profile and Transform different types, so one cannot be assigned to the other and closed with
// the wrong call.
struct CloseProfile {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, CloseProfile>;
struct DeleteTransform {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, DeleteTransform>;
struct FreeCurve {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using Curve = std::unique_ptr<cmsToneCurve, FreeCurve>;

// The first call has no buffer and only reports the size; the second fills a buffer of that size.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes Saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
  Bytes bytes(size);
  EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
  return bytes;
}

// Writing the tag stores a copy of the text object, so it is freed here while the profile stays
// open.
void Describe(cmsHPROFILE profile, const wchar_t* text) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetWide(mlu, "en", "US", text);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

// One curve serves all three channels. The profile keeps copies of it, so the caller still owns
// the curve and may free it after this returns. Little CMS adapts the primaries from the D65 white
// to the D50 of the profile connection space.
Bytes MatrixProfile(cmsCIExyYTRIPLE primaries, cmsToneCurve* curve, const wchar_t* name) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};  // D65
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
  Describe(profile.get(), name);
  return Saved(profile.get());
}

// The sRGB curve, which Display P3 shares.
Curve SrgbCurve() {
  // Type 4 takes g, a, b, c, d: (a * x + b) ^ g from d upwards, c * x below it. At x = 0.04045
  // both branches give about 0.00313, so the curve has no jump.
  const cmsFloat64Number parameters[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return Curve(cmsBuildParametricToneCurve(nullptr, 4, parameters));
}

// Ink to Lab: a plain subtractive mix whose cyan also takes a little green.
cmsInt32Number InkToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  // Full cyan alone gives red 0, green 0.85, blue 1; full black gives 0 in all three.
  const double red = (1 - c) * (1 - k), green = (1 - m) * (1 - 0.15 * c) * (1 - k), blue = (1 - y) * (1 - k);
  const Profile srgb(cmsCreate_sRGBProfile());
  const Profile lab(cmsCreateLab4Profile(nullptr));
  const Transform toLab(cmsCreateTransform(srgb.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0));
  const double rgb[3] = {red, green, blue};
  cmsCIELab value;
  cmsDoTransform(toLab.get(), rgb, &value, 1);
  cmsFloat2LabEncoded(out, &value);
  // A zero result would stop the sampling of the table.
  return TRUE;
}

}  // namespace

Bytes DisplayP3Profile() {
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const Curve curve = SrgbCurve();
  return MatrixProfile(primaries, curve.get(), L"Display P3");
}

Bytes RunawayCurveProfile() {
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // At x = 1 the curve gives about 26113 ^ 2.398, near 3.9e10, where an ordinary one ends at 1.
  const cmsFloat64Number parameters[5] = {2.398, 26112.9, 0.052, 0.077, 0.04};
  const Curve curve(cmsBuildParametricToneCurve(nullptr, 4, parameters));
  return MatrixProfile(primaries, curve.get(), L"Runaway curve");
}

Bytes AdobeRgbProfile() {
  const cmsCIExyYTRIPLE primaries{{0.640, 0.330, 1.0}, {0.210, 0.710, 1.0}, {0.150, 0.060, 1.0}};
  const Curve curve(cmsBuildGamma(nullptr, 563.0 / 256.0));
  return MatrixProfile(primaries, curve.get(), L"Adobe RGB (1998)");
}

Bytes SrgbProfile() {
  const Profile profile(cmsCreate_sRGBProfile());
  return Saved(profile.get());
}

Bytes GreyProfile() {
  const Curve curve(cmsBuildGamma(nullptr, 1.8));
  const Profile profile(cmsCreateGrayProfile(cmsD50_xyY(), curve.get()));
  Describe(profile.get(), L"Grey 1.8");
  return Saved(profile.get());
}

Bytes CmykProfile() {
  const Profile profile(cmsCreateProfilePlaceholder(nullptr));
  cmsSetProfileVersion(profile.get(), 4.3);
  cmsSetDeviceClass(profile.get(), cmsSigOutputClass);
  cmsSetColorSpace(profile.get(), cmsSigCmykData);
  cmsSetPCS(profile.get(), cmsSigLabData);
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  // Calls InkToLab once for each of the 9 ^ 4 = 6561 grid points.
  cmsStageSampleCLut16bit(table, InkToLab, nullptr, 0);
  // A v4 table from device to PCS is curves, table, curves: identity curves around it.
  cmsPipelineInsertStage(pipeline, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline takes ownership of its stages, so freeing it also frees the table; the tag
  // written below holds its own copy.
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  // Only the direction from ink to Lab is written, so the profile can be the source of a transform
  // but not its destination.
  cmsWriteTag(profile.get(), cmsSigAToB0Tag, pipeline);
  cmsPipelineFree(pipeline);
  cmsWriteTag(profile.get(), cmsSigMediaWhitePointTag, cmsD50_XYZ());
  Describe(profile.get(), L"Test CMYK");
  return Saved(profile.get());
}

Bytes WithPadding(const Bytes& bytes, size_t extra) {
  const Profile profile(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
  const Bytes padding(extra, 0x5A);
  cmsWriteRawTag(profile.get(), cmsTagSignature(0x70616464), padding.data(), cmsUInt32Number(padding.size()));
  return Saved(profile.get());
}

Colour ToSrgb(std::span<const uint8_t> bytes, Colour colour) {
  const Profile profile(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
  const Profile srgb(cmsCreate_sRGBProfile());
  const bool grey = cmsGetColorSpace(profile.get()) == cmsSigGrayData;
  // For grey the format is one byte per pixel, so only colour[0] is read. A CMYK profile fits
  // neither format and belongs in CmykToSrgb.
  const Transform transform(cmsCreateTransform(profile.get(), grey ? TYPE_GRAY_8 : TYPE_RGB_8, srgb.get(),
                                               TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
  Colour out{};
  cmsDoTransform(transform.get(), colour.data(), out.data(), 1);
  return out;
}

Colour CmykToSrgb(std::span<const uint8_t> bytes, std::array<uint8_t, 4> ink) {
  const Profile profile(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
  const Profile srgb(cmsCreate_sRGBProfile());
  const Transform transform(
      cmsCreateTransform(profile.get(), TYPE_CMYK_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
  Colour out{};
  cmsDoTransform(transform.get(), ink.data(), out.data(), 1);
  return out;
}

}  // namespace support
