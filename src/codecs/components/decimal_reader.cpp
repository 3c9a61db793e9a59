#include "codecs/components/decimal_reader.h"

namespace components {

bool ReadDecimal(BufferedReader& in, bool skipComments, uint32_t limit, uint32_t& value) {
  int c = in.Next();
  for (;;) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      c = in.Next();
    } else if (skipComments && c == '#') {
      while (c != -1 && c != '\n' && c != '\r') c = in.Next();
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + uint64_t(c - '0');
    if (v > limit) return false;
    c = in.Next();
  }
  // The one character after the number is part of the header (the single white space that
  // ends a PNM header before binary samples); anything else there is malformed.
  if (c != -1 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' &&
      !(skipComments && c == '#')) {
    return false;
  }
  if (skipComments && c == '#') {
    while (c != -1 && c != '\n' && c != '\r') c = in.Next();
  }
  value = uint32_t(v);
  return true;
}

}  // namespace components
