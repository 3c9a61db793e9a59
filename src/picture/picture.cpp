#include "picture/picture.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

std::unique_ptr<uint8_t[]> TryAllocate(size_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]);
}

namespace {

std::atomic<uint64_t> g_areaLimit{0};

// Writers copy whole rows, padding included, so the bytes past the last pixel of each row
// (and the unused low bits of its last byte) are cleared: fresh heap memory must not end up
// in a file. The pixels themselves are left to whoever fills them.
void ClearRowEnds(uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height, uint32_t bitCount) {
  const size_t fullBytes = size_t(width) * bitCount / 8;
  if (fullBytes >= stride) return;
  for (uint32_t y = 0; y < height; ++y) std::memset(pixels + size_t(y) * stride + fullBytes, 0, stride - fullBytes);
}

// Files may claim any density: beyond about 54.5 million dpi the count per metre no longer fits
// the header's field and is held at its largest value (converting it would be undefined).
int32_t PelsPerMeterFromDpi(int32_t dpi) {
  const double pels = std::floor(double(dpi) * 10000.0 / 254.0 + 0.5);
  return pels >= double(INT32_MAX) ? INT32_MAX : int32_t(pels);
}

uint32_t SupportedBitCount(uint32_t bitCount) {
  if (bitCount <= 1) return 1;
  if (bitCount <= 4) return 4;
  if (bitCount <= 8) return 8;
  return 24;
}

uint32_t PaletteSizeFor(uint32_t bitCount) {
  switch (bitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

}  // namespace

void SetPictureAreaLimit(uint64_t maxPixels) { g_areaLimit = maxPixels; }

bool PictureSizeAllowed(uint32_t width, uint32_t height, uint32_t bitCount) {
  bitCount = SupportedBitCount(bitCount);
  // width x height fits 64 bits; checking it first keeps the product with the bit count exact.
  const uint64_t area = uint64_t(width) * uint64_t(height);
  const uint64_t areaLimit = g_areaLimit.load(std::memory_order_relaxed);
  // Rows are padded to 4 bytes, so a narrow tall picture needs far more than its bits say:
  // the padded area is held to the limit as well (evaluated last, when it cannot overflow),
  // which also keeps biSizeImage within 32 bits. Sides beyond the header's signed 32-bit
  // fields would be stored as negative sizes.
  auto paddedArea = [&] { return (uint64_t(width) * bitCount + 31) / 32 * 4 * height; };
  return width <= uint32_t(INT32_MAX) && height <= uint32_t(INT32_MAX) && area <= PICTURE_MAX_MEMORY * 8 &&
         area * bitCount / 8 <= PICTURE_MAX_MEMORY && paddedArea() <= PICTURE_MAX_MEMORY &&
         (areaLimit == 0 || area <= areaLimit);
}

Picture::Picture(int32_t typeId) {
  settings_.typeId = typeId;
  SetDpiX(96);
  SetDpiY(96);
}

Picture::Picture(uint32_t width, uint32_t height, uint32_t bitCount, int32_t typeId) : Picture(typeId) {
  Create(width, height, bitCount, typeId);
}

Picture::Picture(const Picture& source, bool withPixels, bool withSelection, bool withAlpha)
    : Picture(source.settings_.typeId) {
  Duplicate(source, withPixels, withSelection, withAlpha);
}

Picture::~Picture() {
  DiscardFrames();
  Discard();
}

void Picture::SetLastError(const char* text) {
  std::strncpy(settings_.lastError, text, sizeof settings_.lastError - 1);
  settings_.lastError[sizeof settings_.lastError - 1] = '\0';
}

// ---------------------------------------------------------------- lifecycle

uint8_t* Picture::Create(uint32_t width, uint32_t height, uint32_t bitCount, int32_t typeId) {
  if (!Discard()) return nullptr;
  if (width == 0 || height == 0) {
    SetLastError("Picture::Create : width and height must be greater than zero");
    return nullptr;
  }
  bitCount = SupportedBitCount(bitCount);
  if (!PictureSizeAllowed(width, height, bitCount)) {
    SetLastError("PICTURE_MAX_MEMORY exceeded");
    return nullptr;
  }
  header_.biClrUsed = PaletteSizeFor(bitCount);
  stride_ = StrideFor(width, bitCount);
  settings_.typeId = typeId;
  header_.biSize = 40;
  header_.biWidth = int32_t(width);
  header_.biHeight = int32_t(height);
  header_.biPlanes = 1;
  header_.biBitCount = uint16_t(bitCount);
  header_.biCompression = 0;
  header_.biSizeImage = stride_ * height;

  ownedBlock_ = TryAllocate(BlockSize());
  if (!ownedBlock_) {
    SetLastError("Picture::Create can't allocate memory");
    return nullptr;
  }
  block_ = ownedBlock_.get();
  std::memset(block_ + 40, 0, PaletteByteCount());
  WriteHeaderCopy();
  pixels_ = block_ + 40 + PaletteByteCount();
  ClearRowEnds(pixels_, stride_, width, height, bitCount);
  return block_;
}

void Picture::WriteHeaderCopy() {
  if (block_) std::memcpy(block_, &header_, sizeof header_);
}

void Picture::ResetToEmpty() {
  ownedBlock_.reset();
  ownedAlpha_.reset();
  ownedSelection_.reset();
  block_ = pixels_ = alpha_ = selection_ = nullptr;
}

bool Picture::Discard() {
  if (viewOf_) return false;
  layers_.clear();
  settings_.layerCount = 0;
  ResetToEmpty();
  return true;
}

bool Picture::DiscardFrames() {
  if (viewOf_) return false;
  frames_.clear();
  settings_.frameCount = 0;
  return true;
}

void Picture::CopySettings(const Picture& source) {
  if (block_) return;
  settings_ = source.settings_;
}

bool Picture::TakeOver(Picture& source, bool withFrames) {
  if (!Discard()) return false;
  header_ = source.header_;
  settings_ = source.settings_;
  stride_ = source.stride_;
  pixels_ = source.pixels_;
  block_ = source.block_;
  alpha_ = source.alpha_;
  selection_ = source.selection_;
  ownedBlock_ = std::move(source.ownedBlock_);
  ownedAlpha_ = std::move(source.ownedAlpha_);
  ownedSelection_ = std::move(source.ownedSelection_);
  layers_ = std::move(source.layers_);
  source.layers_.clear();

  source.header_ = BitmapInfoHeader{};
  std::memset(static_cast<void*>(&source.settings_), 0, sizeof source.settings_);
  source.stride_ = 0;
  source.pixels_ = source.block_ = source.alpha_ = source.selection_ = nullptr;
  source.viewOf_ = nullptr;

  if (withFrames) {
    frames_ = std::move(source.frames_);
    source.frames_.clear();
  }
  return true;
}

Picture& Picture::MakeView(Picture& source) {
  header_ = source.header_;
  settings_ = source.settings_;
  stride_ = source.stride_;
  pixels_ = source.pixels_;
  block_ = source.block_;
  alpha_ = source.alpha_;
  selection_ = source.selection_;
  viewOf_ = &source;
  return *this;
}

void Picture::Duplicate(const Picture& source, bool withPixels, bool withSelection, bool withAlpha) {
  if (source.viewOf_) {
    MakeView(*source.viewOf_);
    // A view of a view shows the same pixels; keep the source's own header and settings.
    header_ = source.header_;
    settings_ = source.settings_;
    return;
  }
  settings_ = source.settings_;
  header_ = source.header_;
  Create(uint32_t(source.Width()), uint32_t(source.Height()), source.BitCount(), source.TypeId());
  if (withPixels && block_ && source.block_) {
    std::memcpy(block_, source.block_, BlockSize());
  } else {
    LoadPalette(source.Palette(), 256);
  }
  if (!block_) return;
  const size_t plane = PlaneSize();
  if (withSelection && source.selection_) {
    ownedSelection_ = TryAllocate(plane);
    selection_ = ownedSelection_.get();
    if (selection_) std::memcpy(selection_, source.selection_, plane);
  }
  if (withAlpha && source.alpha_) {
    ownedAlpha_ = TryAllocate(plane);
    alpha_ = ownedAlpha_.get();
    if (alpha_) std::memcpy(alpha_, source.alpha_, plane);
  }
}

// ---------------------------------------------------------------- geometry

uint8_t* Picture::RowStart(int32_t row) {
  if (!block_ || uint32_t(row) >= uint32_t(header_.biHeight)) return nullptr;
  return pixels_ + size_t(row) * stride_;
}

const uint8_t* Picture::RowStart(int32_t row) const {
  return const_cast<Picture*>(this)->RowStart(row);
}

size_t Picture::BlockSize() const {
  return size_t(header_.biSize) + header_.biSizeImage + 4 * size_t(header_.biClrUsed);
}

RgbQuad* Picture::Palette() {
  if (!block_ || header_.biClrUsed == 0) return nullptr;
  return reinterpret_cast<RgbQuad*>(block_ + 40);
}

const RgbQuad* Picture::Palette() const { return const_cast<Picture*>(this)->Palette(); }

// ---------------------------------------------------------------- settings

void Picture::SetDpiX(int32_t dpi) {
  if (dpi <= 0) dpi = 96;
  settings_.dpiX = dpi;
  SetXPelsPerMeter(PelsPerMeterFromDpi(dpi));
}

void Picture::SetDpiY(int32_t dpi) {
  if (dpi <= 0) dpi = 96;
  settings_.dpiY = dpi;
  SetYPelsPerMeter(PelsPerMeterFromDpi(dpi));
}

void Picture::SetXPelsPerMeter(int32_t v) {
  header_.biXPelsPerMeter = v;
  if (block_ && !viewOf_) WriteHeaderCopy();
}

void Picture::SetYPelsPerMeter(int32_t v) {
  header_.biYPelsPerMeter = v;
  if (block_ && !viewOf_) WriteHeaderCopy();
}

int32_t TypeSlotFromId(int32_t id) {
  if (id >= 0 && id <= 15) return id;
  if (id == 17) return 16;  // MNG
  if (id == 18) return 17;  // SKA
  return 0;
}

uint32_t Picture::OptionFor(int32_t typeId) const {
  int32_t slot = TypeSlotFromId(typeId);
  if (slot == 0) slot = TypeSlotFromId(settings_.typeId);
  return settings_.codecOptions[size_t(slot)];
}

bool Picture::SetOptionFor(uint32_t word, int32_t typeId) {
  int32_t slot = TypeSlotFromId(typeId);
  if (slot == 0) slot = TypeSlotFromId(settings_.typeId);
  settings_.codecOptions[size_t(slot)] = word;
  return true;
}

void Picture::SetImportantColors(uint32_t count) {
  if (count == 0 || count > 256) {
    header_.biClrImportant = 0;
  } else {
    switch (header_.biBitCount) {
      case 1: header_.biClrImportant = std::min(count, 2u); break;
      case 4: header_.biClrImportant = std::min(count, 16u); break;
      case 8: header_.biClrImportant = count; break;
      default: break;
    }
  }
  if (block_ && !viewOf_) WriteHeaderCopy();
}

// ---------------------------------------------------------------- pixels

uint8_t Picture::IndexAt(int32_t x, int32_t y) const {
  if (!block_ || header_.biClrUsed == 0) return 0;
  if (!Contains(x, y)) {
    if (settings_.transparentIndex >= 0) return uint8_t(settings_.transparentIndex);
    return *pixels_;
  }
  return RawIndexAt(x, y);
}

uint8_t Picture::RawIndexAt(int32_t x, int32_t y) const {
  const uint8_t* row = pixels_ + size_t(y) * stride_;
  switch (header_.biBitCount) {
    case 8: return row[x];
    case 4: {
      const uint8_t b = row[x >> 1];
      return (x & 1) ? (b & 0x0F) : (b >> 4);
    }
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    default: return 0;
  }
}

void Picture::PutIndex(int32_t x, int32_t y, uint8_t index) {
  if (!block_ || header_.biClrUsed == 0 || !Contains(x, y)) return;
  RawPutIndex(x, y, index);
}

void Picture::RawPutIndex(int32_t x, int32_t y, uint8_t index) {
  uint8_t* row = pixels_ + size_t(y) * stride_;
  switch (header_.biBitCount) {
    case 8: row[x] = index; break;
    case 4: {
      uint8_t& b = row[x >> 1];
      b = (x & 1) ? uint8_t((b & 0xF0) | (index & 0x0F)) : uint8_t((b & 0x0F) | ((index & 0x0F) << 4));
      break;
    }
    case 1: {
      uint8_t& b = row[x >> 3];
      const uint8_t mask = uint8_t(0x80 >> (x & 7));
      b = (index & 1) ? uint8_t(b | mask) : uint8_t(b & ~mask);
      break;
    }
    default: break;
  }
}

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
  if (withAlpha && alpha_) c.reserved = RawAlphaAt(x, y);
  return c;
}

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
  if (header_.biBitCount == 1 && level) level = 255;
  if (header_.biBitCount == 4) level = uint8_t((level & 15) * 17);
  std::memset(pixels_, level, header_.biSizeImage);
}

