// The Picture's lifecycle (making, discarding, sharing its state with another Picture) and its
// settings.
#include "picture/picture.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Writers copy whole rows, padding included, so the bytes past the last pixel of each row
// (and the unused low bits of its last byte) are cleared: fresh heap memory must not end up
// in a file. The pixels themselves are left to whoever fills them.
void ClearRowEnds(uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height, uint32_t bitCount) {
  // Only whole bytes of pixels are kept: 5 pixels at 24 bits fill 15 of a 16-byte stride, so one
  // byte is cleared. 10 pixels at 1 bit give 10 / 8 = 1, so bytes 1 to 3 are cleared, including
  // the one holding pixels 8 and 9. This must therefore run before the pixels are written.
  const size_t fullBytes = size_t(width) * bitCount / 8;
  if (fullBytes >= stride) return;
  for (uint32_t y = 0; y < height; ++y) std::memset(pixels + size_t(y) * stride + fullBytes, 0, stride - fullBytes);
}

// Files may claim any density: beyond about 54.5 million dpi the count per metre does not fit
// the header's field and is held at its largest value (converting it would be undefined).
int32_t PelsPerMeterFromDpi(int32_t dpi) {
  // Adding 0.5 before the floor rounds to nearest: 96 dpi gives 3779.53, stored as 3780.
  const double pels = std::floor(double(dpi) * 10000.0 / 254.0 + 0.5);
  return pels >= double(INT32_MAX) ? INT32_MAX : int32_t(pels);
}

