// The size gate for the HEVC and AV1 decoders that libheif drives (decoder_limits.cpp).
#pragma once

#include <cstdint>

// Whether a HEVC stream's picture of this size may be decoded: the gate every picture passes.
bool HevcPictureSizeAllowed(uint32_t width, uint32_t height);

// Looks up the decoders' own functions that the limits pass calls on. Called where libheif is
// set up; it also keeps the limits in every program that reads HEIF.
void PrepareDecoderLimits();
