// The coders of the component formats (JP2, JPEG 2000 code stream, PGX, PNM, Sun raster) and
// the texts they share. Readers start at the stream's position, after the kind was found from
// the first bytes; writers get a Picture that is 24-bit or identity grey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/io/byte_stream.h"
#include "codecs/row_reader.h"
#include "picture/picture.h"

namespace components {

bool ReadOpenJpeg(Picture& handler, ByteStream& file, int32_t kindId, int32_t idAsked);
bool WriteOpenJpeg(Picture& view, ByteStream& file, int32_t kindId);
bool ReadPgx(Picture& handler, ByteStream& file, int32_t idAsked);
bool WritePgx(Picture& view, ByteStream& file);
bool ReadPnm(Picture& handler, ByteStream& file, int32_t idAsked);
bool WritePnm(Picture& view, ByteStream& file);
// The PNM and PGX rows in order (ComponentRows), for the shrinking read.
std::unique_ptr<RowReader> OpenPnmRows(ByteStream& file, const Picture& settings, int32_t idAsked, RowAnswer& answer);
std::unique_ptr<RowReader> OpenPgxRows(ByteStream& file, const Picture& settings, int32_t idAsked, RowAnswer& answer);
bool ReadSunRaster(Picture& handler, ByteStream& file, int32_t idAsked);
bool WriteSunRaster(Picture& view, ByteStream& file);

// Texts shared by the kinds.
inline constexpr const char* kBadHeader = "the header is damaged or cut short";
inline constexpr status::Code kEndsEarly = status::kEndsBeforeItsPixels;
inline constexpr const char* kRowUnreadable = "a row cannot be read: the file ends early or holds no samples there";
inline constexpr const char* kBadPrecision = "a component of 0 bits, or of more than 31";
inline constexpr const char* kCannotEncode = "error: cannot encode image";
inline constexpr const char* kTooManyComponents = "more than 64 components";
inline constexpr const char* kWrongFrame = "the file holds no such component";
inline constexpr const char* kCannotRewind = "the file cannot be read again from its start";

// Writes all bytes or reports false.
inline bool WriteAll(ByteStream& file, const void* data, size_t n) {
  return n == 0 || file.Write(data, 1, n) == n;
}

}  // namespace components
