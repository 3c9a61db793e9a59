// Reading and writing single pixels, the palette, the transparent colour and the alpha plane.
#include "picture/picture.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------- geometry

uint8_t* Picture::RowStart(int32_t row) {
  // As an unsigned number a negative row is huge (-1 becomes 4294967295), so one comparison
  // rejects rows below 0 and rows past the top.
  if (!block_ || uint32_t(row) >= uint32_t(header_.biHeight)) return nullptr;
  return pixels_ + size_t(row) * stride_;
}

const uint8_t* Picture::RowStart(int32_t row) const {
  return const_cast<Picture*>(this)->RowStart(row);
}

size_t Picture::BlockSize() const {
  return size_t(header_.biSize) + header_.biSizeImage + 4 * size_t(header_.biClrUsed);
}

// The entries start right after the 40 header bytes. Null means no pixels or a picture without a
// palette, and the palette methods rely on that one test.
RgbQuad* Picture::Palette() {
  if (!block_ || header_.biClrUsed == 0) return nullptr;
  return reinterpret_cast<RgbQuad*>(block_ + 40);
}

const RgbQuad* Picture::Palette() const { return const_cast<Picture*>(this)->Palette(); }

// ---------------------------------------------------------------- pixels

uint8_t Picture::IndexAt(int32_t x, int32_t y) const {
  if (!block_ || header_.biClrUsed == 0) return 0;
  if (!Contains(x, y)) {
    if (settings_.transparentIndex >= 0) return uint8_t(settings_.transparentIndex);
    return *pixels_;
  }
  return RawIndexAt(x, y);
}

void Picture::PutIndex(int32_t x, int32_t y, uint8_t index) {
  if (!block_ || header_.biClrUsed == 0 || !Contains(x, y)) return;
  RawPutIndex(x, y, index);
}

// Outside the picture the transparent colour answers if an index is set, otherwise pixel (0, 0),
// the bottom left as displayed. That inner call ends at once, since Create refuses empty sizes and
// (0, 0) is therefore inside.
RgbQuad Picture::ColorAt(int32_t x, int32_t y, bool withAlpha) const {
  if (!block_ || !Contains(x, y)) {
    if (settings_.transparentIndex >= 0) {
      if (header_.biBitCount < 24) return PaletteEntry(uint8_t(settings_.transparentIndex));
      return settings_.transparentColor;
    }
    if (block_) return ColorAt(0, 0, true);
    return settings_.transparentColor;
  }
  RgbQuad c;
  if (header_.biClrUsed) {
    c = PaletteEntry(RawIndexAt(x, y));
  } else {
    const uint8_t* p = pixels_ + size_t(y) * stride_ + 3 * size_t(x);
    c = RgbQuad{p[0], p[1], p[2], settings_.transparentColor.reserved};
  }
  // The alpha plane, when present and asked for, replaces whatever the palette entry or the
  // transparent colour put in the reserved byte.
  if (withAlpha && alpha_) c.reserved = RawAlphaAt(x, y);
  return c;
}

// Nothing is checked here: the caller must know that the pixels exist and that x and y are inside.
// Unlike ColorAt, a 24-bit pixel without alpha gets 0 in the reserved byte.
RgbQuad Picture::RawColorAt(int32_t x, int32_t y, bool withAlpha) const {
  RgbQuad c;
  if (header_.biClrUsed) {
    c = Palette()[RawIndexAt(x, y)];
  } else {
    const uint8_t* p = pixels_ + size_t(y) * stride_ + 3 * size_t(x);
    c = RgbQuad{p[0], p[1], p[2], 0};
  }
  if (withAlpha && alpha_) c.reserved = RawAlphaAt(x, y);
  return c;
}

void Picture::PutColor(int32_t x, int32_t y, RgbQuad color, bool withAlpha) {
  if (!block_ || !Contains(x, y)) return;
  RawPutColor(x, y, color, withAlpha);
}

