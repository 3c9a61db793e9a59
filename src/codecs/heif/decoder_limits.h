// The size gate for the HEVC and AV1 decoders that libheif drives (decoder_limits.cpp).
#pragma once

#include <cstdint>

// Whether a HEVC stream's picture of this size may be decoded: the gate every picture passes.
bool HevcPictureSizeAllowed(uint32_t width, uint32_t height);

// How many HEVC streams this thread's decodes have refused for their picture's size so far:
// a decode that fails with more than before failed for that.
uint64_t RefusedHevcStreams();

// Looks up the decoders' own functions that the limits pass calls on. Called where libheif is
// set up; it also keeps the limits in every program that reads HEIF.
void PrepareDecoderLimits();
