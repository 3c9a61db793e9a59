// A picture's EXIF and XMP blocks, as its file held them: they ride on the Picture from the
// reader to the copy's writer, as the ICC profile does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MetadataBlocks {
  std::vector<uint8_t> exif;  // TIFF data, from its byte-order mark on; empty for none
  std::string xmp;            // the XMP packet; empty for none
  bool Empty() const { return exif.empty() && xmp.empty(); }
};
