// Decimal numbers as the text headers of PNM and PGX write them.
#pragma once

#include <cstdint>

#include "codecs/io/buffered_reader.h"

namespace components {

// Reads a decimal number: leading white space (and, with `skipComments`, PNM's '#' comments)
// skipped. False when no digit comes, the number exceeds `limit`, or something other than
// white space (or a comment) follows it.
bool ReadDecimal(BufferedReader& in, bool skipComments, uint32_t limit, uint32_t& value);

}  // namespace components
