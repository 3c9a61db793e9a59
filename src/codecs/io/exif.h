// EXIF's TIFF data, as a JPEG APP1 segment or another format's EXIF block holds it: the
// resolution and the orientation a reader needs. Nothing outside the TIFF data is ever read.
#pragma once

#include <cstdint>
#include <span>

struct ExifResolution {
  bool present = false;  // the last EXIF segment met was parsed without error
  float xResolution = 0.0f;
  float yResolution = 0.0f;
  float unitFactor = 0.0f;  // inches per resolution unit
  // Orientation tag of the first directory (1 to 8 by TIFF 6.0); 0 when not met.
  int32_t orientation = 0;
};

// Parses one APP1 payload (starting with "Exif\0\0"). Values met are stored into `values`
// as they are found; the result tells whether every directory that had to be read was.
bool ParseExifSegment(std::span<const uint8_t> payload, ExifResolution& values);
