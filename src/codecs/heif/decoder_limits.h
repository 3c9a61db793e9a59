// The size gate for the HEVC and AV1 decoders that libheif drives (decoder_limits.cpp).
#pragma once

#include <cstdint>

// What libheif and the video decoder under it hold at once while they decode a picture of
// `pixels` whole to 8-bit RGB: the decoder's frame, its copies and tables, libheif's copy of
// the planes and the RGB picture. Measured with libheif 1.15 on photos of 48 to 81 MP: 6.3 to
// 7.4 bytes a pixel through libde265 (HEVC), 7.8 through dav1d (AV1). The decoder's few MB of
// its own are not counted here.
uint64_t HeifDecodeBytes(uint64_t pixels, bool av1);

// Whether a HEVC stream's picture of this size may be decoded: the gate every picture passes,
// and what its decode holds within the memory limit.
bool HevcPictureSizeAllowed(uint32_t width, uint32_t height);

// How many HEVC streams this thread's decodes have refused for their picture's size so far:
// a decode that fails with more than before failed for that.
uint64_t RefusedHevcStreams();

// Looks up the decoders' own functions that the limits pass calls on. Called where libheif is
// set up; it also keeps the limits in every program that reads HEIF.
void PrepareDecoderLimits();
