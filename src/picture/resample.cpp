// Placeholder until the resample lands: declines every resize.
#include "picture/picture.h"

bool Picture::ScaleTo(int32_t, int32_t, int32_t, Picture*) { return false; }
