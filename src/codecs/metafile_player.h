// A small metafile player on cairo: Windows metafiles (WMF) and enhanced metafiles (EMF) are
// both played through one drawing model (device context state, object table, paths in canvas
// pixels), so the two record sets only differ in how their bytes are decoded.
//
// Everything here takes bytes from an untrusted file: record decoders check every size,
// count and offset against the record before use, and the model clamps what reaches cairo.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace metafile {

struct Rect {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// Receives the played canvas one row at a time, top row first, pixels as 0x00RRGGBB.
using RowSink = std::function<void(int32_t topRow, const uint32_t* pixels)>;

// Plays the records of a Windows metafile (starting with its 18-byte header) so that the
// logical rectangle `bounds` (the placeable header's box) fills a width x height canvas.
// False only when the canvas itself cannot be made; damaged records end the playback.
bool PlayWmf(std::span<const uint8_t> metafile, const Rect& bounds, int32_t width, int32_t height,
             const RowSink& takeRow);

// Plays an enhanced metafile (starting with its header record) so that its picture frame
// fills a width x height canvas.
bool PlayEmf(std::span<const uint8_t> metafile, int32_t width, int32_t height, const RowSink& takeRow);

}  // namespace metafile
