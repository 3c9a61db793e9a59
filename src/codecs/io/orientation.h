// Turning a decoded picture upright as an EXIF or TIFF Orientation value (1 to 8) says.
#pragma once

#include <cstdint>

#include "picture/picture.h"

// Values outside 2 to 8 leave the picture as it is. Orientations 5 to 8 swap the sides, and
// the horizontal and vertical resolutions with them.
void TurnUpright(Picture& picture, int32_t orientation);

// Swaps the picture's horizontal and vertical resolutions when `orientation` (1 to 8, TIFF
// 6.0 meanings) turns it by a quarter: the upright picture's rows are the stored columns.
void TurnResolution(Picture& picture, int32_t orientation);
