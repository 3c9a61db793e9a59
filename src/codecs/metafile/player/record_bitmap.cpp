/*
 * Turns the bytes of a device-independent bitmap into 32-bit pixels, top row first.
 * DecodePackedDib works out where the header and colour table end, splits the bytes there and
 * hands both parts to DecodeDib, which checks sizes, reads masks or palette and unpacks the rows.
 * The split has to agree with the offsets DecodeDib reads from. DibSourceRect uses the row order
 * kept in the Dib to place a source rectangle on the turned pixels.
 */
#include "codecs/metafile/player/record_bitmap.h"

#include <bit>
#include <cstdlib>

#include "codecs/io/byte_order.h"
#include "codecs/io/checked_math.h"
#include "codecs/limits.h"
#include "codecs/metafile/player/record_bytes.h"

namespace metafile {

namespace {

// countr_zero(0) is 32, and shifting a 32-bit value by 32 is undefined, so an empty mask shifts by
// 0.
uint32_t MaskShift(uint32_t mask) { return mask ? uint32_t(std::countr_zero(mask)) : 0; }

// Stretches the field under the mask to 0..255: for mask 0x7C00 the largest value is 31, so 16
// becomes 16 * 255 / 31 = 131. The 64-bit product keeps wide masks from overflowing.
uint8_t MaskedChannel(uint32_t value, uint32_t mask) {
  if (!mask) return 0;
  const uint32_t v = (value & mask) >> MaskShift(mask);
  const uint32_t max = mask >> MaskShift(mask);
  return uint8_t(max ? uint64_t(v) * 255 / max : 0);
}

}  // namespace

std::optional<Dib> DecodeDib(std::span<const uint8_t> infoBytes, std::span<const uint8_t> bitBytes,
                             uint32_t usage) {
  const Bytes info(infoBytes);
  const uint32_t headerSize = info.U32(0);
  int64_t width, height;
  uint32_t bitCount, compression = 0, colorsUsed = 0, paletteEntry = 4;
  if (headerSize == 12 && info.Has(0, 12)) {
    width = info.U16(4);
    height = info.U16(6);
    bitCount = info.U16(10);
    paletteEntry = 3;
  } else if (headerSize >= 40 && info.Has(0, headerSize)) {
    width = info.S32(4);
    height = info.S32(8);
    bitCount = info.U16(14);
    compression = info.U32(16);
    colorsUsed = info.U32(32);
  } else {
    return std::nullopt;
  }
  Dib dib;
  // A negative height means top row first. The flag outlives the reordering below because
  // DibSourceRect needs the stored direction.
  dib.bottomUp = height > 0;
  height = std::llabs(height);
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || width * height > limits::kMaxDibPixels)
    return std::nullopt;
  const bool masked = compression == 3 && (bitCount == 16 || bitCount == 32);
  if (compression != 0 && !masked) return std::nullopt;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return std::nullopt;

  uint32_t masks[3] = {0xFF0000, 0xFF00, 0xFF};
  if (bitCount == 16) {
    masks[0] = 0x7C00, masks[1] = 0x3E0, masks[2] = 0x1F;
  }
  uint64_t paletteOffset = headerSize;
  if (masked) {
    const uint64_t maskOffset = 40;  // after a plain header, or inside a V4/V5 one
    if (!info.Has(maskOffset, 12)) return std::nullopt;
    for (int i = 0; i < 3; ++i) masks[i] = info.U32(maskOffset + 4 * i);
    if (headerSize == 40) paletteOffset += 12;
  }
  std::vector<uint32_t> palette;
  if (bitCount <= 8) {
    const uint32_t entries = colorsUsed && colorsUsed < (1u << bitCount) ? colorsUsed : 1u << bitCount;
    // The table has its full size even when fewer colours are stored, so a pixel index cannot run
    // past it; unfilled entries stay black.
    palette.assign(1u << bitCount, 0);
    for (uint32_t i = 0; i < entries; ++i) {
      if (usage == 1) {  // indices into a logical palette we do not keep: grey levels
        const uint32_t v = info.U16(paletteOffset + 2 * i) & 0xFF;
        palette[i] = v << 16 | v << 8 | v;
      } else {
        const uint64_t at = paletteOffset + uint64_t(paletteEntry) * i;
        if (!info.Has(at, 3)) break;
        palette[i] = uint32_t(info.U8(at + 2)) << 16 | uint32_t(info.U8(at + 1)) << 8 | info.U8(at);
      }
    }
  }
  const auto stride = checked::RowBytes(uint64_t(width), bitCount, 4);
  const auto needed = stride ? checked::Mul(*stride, uint64_t(height)) : std::nullopt;
  // The row loop reads without bounds checks and relies on this test. Rows are padded to 4 bytes:
  // 5 pixels at 24 bits take 16 bytes, not 15.
  if (!needed || *needed > bitBytes.size()) return std::nullopt;

  dib.width = int32_t(width);
  dib.height = int32_t(height);
  dib.pixels.resize(size_t(width * height));
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* in = bitBytes.data() + size_t(row) * *stride;
    const int64_t topRow = dib.bottomUp ? height - 1 - row : row;
    uint32_t* out = dib.pixels.data() + size_t(topRow * width);
    for (int64_t x = 0; x < width; ++x) {
      switch (bitCount) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
        case 1: out[x] = palette[(in[x >> 3] >> (7 - (x & 7))) & 1]; break;
        case 4: out[x] = palette[(in[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]; break;
        case 8: out[x] = palette[in[x]]; break;
        case 24: out[x] = uint32_t(in[3 * x + 2]) << 16 | uint32_t(in[3 * x + 1]) << 8 | in[3 * x]; break;
        default: {
          const uint32_t v = bitCount == 16 ? bytes::Le16(in + 2 * x) : bytes::Le32(in + 4 * x);
          out[x] = uint32_t(MaskedChannel(v, masks[0])) << 16 | uint32_t(MaskedChannel(v, masks[1])) << 8 |
                   MaskedChannel(v, masks[2]);
        }
      }
    }
  }
  return dib;
}

std::optional<Dib> DecodePackedDib(std::span<const uint8_t> packed, uint32_t usage) {
  const Bytes info(packed);
  const uint32_t headerSize = info.U32(0);
  uint64_t offset, entries;
  if (headerSize == 12) {
    const uint32_t bits = info.U16(10);
    entries = bits <= 8 ? 1u << bits : 0;
    offset = 12 + entries * (usage == 1 ? 2 : 3);
  } else if (headerSize >= 40) {
    const uint32_t bits = info.U16(14), compression = info.U32(16), used = info.U32(32);
    // A stated count is used as it is, even above 8 bits per pixel, since a stored table pushes
    // the bits back: 16 four-byte colours after a 40-byte header put them at byte 104.
    entries = used ? used : bits <= 8 ? 1u << bits : 0;
    if (entries > 65536) return std::nullopt;
    offset = uint64_t(headerSize) + (compression == 3 && headerSize == 40 ? 12 : 0) +
             entries * (usage == 1 ? 2 : 4);
  } else {
    return std::nullopt;
  }
  // first() and subspan() are undefined past the end, so the offset is checked before the split.
  if (!info.Has(0, offset)) return std::nullopt;
  return DecodeDib(packed.first(size_t(offset)), packed.subspan(size_t(offset)), usage);
}

Rect DibSourceRect(const Dib& dib, double x, double y, double width, double height) {
  // In a bottom-up bitmap 100 rows high, y = 10 and height 20 give rows 70 to 90 from the top.
  const double top = dib.bottomUp ? dib.height - y - height : y;
  return {x, top, x + width, top + height};
}

}  // namespace metafile
