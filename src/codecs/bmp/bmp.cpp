// BMP files: every information header size in use (the 12-byte core header, the 40-byte
// header, the 64-byte header and the longer V4/V5 headers), RLE8 and RLE4, 16 and 32 bits
// with channel masks, top-down rows. Uncompressed files are also shrunk while they are read,
// row by row from the top. Written back uncompressed in the picture's own bit count, or as
// 32 bits when it has an alpha plane.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "codecs/bmp/dib.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/resolution.h"
#include "codecs/io/true_colour.h"
#include "codecs/picture_files.h"
#include "codecs/row_reader.h"
#include "picture/size_gate.h"

namespace {

constexpr const char* kNotBmp = "Not a BMP";
constexpr const char* kBadInfo = "BMP: the information header is cut short, or of a size or bit count it does not know";
constexpr const char* kCompressionNotSupported =
    "BMP: a compression other than none, RLE8 or RLE4 in a picture of 8 bits or less";
constexpr const char* kUnknownCompression =
    "BMP: a compression other than none (or bit fields at 32 bits) in a picture of 24 or 32 bits";
constexpr status::Code kNoMemory = status::kInsufficientMemory;
constexpr const char* kNoPixelData = "BMP: the file ends before its pixel data";
constexpr const char* kEndsEarly = "BMP: the file ends before the last row of pixels";

// How much of the pixel data the file held.
enum class PixelData { Whole, Partial, None };

PixelData Supplied(size_t got, size_t wanted) {
  if (got >= wanted) return PixelData::Whole;
  return got == 0 ? PixelData::None : PixelData::Partial;
}

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kOs2HeaderSize = 64;
constexpr uint32_t kRgb = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;

// What the headers say about the file, once they have been checked.
struct BmpLayout {
  BitmapInfoHeader info;
  uint32_t dataOffset = 0;  // 0: the pixels follow the palette
  bool coreHeader = false;
  bool topDown = false;
  uint32_t height = 0;  // rows, whatever the storage order
  std::array<uint32_t, 3> masks{};  // red, green, blue
  bool haveMasks = false;
  uint32_t alphaMask = 0;  // only the longer headers carry one
};

bool KnownBitCount(uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

constexpr uint32_t kHeaderSizeWithAlphaMask = 56;

// The sizes of the longer Windows headers (V2, V3, V4, V5): read like the 40-byte one.
bool IsWindowsHeaderSize(uint32_t size) { return size == 52 || size == 56 || size == 108 || size == 124; }

// Stride x height as the acceptance rule of other longer headers needs it; nothing for a
// height that is not positive.
std::optional<uint64_t> StoredImageSize(const BitmapInfoHeader& h) {
  if (h.biHeight <= 0) return std::nullopt;
  auto row = checked::RowBytes(uint32_t(h.biWidth), h.biBitCount, 4);
  if (!row) return std::nullopt;
  return checked::Mul(*row, uint64_t(h.biHeight));
}

// The three masks that follow a 40-byte header, or that a longer header carries at its bytes
// 40 to 51 (and from 56 bytes on, the alpha mask at 52 to 55). Returns the bytes consumed.
uint32_t ReadMasks(ByteStream& file, BmpLayout& layout, bool withAlpha) {
  uint8_t raw[16] = {};
  const uint32_t count = withAlpha ? 16 : 12;
  dib::ReadSome(file, raw, count);
  for (int i = 0; i < 3; ++i) layout.masks[i] = bytes::Le32(raw + 4 * i);
  if (withAlpha) layout.alphaMask = bytes::Le32(raw + 12);
  layout.haveMasks = true;
  return count;
}

// Reads the information header and leaves the stream at its end (after the masks of a 40-byte
// header with bit fields).
bool ReadInfoHeader(Picture& handler, ByteStream& file, BmpLayout& layout) {
  uint8_t raw[dib::kInfoHeaderSize];
  if (!bytes::ReadExactly(file, raw, sizeof raw)) return Fail(handler, kBadInfo);
  BitmapInfoHeader h = dib::ParseInfoHeader(raw);
  const bool masksFollow = h.biCompression == kBitFields && (h.biBitCount == 16 || h.biBitCount == 32);
  if (h.biSize == kCoreHeaderSize) {
    h = BitmapInfoHeader{};
    h.biSize = kCoreHeaderSize;
    h.biWidth = bytes::Le16(raw + 4);
    h.biHeight = bytes::Le16(raw + 6);
    h.biPlanes = bytes::Le16(raw + 8);
    h.biBitCount = bytes::Le16(raw + 10);
    layout.coreHeader = true;
    file.Seek(-int32_t(dib::kInfoHeaderSize - kCoreHeaderSize), SEEK_CUR);
  } else if (h.biSize == dib::kInfoHeaderSize) {
    if (masksFollow) ReadMasks(file, layout, false);
  } else if (h.biSize == kOs2HeaderSize) {
    dib::Skip(file, kOs2HeaderSize - dib::kInfoHeaderSize);
  } else if (h.biSize > dib::kInfoHeaderSize) {
    // A header of another size is taken only when it describes whole uncompressed rows: data
    // that is no bitmap at all could otherwise pass for a bare header.
    const auto needed = StoredImageSize(h);
    if (!IsWindowsHeaderSize(h.biSize) &&
        (!needed || h.biSizeImage < *needed || h.biPlanes != 1 || h.biClrUsed != 0))
      return Fail(handler, kBadInfo);
    // The longer headers begin as the 40-byte one and are read like it; their masks sit
    // inside them; the palette (if any) and the pixels come after the whole header whatever
    // the compression.
    uint64_t rest = h.biSize - dib::kInfoHeaderSize;
    if (masksFollow) {
      const uint32_t used = ReadMasks(file, layout, h.biSize >= kHeaderSizeWithAlphaMask);
      rest = rest > used ? rest - used : 0;
    }
    dib::Skip(file, rest);
  } else {
    return Fail(handler, kBadInfo);
  }
  if (!KnownBitCount(h.biBitCount)) return Fail(handler, kBadInfo);
  if (h.biSizeImage == 0) {
    const uint64_t stride = StrideFor(uint32_t(h.biWidth), h.biBitCount);
    h.biSizeImage = uint32_t(stride * uint32_t(std::abs(int64_t(h.biHeight))));
  }
  if (h.biClrUsed == 0 && h.biBitCount <= 8) h.biClrUsed = 1u << h.biBitCount;
  layout.info = h;
  layout.topDown = h.biHeight < 0;
  layout.height = uint32_t(std::abs(int64_t(h.biHeight)));
  return true;
}

// Refuses the compressions that a bit count cannot have before anything is allocated.
bool CheckCompression(Picture& handler, const BitmapInfoHeader& h) {
  const uint32_t c = h.biCompression;
  switch (h.biBitCount) {
    case 1:
    case 4:
    case 8:
      return c == kRgb || c == kRle8 || c == kRle4 ? true : Fail(handler, kCompressionNotSupported);
    case 24:
      return c == kRgb ? true : Fail(handler, kUnknownCompression);
    case 32:
      return c == kRgb || c == kBitFields ? true : Fail(handler, kUnknownCompression);
    default:
      return true;  // 16 bits: any compression other than bit fields means 5-5-5
  }
}

// RLE8 and RLE4: rows from the bottom; whatever would land outside the picture is dropped.
PixelData DecodeRle(ByteStream& file, Picture& picture, bool fourBit) {
  const int64_t width = picture.Width(), height = picture.Height();
  int64_t x = 0, y = 0;
  // The file ended before the end-of-picture code.
  auto endedEarly = [&] { return x == 0 && y == 0 ? PixelData::None : PixelData::Partial; };
  auto put = [&](uint32_t index) {
    if (x < width) picture.RawPutIndex(int32_t(x), int32_t(y), uint8_t(index));
    ++x;
  };
  auto nibbleOrByte = [fourBit](uint32_t value, int i) -> uint32_t {
    if (!fourBit) return value;
    return i % 2 == 0 ? value >> 4 : value & 15;
  };
  while (y < height) {
    const int32_t count = file.GetC();
    const int32_t value = file.GetC();
    if (count < 0 || value < 0) return endedEarly();
    if (count > 0) {
      for (int i = 0; i < count; ++i) put(nibbleOrByte(uint32_t(value), i));
      continue;
    }
    if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      return PixelData::Whole;
    } else if (value == 2) {
      const int32_t dx = file.GetC();
      const int32_t dy = file.GetC();
      if (dx < 0 || dy < 0) return endedEarly();
      x += dx;
      y += dy;
    } else {
      uint8_t literal[256] = {};
      const size_t bytes = fourBit ? size_t(value + 1) / 2 : size_t(value);
      const size_t got = dib::ReadSome(file, literal, bytes + (bytes & 1));
      for (int i = 0; i < value; ++i) put(nibbleOrByte(literal[fourBit ? i / 2 : i], i));
      if (got < bytes) return endedEarly();
    }
  }
  return PixelData::Whole;
}

// The bytes of a stored row that hold pixels, the padding after them left out.
uint64_t UsedRowBytes(uint32_t width, uint32_t bitCount) { return (uint64_t(width) * bitCount + 7) / 8; }

// The bytes of a stored row, padded to whole 32-bit words.
uint64_t StoredStride(uint32_t width, uint32_t bitCount) { return (UsedRowBytes(width, bitCount) + 3) / 4 * 4; }

// The bytes from one stored row to the next: the row padded to whole 32-bit words, as the
// width and bit count say. A header whose image size is a whole number of longer rows, all of
// them in the file, contradicts its width (one made smaller, say): its rows lie as far apart
// as the image size says, and are read so, which keeps the picture from shearing. The image
// sizes writers put (the rows exactly, 0, or a few bytes more: Photoshop's 2) never give
// such a number; trailing bytes after the rows are no part of the picture either way.
uint64_t StoredRowStep(const BmpLayout& layout, uint64_t available) {
  const BitmapInfoHeader& h = layout.info;
  const uint64_t stride = StoredStride(uint32_t(h.biWidth), h.biBitCount);
  if (layout.height < 2 || h.biSizeImage % layout.height != 0 || h.biSizeImage > available) return stride;
  const uint64_t declared = h.biSizeImage / layout.height;
  return declared > stride && declared % 4 == 0 ? declared : stride;
}

// What is left of the stream from where it stands; 0 when it cannot tell.
uint64_t BytesLeft(ByteStream& file) {
  const int32_t size = file.Size(), here = file.Tell();
  return size < 0 || here < 0 || size < here ? 0 : uint64_t(size - here);
}

// Stored rows `step` bytes apart into the picture's rows.
PixelData ReadStoredRows(ByteStream& file, Picture& picture, uint64_t step) {
  const size_t stride = picture.Stride();
  const size_t wanted = stride * size_t(picture.Height());
  // Some writers leave out the padding of the last row: the pixels are all there.
  const size_t lastRowPadding = stride - UsedRowBytes(uint32_t(picture.Width()), picture.BitCount());
  if (step == stride) return Supplied(dib::ReadSome(file, picture.Pixels(), wanted), wanted - lastRowPadding);
  size_t got = 0;
  for (int32_t y = 0; y < picture.Height(); ++y) {
    if (y > 0) dib::Skip(file, step - stride);
    got += dib::ReadSome(file, picture.RowStart(y), stride);
  }
  return Supplied(got, wanted - lastRowPadding);
}

PixelData ReadIndexedPixels(ByteStream& file, Picture& picture, const BmpLayout& layout) {
  const uint32_t compression = layout.info.biCompression;
  if (compression == kRgb) return ReadStoredRows(file, picture, StoredRowStep(layout, BytesLeft(file)));
  return DecodeRle(file, picture, compression == kRle4);
}

// Opacity through an alpha mask of any width, stretched so that the mask's full value is 255.
uint8_t MaskedOpacity(uint32_t pixel, uint32_t mask) {
  const int low = __builtin_ctz(mask);
  const uint64_t full = mask >> low;
  return uint8_t(((pixel & mask) >> low) * 255 / full);
}

// Unpacks stored rows of 16 or 32 bits through their channel masks into the picture's 24-bit
// rows, and the opacity of a 32-bit file that has one into its alpha plane.
class MaskedRows {
 public:
  explicit MaskedRows(const BmpLayout& layout)
      : wide_(layout.info.biBitCount == 32),
        // Bit-field files say by their alpha mask whether the fourth byte is an opacity.
        alphaMask_(!wide_ ? 0 : layout.info.biCompression == kRgb ? 0xFF000000u : layout.alphaMask) {
    const std::array<uint32_t, 3> masks = layout.haveMasks ? layout.masks
                                          : wide_          ? std::array<uint32_t, 3>{0x00FF0000, 0x0000FF00, 0x000000FF}
                                                           : std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F};
    red_ = dib::ChannelMask(masks[0]);
    green_ = dib::ChannelMask(masks[1]);
    blue_ = dib::ChannelMask(masks[2]);
  }

