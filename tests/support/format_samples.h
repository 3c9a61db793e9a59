// What tests give each format of the format table: the kind of picture its writer takes and
// what comes back. Tests that hold for every format take their rows from the table and their
// pictures from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace support {

enum class SampleKind {
  Colour,    // 24 bits
  Palette,   // 8 bits, a palette of distinct colours
  Palette4,  // 4 bits, a palette of distinct colours
  Grey,      // 8 bits, identity grey
  Mono,      // 1 bit, black and white
};

struct FormatSample {
  int32_t id;
  SampleKind kind;       // the picture its writer is given
  bool exact;            // that picture reads back pixel for pixel
  bool lossy;            // its coder gives up detail for size at every setting
  int32_t recognisedAs;  // the type id recognition gives the written file
};

// The sample of a format of the table; a format without one is written from a true-colour
// picture, and fails the check that every format has its sample.
FormatSample SampleFor(int32_t id);
bool HasSample(int32_t id);

// Every id of the format table, in its order; those whose format can be written.
std::vector<int32_t> FormatIds();
std::vector<int32_t> WritableFormatIds();
// For a format of the table without a writer, the text a write fails with; null otherwise.
const char* WriteRefusal(int32_t id);

// The table's name of the format, for test names.
std::string FormatName(int32_t id);

// A smooth picture of the kind: a shrink keeps its mean level and neighbouring colours.
void DrawSample(Picture& p, SampleKind kind, int32_t width, int32_t height);

}  // namespace support
