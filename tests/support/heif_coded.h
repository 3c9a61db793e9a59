// HEIF pictures coded in a chosen YCbCr form, and libheif's own RGB decode of a file, for
// the tests of the reader's conversion of the coded planes. Only these tests call libheif
// themselves: the program's writer always codes 4:2:0 in its own matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "picture/picture.h"
#include "support/bytes.h"

namespace support {

struct HeifCoding {
  const char* chroma = "420";  // the encoder's chroma: 420, 422 or 444
  uint16_t matrix = 6;         // H.273 matrix_coefficients
  bool fullRange = true;
  bool avif = false;
};

// The 24-bit picture coded as `coding` says (quality 90), in a HEIC or AVIF file.
Bytes CodedHeif(const Picture& picture, const HeifCoding& coding);

// The file's primary picture as libheif decodes it to 8-bit RGB (turned as the file says):
// red, green, blue bytes, rows packed, top row first; empty on failure.
std::vector<uint8_t> LibheifRgb(const Bytes& file, uint32_t& width, uint32_t& height);

}  // namespace support