void Picture::RawPutColor(int32_t x, int32_t y, RgbQuad color, bool withAlpha) {
  if (header_.biClrUsed) {
    // A paletted picture cannot hold an arbitrary colour, so the index of the nearest palette
    // entry is stored instead.
    RawPutIndex(x, y, ClosestIndex(color));
  } else {
    uint8_t* p = pixels_ + size_t(y) * stride_ + 3 * size_t(x);
    p[0] = color.blue;
    p[1] = color.green;
    p[2] = color.red;
  }
  if (withAlpha) PutAlpha(x, y, color.reserved);
}

void Picture::PutColorRef(int32_t x, int32_t y, ColorRef color) {
  PutColor(x, y, ColorRefToQuad(color), false);
}

void Picture::FillPixels(uint8_t level) {
  if (!block_) return;
  // One byte holds eight pixels here, so any level other than 0 becomes 255 to set all eight bits.
  if (header_.biBitCount == 1 && level) level = 255;
  // Multiplying by 17 repeats the low four bits in both halves of the byte: level 5 becomes 0x55,
  // so both pixels get index 5.
  if (header_.biBitCount == 4) level = uint8_t((level & 15) * 17);
  std::memset(pixels_, level, header_.biSizeImage);
}

// ---------------------------------------------------------------- palette

RgbQuad Picture::PaletteEntry(uint8_t index) const {
  if (!block_ || header_.biClrUsed == 0 || index >= header_.biClrUsed) return RgbQuad{};
  return Palette()[index];
}

bool Picture::PaletteEntryRGB(uint8_t index, uint8_t* red, uint8_t* green, uint8_t* blue) const {
  // On false the three outputs are left untouched, so the caller has to test the result before
  // using them.
  if (!Palette() || index >= header_.biClrUsed) return false;
  const RgbQuad c = Palette()[index];
  *red = c.red;
  *green = c.green;
  *blue = c.blue;
  return true;
}

void Picture::SetPaletteEntry(uint8_t index, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  SetPaletteEntry(index, RgbQuad{blue, green, red, alpha});
}

void Picture::SetPaletteEntry(uint8_t index, RgbQuad quad) {
  RgbQuad* pal = Palette();
  if (!pal || index >= header_.biClrUsed) return;
  pal[index] = quad;
  // ClosestIndex remembers its last answer, which may be wrong for the changed palette, so it must
  // be forgotten.
  settings_.matchValid = false;
}

void Picture::LoadPalette(const RgbQuad* quads, uint32_t count) {
  RgbQuad* pal = Palette();
  if (!quads || !pal) return;
  std::memcpy(pal, quads, 4 * size_t(std::min(count, header_.biClrUsed)));
  settings_.matchValid = false;
}

void Picture::LoadPaletteChannels(uint32_t count, const uint8_t* reds, const uint8_t* greens,
                                  const uint8_t* blues) {
  RgbQuad* pal = Palette();
  if (!reds || !pal) return;
  // A missing channel takes the one before it, so passing only reds gives a gray palette. The
  // reserved bytes keep their values.
  if (!greens) greens = reds;
  if (!blues) blues = greens;
  const uint32_t n = std::min(count, header_.biClrUsed);
  for (uint32_t i = 0; i < n; ++i) {
    pal[i].red = reds[i];
    pal[i].green = greens[i];
    pal[i].blue = blues[i];
  }
  settings_.matchValid = false;
}

void Picture::LoadPaletteTriples(const uint8_t* triples, uint32_t count) {
  RgbQuad* pal = Palette();
  if (!triples || !pal) return;
  const uint32_t n = std::min(count, header_.biClrUsed);
  for (uint32_t i = 0; i < n; ++i) {
    pal[i].red = triples[3 * i];
    pal[i].green = triples[3 * i + 1];
    pal[i].blue = triples[3 * i + 2];
  }
  settings_.matchValid = false;
}

void Picture::FillGrayRamp() {
  RgbQuad* pal = Palette();
  if (!pal) return;
  const uint32_t n = header_.biClrUsed;
  // The ramp ends at 255 for the usual sizes: 2 entries step by 255, 16 by 17 and 256 by 1.
  const uint32_t step = n > 1 ? 255 / (n - 1) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t v = uint8_t(i * step);
    pal[i].red = pal[i].green = pal[i].blue = v;
  }
}