  bool HasAlpha() const { return alphaMask_ != 0; }

  // One stored row into `out` (and `alpha` when the file has an opacity); true when a pixel
  // of the row is not wholly transparent.
  bool Unpack(const uint8_t* stored, size_t width, uint8_t* out, uint8_t* alpha) const {
    bool anyOpacity = false;
    for (size_t x = 0; x < width; ++x) {
      const uint32_t pixel = wide_ ? bytes::Le32(stored + 4 * x) : bytes::Le16(stored + 2 * x);
      out[3 * x] = blue_.Extract(pixel);
      out[3 * x + 1] = green_.Extract(pixel);
      out[3 * x + 2] = red_.Extract(pixel);
      if (alpha) {
        alpha[x] = MaskedOpacity(pixel, alphaMask_);
        anyOpacity = anyOpacity || alpha[x] != 0;
      }
    }
    return anyOpacity;
  }

 private:
  bool wide_;
  uint32_t alphaMask_;
  dib::ChannelMask red_, green_, blue_;
};

bool ReadMaskedPixels(ByteStream& file, Picture& picture, const BmpLayout& layout, PixelData& data) {
  const MaskedRows unpack(layout);
  const size_t width = size_t(picture.Width());
  const size_t rowBytes = size_t(StoredRowStep(layout, BytesLeft(file)));
  auto row = TryAllocate(rowBytes);
  if (!row || (unpack.HasAlpha() && !picture.EnsureAlphaPlane())) return Fail(picture, kNoMemory);
  bool anyOpacity = false;
  size_t got = 0;
  for (int32_t y = 0; y < picture.Height(); ++y) {
    std::memset(row.get(), 0, rowBytes);
    got += dib::ReadSome(file, row.get(), rowBytes);
    uint8_t* alpha = unpack.HasAlpha() ? picture.AlphaPointer(0, y) : nullptr;
    anyOpacity = unpack.Unpack(row.get(), width, picture.RowStart(y), alpha) || anyOpacity;
  }
  // Most 32-bit files leave the fourth byte unused at 0: that is no transparency.
  if (unpack.HasAlpha() && !anyOpacity) picture.DropAlphaPlane();
  // The last row's padding may be left out, as in the stored rows.
  const size_t lastRowPadding = rowBytes - UsedRowBytes(uint32_t(width), layout.info.biBitCount);
  data = Supplied(got, rowBytes * size_t(picture.Height()) - lastRowPadding);
  return true;
}

