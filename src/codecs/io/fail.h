// The one way a reader or writer gives up: the text goes to the picture's lastError and the
// answer is false, so that `return Fail(handler, kText);` ends the read.
#pragma once

#include "picture/picture.h"

inline bool Fail(Picture& picture, const char* text) {
  picture.SetLastError(text);
  return false;
}

// The same for a refusal several readers share (picture/status.h).
inline bool Fail(Picture& picture, status::Code status) {
  picture.Refuse(status);
  return false;
}
