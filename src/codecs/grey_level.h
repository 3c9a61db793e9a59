// The lightness of a palette colour, as the writers that must tell a light entry from a dark
// one (PCX and TIFF bilevel pictures) weigh it.
#pragma once

#include <cstdint>

#include "picture/picture.h"

inline uint32_t GreyLevel(RgbQuad q) { return (306u * q.red + 601u * q.green + 117u * q.blue) / 1024u; }