bool ReadPixels(ByteStream& file, Picture& picture, const BmpLayout& layout, PixelData& data) {
  switch (layout.info.biBitCount) {
    case 16:
    case 32:
      return ReadMaskedPixels(file, picture, layout, data);
    case 24:
      data = ReadStoredRows(file, picture, StoredRowStep(layout, BytesLeft(file)));
      return true;
    default:
      data = ReadIndexedPixels(file, picture, layout);
      return true;
  }
}

bool ReadHeaders(Picture& handler, ByteStream& file, int32_t start, BmpLayout& layout) {
  uint8_t fileHeader[kFileHeaderSize];
  if (!bytes::ReadExactly(file, fileHeader, sizeof fileHeader)) return Fail(handler, kNotBmp);
  if (fileHeader[0] == 'B' && fileHeader[1] == 'M') {
    layout.dataOffset = bytes::Le32(fileHeader + 10);
  } else {
    file.Seek(start, SEEK_SET);  // a bare information header
  }
  return ReadInfoHeader(handler, file, layout) && CheckCompression(handler, layout.info);
}

}  // namespace

bool ReadBmp(Picture& handler, ByteStream& file, int32_t) {
  const int32_t start = file.Tell();
  BmpLayout layout;
  if (!ReadHeaders(handler, file, start, layout)) return false;
  const BitmapInfoHeader& info = layout.info;
  if (!handler.Create(uint32_t(info.biWidth), layout.height, info.biBitCount, type_id::kBmp)) return false;
  // Pixels that a short file does not supply stay 0.
  std::memset(handler.Pixels(), 0, size_t(handler.Stride()) * handler.Height());
  handler.SetDpiX(int32_t(DpiFromPixelsPerMetre(info.biXPelsPerMeter)));
  handler.SetDpiY(int32_t(DpiFromPixelsPerMetre(info.biYPelsPerMeter)));
  if (handler.IsPaletted())
    dib::ReadPalette(file, handler, info.biClrUsed, layout.coreHeader ? 3 : 4, false);
  if (layout.dataOffset != 0) dib::SeekFromStart(file, start, layout.dataOffset);
  PixelData data = PixelData::Whole;
  if (!ReadPixels(file, handler, layout, data)) return false;
  // A short file gives what it holds; without any pixel data there is no picture.
  if (data == PixelData::None) {
    handler.Discard();
    return Fail(handler, kNoPixelData);
  }
  if (data == PixelData::Partial) handler.MarkDamaged(kEndsEarly);
  if (layout.topDown) handler.FlipRows(false, true);
  return true;
}