// ---------------------------------------------------------------- palette

RgbQuad Picture::PaletteEntry(uint8_t index) const {
  if (!block_ || header_.biClrUsed == 0 || index >= header_.biClrUsed) return RgbQuad{};
  return Palette()[index];
}

bool Picture::PaletteEntryRGB(uint8_t index, uint8_t* red, uint8_t* green, uint8_t* blue) const {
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
  const uint32_t step = n > 1 ? 255 / (n - 1) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t v = uint8_t(i * step);
    pal[i].red = pal[i].green = pal[i].blue = v;
  }
}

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
  if (settings_.matchValid && settings_.matchColor.AsU32() == color.AsU32()) return settings_.matchIndex;
  settings_.matchColor = color;
  settings_.matchValid = true;
  const uint32_t n = header_.biClrImportant ? std::min(header_.biClrImportant, header_.biClrUsed)
                                            : header_.biClrUsed;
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
  length = std::min<int64_t>({length, int64_t(stride_), 3 * int64_t(header_.biWidth)});
  if (length <= 0) return;
  const int64_t groups = (length - 1) / 3 + 1;
  for (int64_t g = 0; g < groups; ++g) std::swap(row[3 * g], row[3 * g + 2]);
}

void Picture::SwapRedBlueAll() {
  if (!block_) return;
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
  for (int32_t y = 0; y < Height(); ++y) std::memcpy(alpha_ + y * w, source.RowStart(y), w);
  return true;
}

