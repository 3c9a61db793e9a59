// The rest of a stream read into memory, for libraries that decode from one block of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ByteStream;

// Reads from the stream's position to its end. False when more than `maxBytes` follow (a
// stream that cannot tell its size is read in steps and stopped there) or nothing does.
bool ReadRestOfStream(ByteStream& file, uint64_t maxBytes, std::vector<uint8_t>& bytes);

// Writes all the bytes; false when the stream took fewer.
bool WriteAll(ByteStream& file, const uint8_t* data, size_t size);
