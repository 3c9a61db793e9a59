// ZSoft PCX: 1, 2, 4 and 8-bit single-plane files, 2 to 4 planes of 1 bit, and 3 or 4 planes
// of 8 bits (red, green, blue, opacity). The writer makes version 5, run-length coded files.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/formats.h"
#include "codecs/grey_level.h"
#include "codecs/io/buffered_reader.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/true_colour.h"
#include "codecs/picture_files.h"

namespace {

constexpr status::Code kEndsEarly = status::kEndsBeforeItsPixels;
constexpr const char* kRunPastEnd = "PCX: a run of pixels goes past the end of the picture";
constexpr const char* kBadPaletteSignature = "bad color map signature";
constexpr const char* kHeaderCut = "PCX: the file ends inside its 128-byte header";
constexpr const char* kNotPcx = "Error: Not a PCX file";
constexpr const char* kUnknownEncoding = "PCX file has unknown encoding scheme";
constexpr const char* kBadSize = "PCX: the header's window ends before it starts";
constexpr const char* kTooManyPlanes = "PCX: more than 4 colour planes";
constexpr const char* kUnknownLayout =
    "PCX: planes and bits it cannot show (it takes 1 plane of 1, 2, 4 or 8 bits, 2 to 4 of 1 bit, 3 or 4 of 8 bits)";
constexpr const char* kShortLines = "PCX: the header's lines are shorter than the picture's width";
constexpr status::Code kNoMemory = status::kNoPictureMemory;
constexpr const char* kTooLarge = "Image too large for PCX";
constexpr const char* kCannotWriteHeader = "cannot write PCX header";
constexpr const char* kCannotWriteData = "cannot write PCX data";

constexpr size_t kHeaderSize = 128;
constexpr size_t kHeaderMapOffset = 16;
constexpr uint8_t kPaletteSignature = 12;
constexpr uint32_t kMaxRun = 63;

struct PcxHeader {
  uint8_t manufacturer = 0;
  uint8_t encoding = 0;
  uint8_t bitsPerPixel = 0;
  uint16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  uint16_t dpiX = 0, dpiY = 0;
  const uint8_t* colorMap = nullptr;  // 16 entries of red, green, blue inside the raw header
  uint8_t planes = 0;
  uint16_t bytesPerLine = 0;
};

using bytes::Le16;
using bytes::PutLe16;

PcxHeader ParseHeader(const uint8_t* b) {
  PcxHeader h;
  h.manufacturer = b[0];
  h.encoding = b[2];
  h.bitsPerPixel = b[3];
  h.xMin = Le16(b + 4);
  h.yMin = Le16(b + 6);
  h.xMax = Le16(b + 8);
  h.yMax = Le16(b + 10);
  h.dpiX = Le16(b + 12);
  h.dpiY = Le16(b + 14);
  h.colorMap = b + kHeaderMapOffset;
  h.planes = b[65];
  h.bytesPerLine = Le16(b + 66);
  return h;
}

// How the planes of a file become pixels.
enum class Layout { kIndexed, kBitPlanes, kRgb, kUnknown };

Layout LayoutOf(const PcxHeader& h) {
  const uint8_t bits = h.bitsPerPixel;
  if (h.planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) return Layout::kIndexed;
  if (h.planes >= 2 && h.planes <= 4 && bits == 1) return Layout::kBitPlanes;
  if (h.planes >= 3 && h.planes <= 4 && bits == 8) return Layout::kRgb;
  return Layout::kUnknown;
}

uint32_t PictureBitsFor(const PcxHeader& h, Layout layout) {
  if (layout == Layout::kRgb) return 24;
  if (layout == Layout::kBitPlanes) return h.planes == 4 ? 4 : 1;
  return h.bitsPerPixel;
}

// Run-length decoding of the whole pixel data, handed out line by line: a run may go on
// from one line into the next, but never past the end of the data the header announces.
class RunDecoder {
 public:
  RunDecoder(BufferedReader& source, uint64_t total) : source_(source), missing_(total) {}