bool Picture::FlipAlpha() {
  if (!alpha_) return false;
  const size_t w = size_t(Width());
  const int32_t h = Height();
  for (int32_t r = 0; r < h / 2; ++r) {
    std::swap_ranges(alpha_ + r * w, alpha_ + (r + 1) * w, alpha_ + size_t(h - 1 - r) * w);
  }
  return true;
}

bool Picture::MirrorAlpha() {
  if (!alpha_) return false;
  const size_t w = size_t(Width());
  for (int32_t y = 0; y < Height(); ++y) std::reverse(alpha_ + y * w, alpha_ + (y + 1) * w);
  return true;
}

// ---------------------------------------------------------------- transforms

bool Picture::FlipRows(bool withSelection, bool withAlpha) {
  if (!block_) return false;
  const int32_t h = Height();
  for (int32_t r = 0; r < h / 2; ++r) {
    std::swap_ranges(RowStart(r), RowStart(r) + stride_, RowStart(h - 1 - r));
  }
  if (withSelection && selection_) {
    const size_t w = size_t(Width());
    for (int32_t r = 0; r < h / 2; ++r)
      std::swap_ranges(selection_ + r * w, selection_ + (r + 1) * w, selection_ + size_t(h - 1 - r) * w);
    auto& b = settings_.selectionBounds;
    const int32_t top = b[1], bottom = b[3];
    b[1] = h - 1 - bottom;
    b[3] = h - 1 - top;
  }
  if (withAlpha) FlipAlpha();
  return true;
}

