// A small metafile player on cairo: WMF and EMF records are both played through one drawing
// model (device context state, object table, paths in canvas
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

enum class PlayResult {
  kPlayed,          // damaged records end the playback; what came before them is drawn
  kNoCanvas,        // the canvas itself could not be made
  kTooMuchDrawing,  // the records asked for more drawing work than one file may have
};

// Plays the records of a WMF (starting with its 18-byte header) so that the
// logical rectangle `bounds` (the placeable header's box) fills a width x height canvas.
PlayResult PlayWmf(std::span<const uint8_t> metafile, const Rect& bounds, int32_t width, int32_t height,
                   const RowSink& takeRow);

// Plays an enhanced metafile (starting with its header record) so that its picture frame
// fills a width x height canvas.
PlayResult PlayEmf(std::span<const uint8_t> metafile, int32_t width, int32_t height, const RowSink& takeRow);

}  // namespace metafile
