// The size gate for the HEVC and AV1 decoders that libheif drives (decoder_limits.cpp).
#pragma once

#include <cstdint>

// What a picture is decoded to: 8-bit RGB, or libheif's copy of its coded 8-bit YCbCr planes,
// whose chroma planes are a quarter, a half or the whole of the luma plane.
enum class HeifDecodeForm { Rgb, Planes420, Planes422, Planes444 };

// What libheif and the video decoder under it hold at once while they decode a picture of
// `pixels` whole: the decoder's frame, its copies and tables, libheif's copy of the planes and,
// for RGB, the RGB picture. Measured with libheif 1.15 on photos of 48 to 81 MP: to RGB 6.3 to
// 7.4 bytes a pixel through libde265 (HEVC), 7.8 through dav1d (AV1); as planes 4.6 to 4.7
// for 4:2:0 (either), 5.2 for 4:2:2, 6.7 for 4:4:4. The decoder's few MB of its own are not
// counted here.
uint64_t HeifDecodeBytes(uint64_t pixels, bool av1, HeifDecodeForm form = HeifDecodeForm::Rgb);

// While it lives, the pictures this thread's decodes hand the video decoders are held to what
// a decode to `form` holds (RGB outside any).
class HeifDecodeFormScope {
 public:
  explicit HeifDecodeFormScope(HeifDecodeForm form);
  ~HeifDecodeFormScope();
  HeifDecodeFormScope(const HeifDecodeFormScope&) = delete;
  HeifDecodeFormScope& operator=(const HeifDecodeFormScope&) = delete;

 private:
  HeifDecodeForm previous_;
};

// Whether a HEVC stream's picture of this size may be decoded: the gate every picture passes,
// and what its decode (to the form of this thread's scope) holds within the memory limit.
bool HevcPictureSizeAllowed(uint32_t width, uint32_t height);

// How many HEVC streams this thread's decodes have refused for their picture's size so far:
// a decode that fails with more than before failed for that.
uint64_t RefusedHevcStreams();

// Looks up the decoders' own functions that the limits pass calls on. Called where libheif is
// set up; it also keeps the limits in every program that reads HEIF.
void PrepareDecoderLimits();
