// The EXIF and XMP blocks of a HEIF or AVIF file's primary picture, as libheif finds them:
// the metadata of the phone photos that a copy may keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HeifMetadata {
  std::vector<uint8_t> exif;  // TIFF data, from its byte-order mark on
  std::string xmp;            // the XMP packet
};

// Empty blocks when the file is no HEIF or AVIF, or holds neither; blocks larger than a
// camera writes are left out.
HeifMetadata ReadHeifMetadata(const std::string& path);
