// The ICC profile of a JPEG file: APP2 segments marked "ICC_PROFILE", each holding one numbered
// piece of the profile (a segment holds at most 65519 bytes of it).
#pragma once

#include <cstdint>
#include <vector>

class ByteStream;

// Walks the segments in front of the first scan from the stream's position (the start of the
// file) and puts the profile's pieces together. Empty when the file has none, when a piece is
// missing, repeated or numbered beyond the count, or when the pieces would pass
// limits::kMaxIccProfileBytes. Leaves the position wherever the walk stopped.
std::vector<uint8_t> ScanJpegIccProfile(ByteStream& file);