bool Picture::MirrorColumns(bool withSelection, bool withAlpha) {
  if (!block_) return false;
  Picture mirrored(settings_.typeId);
  mirrored.Duplicate(*this, false, withSelection, withAlpha);
  if (!mirrored.HasPixels()) return false;
  const int32_t w = Width();
  for (int32_t y = 0; y < Height(); ++y) {
    const uint8_t* src = RowStart(y);
    uint8_t* dst = mirrored.RowStart(y);
    switch (BitCount()) {
      case 24:
        for (int32_t x = 0; x < w; ++x) std::memcpy(dst + 3 * x, src + 3 * (w - 1 - x), 3);
        break;
      case 8:
        for (int32_t x = 0; x < w; ++x) dst[x] = src[w - 1 - x];
        break;
      default:
        for (int32_t x = 0; x < w; ++x) mirrored.RawPutIndex(x, y, RawIndexAt(w - 1 - x, y));
        break;
    }
  }
  if (withSelection && mirrored.selection_) {
    const size_t ww = size_t(w);
    for (int32_t y = 0; y < Height(); ++y)
      std::reverse(mirrored.selection_ + y * ww, mirrored.selection_ + (y + 1) * ww);
  }
  if (withAlpha) mirrored.MirrorAlpha();
  return TakeOver(mirrored, true);
}

