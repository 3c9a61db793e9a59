// For writers whose paletted layouts cannot hold opacity per pixel: the picture in true colour,
// so that its alpha plane can be written beside the colours instead of being lost.
#pragma once

#include "picture/picture.h"

// `to` becomes a 24-bit copy of the paletted `from` (its settings, colours and alpha plane);
// false when memory runs out.
bool TrueColourCopy(const Picture& from, Picture& to);