  // Fills n bytes; on failure returns the text to report.
  const char* Fill(uint8_t* out, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (pending_ > 0) {
        const size_t k = std::min<size_t>(pending_, n - i);
        std::memset(out + i, repeated_, k);
        pending_ -= uint32_t(k);
        i += k;
        continue;
      }
      const int b = source_.Next();
      if (b < 0) return kEndsEarly.message;
      if (b >= 0xC0) {
        const uint32_t count = uint32_t(b) & 0x3F;
        if (count > missing_) return kRunPastEnd;
        const int value = source_.Next();
        if (value < 0) return kEndsEarly.message;
        pending_ = count;
        repeated_ = uint8_t(value);
        missing_ -= count;
      } else {
        out[i++] = uint8_t(b);
        --missing_;
      }
    }
    return nullptr;
  }

 private:
  BufferedReader& source_;
  uint64_t missing_;
  uint32_t pending_ = 0;
  uint8_t repeated_ = 0;
};

// The most pixel data bytes that `fileBytes` bytes of code can give: two bytes make a run
// of at most 63.
uint64_t MostDecodedBytes(uint64_t fileBytes) { return fileBytes / 2 * kMaxRun + fileBytes % 2; }

uint8_t BitAt(const uint8_t* bytes, int32_t x) { return (bytes[x >> 3] >> (7 - (x & 7))) & 1; }

// Turns one line of every plane (the first line of the file is the top row) into stored row y.
void StoreRow(Picture& picture, const PcxHeader& h, Layout layout, const uint8_t* line, int32_t y) {
  uint8_t* out = picture.RowStart(y);
  const int32_t width = picture.Width();
  const size_t bpl = h.bytesPerLine;
  switch (layout) {
    case Layout::kRgb:
      for (int32_t x = 0; x < width; ++x) {
        out[3 * x] = line[2 * bpl + x];
        out[3 * x + 1] = line[bpl + x];
        out[3 * x + 2] = line[x];
      }
      if (h.planes == 4) std::memcpy(picture.AlphaPointer(0, y), line + 3 * bpl, size_t(width));
      break;
    case Layout::kBitPlanes:
      for (int32_t x = 0; x < width; ++x) {
        uint8_t index = 0;
        for (size_t p = 0; p < h.planes; ++p) index |= uint8_t(BitAt(line + p * bpl, x) << p);
        picture.RawPutIndex(x, y, index);
      }
      break;
    case Layout::kIndexed:
      if (h.bitsPerPixel == 2) {
        for (int32_t x = 0; x < width; ++x)
          picture.RawPutIndex(x, y, uint8_t((line[x >> 2] >> (6 - 2 * (x & 3))) & 3));
      } else {
        // 1, 4 and 8-bit indices lie in the file as they lie in a stored row.
        std::memcpy(out, line, (size_t(width) * h.bitsPerPixel + 7) / 8);
      }
      break;
    case Layout::kUnknown:
      break;
  }
}

const char* ReadPixels(Picture& picture, const PcxHeader& h, Layout layout, BufferedReader& source) {
  const size_t lineBytes = size_t(h.bytesPerLine) * h.planes;
  RunDecoder decoder(source, uint64_t(lineBytes) * uint64_t(picture.Height()));
  std::vector<uint8_t> line(lineBytes);
  for (int32_t i = 0; i < picture.Height(); ++i) {
    if (const char* error = decoder.Fill(line.data(), lineBytes)) return error;
    StoreRow(picture, h, layout, line.data(), picture.Height() - 1 - i);
  }
  return nullptr;
}

const char* ReadPalette(Picture& picture, const PcxHeader& h, BufferedReader& source) {
  if (h.planes == 1 && h.bitsPerPixel == 8) {
    if (source.Next() != kPaletteSignature) return kBadPaletteSignature;
    std::array<uint8_t, 768> triples{};  // a palette cut short leaves its missing entries black
    if (source.Take(triples.data(), triples.size()) < triples.size())
      picture.MarkDamaged("PCX: the file ends inside the palette");
    picture.LoadPaletteTriples(triples.data(), 256);
  } else if (h.planes == 1 && h.bitsPerPixel == 1) {
    picture.SetPaletteEntry(0, 0, 0, 0);
    picture.SetPaletteEntry(1, 255, 255, 255);
  } else {
    picture.LoadPaletteTriples(h.colorMap, 16);
  }
  return nullptr;
}

// ---- writing ----

