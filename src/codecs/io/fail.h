// The one way a reader or writer gives up: the text goes to the picture's lastError and the
// answer is false, so that `return Fail(handler, kText);` ends the read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "picture/picture.h"
#include "picture/size_gate.h"

inline bool Fail(Picture& picture, const char* text) {
  picture.SetLastError(text);
  return false;
}

// The same for a refusal several readers share (picture/status.h).
inline bool Fail(Picture& picture, status::Code status) {
  picture.Refuse(status);
  return false;
}

// A picture whose decoder would hold more than the memory limit (the library's buffers can be
// several times the picture): what it would hold, so that the refusal names the real cost.
inline bool FailDecoderTooLarge(Picture& picture, const char* decoder, uint64_t bytes) {
  char text[160];
  std::snprintf(text, sizeof text, "%s would hold %.0f MiB for this picture, more than the %.0f MiB a picture may take",
                decoder, double(bytes) / 1048576.0, double(PictureMemoryLimit()) / 1048576.0);
  picture.SetLastError(text);
  return false;
}
