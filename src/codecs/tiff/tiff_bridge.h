// libtiff over the caller's ByteStream (client procedures, no memory mapping), shared by the
// TIFF reader and writer: the bridge, libtiff's messages, and the format's settings word.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/io/byte_stream.h"
#include "codecs/io/unique_handle.h"

namespace tiff_io {

// What libtiff says while the pixels are decoded: a decoder that meets damaged or missing
// data often says so and carries on with made-up rows, so its complaint is what tells that
// the picture is damaged.
struct PixelMessages {
  bool listening = false;
  int count = 0;
  std::string first;
};

// TIFF offsets count from the TIFF's first byte: the bridge counts from where the stream
// stood when libtiff was opened.
struct TiffBridge {
  ByteStream* file;
  int64_t start;
  PixelMessages pixelMessages{};
  // libtiff's first error outside the pixels (while it opens the file, say), for a refusal.
  std::string firstError{};
};

TiffBridge& BridgeOf(thandle_t handle);
toff_t BridgeSize(thandle_t handle);

using TiffHandle = UniqueHandle<TIFF, TIFFClose>;

// libtiff's messages never reach the terminal: a failed read or write is reported through
// lastError alone, and warnings are no failure. While pixels are decoded, errors and the JPEG
// decoder's warnings (a premature end, corrupt data) are noted in the bridge: they mean damage.
TiffHandle OpenTiff(TiffBridge& bridge, const char* mode);

// Why a file could not be opened for reading: a first directory past the end of the file (cut
// short: writers often put the directory after the pixels), or libtiff's own complaint.
std::string OpenRefusal(TiffBridge& bridge);

// A zeroed buffer for libtiff's strips, tiles and rows, held to the TIFF buffer ceiling;
// null beyond it or when memory runs out.
std::unique_ptr<uint8_t[]> AllocateZeroed(uint64_t bytes);

// The format's word in a Picture's settings, at the slot the format table gives it.
size_t TiffSlot();

}  // namespace tiff_io
