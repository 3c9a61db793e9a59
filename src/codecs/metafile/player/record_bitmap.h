// The bitmaps that metafile records carry (a BITMAPINFO and its bits), decoded for drawing.
//
// This is a second DIB decoder beside codecs/bmp/dib.*, kept apart on purpose: that one reads
// a BMP file from a stream into a Picture, with the BMP reader's rules (RLE, alpha, short
// files padded); this one decodes from the bytes of one record into 32-bit pixels for cairo,
// with the player's rules: no RLE, palette indices (usage 1) shown as grey, masks stretched
// to the full 0..255 range, at most limits::kMaxDibPixels pixels, and nothing at all for a
// bitmap whose bits the record does not hold in full.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/metafile/player/player.h"

namespace metafile {

// A decoded device-independent bitmap: top row first, 0x00RRGGBB.
struct Dib {
  int32_t width = 0;
  int32_t height = 0;
  bool bottomUp = true;
  std::vector<uint32_t> pixels;
};

// Decodes a BITMAPINFO (`info`) and its bits. Indexed colours used as palette indices
// (usage 1) come out grey. Nothing for what it does not take (RLE, broken sizes, too big).
std::optional<Dib> DecodeDib(std::span<const uint8_t> info, std::span<const uint8_t> bits, uint32_t usage);
// The same for a BITMAPINFO followed at once by its bits (the WMF way).
std::optional<Dib> DecodePackedDib(std::span<const uint8_t> packed, uint32_t usage);

// The source rectangle of a DIB drawing record in rows counted from the top: `y` counts from
// the bottom row of a bottom-up bitmap, as the DIB records measure it.
Rect DibSourceRect(const Dib& dib, double x, double y, double width, double height);

}  // namespace metafile