// Appends the code of one line: runs of up to 63 equal bytes, and single bytes that could
// pass for a count written as a run of one.
void EncodeLine(const uint8_t* line, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t value = line[i];
    size_t run = 1;
    while (i + run < n && run < kMaxRun && line[i + run] == value) ++run;
    if (run > 1 || value >= 0xC0) out.push_back(uint8_t(0xC0 | run));
    out.push_back(value);
    i += run;
  }
}

struct WriteLayout {
  uint32_t bitsPerPlane;
  uint32_t planes;
  uint32_t bytesPerLine;
};

WriteLayout WriteLayoutFor(const Picture& view) {
  const uint32_t bits = view.BitCount();
  const uint32_t width = uint32_t(view.Width());
  WriteLayout w{};
  w.bitsPerPlane = bits >= 8 ? 8 : 1;
  w.planes = bits == 24 ? (view.HasAlphaPlane() ? 4 : 3) : (bits == 4 ? 4 : 1);
  w.bytesPerLine = bits >= 8 ? width : (width + 7) / 8;
  w.bytesPerLine += w.bytesPerLine & 1;
  return w;
}

void FillHeader(uint8_t* header, const Picture& view, const WriteLayout& w) {
  std::memset(header, 0, kHeaderSize);
  header[0] = 10;
  header[1] = 5;
  header[2] = 1;
  header[3] = uint8_t(w.bitsPerPlane);
  PutLe16(header + 8, uint32_t(view.Width() - 1));
  PutLe16(header + 10, uint32_t(view.Height() - 1));
  PutLe16(header + 12, uint32_t(view.DpiX()));
  PutLe16(header + 14, uint32_t(view.DpiY()));
  uint8_t* map = header + kHeaderMapOffset;
  if (view.BitCount() == 1) {
    std::memset(map + 3, 255, 3);
  } else if (view.BitCount() == 4) {
    for (uint8_t i = 0; i < 16; ++i) {
      const RgbQuad q = view.PaletteEntry(i);
      map[3 * i] = q.red;
      map[3 * i + 1] = q.green;
      map[3 * i + 2] = q.blue;
    }
  }
  header[65] = uint8_t(w.planes);
  PutLe16(header + 66, w.bytesPerLine);
  PutLe16(header + 68, view.IsPaletted() ? 0 : 1);
}

