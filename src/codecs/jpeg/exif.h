// The small EXIF reader the JPEG reader runs before decoding: it walks the sections in
// front of the first scan and pulls the resolution and the orientation out of the EXIF
// segment (codecs/io/exif.h).
#pragma once

#include "codecs/io/exif.h"

class ByteStream;

// Scans from the stream's current position; leaves the position wherever the scan stopped.
ExifResolution ScanExif(ByteStream& file);