// ------------------------------------------------------------------ reading into a shrunk copy

namespace {

// How many bytes of rows are read at once: bottom-up files are read a band at a time, top band
// first, so that one seek and one read serve many rows.
constexpr uint64_t kBandBytes = 1024 * 1024;

// Where the stored rows lie: the file's row i begins at start + i * stride, the bottom row
// first unless the file is top-down.
struct StoredRowPlan {
  uint64_t start = 0;
  uint64_t stride = 0;
  uint64_t usedBytes = 0;  // of a row, its padding left out
  uint32_t height = 0;
  bool topDown = false;

  uint32_t BandRows() const { return uint32_t(std::clamp<uint64_t>(kBandBytes / stride, 1, height)); }
  // The file's index of row `rowFromTop`.
  uint32_t StoredIndex(uint32_t rowFromTop) const { return topDown ? rowFromTop : height - 1 - rowFromTop; }
};

// Where the pixel data begins, with the stream just past the headers: at the header's offset,
// or after the palette when the header gives none.
std::optional<uint64_t> PixelDataStart(ByteStream& file, int32_t start, const BmpLayout& layout) {
  if (layout.dataOffset != 0) return uint64_t(start) + layout.dataOffset;
  const int32_t here = file.Tell();
  if (here < 0) return std::nullopt;
  const uint64_t entries = layout.info.biBitCount <= 8 ? layout.info.biClrUsed : 0;
  return uint64_t(here) + entries * (layout.coreHeader ? 3 : 4);
}

// Whether the file holds every row (the last one's padding may be missing, as the whole read
// allows). A file that ends early is left to the whole read, which makes what it can of it;
// a header that claims more rows than the file has bytes for is turned back here, before
// anything is allocated.
bool HoldsEveryRow(ByteStream& file, const StoredRowPlan& plan) {
  const int32_t size = file.Size();
  if (size < 0) return false;
  const auto rows = checked::Mul(plan.stride, plan.height - 1);
  const auto end = rows ? checked::Add(plan.start + plan.usedBytes, *rows) : std::nullopt;
  return end && *end <= uint64_t(size);
}

// A band of stored rows read at once: the rows from `first` (the file's index) on.
class RowBand {
 public:
  RowBand(ByteStream& file, const StoredRowPlan& plan) : file_(file), plan_(plan) {
    const int32_t here = file.Tell();
    position_ = here < 0 ? UINT64_MAX : uint64_t(here);
  }

