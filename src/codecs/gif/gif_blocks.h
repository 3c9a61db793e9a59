// The blocks of a GIF file as both of its readers (the still one, which draws the image asked
// for, and the frames of an animation) and both of its writers walk them: the screen, colour
// tables, image descriptors, image data and the block writer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/gif/gif_lzw.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "picture/picture.h"

namespace gif {

constexpr const char* kWriteFailed = "GIF: write failed";

constexpr int kExtensionIntroducer = 0x21;
constexpr int kImageSeparator = 0x2C;
constexpr int kTrailer = 0x3B;
constexpr int kGraphicControlLabel = 0xF9;
constexpr int kCommentLabel = 0xFE;
constexpr int kApplicationLabel = 0xFF;
constexpr uint32_t kMaxSide = 65535;
using Palette256 = std::array<RgbQuad, 256>;

using bytes::Le16;
using bytes::PutLe16;
using bytes::ReadExactly;

// What stopped an image's data before its last pixel; nullptr when it was whole.
inline const char* ImageDataDamage(LzwDecoder::State state) {
  switch (state) {
    case LzwDecoder::State::kDataEnded: return "GIF: the file ends inside the image data";
    case LzwDecoder::State::kBadCode: return "GIF: a bad code breaks off the image data";
    case LzwDecoder::State::kEndCode: return "GIF: the image data ends before its last row";
    case LzwDecoder::State::kRunning: return nullptr;
  }
  return nullptr;
}

// How much of an image its data gave.
struct ImageDataRead {
  const char* damage = nullptr;  // see ImageDataDamage
  bool anyPixel = true;          // false when the data broke off before its first pixel
};
// A colour table of 2 ^ (bits + 1) red, green, blue triples; false when the file ends inside it.
inline bool ReadColorTable(ByteStream& file, uint8_t packed, Palette256& table, int& count) {
  count = 2 << (packed & 7);
  uint8_t triples[256 * 3];
  if (!ReadExactly(file, triples, size_t(count) * 3)) return false;
  for (int i = 0; i < count; ++i) {
    table[i] = RgbQuad{triples[3 * i + 2], triples[3 * i + 1], triples[3 * i], 0};
  }
  return true;
}

// Up to 2 colours give 1 bit, up to 16 give 4 bits, more give 8 bits.
inline uint32_t BitCountForColors(int colors) { return colors <= 2 ? 1 : colors <= 16 ? 4 : 8; }

inline void SkipToZeroByte(ByteStream& file) {
  for (int byte = file.GetC(); byte > 0; byte = file.GetC()) {
  }
}

struct Screen {
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasGlobalTable = false;
  Palette256 globalTable{};
  int globalCount = 0;
};

struct ImageDescriptor {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  uint8_t packed = 0;

