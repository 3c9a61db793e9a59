// The in-memory picture every reader fills, the resample replaces and every writer reads.
//
// Layout: one owned pixel block holding a copy of the BITMAPINFOHEADER, then the palette
// (RGBQUAD entries), then bottom-up pixel rows padded to 4 bytes. Row 0 is the bottom row as
// displayed. 24-bit pixels are blue, green, red. An optional alpha plane (width x height
// bytes, no padding, bottom-up) rides alongside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picture/metadata_blocks.h"
#include "picture/size_gate.h"
#include "picture/status.h"

// Each format may keep one word of its own settings in a Picture, at the slot the format
// table gives it; there is room for more formats than the table holds.
inline constexpr size_t kCodecOptionSlots = 32;

struct RgbQuad {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  uint8_t reserved = 0;

  uint32_t AsU32() const {
    return uint32_t(blue) | uint32_t(green) << 8 | uint32_t(red) << 16 | uint32_t(reserved) << 24;
  }
  friend bool operator==(const RgbQuad&, const RgbQuad&) = default;
};
static_assert(sizeof(RgbQuad) == 4);

// COLORREF: red in the low byte, then green, then blue.
using ColorRef = uint32_t;
inline constexpr ColorRef MakeColorRef(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
}

struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

// The settings block: copied as one unit wherever one Picture takes another's state.
struct PictureSettings {
  int32_t typeId = 0;
  char lastError[256] = {};
  // The shared refusal lastError holds (picture/status.h), null for a text of the reader's own;
  // and for a picture refused for its size, that size.
  const char* status = nullptr;
  RefusedPictureSize refusedSize{};
  int32_t progress = 0;
  int32_t cancelRequest = 0;
  int32_t transparentIndex = -1;
  RgbQuad transparentColor{};
  float jpegQuality = 90.0f;
  uint8_t jpegScale = 0;
  int32_t frameIndex = 0;
  int32_t frameCount = 0;
  uint32_t frameDelay = 0;
  int32_t dpiX = 96;
  int32_t dpiY = 96;
  std::array<int32_t, 4> selectionBounds{};  // left, top, right, bottom
  uint8_t alphaCeiling = 255;
  bool paletteAlphaOn = false;
  bool drawEnabled = true;
  int32_t offsetX = 0;
  int32_t offsetY = 0;
  std::array<uint32_t, kCodecOptionSlots> codecOptions{};
  RgbQuad matchColor{};
  uint8_t matchIndex = 0;
  bool matchValid = false;
  int32_t layerCount = 0;
  uint32_t userFlags = 0;
  uint8_t disposalMethod = 0;
  bool readAllFrames = false;
  bool hostIsLittleEndian = true;
  // Readers gather the file's EXIF and XMP blocks into the Picture (Metadata()): only when
  // asked, so that a plain read does no work for them.
  bool readMetadata = false;
};

// What a failed read or write leaves to say: its text, the shared refusal it is (if any) and the
// size refused, so that the failure can be handed from one Picture to another whole.
struct PictureError {
  std::string text;
  status::Code status;
  RefusedPictureSize refusedSize{};
};

// Stride of a row: width x bit count rounded up to whole 32-bit words.
inline constexpr uint32_t StrideFor(uint32_t width, uint32_t bitCount) {
  return uint32_t(((uint64_t(width) * bitCount + 31) / 32) * 4);
}

class Picture {
 public:
  explicit Picture(int32_t typeId = 0);
  Picture(uint32_t width, uint32_t height, uint32_t bitCount, int32_t typeId);
  Picture(const Picture& source, bool withPixels, bool withSelection, bool withAlpha);
  virtual ~Picture();

  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // ---- lifecycle (picture.cpp) ----
  // Returns the pixel block, or nullptr with lastError set (nothing set for a view).
  uint8_t* Create(uint32_t width, uint32_t height, uint32_t bitCount, int32_t typeId);
  bool Discard();
  bool DiscardFrames();
  void CopySettings(const Picture& source);
  bool TakeOver(Picture& source, bool withFrames);
  Picture& MakeView(Picture& source);
  void Duplicate(const Picture& source, bool withPixels, bool withSelection, bool withAlpha);
  bool HasPixels() const { return block_ != nullptr; }
  bool IsView() const { return viewOf_ != nullptr; }