  bool Allocate() {
    bytes_ = TryAllocate(size_t(plan_.BandRows() * plan_.stride));
    return bytes_ != nullptr;
  }

  // The stored row `rowFromTop`, reading the band that holds it when it is not the band in
  // hand (zeros where the file's last row leaves out its padding); null when the stream cannot
  // seek there or the file was cut while it was read.
  const uint8_t* Row(uint32_t rowFromTop) {
    const uint32_t index = plan_.StoredIndex(rowFromTop);
    if (!count_ || index < first_ || index >= first_ + count_) {
      // The rows below this one in the picture come with it: after it in a top-down file,
      // before it in a bottom-up one.
      const uint32_t rows = plan_.BandRows();
      const uint32_t first = plan_.topDown ? index : index + 1 - std::min(rows, index + 1);
      const uint32_t count = plan_.topDown ? std::min(rows, plan_.height - first) : index + 1 - first;
      if (!ReadBand(first, count)) return nullptr;
    }
    return bytes_.get() + size_t(index - first_) * plan_.stride;
  }

 private:
  bool ReadBand(uint32_t first, uint32_t count) {
    const uint64_t offset = plan_.start + uint64_t(first) * plan_.stride;
    if (position_ != offset && !file_.Seek(int32_t(offset), SEEK_SET)) return false;
    const size_t bytes = size_t(count) * plan_.stride;
    std::memset(bytes_.get(), 0, bytes);
    const size_t got = dib::ReadSome(file_, bytes_.get(), bytes);
    position_ = offset + got;
    first_ = first;
    count_ = count;
    return got >= bytes - plan_.stride + plan_.usedBytes;
  }