// The result becomes biClrUsed, which also places the pixel rows and answers IsPaletted; 0 means
// the picture has no palette.
uint32_t PaletteSizeFor(uint32_t bitCount) {
  switch (bitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

}  // namespace

// The settings already default to 96 dpi, but the header's per-metre fields start at 0, so the
// setters are called to bring the two into step.
Picture::Picture(int32_t typeId) {
  settings_.typeId = typeId;
  SetDpiX(96);
  SetDpiY(96);
}

// A constructor cannot return Create's result: callers check HasPixels, and LastError for the
// reason.
Picture::Picture(uint32_t width, uint32_t height, uint32_t bitCount, int32_t typeId) : Picture(typeId) {
  Create(width, height, bitCount, typeId);
}

Picture::Picture(const Picture& source, bool withPixels, bool withSelection, bool withAlpha)
    : Picture(source.settings_.typeId) {
  Duplicate(source, withPixels, withSelection, withAlpha);
}

// For a view both calls refuse, so the memory it shows stays with the picture that owns it.
Picture::~Picture() {
  DiscardFrames();
  Discard();
}

// Longer texts are cut to 255 characters; strncpy writes no terminator when the text fills the
// space, hence the explicit one. The shared status is cleared here, so Refuse and SetError must
// set theirs after this call, not before.
void Picture::SetLastError(const char* text) {
  std::strncpy(settings_.lastError, text, sizeof settings_.lastError - 1);
  settings_.lastError[sizeof settings_.lastError - 1] = '\0';
  settings_.status = nullptr;
}

void Picture::Refuse(status::Code status) {
  SetLastError(status.message);
  settings_.status = status.message;
}

void Picture::SetError(const PictureError& error) {
  SetLastError(error.text.c_str());
  settings_.status = error.status.message;
  settings_.refusedSize = error.refusedSize;
}

// On refusal only the size is recorded, with the bit count as it would be stored; the error text
// and status are left to the caller.
bool Picture::SizeAllowed(uint32_t width, uint32_t height, uint32_t bitCount) {
  if (PictureSizeAllowed(width, height, bitCount)) return true;
  settings_.refusedSize = RefusedPictureSize{width, height, StoredBitCount(bitCount)};
  return false;
}

// ---------------------------------------------------------------- lifecycle

uint8_t* Picture::Create(uint32_t width, uint32_t height, uint32_t bitCount, int32_t typeId) {
  // A view stops here with no error set. For any other picture the old pixels are gone from this
  // point, even if a later check refuses the new size; header_ then still holds the old
  // dimensions, so HasPixels, not Width, tells whether there is a picture.
  if (!Discard()) return nullptr;
  if (width == 0 || height == 0) {
    Refuse(status::kEmptyPicture);
    return nullptr;
  }
  // The palette size, the stride and the size check all depend on the bit count, so it is brought
  // to its stored value first.
  bitCount = StoredBitCount(bitCount);
  if (!SizeAllowed(width, height, bitCount)) {
    Refuse(status::kPictureTooLarge);
    return nullptr;
  }
  // Must be set before the block is laid out, because PaletteByteCount reads it. At 8 bits the
  // palette takes 4 x 256 = 1024 bytes and the rows start at byte 40 + 1024 = 1064; at 24 bits
  // they start at byte 40. The density fields and biClrImportant are not assigned anywhere in
  // Create, so earlier values carry over.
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
    Refuse(status::kNoPictureMemory);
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

// The plain pointers point into the owned buffers, so both are cleared together. The header,
// stride and settings stay as they were.
void Picture::ResetToEmpty() {
  ownedBlock_.reset();
  ownedAlpha_.reset();
  ownedSelection_.reset();
  block_ = pixels_ = alpha_ = selection_ = nullptr;
}

// Frames are not dropped here; DiscardFrames does that, so a picture can be created anew and keep
// its frame list.
bool Picture::Discard() {
  if (viewOf_) return false;
  layers_.clear();
  settings_.layerCount = 0;
  damage_.clear();
  ResetToEmpty();
  return true;
}

bool Picture::DiscardFrames() {
  if (viewOf_) return false;
  frames_.clear();
  settings_.frameCount = 0;
  return true;
}


// ---------------------------------------------------------------- sharing state

void Picture::CopySettings(const Picture& source) {
  // Does nothing once there are pixels, so it has to come before Create, as in ScaleTo.
  if (block_) return;
  settings_ = source.settings_;
  iccProfile_ = source.iccProfile_;
  metadata_ = source.metadata_;
}

void Picture::SetIccProfile(std::vector<uint8_t> profile) {
  if (profile.empty()) {
    iccProfile_.reset();
  } else {
    // A new vector replaces the old pointer, so views and copies that share the previous profile
    // keep their bytes.
    iccProfile_ = std::make_shared<const std::vector<uint8_t>>(std::move(profile));
  }
}

void Picture::SetMetadata(MetadataBlocks blocks) {
  if (blocks.Empty()) {
    metadata_.reset();
  } else {
    metadata_ = std::make_shared<const MetadataBlocks>(std::move(blocks));
  }
}

const MetadataBlocks& Picture::Metadata() const {
  // One empty object serves every picture without metadata, so the returned reference is valid
  // even when metadata_ is null.
  static const MetadataBlocks kNone;
  return metadata_ ? *metadata_ : kNone;
}

// Copies plain pointers without ownership. The caller settles that next: TakeOver moves the owning
// pointers across, MakeView records whose memory it is.
void Picture::ShareStateOf(const Picture& source) {
  header_ = source.header_;
  settings_ = source.settings_;
  stride_ = source.stride_;
  pixels_ = source.pixels_;
  block_ = source.block_;
  alpha_ = source.alpha_;
  selection_ = source.selection_;
  iccProfile_ = source.iccProfile_;
  metadata_ = source.metadata_;
}

bool Picture::TakeOver(Picture& source, bool withFrames) {
  if (!Discard()) return false;
  ShareStateOf(source);
  // Moving a unique_ptr does not move its buffer, so the plain pointers copied just before stay
  // valid.
  ownedBlock_ = std::move(source.ownedBlock_);
  ownedAlpha_ = std::move(source.ownedAlpha_);
  ownedSelection_ = std::move(source.ownedSelection_);
  layers_ = std::move(source.layers_);
  source.layers_.clear();
  damage_ = std::move(source.damage_);
  source.damage_.clear();
  iccProfile_ = std::move(source.iccProfile_);
  source.iccProfile_.reset();
  metadata_ = std::move(source.metadata_);
  source.metadata_.reset();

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

// The pointers are copied once and not refreshed, so the source must outlive the view and keep its
// block while the view is in use.
Picture& Picture::MakeView(Picture& source) {
  ShareStateOf(source);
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
  // Copied before Create, so that the density fields and error state it does not set carry over;
  // Create then resets the layer count and damage for the new picture.
  settings_ = source.settings_;
  header_ = source.header_;
  iccProfile_ = source.iccProfile_;
  metadata_ = source.metadata_;
  Create(uint32_t(source.Width()), uint32_t(source.Height()), source.BitCount(), source.TypeId());
  if (withPixels && block_ && source.block_) {
    // One copy brings header, palette and rows, since both blocks have the same dimensions and bit
    // count.
    std::memcpy(block_, source.block_, BlockSize());
  } else {
    LoadPalette(source.Palette(), 256);
  }
  if (!block_) return;
  const size_t plane = PlaneSize();
  if (withSelection && source.selection_) {
    // If this allocation fails the copy simply has no selection, and no error is set; the alpha
    // plane below is handled the same way.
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
  // A view's block_ belongs to its source, so only the view's own header changes. Without a block
  // nothing is lost: Create writes the whole header into the new one.
  if (block_ && !viewOf_) WriteHeaderCopy();
}

void Picture::SetYPelsPerMeter(int32_t v) {
  header_.biYPelsPerMeter = v;
  if (block_ && !viewOf_) WriteHeaderCopy();
}

void Picture::SetImportantColors(uint32_t count) {
  // In a bitmap header 0 means that all colours are important. Other counts are held to the
  // palette size, so 200 at 4 bits becomes 16; with no palette the field is left alone.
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

// ---------------------------------------------------------------- frames

std::vector<std::unique_ptr<Picture>>& Picture::Frames() { return viewOf_ ? viewOf_->Frames() : frames_; }

void Picture::AddFrame(std::unique_ptr<Picture> frame) {
  frames_.push_back(std::move(frame));
  // The count is stored apart from the list, so frames added directly through the reference
  // Frames() returns would not be counted.
  settings_.frameCount = int32_t(frames_.size());
}

// ---------------------------------------------------------------- byte order

uint16_t Picture::ByteOrder16(uint16_t v) const {
  // On a big-endian host 0x1234 becomes 0x3412. Swapping is its own inverse, so the same call
  // serves reading and writing.
  return settings_.hostIsLittleEndian ? v : uint16_t((v >> 8) | (v << 8));
}

uint32_t Picture::ByteOrder32(uint32_t v) const {
  return settings_.hostIsLittleEndian ? v : __builtin_bswap32(v);
}

BitmapInfoHeader Picture::ByteOrderHeader(const BitmapInfoHeader& h) const {
  if (settings_.hostIsLittleEndian) return h;
  // Works on a copy, so the picture's own header stays in host order. Signed fields pass through
  // uint32_t so that their bits are swapped unchanged, negative values included.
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