  // ---- geometry (picture_pixels.cpp) ----
  const BitmapInfoHeader& Header() const { return header_; }
  int32_t Width() const { return header_.biWidth; }
  int32_t Height() const { return header_.biHeight; }
  uint32_t BitCount() const { return header_.biBitCount; }
  uint32_t ColorsUsed() const { return header_.biClrUsed; }
  uint32_t ColorsImportant() const { return header_.biClrImportant; }
  bool IsPaletted() const { return header_.biClrUsed != 0; }
  uint32_t Stride() const { return stride_; }
  uint8_t* Pixels() { return pixels_; }
  const uint8_t* Pixels() const { return pixels_; }
  uint8_t* BlockData() { return block_; }
  uint8_t* RowStart(int32_t row);
  const uint8_t* RowStart(int32_t row) const;
  size_t BlockSize() const;
  uint32_t PaletteByteCount() const { return 4 * header_.biClrUsed; }
  RgbQuad* Palette();
  const RgbQuad* Palette() const;
  bool Contains(int32_t x, int32_t y) const {
    return x >= 0 && y >= 0 && x < header_.biWidth && y < header_.biHeight;
  }

  // ---- settings (picture.cpp) ----
  PictureSettings& Settings() { return settings_; }
  const PictureSettings& Settings() const { return settings_; }
  int32_t TypeId() const { return settings_.typeId; }
  const char* LastError() const { return settings_.lastError; }
  // A text of the reader's own: it is no shared refusal.
  void SetLastError(const char* text);
  // A shared refusal: its text, and its identity for those who ask which one it was.
  void Refuse(status::Code status);
  status::Code LastStatus() const { return status::Code{settings_.status}; }
  // Whether a picture of this size may be made; a refused size is kept with the settings, so
  // that the refusal can name it (the text is the caller's: Refuse(status::kPictureTooLarge)).
  bool SizeAllowed(uint32_t width, uint32_t height, uint32_t bitCount);
  PictureError Error() const { return PictureError{settings_.lastError, LastStatus(), settings_.refusedSize}; }
  void SetError(const PictureError& error);
  // A reader that ended early but had decoded part of the picture marks it damaged, with the
  // library's text: the pixels past that point are the reader's fill, not the file's. Empty
  // for a whole picture; a new picture (Create, Discard) starts whole, TakeOver brings it along.
  const std::string& Damage() const { return damage_; }
  void MarkDamaged(std::string_view text) {
    if (damage_.empty()) damage_ = text.empty() ? std::string("the file ends early") : std::string(text);
  }
  int32_t DpiX() const { return settings_.dpiX; }
  int32_t DpiY() const { return settings_.dpiY; }
  void SetDpiX(int32_t dpi);
  void SetDpiY(int32_t dpi);
  void SetXPelsPerMeter(int32_t v);  // writes header and its copy, for readers storing raw values
  void SetYPelsPerMeter(int32_t v);
  void SetFrameOffset(int32_t x, int32_t y) {
    settings_.offsetX = x;
    settings_.offsetY = y;
  }
  void SetCancelRequest(int32_t value) { settings_.cancelRequest = value; }
  void SetImportantColors(uint32_t count);
  // The ICC profile the pixels are in, as the file held it; empty when the file named none.
  // It travels with the settings (CopySettings, views, TakeOver), so a copy made from this
  // Picture knows what its colours mean.
  std::span<const uint8_t> IccProfile() const {
    return iccProfile_ ? std::span<const uint8_t>(*iccProfile_) : std::span<const uint8_t>();
  }
  void SetIccProfile(std::vector<uint8_t> profile);
  // The EXIF and XMP blocks the file held, when the read was asked for them (readers gather
  // them only then); they travel with the settings as the profile does.
  const MetadataBlocks& Metadata() const;
  void SetMetadata(MetadataBlocks blocks);

  // ---- pixels (picture_pixels.cpp) ----
  uint8_t IndexAt(int32_t x, int32_t y) const;
  uint8_t RawIndexAt(int32_t x, int32_t y) const;
  void PutIndex(int32_t x, int32_t y, uint8_t index);
  void RawPutIndex(int32_t x, int32_t y, uint8_t index);
  RgbQuad ColorAt(int32_t x, int32_t y, bool withAlpha = true) const;
  RgbQuad RawColorAt(int32_t x, int32_t y, bool withAlpha = true) const;
  void PutColor(int32_t x, int32_t y, RgbQuad color, bool withAlpha = false);
  void RawPutColor(int32_t x, int32_t y, RgbQuad color, bool withAlpha = false);
  void PutColorRef(int32_t x, int32_t y, ColorRef color);
  void FillPixels(uint8_t level);

