// Turning a decoded picture upright as an EXIF or TIFF Orientation value (1 to 8) says.
#pragma once

#include <cstdint>

#include "picture/picture.h"

// Values outside 2 to 8 leave the picture as it is.
void TurnUpright(Picture& picture, int32_t orientation);