  ByteStream& file_;
  const StoredRowPlan& plan_;
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t first_ = 0, count_ = 0;
  uint64_t position_;  // where the stream stands: a band right there is read without a seek
};


}  // namespace

namespace {

// Uncompressed rows sit at offsets the header gives: bottom-up files are read top row first, a
// band of rows at a time; RLE files, and streams that can neither seek nor tell their size, are
// read whole.
class BmpRowReader final : public RowReader {
 public:
  explicit BmpRowReader(ByteStream& file) : file_(file) {}

  RowAnswer Open(const Picture& settings) {
    const int32_t start = file_.Tell();
    if (start < 0) return RowAnswer::NotThisWay();
    row_.CopySettings(settings);
    row_.SetIccProfile({});
    // Headers the whole read refuses are refused here with its text.
    if (!ReadHeaders(row_, file_, start, layout_)) return RowAnswer::Failed(row_);
    const BitmapInfoHeader& info = layout_.info;
    // RLE codes place their rows bottom first, and may skip over rows.
    if (info.biBitCount <= 8 && info.biCompression != kRgb) return RowAnswer::NotThisWay();
    if (info.biWidth <= 0 || layout_.height == 0 || layout_.height > uint32_t(INT32_MAX)) return RowAnswer::NotThisWay();
    const uint32_t width = uint32_t(info.biWidth);
    const std::optional<uint64_t> dataStart = PixelDataStart(file_, start, layout_);
    if (!dataStart) return RowAnswer::NotThisWay();
    const int32_t size = file_.Size();
    const uint64_t available = size < 0 || uint64_t(size) < *dataStart ? 0 : uint64_t(size) - *dataStart;
    plan_ = StoredRowPlan{*dataStart, StoredRowStep(layout_, available), UsedRowBytes(width, info.biBitCount),
                          layout_.height, layout_.topDown};
    if (!HoldsEveryRow(file_, plan_)) return RowAnswer::NotThisWay();
    masked_ = info.biBitCount == 16 || info.biBitCount == 32;
    unpack_.emplace(layout_);
    facts_.width = width;
    facts_.height = layout_.height;
    facts_.bitCount = StoredBitCount(info.biBitCount);
    facts_.alpha = masked_ && unpack_->HasAlpha();
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }

  // The band of stored rows, the picture's row and its opacity, and the stream's buffer.
  uint64_t HeldBytes(uint64_t) override {
    const uint32_t width = uint32_t(facts_.width);
    return plan_.BandRows() * plan_.stride + StoredStride(width, facts_.bitCount) + (facts_.alpha ? width : 0) +
           256 * 1024;
  }

  RowAnswer Start() override {
    const BitmapInfoHeader& info = layout_.info;
    if (!row_.Create(uint32_t(facts_.width), 1, info.biBitCount, type_id::kBmp)) return RowAnswer::NotThisWay();
    row_.SetDpiX(int32_t(DpiFromPixelsPerMetre(info.biXPelsPerMeter)));
    row_.SetDpiY(int32_t(DpiFromPixelsPerMetre(info.biYPelsPerMeter)));
    // The palette before the rows: the copy takes it when the shrink starts.
    if (row_.IsPaletted()) dib::ReadPalette(file_, row_, info.biClrUsed, layout_.coreHeader ? 3 : 4, false);
    if (facts_.alpha && !row_.EnsureAlphaPlane()) return RowAnswer::NotThisWay();
    band_.emplace(file_, plan_);
    return band_->Allocate() ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }

  const Picture& Layout() const override { return row_; }

  RowAnswer ReadRows(RowSink& sink) override {
    const uint32_t width = uint32_t(facts_.width);
    for (uint32_t y = 0; y < layout_.height; ++y) {
      // A stream that cannot seek, or a file cut while it is read, goes to the whole read.
      const uint8_t* stored = band_->Row(y);
      if (!stored) return RowAnswer::NotThisWay();
      uint8_t* opacity = facts_.alpha ? row_.AlphaPointer(0, 0) : nullptr;
      // Rows of 16 and 32 bits are unpacked into the picture's row form; the others are in it.
      if (masked_) anyOpacity_ = unpack_->Unpack(stored, width, row_.RowStart(0), opacity) || anyOpacity_;
      if (!sink.Row(masked_ ? row_.RowStart(0) : stored, opacity)) return RowAnswer::NotThisWay();
    }
    return RowAnswer::Ready();
  }