// Codes every line of stored row y, top row first in the file.
void EncodeRow(const Picture& view, const WriteLayout& w, int32_t y, bool invert, std::vector<uint8_t>& line,
               std::vector<uint8_t>& out) {
  const int32_t width = view.Width();
  const uint8_t* in = view.RowStart(y);
  const bool oddWidth = (width & 1) != 0;
  switch (view.BitCount()) {
    case 8:
      EncodeLine(in, size_t(width), out);
      if (oddWidth) out.push_back(0);
      break;
    case 24:
      for (uint32_t p = 0; p < w.planes; ++p) {
        if (p == 3) {
          EncodeLine(view.AlphaPointer(0, y), size_t(width), out);
        } else {
          const size_t channel = 2 - p;  // red, green, blue from blue, green, red
          for (int32_t x = 0; x < width; ++x) line[size_t(x)] = in[3 * x + channel];
          EncodeLine(line.data(), size_t(width), out);
        }
        if (oddWidth) out.push_back(0);
      }
      break;
    default:  // 1 and 4 bits: one line per bit of the index
      for (uint32_t p = 0; p < w.planes; ++p) {
        std::fill(line.begin(), line.begin() + w.bytesPerLine, 0);
        for (int32_t x = 0; x < width; ++x) {
          uint8_t index = view.RawIndexAt(x, y);
          if (invert) index ^= 1;
          if ((index >> p) & 1) line[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        EncodeLine(line.data(), w.bytesPerLine, out);
      }
      break;
  }
}

// Codes the pixel data (and for 8 bits the palette after it) into `memory`; false when the
// memory file could not hold it.
bool EncodeData(const Picture& view, const WriteLayout& w, MemoryStream& memory) {
  bool invert = false;
  if (view.BitCount() == 1) invert = GreyLevel(view.PaletteEntry(0)) > GreyLevel(view.PaletteEntry(1));
  std::vector<uint8_t> line(std::max<size_t>(w.bytesPerLine, 1));
  std::vector<uint8_t> code;
  bool ok = true;
  for (int32_t y = view.Height() - 1; y >= 0; --y) {
    code.clear();
    EncodeRow(view, w, y, invert, line, code);
    ok = memory.Write(code.data(), 1, code.size()) == code.size() && ok;
  }
  if (view.BitCount() == 8) {
    uint8_t palette[1 + 768];
    palette[0] = kPaletteSignature;
    for (size_t i = 0; i < 256; ++i) {
      const RgbQuad q = view.PaletteEntry(uint8_t(i));
      palette[1 + 3 * i] = q.red;
      palette[2 + 3 * i] = q.green;
      palette[3 + 3 * i] = q.blue;
    }
    ok = memory.Write(palette, 1, sizeof palette) == sizeof palette && ok;
  }
  return ok;
}

}  // namespace

bool ReadPcx(Picture& handler, ByteStream& file, int32_t) {
  uint8_t raw[kHeaderSize];
  if (file.Read(raw, 1, kHeaderSize) != kHeaderSize) return Fail(handler, kHeaderCut);
  const PcxHeader h = ParseHeader(raw);
  if (h.manufacturer != 10) return Fail(handler, kNotPcx);
  if (h.encoding != 1) return Fail(handler, kUnknownEncoding);
  if (h.xMax < h.xMin || h.yMax < h.yMin) return Fail(handler, kBadSize);
  const uint32_t width = uint32_t(h.xMax - h.xMin) + 1;
  const uint32_t height = uint32_t(h.yMax - h.yMin) + 1;
  handler.Settings().dpiX = h.dpiX;
  handler.Settings().dpiY = h.dpiY;
  if (h.planes > 4) return Fail(handler, kTooManyPlanes);
  const Layout layout = LayoutOf(h);
  if (layout == Layout::kUnknown) return Fail(handler, kUnknownLayout);
  if (h.bytesPerLine < *checked::RowBytes(width, h.bitsPerPixel)) return Fail(handler, kShortLines);

  const uint64_t dataBytes = uint64_t(h.bytesPerLine) * h.planes * height;
  const std::optional<uint64_t> left = BytesLeft(file);
  if (left && MostDecodedBytes(*left) < dataBytes) return Fail(handler, kEndsEarly);

  if (!handler.Create(width, height, PictureBitsFor(h, layout), type_id::kPcx)) return false;
  if (h.planes == 4 && layout == Layout::kRgb && !handler.EnsureAlphaPlane()) return Fail(handler, kNoMemory);
  std::memset(handler.Pixels(), 0, size_t(handler.Stride()) * handler.Height());

  BufferedReader source(file);
  if (const char* error = ReadPixels(handler, h, layout, source)) return Fail(handler, error);
  if (const char* error = ReadPalette(handler, h, source)) return Fail(handler, error);
  return true;
}

bool WritePcx(Picture& view, ByteStream& file, int32_t) {
  // A palette has no room for opacity per pixel: such a picture goes out as four planes.
  if (view.IsPaletted() && view.HasAlphaPlane()) {
    Picture trueColour;
    if (!TrueColourCopy(view, trueColour)) return Fail(view, kNoMemory);
    return WritePcx(trueColour, file, 0) || Fail(view, trueColour.LastError());
  }
  const WriteLayout w = WriteLayoutFor(view);
  // Xmax, Ymax and the bytes per line are 16-bit fields; a larger picture would not read back.
  if (view.Width() > 0x10000 || view.Height() > 0x10000 || w.bytesPerLine > 0xFFFF)
    return Fail(view, kTooLarge);

  uint8_t header[kHeaderSize];
  FillHeader(header, view, w);
  if (file.Write(header, 1, kHeaderSize) != kHeaderSize) return Fail(view, kCannotWriteHeader);

  MemoryStream memory;
  if (!memory.Open() || !EncodeData(view, w, memory) || !memory.GetData())
    return Fail(view, kCannotWriteData);
  file.Write(memory.GetData(), 1, size_t(memory.Size()));
  return true;
}

// The manufacturer byte 10 and run-length encoding 1.
bool MayBePcx(std::span<const uint8_t> head) { return head.size() < 3 || (head[0] == 10 && head[2] == 1); }
