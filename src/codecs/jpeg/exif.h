// The small EXIF reader the JPEG reader runs before decoding: it walks the sections in
// front of the first scan and pulls the resolution and the orientation out of the EXIF
// segment. Nothing outside a segment's TIFF data is ever read.
#pragma once

#include <cstdint>
#include <span>

class ByteStream;

struct ExifResolution {
  bool present = false;  // the last EXIF segment met was parsed without error
  float xResolution = 0.0f;
  float yResolution = 0.0f;
  float unitFactor = 0.0f;  // inches per resolution unit
  // Orientation tag of the first directory (1 to 8 by TIFF 6.0); 0 when not met.
  int32_t orientation = 0;
};

// Scans from the stream's current position; leaves the position wherever the scan stopped.
ExifResolution ScanExif(ByteStream& file);

// Parses one APP1 payload (starting with "Exif\0\0"). Values met are stored into `values`
// as they are found; the result tells whether every directory that had to be read was.
bool ParseExifSegment(std::span<const uint8_t> payload, ExifResolution& values);