  // As in the whole read: a fourth byte left at 0 throughout is no transparency.
  bool OpacityUnused() const override { return facts_.alpha && !anyOpacity_; }

 private:
  ByteStream& file_;
  Picture row_;  // one row of the picture as a whole read makes it: palette, settings, alpha
  BmpLayout layout_;
  StoredRowPlan plan_;
  bool masked_ = false;
  std::optional<MaskedRows> unpack_;
  std::optional<RowBand> band_;
  RowFacts facts_;
  bool anyOpacity_ = false;
};

}  // namespace

std::unique_ptr<RowReader> OpenBmpRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest&,
                                       RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<BmpRowReader>(file), answer,
                      [&](BmpRowReader& reader) { return reader.Open(settings); });
}

namespace {

void AppendFileHeader(std::vector<uint8_t>& out, uint32_t fileSize, uint32_t dataOffset) {
  out.push_back('B');
  out.push_back('M');
  bytes::AppendLe32(out, fileSize);
  bytes::AppendLe16(out, 0);
  bytes::AppendLe16(out, 0);
  bytes::AppendLe32(out, dataOffset);
}

// The picture as it is held: header, palette and padded rows from the bottom.
void WriteStoredRows(Picture& view, ByteStream& file) {
  const BitmapInfoHeader& h = view.Header();
  const uint32_t dataOffset = uint32_t(kFileHeaderSize + dib::kInfoHeaderSize) + view.PaletteByteCount();
  std::vector<uint8_t> head;
  AppendFileHeader(head, dataOffset + h.biSizeImage, dataOffset);
  dib::AppendInfoHeader(head, h);
  file.Write(head.data(), 1, head.size());
  if (view.IsPaletted()) file.Write(view.Palette(), 1, view.PaletteByteCount());
  file.Write(view.Pixels(), 1, size_t(view.Stride()) * view.Height());
}

// 24 bits with an alpha plane: blue, green, red, opacity per pixel, rows need no padding.
void WriteWithAlpha(Picture& view, ByteStream& file) {
  const uint32_t width = uint32_t(view.Width());
  const uint32_t imageSize = width * uint32_t(view.Height()) * 4;
  const uint32_t dataOffset = uint32_t(kFileHeaderSize + dib::kInfoHeaderSize);
  BitmapInfoHeader h = view.Header();
  h.biBitCount = 32;
  h.biCompression = kRgb;
  h.biSizeImage = imageSize;
  h.biClrUsed = 0;
  std::vector<uint8_t> bytes;
  AppendFileHeader(bytes, dataOffset + imageSize, dataOffset);
  dib::AppendInfoHeader(bytes, h);
  file.Write(bytes.data(), 1, bytes.size());
  bytes.assign(size_t(width) * 4, 0);
  for (int32_t y = 0; y < view.Height(); ++y) {
    const uint8_t* in = view.RowStart(y);
    const uint8_t* alpha = view.AlphaPointer(0, y);
    for (uint32_t x = 0; x < width; ++x) {
      std::memcpy(&bytes[4 * x], in + 3 * x, 3);
      bytes[4 * x + 3] = alpha[x];
    }
    file.Write(bytes.data(), 1, bytes.size());
  }
}

}  // namespace

bool WriteBmp(Picture& view, ByteStream& file, int32_t) {
  if (!view.HasAlphaPlane()) {
    WriteStoredRows(view, file);
  } else if (!view.IsPaletted()) {
    WriteWithAlpha(view, file);
  } else {
    // A palette has no room for opacity per pixel: such a picture goes out in 32 bits.
    Picture trueColour;
    if (!TrueColourCopy(view, trueColour)) return Fail(view, kNoMemory);
    WriteWithAlpha(trueColour, file);
  }
  return true;
}

// A file header "BM" and an information header after it, or a bare information header; either
// way the information header's size must be one the reader knows: 12, or 40 and more.
bool MayBeBmp(std::span<const uint8_t> head) {
  const size_t at = bytes::StartsWith(head, "BM") ? 14 : 0;
  if (head.size() < at + 4) return true;
  const uint32_t size = bytes::Le32(head.data() + at);
  return size == 12 || size >= 40;
}