  // ---- palette (picture_pixels.cpp) ----
  RgbQuad PaletteEntry(uint8_t index) const;
  bool PaletteEntryRGB(uint8_t index, uint8_t* red, uint8_t* green, uint8_t* blue) const;
  void SetPaletteEntry(uint8_t index, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 0);
  void SetPaletteEntry(uint8_t index, RgbQuad quad);
  void LoadPalette(const RgbQuad* quads, uint32_t count);
  void LoadPaletteChannels(uint32_t count, const uint8_t* reds, const uint8_t* greens,
                           const uint8_t* blues);
  void LoadPaletteTriples(const uint8_t* triples, uint32_t count);
  void FillGrayRamp();
  bool IsIdentityGray() const;
  uint8_t ClosestIndex(RgbQuad color);
  void SwapIndices(uint8_t a, uint8_t b);
  void SwapRedBlue(uint8_t* row, int64_t length) const;
  void SwapRedBlueAll();
  static RgbQuad ColorRefToQuad(ColorRef color);
  bool PaletteUsesAlpha() const;

  // ---- transparency (picture_pixels.cpp) ----
  void SetTransparentIndex(int32_t index);
  void SetTransparentColor(RgbQuad color);
  RgbQuad TransparentColor() const;
  bool HasTransparency() const { return settings_.transparentIndex >= 0; }

  // ---- alpha plane (picture_pixels.cpp; flips and mirrors in picture_transforms.cpp) ----
  bool HasAlphaPlane() const { return alpha_ != nullptr; }
  bool EnsureAlphaPlane();
  void DropAlphaPlane();
  uint8_t AlphaAt(int32_t x, int32_t y) const;
  uint8_t RawAlphaAt(int32_t x, int32_t y) const { return alpha_[size_t(y) * header_.biWidth + x]; }
  void PutAlpha(int32_t x, int32_t y, uint8_t value);
  uint8_t* AlphaPointer(int32_t x = 0, int32_t y = 0);
  const uint8_t* AlphaPointer(int32_t x = 0, int32_t y = 0) const;
  void InvertAlpha();
  bool CopyAlphaFrom(const Picture& source);
  bool AlphaFromGray(const Picture& source);
  bool FlipAlpha();
  bool MirrorAlpha();

  bool HasSelection() const { return selection_ != nullptr; }
  const uint8_t* SelectionMask() const { return selection_; }

  // ---- whole-picture transforms (picture_transforms.cpp) ----
  bool FlipRows(bool withSelection = false, bool withAlpha = true);
  bool MirrorColumns(bool withSelection = false, bool withAlpha = true);
  bool TurnLeft();
  bool TurnRight();
  bool InvertColors();

  // ---- frames and layers (picture.cpp) ----
  std::vector<std::unique_ptr<Picture>>& Frames();
  void AddFrame(std::unique_ptr<Picture> frame);

  // ---- byte order (picture.cpp) ----
  uint16_t ByteOrder16(uint16_t v) const;
  uint32_t ByteOrder32(uint32_t v) const;
  BitmapInfoHeader ByteOrderHeader(const BitmapInfoHeader& h) const;

  // ---- resample (resample.cpp) ----
  bool ScaleTo(int32_t newWidth, int32_t newHeight, int32_t mode = 4, Picture* destination = nullptr);

 private:
  void ResetToEmpty();
  // Takes the header, the settings and the pixel memory `source` shows, without owning it.
  void ShareStateOf(const Picture& source);
  void WriteHeaderCopy();
  size_t PlaneSize() const { return size_t(header_.biWidth) * size_t(header_.biHeight); }
  bool Turn(bool left);

  BitmapInfoHeader header_{};
  PictureSettings settings_{};
  uint32_t stride_ = 0;
  uint8_t* pixels_ = nullptr;      // start of row 0 inside block_
  Picture* viewOf_ = nullptr;      // set for a view: it owns nothing
  uint8_t* block_ = nullptr;       // header copy, palette, rows
  uint8_t* alpha_ = nullptr;
  uint8_t* selection_ = nullptr;
  std::unique_ptr<uint8_t[]> ownedBlock_;
  std::unique_ptr<uint8_t[]> ownedAlpha_;
  std::unique_ptr<uint8_t[]> ownedSelection_;
  std::vector<std::unique_ptr<Picture>> layers_;
  std::vector<std::unique_ptr<Picture>> frames_;
  std::string damage_;
  // Shared, never changed in place: views and copies of the settings hold the same bytes.
  std::shared_ptr<const std::vector<uint8_t>> iccProfile_;
  std::shared_ptr<const MetadataBlocks> metadata_;
};

// ---------------------------------------------------------------- unchecked pixel access

// Defined here so that the per-pixel loops of every transform and codec can inline them.
inline uint8_t Picture::RawIndexAt(int32_t x, int32_t y) const {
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

inline void Picture::RawPutIndex(int32_t x, int32_t y, uint8_t index) {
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