bool Picture::Turn(bool left) {
  if (!block_) return false;
  const int32_t w = Width(), h = Height();
  Picture turned(settings_.typeId);
  turned.CopySettings(*this);
  turned.header_.biXPelsPerMeter = header_.biXPelsPerMeter;
  turned.header_.biYPelsPerMeter = header_.biYPelsPerMeter;
  turned.header_.biClrImportant = header_.biClrImportant;
  if (!turned.Create(uint32_t(h), uint32_t(w), BitCount(), settings_.typeId)) return false;
  turned.LoadPalette(Palette(), 256);
  turned.settings_.matchValid = settings_.matchValid;
  if (alpha_ && !turned.EnsureAlphaPlane()) return false;
  if (selection_) {
    turned.ownedSelection_ = TryAllocate(PlaneSize());
    turned.selection_ = turned.ownedSelection_.get();
    if (!turned.selection_) return false;
  }
  const int32_t nw = h, nh = w;
  const size_t bytesPerPixel = BitCount() / 8;
  constexpr int32_t kTile = 64;
  for (int32_t tx = 0; tx < nw; tx += kTile) {
    settings_.progress = int32_t(100LL * tx / nw);
    for (int32_t ty = 0; ty < nh; ty += kTile) {
      for (int32_t x = tx; x < std::min(nw, tx + kTile); ++x) {
        for (int32_t y = ty; y < std::min(nh, ty + kTile); ++y) {
          const int32_t sx = left ? y : w - 1 - y;
          const int32_t sy = left ? h - 1 - x : x;
          if (bytesPerPixel >= 1) {
            std::memcpy(turned.pixels_ + size_t(y) * turned.stride_ + x * bytesPerPixel,
                        pixels_ + size_t(sy) * stride_ + sx * bytesPerPixel, bytesPerPixel);
          } else {
            turned.RawPutIndex(x, y, RawIndexAt(sx, sy));
          }
          if (alpha_) turned.alpha_[size_t(y) * nw + x] = alpha_[size_t(sy) * w + sx];
          if (selection_) turned.selection_[size_t(y) * nw + x] = selection_[size_t(sy) * w + sx];
        }
      }
    }
  }
  return TakeOver(turned, true);
}

bool Picture::TurnLeft() { return Turn(true); }
bool Picture::TurnRight() { return Turn(false); }

bool Picture::InvertColors() {
  if (!block_) return false;
  const int32_t w = Width(), h = Height();
  auto selected = [&](int32_t x, int32_t y) { return !selection_ || selection_[size_t(y) * w + x]; };
  if (!IsPaletted()) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = RowStart(y);
      for (int32_t x = 0; x < w; ++x) {
        if (!selected(x, y)) continue;
        for (int k = 0; k < 3; ++k) row[3 * x + k] = uint8_t(255 - row[3 * x + k]);
      }
    }
    auto& t = settings_.transparentColor;
    t.blue = uint8_t(255 - t.blue);
    t.green = uint8_t(255 - t.green);
    t.red = uint8_t(255 - t.red);
    return true;
  }
  if (!IsIdentityGray()) {
    RgbQuad* pal = Palette();
    for (uint32_t i = 0; i < header_.biClrUsed; ++i) {
      pal[i].blue = uint8_t(255 - pal[i].blue);
      pal[i].green = uint8_t(255 - pal[i].green);
      pal[i].red = uint8_t(255 - pal[i].red);
    }
    return true;
  }
  const uint8_t top = uint8_t((1u << BitCount()) - 1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      if (selected(x, y)) RawPutIndex(x, y, uint8_t(top - RawIndexAt(x, y)));
  return true;
}

// ---------------------------------------------------------------- frames

std::vector<std::unique_ptr<Picture>>& Picture::Frames() { return viewOf_ ? viewOf_->Frames() : frames_; }

void Picture::AddFrame(std::unique_ptr<Picture> frame) {
  frames_.push_back(std::move(frame));
  settings_.frameCount = int32_t(frames_.size());
}

// ---------------------------------------------------------------- byte order

uint16_t Picture::ByteOrder16(uint16_t v) const {
  return settings_.hostIsLittleEndian ? v : uint16_t((v >> 8) | (v << 8));
}

uint32_t Picture::ByteOrder32(uint32_t v) const {
  return settings_.hostIsLittleEndian ? v : __builtin_bswap32(v);
}

BitmapInfoHeader Picture::ByteOrderHeader(const BitmapInfoHeader& h) const {
  if (settings_.hostIsLittleEndian) return h;
  BitmapInfoHeader r = h;
  r.biSize = ByteOrder32(h.biSize);
  r.biWidth = int32_t(ByteOrder32(uint32_t(h.biWidth)));
  r.biHeight = int32_t(ByteOrder32(uint32_t(h.biHeight)));
  r.biPlanes = ByteOrder16(h.biPlanes);
  r.biBitCount = ByteOrder16(h.biBitCount);
  r.biCompression = ByteOrder32(h.biCompression);
  r.biSizeImage = ByteOrder32(h.biSizeImage);
  r.biXPelsPerMeter = int32_t(ByteOrder32(uint32_t(h.biXPelsPerMeter)));
  r.biYPelsPerMeter = int32_t(ByteOrder32(uint32_t(h.biYPelsPerMeter)));
  r.biClrUsed = ByteOrder32(h.biClrUsed);
  r.biClrImportant = ByteOrder32(h.biClrImportant);
  return r;
}
