// The GIF writers beside the one of the format table.
#pragma once

#include "codecs/io/byte_stream.h"
#include "picture/picture.h"

// A true-colour picture (24 bits, an alpha plane or none) as one GIF image: quantised to one
// palette of at most 256 colours with dithering.
bool WriteTrueColourGif(Picture& view, ByteStream& file);
// A true-colour picture as a mosaic of 17 x 15 tiles, each with its own palette, so that no
// colour is lost (at the price of a file browsers paint tile by tile).
bool WriteGifMosaic(Picture& view, ByteStream& file);
