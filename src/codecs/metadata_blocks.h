// EXIF and XMP blocks that a writer puts into the file it encodes, for the formats whose
// metadata the shrink run cannot write into the encoded bytes afterwards (HEIF, AVIF and
// JPEG XL). The blocks arrive ready: the writer stores them as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Picture;
class ByteStream;

struct MetadataBlocks {
  std::vector<uint8_t> exif;  // TIFF data, from its byte-order mark on; empty for none
  std::string xmp;            // the XMP packet; empty for none
  bool Empty() const { return exif.empty() && xmp.empty(); }
};

// A writer that stores the blocks along with the picture; it fails as the plain writer does,
// and also when the library refuses a block.
using MetadataWriter = bool (*)(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks);

bool WriteHeifWithMetadata(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks);
bool WriteJxlWithMetadata(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks);