// Entry i must be exactly gray level i. A black and white palette fails, because its entry 1 is
// 255 and not 1.
bool Picture::IsIdentityGray() const {
  const RgbQuad* pal = Palette();
  if (!pal) return false;
  for (uint32_t i = 0; i < header_.biClrUsed; ++i) {
    if (pal[i].red != i || pal[i].green != i || pal[i].blue != i) return false;
  }
  return true;
}

uint8_t Picture::ClosestIndex(RgbQuad color) {
  const RgbQuad* pal = Palette();
  if (!pal) return 0;
  // Runs of equal colours are common in pictures, so the last answer is kept and the search
  // skipped. The comparison includes the reserved byte, though the search below ignores it.
  if (settings_.matchValid && settings_.matchColor.AsU32() == color.AsU32()) return settings_.matchIndex;
  settings_.matchColor = color;
  settings_.matchValid = true;
  const uint32_t n = header_.biClrImportant ? std::min(header_.biClrImportant, header_.biClrUsed)
                                            : header_.biClrUsed;
  // Larger than any possible distance (3 x 255 x 255 = 195075), so the first entry always replaces
  // it. Among equal distances the lowest index wins, because a later entry must be strictly
  // closer.
  int64_t best = 200000;
  uint32_t bestIndex = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t db = int64_t(pal[i].blue) - color.blue;
    const int64_t dg = int64_t(pal[i].green) - color.green;
    const int64_t dr = int64_t(pal[i].red) - color.red;
    const int64_t d = db * db + dg * dg + dr * dr;
    if (d == 0) {
      bestIndex = i;
      break;
    }
    if (d < best) {
      best = d;
      bestIndex = i;
    }
  }
  settings_.matchIndex = uint8_t(bestIndex);
  return settings_.matchIndex;
}

// Palette entries and pixel indices are exchanged together, so the picture looks the same
// afterwards. Each pixel is read once into i, which keeps one just changed to b from being changed
// back to a.
void Picture::SwapIndices(uint8_t a, uint8_t b) {
  RgbQuad* pal = Palette();
  if (!pal || a >= header_.biClrUsed || b >= header_.biClrUsed) return;
  std::swap(pal[a], pal[b]);
  for (int32_t y = 0; y < header_.biHeight; ++y) {
    for (int32_t x = 0; x < header_.biWidth; ++x) {
      const uint8_t i = RawIndexAt(x, y);
      if (i == a) RawPutIndex(x, y, b);
      else if (i == b) RawPutIndex(x, y, a);
    }
  }
}

void Picture::SwapRedBlue(uint8_t* row, int64_t length) const {
  if (!row || header_.biClrUsed) return;
  // length counts bytes, not pixels. Holding it to three times the width keeps the swaps off the
  // row's padding.
  length = std::min<int64_t>({length, int64_t(stride_), 3 * int64_t(header_.biWidth)});
  if (length <= 0) return;
  // Rounds up, so a pixel only partly covered by length is swapped whole: 7 bytes make 3 groups,
  // and the last one reaches byte 8.
  const int64_t groups = (length - 1) / 3 + 1;
  for (int64_t g = 0; g < groups; ++g) std::swap(row[3 * g], row[3 * g + 2]);
}

void Picture::SwapRedBlueAll() {
  if (!block_) return;
  // Paletted pixels are only indices, so exchanging the channels of the entries recolours the
  // whole picture without touching a pixel.
  if (RgbQuad* pal = Palette()) {
    for (uint32_t i = 0; i < header_.biClrUsed; ++i) std::swap(pal[i].blue, pal[i].red);
    return;
  }
  for (int32_t y = 0; y < header_.biHeight; ++y) SwapRedBlue(RowStart(y), 3 * int64_t(header_.biWidth));
}

RgbQuad Picture::ColorRefToQuad(ColorRef color) {
  return RgbQuad{uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color), 0};
}

