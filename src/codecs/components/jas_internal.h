// Shared pieces of the JPEG 2000 family reader and writer (JP2, JPEG 2000 code stream, PGX,
// PNM, Sun raster): the component model every kind is read into, the rule that turns
// components into a Picture, a buffered byte reader and the per-kind coders.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "picture/picture.h"

namespace jas {

inline constexpr int kMaxComponents = 64;

// One component as a coder describes it before any sample is read.
struct ComponentInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int precision = 8;  // 1 to 16 for our own coders, up to 38 from OpenJPEG (refused above 31)
  bool isSigned = false;
};

// Turns components into a Picture: three equal components make a 24-bit Picture, otherwise
// component frameIndex becomes a grey Picture. Coders announce their components with Begin
// and then hand over samples, top row first, with Put.
class PictureBuilder {
 public:
  explicit PictureBuilder(Picture& handler) : picture_(handler) {}

  // Checks the layout and creates the Picture. `kindId` is the id of the kind found in the
  // content (the type of an RGB result), `idAsked` the id the caller asked for (the type
  // of a grey result). False with the text in the handler's lastError.
  bool Begin(std::span<const ComponentInfo> components, int32_t kindId, int32_t idAsked);

  // Whether samples of this component end up in the Picture (coders may skip the others).
  bool Wants(int component) const { return rgb_ ? component < 3 : component == chosen_; }

  // Stores one sample of a component; (x, y) counts from the top left of that component.
  // Samples of unwanted components and outside the component are ignored.
  void Put(int component, uint32_t x, uint32_t y, int32_t value) {
    if (!Wants(component)) return;
    const Level& level = levels_[rgb_ ? component : 0];
    if (x >= level.width || y >= level.height) return;
    const uint8_t stored = level.Map(value);
    const int32_t row = int32_t(level.height - 1 - y);
    if (rgb_) {
      picture_.RowStart(row)[3 * size_t(x) + size_t(2 - component)] = stored;
    } else {
      picture_.RawPutIndex(int32_t(x), row, stored);
    }
  }

 private:
  // Maps a component's sample range onto the Picture's levels.
  struct Level {
    uint32_t width = 0;
    uint32_t height = 0;
    int precision = 8;
    int32_t offset = 0;    // moves signed samples into 0 .. 2^precision - 1
    int32_t maximum = 255;  // 2^precision - 1
    int targetBits = 8;    // bits of the stored value: 8 for RGB, the grey Picture's bit count
    uint8_t Map(int32_t value) const;
  };

  Picture& picture_;
  bool rgb_ = false;
  int chosen_ = 0;
  Level levels_[3];
};

// Reads a ByteStream through a buffer: our own coders read byte by byte.
class BufferedReader {
 public:
  explicit BufferedReader(ByteStream& file) : file_(file), buffer_(65536) {}
  // The next byte, or -1 at the end of the file.
  int Get() {
    if (position_ == filled_ && !Refill()) return -1;
    return buffer_[position_++];
  }
  // Copies n bytes; false when the file ends first.
  bool Read(uint8_t* out, size_t n);
  // Bytes left in the file after what was consumed; -1 when the stream cannot tell. Lets a
  // coder refuse a header that promises more samples than the file holds before creating
  // the Picture.
  int64_t Remaining();

 private:
  bool Refill();
  ByteStream& file_;
  std::vector<uint8_t> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
};

// Reads a decimal number as the text headers of PNM and PGX write it: leading white space
// (and, for PNM, '#' comments) skipped. False when no digit comes or it exceeds `limit`.
bool ReadDecimal(BufferedReader& in, bool skipComments, uint32_t limit, uint32_t& value);

// The kinds' coders. Readers start at the stream's position, after the kind was found from
// the first bytes; writers get a Picture that is 24-bit or identity grey.
bool ReadOpenJpeg(Picture& handler, ByteStream& file, int32_t kindId, int32_t idAsked);
bool WriteOpenJpeg(Picture& view, ByteStream& file, int32_t kindId);
bool ReadPgx(Picture& handler, ByteStream& file, int32_t idAsked);
bool WritePgx(Picture& view, ByteStream& file);
bool ReadPnm(Picture& handler, ByteStream& file, int32_t idAsked);
bool WritePnm(Picture& view, ByteStream& file);
bool ReadSunRaster(Picture& handler, ByteStream& file, int32_t idAsked);
bool WriteSunRaster(Picture& view, ByteStream& file);

// Texts shared by the kinds.
inline constexpr const char* kCannotLoad = "error: cannot load image data";
inline constexpr const char* kCannotEncode = "error: cannot encode image";
inline constexpr const char* kCannotAllocate = "error : can't allocate memory";

// Writes all bytes or reports false.
inline bool WriteAll(ByteStream& file, const void* data, size_t n) {
  return n == 0 || file.Write(data, 1, n) == n;
}

}  // namespace jas