  bool HasLocalTable() const { return packed & 0x80; }
  bool Interlaced() const { return packed & 0x40; }
  // An image of no pixels is nothing to count or draw. One reaching outside the screen is
  // drawn clipped to it.
  bool HasPixels() const { return width > 0 && height > 0; }
  // How many of the image's columns fall on the screen.
  uint32_t VisibleWidth(uint32_t screenWidth) const {
    return left >= screenWidth ? 0 : std::min(width, screenWidth - left);
  }
};

inline bool ReadDescriptor(ByteStream& file, ImageDescriptor& image) {
  uint8_t bytes[9];
  if (!ReadExactly(file, bytes, sizeof bytes)) return false;
  image = ImageDescriptor{Le16(bytes), Le16(bytes + 2), Le16(bytes + 4), Le16(bytes + 6), bytes[8]};
  return true;
}

inline bool ReadScreen(ByteStream& file, Screen& screen) {
  uint8_t header[13];
  if (!ReadExactly(file, header, sizeof header) || std::memcmp(header, "GIF8", 4) != 0) return false;
  screen.width = Le16(header + 6);
  screen.height = Le16(header + 8);
  screen.hasGlobalTable = header[10] & 0x80;
  return !screen.hasGlobalTable || ReadColorTable(file, header[10], screen.globalTable, screen.globalCount);
}

// Rows in the order the image data holds them: four passes for an interlaced image.
inline std::vector<uint32_t> RowOrder(uint32_t height, bool interlaced) {
  std::vector<uint32_t> order;
  order.reserve(height);
  if (!interlaced) {
    for (uint32_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  constexpr uint32_t kStart[] = {0, 4, 2, 1};
  constexpr uint32_t kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

// Decodes one image's data (minimum code size byte and sub-blocks) and hands every row, top
// row counted 0, to onRow. Rows the data does not reach, and all rows of data with a minimum
// code size the decoder does not take, are index 0. The stream ends after the terminator.
template <class OnRow>
inline ImageDataRead DecodeImageRows(ByteStream& file, const ImageDescriptor& image, OnRow&& onRow) {
  const int minCodeSize = file.GetC();
  GifSubBlockReader blocks(file);
  std::unique_ptr<LzwDecoder> decoder;
  if (LzwDecoder::SupportsMinCodeSize(minCodeSize)) decoder = std::make_unique<LzwDecoder>(blocks, minCodeSize);
  std::vector<uint8_t> row(image.width);
  bool decoding = decoder != nullptr;
  ImageDataRead read;
  if (minCodeSize < 0) {  // the file ends where the image data should start
    read.damage = ImageDataDamage(LzwDecoder::State::kDataEnded);
    read.anyPixel = false;
  }
  uint64_t pixels = 0;
  for (uint32_t y : RowOrder(image.height, image.Interlaced())) {
    size_t filled = decoding ? decoder->Read(row.data(), row.size()) : 0;
    pixels += filled;
    if (decoding && filled < row.size()) {
      read.damage = ImageDataDamage(decoder->state());
      read.anyPixel = pixels > 0;
    }
    if (filled < row.size()) {
      decoding = false;
      std::fill(row.begin() + ptrdiff_t(filled), row.end(), uint8_t{0});
    }
    onRow(y, row.data());
  }
  blocks.SkipRest();
  return read;
}

// Passes over an image's data (the LZW minimum code size and the data sub-blocks) to the
// next block. Decoding it would end at the same place, sub-block by sub-block whatever its
// codes say, so the counting scan does not decode: a file of many large frames is counted
// at the speed of reading it.
inline void SkipImageData(ByteStream& file) {
  if (file.GetC() < 0) return;
  GifSubBlockReader(file).SkipRest();
}

// Walks the blocks from the stream's position to the trailer or the end of the file:
// `extension()` after each extension introducer (it reads the rest of the extension),
// `image(descriptor)` after each image descriptor (it reads the image's colour table and data);
// either answers false to end the walk there. Other bytes are passed over.
template <class OnExtension, class OnImage>
void WalkBlocks(ByteStream& file, OnExtension&& extension, OnImage&& image) {
  for (int byte = file.GetC(); byte >= 0 && byte != kTrailer; byte = file.GetC()) {
    if (byte == 0) continue;
    if (byte == kExtensionIntroducer) {
      if (!extension()) return;
      continue;
    }
    if (byte != kImageSeparator) {
      SkipToZeroByte(file);
      continue;
    }
    ImageDescriptor descriptor;
    if (!ReadDescriptor(file, descriptor) || !image(descriptor)) return;
  }
}

// Passes over a local colour table; false when the file ends inside it.
inline bool SkipLocalTable(ByteStream& file, const ImageDescriptor& image) {
  if (!image.HasLocalTable()) return true;
  Palette256 table;
  int count;
  return ReadColorTable(file, image.packed, table, count);
}

// What a graphic control extension says of the image that follows it.
struct GraphicControl {
  int32_t transparentIndex = -1;
  uint16_t delay = 0;  // in hundredths of a second
  uint8_t disposal = 0;
};

// What a walk over the whole file finds before any image is decoded.
struct ImageScan {
  int32_t count = 0;         // images with pixels
  ImageDescriptor first;     // the first of them
  int32_t plays = 1;         // how often an animation plays: 1 without the loop extension, 0 for ever
  bool transparent = false;  // some image has a transparent index, or the first leaves the screen uncovered
};

// Reads an extension after its introducer: a graphic control into `control`, the loop
// extension (NETSCAPE2.0 or ANIMEXTS1.0, its sub-block 1 holding the repetitions after the
// first play) into `plays`; every other one, and the rest of these, is passed over sub-block by
// sub-block. False when the file ends at the label.
inline bool ReadExtension(ByteStream& file, GraphicControl& control, int32_t& plays) {
  const int label = file.GetC();
  if (label < 0) return false;
  int length = file.GetC();
  if (length <= 0) return true;  // the terminator came at once, or the file ended
  uint8_t bytes[255];
  if (!ReadExactly(file, bytes, size_t(length))) return true;
  if (label == kGraphicControlLabel && length == 4) {
    control.transparentIndex = (bytes[0] & 1) ? bytes[3] : -1;
    control.delay = Le16(bytes + 1);
    control.disposal = uint8_t((bytes[0] >> 2) & 7);
  } else if (label == kApplicationLabel && length == 11 &&
             (std::memcmp(bytes, "NETSCAPE2.0", 11) == 0 || std::memcmp(bytes, "ANIMEXTS1.0", 11) == 0)) {
    length = file.GetC();
    if (length <= 0) return true;
    if (!ReadExactly(file, bytes, size_t(length))) return true;
    if (length >= 3 && bytes[0] == 1) {
      const int32_t repeats = Le16(bytes + 1);
      plays = repeats == 0 ? 0 : std::min<int32_t>(repeats + 1, 65535);
    }
  }
  GifSubBlockReader(file).SkipRest();
  return true;
}

// Counts the images that have pixels, from the current position to the trailer or the end,
// and returns to that position. A screen of 0 x 0 takes the size of the first image.
inline ImageScan ScanImages(ByteStream& file, Screen& screen) {
  ImageScan scan;
  const int32_t start = file.Tell();
  GraphicControl control;
  bool sawImage = false;
  WalkBlocks(
      file, [&] { return ReadExtension(file, control, scan.plays); },
      [&](const ImageDescriptor& image) {
        if (!SkipLocalTable(file, image)) return false;
        if (!sawImage && screen.width == 0 && screen.height == 0) {
          screen.width = image.width;
          screen.height = image.height;
        }
        sawImage = true;
        if (image.HasPixels()) {
          if (scan.count == 0) {
            scan.first = image;
            scan.transparent = image.left > 0 || image.top > 0 || image.left + image.width < screen.width ||
                               image.top + image.height < screen.height;
          }
          scan.transparent = scan.transparent || control.transparentIndex >= 0;
          ++scan.count;
        }
        control = GraphicControl{};
        SkipImageData(file);
        return true;
      });
  file.Seek(start, SEEK_SET);
  return scan;
}

class GifWriter {
 public:
  explicit GifWriter(ByteStream& file) : file_(file) {}

  void Bytes(const uint8_t* bytes, size_t count) { ok_ = file_.Write(bytes, 1, count) == count && ok_; }
  void Byte(uint8_t byte) { ok_ = file_.PutC(byte) && ok_; }

  void Header(uint32_t width, uint32_t height, uint8_t packed) {
    uint8_t bytes[13] = {'G', 'I', 'F', '8', '9', 'a'};
    PutLe16(bytes + 6, width);
    PutLe16(bytes + 8, height);
    bytes[10] = packed;
    Bytes(bytes, sizeof bytes);
  }

  void ColorTable(const Picture& picture, uint32_t entries) {
    std::vector<uint8_t> triples(3 * size_t(entries));
    for (uint32_t i = 0; i < entries; ++i) {
      const RgbQuad c = picture.PaletteEntry(uint8_t(i));
      triples[3 * i] = c.red;
      triples[3 * i + 1] = c.green;
      triples[3 * i + 2] = c.blue;
    }
    Bytes(triples.data(), triples.size());
  }

  void GraphicControl(int32_t transparentIndex, uint8_t disposal, uint32_t delay) {
    uint8_t bytes[8] = {0x21, 0xF9, 0x04};
    bytes[3] = uint8_t((transparentIndex != -1 ? 1 : 0) + (disposal & 7) * 4);
    PutLe16(bytes + 4, delay);
    bytes[6] = uint8_t(transparentIndex);
    Bytes(bytes, sizeof bytes);
  }

  void Descriptor(uint32_t left, uint32_t top, uint32_t width, uint32_t height, uint8_t packed) {
    uint8_t bytes[10] = {kImageSeparator};
    PutLe16(bytes + 1, left);
    PutLe16(bytes + 3, top);
    PutLe16(bytes + 5, width);
    PutLe16(bytes + 7, height);
    bytes[9] = packed;
    Bytes(bytes, sizeof bytes);
  }

  // The rows of an 8-bit or smaller picture, top row first, LZW coded.
  void ImageData(const Picture& picture, int minCodeSize) {
    Byte(uint8_t(minCodeSize));
    LzwEncoder encoder(file_, minCodeSize);
    const int32_t width = picture.Width();
    std::vector<uint8_t> row(static_cast<size_t>(width));
    for (int32_t y = picture.Height() - 1; y >= 0; --y) {
      if (picture.BitCount() == 8) {
        encoder.Put(picture.RowStart(y), size_t(width));
        continue;
      }
      for (int32_t x = 0; x < width; ++x) row[size_t(x)] = picture.RawIndexAt(x, y);
      encoder.Put(row.data(), row.size());
    }
    ok_ = encoder.Finish() && ok_;
  }

  bool Finish(Picture& view) {
    Byte(kTrailer);
    if (!ok_) view.SetLastError(kWriteFailed);
    return ok_;
  }

 private:
  ByteStream& file_;
  bool ok_ = true;
};


}  // namespace gif