bool Picture::PaletteUsesAlpha() const {
  const RgbQuad* pal = Palette();
  if (!pal) return false;
  for (uint32_t i = 0; i < header_.biClrUsed; ++i) {
    if (pal[i].reserved) return true;
  }
  return false;
}

// ---------------------------------------------------------------- transparency

void Picture::SetTransparentIndex(int32_t index) {
  // The comparison is made in 64 bits because against an unsigned count -1 would turn into a huge
  // number. A negative index passes through and switches transparency off; one past the palette
  // becomes 0, as does any index from 0 up in a 24-bit picture.
  settings_.transparentIndex = index < int64_t(header_.biClrUsed) ? index : 0;
}

void Picture::SetTransparentColor(RgbQuad color) {
  color.reserved = 0;
  settings_.transparentColor = color;
}

RgbQuad Picture::TransparentColor() const {
  if (header_.biBitCount < 24 && settings_.transparentIndex >= 0)
    return PaletteEntry(uint8_t(settings_.transparentIndex));
  return settings_.transparentColor;
}

// ---------------------------------------------------------------- alpha plane

bool Picture::EnsureAlphaPlane() {
  // An existing plane keeps its values; only a new one is filled with 255, fully opaque.
  if (alpha_) return true;
  if (!block_ || viewOf_) return false;
  ownedAlpha_ = TryAllocate(PlaneSize());
  alpha_ = ownedAlpha_.get();
  if (!alpha_) return false;
  std::memset(alpha_, 255, PlaneSize());
  return true;
}

void Picture::DropAlphaPlane() {
  if (viewOf_) return;
  ownedAlpha_.reset();
  alpha_ = nullptr;
}

uint8_t Picture::AlphaAt(int32_t x, int32_t y) const {
  if (!alpha_ || !Contains(x, y)) return 0;
  return RawAlphaAt(x, y);
}

void Picture::PutAlpha(int32_t x, int32_t y, uint8_t value) {
  if (alpha_ && Contains(x, y)) alpha_[size_t(y) * header_.biWidth + x] = value;
}

// The plane has no row padding, so from the returned pointer the values run on through the rest of
// the row and straight into the row above it as displayed.
uint8_t* Picture::AlphaPointer(int32_t x, int32_t y) {
  if (!alpha_ || !Contains(x, y)) return nullptr;
  return alpha_ + size_t(y) * header_.biWidth + x;
}

const uint8_t* Picture::AlphaPointer(int32_t x, int32_t y) const {
  return const_cast<Picture*>(this)->AlphaPointer(x, y);
}

void Picture::InvertAlpha() {
  if (!alpha_) return;
  const size_t n = PlaneSize();
  for (size_t i = 0; i < n; ++i) alpha_[i] = uint8_t(255 - alpha_[i]);
}

// Both pictures must have the same size, since the plane is copied as one run of width x height
// bytes. alphaCeiling goes along with the values.
bool Picture::CopyAlphaFrom(const Picture& source) {
  if (!source.alpha_ || source.Width() != Width() || source.Height() != Height()) return false;
  if (!alpha_) {
    if (viewOf_) return false;
    ownedAlpha_ = TryAllocate(PlaneSize());
    alpha_ = ownedAlpha_.get();
    if (!alpha_) return false;
  }
  std::memcpy(alpha_, source.alpha_, PlaneSize());
  settings_.alphaCeiling = source.settings_.alphaCeiling;
  return true;
}

bool Picture::AlphaFromGray(const Picture& source) {
  if (!source.IsIdentityGray() || source.Width() != Width() || source.Height() != Height()) return false;
  if (!alpha_) {
    if (viewOf_) return false;
    ownedAlpha_ = TryAllocate(PlaneSize());
    alpha_ = ownedAlpha_.get();
    if (!alpha_) return false;
  }
  const size_t w = size_t(Width());
  // Copied row by row because the source rows are padded and the plane's are not: at width 5 an
  // 8-bit source row takes 8 bytes, a plane row 5. With an identity gray palette the index byte is
  // already the gray level.
  for (int32_t y = 0; y < Height(); ++y) std::memcpy(alpha_ + y * w, source.RowStart(y), w);
  return true;
}
