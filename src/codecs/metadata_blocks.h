// EXIF and XMP blocks that a writer puts into the file it encodes, for the formats whose
// metadata the shrink run cannot write into the encoded bytes afterwards (HEIF, AVIF and
// JPEG XL). The blocks arrive ready: the writer stores them as they are.
#pragma once

#include <cstdint>

#include "picture/metadata_blocks.h"

class Picture;
class ByteStream;

// A writer that stores the blocks along with the picture; it fails as the plain writer does,
// and also when the library refuses a block.
using MetadataWriter = bool (*)(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks);

bool WriteHeifWithMetadata(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks);
bool WriteJxlWithMetadata(Picture& view, ByteStream& file, int32_t id, const MetadataBlocks& blocks);
