// GIF pictures: one image (the one frameIndex names, drawn on the logical screen as the frames
// before it leave it) or, for files built as a mosaic of small images with their own colour
// tables, the whole mosaic as one true-colour picture. The writer writes one GIF89a image;
// a true-colour picture is quantised to one palette (gif_frames.cpp), and the mosaic writer
// that keeps every colour stays for code that asks for it. Animations: gif_frames.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/formats.h"
#include "codecs/gif/gif_blocks.h"
#include "codecs/gif/gif_frames.h"
#include "codecs/gif/gif_lzw.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/picture_files.h"

namespace {

using namespace gif;

constexpr const char* kNothingDrawn = "GIF: no image could be read";
constexpr const char* kNotGif = "Not a GIF file";
constexpr const char* kNoSuchImage = "GIF: the file holds no such image";
constexpr const char* kNoImageData = "GIF: no picture data: the image data breaks off at once";

constexpr const char* kTooLarge = "GIF Images must be at most 65535 pixels wide and high";

constexpr int32_t kTileWidth = 17;
constexpr int32_t kTileHeight = 15;

// One read: the block loop, the graphic control state and either the canvas (the handler
// itself) or the true-colour mosaic.
class GifReader {
 public:
  GifReader(Picture& handler, ByteStream& file, const Screen& screen, bool mosaic)
      : handler_(handler), file_(file), screen_(screen), mosaic_(mosaic) {}

  bool Run();

 private:
  enum class Step { kGoOn, kStop, kFail };

  Step ReadExtension();
  Step ReadImage();
  Step DrawOnCanvas(const ImageDescriptor& image, const Palette256& palette, uint32_t bitCount);
  Step PaintMosaic(const ImageDescriptor& image, const Palette256& palette, uint32_t entries);
  bool StartCanvas(uint32_t bitCount);
  void DisposePrevious();
  bool FinishMosaic();
  void NoteImageData(const ImageDataRead& read);
  // The picture as drawn, marked damaged when an image's data broke off; fails when the only
  // image gave no pixel at all.
  bool Finish();

  Picture& handler_;
  ByteStream& file_;
  const Screen& screen_;
  const bool mosaic_;
  int32_t imageNumber_ = 0;  // images drawn so far (only those within the screen count)
  const char* damage_ = nullptr;  // the first image data that broke off
  bool firstImageEmpty_ = false;  // the first image's data broke off before its first pixel

  // Graphic control state: it stays in effect until the next graphic control extension.
  int32_t transparentIndex_ = -1;
  uint8_t lastControlIndexByte_ = 0;  // fills the first canvas; 0 when no extension came first
  bool lastControlTransparent_ = false;
  uint8_t previousDisposal_ = 0;

  int32_t firstTransparentIndex_ = -1;
  std::unique_ptr<uint8_t[]> keptCanvas_;  // for disposal method 3

  Picture mosaicPicture_{type_id::kGif};
  Palette256 lastPalette_{};
  uint32_t lastEntries_ = 0;

  // Read but not carried into the Picture.
  char comment_[256] = {};
  uint16_t loopCount_ = 0;
};

GifReader::Step GifReader::ReadExtension() {
  const int label = file_.GetC();
  if (label < 0) return Step::kStop;
  GifSubBlockReader rest(file_);
  uint8_t bytes[255];
  if (label == kGraphicControlLabel) {
    if (file_.GetC() != 4 || !ReadExactly(file_, bytes, 4)) return Step::kStop;
    lastControlTransparent_ = bytes[0] & 1;
    lastControlIndexByte_ = bytes[3];
    transparentIndex_ = lastControlTransparent_ ? bytes[3] : -1;
    handler_.Settings().transparentIndex = transparentIndex_;
    handler_.Settings().frameDelay = Le16(bytes + 1);
    handler_.Settings().disposalMethod = uint8_t((bytes[0] >> 2) & 7);
  } else if (label == kCommentLabel) {
    const int length = file_.GetC();
    if (length < 0) return Step::kStop;
    if (length == 0) return Step::kGoOn;  // that was the terminator
    if (!ReadExactly(file_, bytes, size_t(length))) return Step::kStop;
    std::memcpy(comment_, bytes, size_t(length));
    comment_[length] = 0;
  } else if (label == kApplicationLabel) {
    if (file_.GetC() != 11 || !ReadExactly(file_, bytes, 11)) return Step::kStop;
    for (;;) {
      const int length = file_.GetC();
      if (length == 0) return Step::kGoOn;  // the terminator is read already
      if (length < 0 || !ReadExactly(file_, bytes, size_t(length))) return Step::kStop;
      if (length > 2) {
        loopCount_ = Le16(bytes + 1);
        break;
      }
    }
  }
  rest.SkipRest();
  return Step::kGoOn;
}

GifReader::Step GifReader::ReadImage() {
  ImageDescriptor image;
  if (!ReadDescriptor(file_, image)) return Step::kStop;
  Palette256 table{};
  int colors = 0;
  if (image.HasLocalTable()) {
    if (!ReadColorTable(file_, image.packed, table, colors)) return Step::kStop;
  } else if (screen_.hasGlobalTable) {
    table = screen_.globalTable;
    colors = screen_.globalCount;
  }
  if (!image.HasPixels()) {
    if (file_.GetC() >= 0) GifSubBlockReader(file_).SkipRest();
    return Step::kGoOn;
  }
  // With transparency the unused entries are white, otherwise black; the palette then takes
  // as many entries as the bit count holds.
  const uint32_t bitCount = BitCountForColors(colors);
  const uint32_t entries = 1u << bitCount;
  const RgbQuad filler = transparentIndex_ >= 0 ? RgbQuad{255, 255, 255, 0} : RgbQuad{};
  Palette256 palette{};
  for (uint32_t i = 0; i < entries; ++i) palette[i] = int(i) < colors ? table[i] : filler;
  return mosaic_ ? PaintMosaic(image, palette, entries) : DrawOnCanvas(image, palette, bitCount);
}

bool GifReader::StartCanvas(uint32_t bitCount) {
  if (!handler_.Create(screen_.width, screen_.height, bitCount, type_id::kGif)) return false;
  handler_.FillPixels(lastControlIndexByte_);
  firstTransparentIndex_ = transparentIndex_;
  return true;
}

void GifReader::DisposePrevious() {
  if (previousDisposal_ == 2) {
    handler_.FillPixels(firstTransparentIndex_ >= 0 ? uint8_t(firstTransparentIndex_) : 0);
  } else if (previousDisposal_ == 3 && keptCanvas_) {
    std::memcpy(handler_.Pixels(), keptCanvas_.get(), handler_.Header().biSizeImage);
  }
}

GifReader::Step GifReader::DrawOnCanvas(const ImageDescriptor& image, const Palette256& palette,
                                        uint32_t bitCount) {
  if (imageNumber_ == 0) {
    if (!StartCanvas(bitCount)) return Step::kFail;
  } else {
    DisposePrevious();
  }
  Picture& canvas = handler_;
  const int32_t transparent = transparentIndex_;
  const int32_t canvasHeight = canvas.Height();
  const uint32_t visibleWidth = image.VisibleWidth(uint32_t(canvas.Width()));
  NoteImageData(DecodeImageRows(file_, image, [&](uint32_t y, const uint8_t* row) {
    const int32_t storedRow = canvasHeight - 1 - int32_t(image.top + y);
    if (storedRow < 0) return;
    for (uint32_t x = 0; x < visibleWidth; ++x) {
      if (row[x] != transparent) canvas.RawPutIndex(int32_t(image.left + x), storedRow, row[x]);
    }
  }));
  canvas.LoadPalette(palette.data(), 1u << bitCount);
  canvas.Settings().transparentIndex = firstTransparentIndex_;
  const uint8_t disposal = handler_.Settings().disposalMethod;
  if ((disposal == 0 || disposal == 1) && imageNumber_ < handler_.Settings().frameIndex) {
    const size_t bytes = canvas.Header().biSizeImage;
    if (!keptCanvas_) keptCanvas_ = TryAllocate(bytes);
    if (keptCanvas_) std::memcpy(keptCanvas_.get(), canvas.Pixels(), bytes);
  }
  previousDisposal_ = disposal;
  return ++imageNumber_ > handler_.Settings().frameIndex ? Step::kStop : Step::kGoOn;
}

GifReader::Step GifReader::PaintMosaic(const ImageDescriptor& image, const Palette256& palette,
                                       uint32_t entries) {
  if (imageNumber_ == 0) {
    if (!mosaicPicture_.Create(screen_.width, screen_.height, 24, type_id::kGif)) {
      handler_.SetLastError(mosaicPicture_.LastError());
      return Step::kFail;
    }
    mosaicPicture_.FillPixels(0);  // black where no image reaches
  }
  const int32_t height = mosaicPicture_.Height();
  const uint32_t visibleWidth = image.VisibleWidth(uint32_t(mosaicPicture_.Width()));
  NoteImageData(DecodeImageRows(file_, image, [&](uint32_t y, const uint8_t* row) {
    const int64_t storedRow = int64_t(height) - 1 - int64_t(image.top) - int64_t(y);
    if (storedRow < 0) return;
    uint8_t* out = mosaicPicture_.RowStart(int32_t(storedRow)) + 3 * size_t(image.left);
    for (uint32_t x = 0; x < visibleWidth; ++x, out += 3) {
      const RgbQuad color = row[x] < entries ? palette[row[x]] : RgbQuad{};
      out[0] = color.blue;
      out[1] = color.green;
      out[2] = color.red;
    }
  }));
  lastPalette_ = palette;
  lastEntries_ = entries;
  ++imageNumber_;
  return Step::kGoOn;
}

bool GifReader::FinishMosaic() {
  if (lastControlTransparent_) {
    const RgbQuad color = uint32_t(transparentIndex_) < lastEntries_ ? lastPalette_[transparentIndex_] : RgbQuad{};
    mosaicPicture_.SetTransparentColor(color);
    mosaicPicture_.Settings().transparentIndex = 0;
  }
  return handler_.TakeOver(mosaicPicture_, false);
}

bool GifReader::Run() {
  for (int byte = file_.GetC(); byte >= 0 && byte != kTrailer; byte = file_.GetC()) {
    Step step = Step::kGoOn;
    if (byte == kExtensionIntroducer) {
      step = ReadExtension();
    } else if (byte == kImageSeparator) {
      step = ReadImage();
    } else if (byte != 0) {
      SkipToZeroByte(file_);
    }
    if (step == Step::kFail) return false;
    if (step == Step::kStop) break;
  }
  // The file may end or break off anywhere; what was drawn by then is the picture.
  if (imageNumber_ == 0) return Fail(handler_, kNothingDrawn);
  return Finish();
}

void GifReader::NoteImageData(const ImageDataRead& read) {
  if (read.damage == nullptr || damage_ != nullptr) return;
  damage_ = read.damage;
  firstImageEmpty_ = imageNumber_ == 0 && !read.anyPixel;
}

bool GifReader::Finish() {
  if (damage_ != nullptr && firstImageEmpty_ && imageNumber_ == 1) {
    if (!mosaic_) handler_.Discard();
    return Fail(handler_, kNoImageData);
  }
  if (mosaic_ && !FinishMosaic()) return false;
  if (damage_ != nullptr) handler_.MarkDamaged(damage_);
  return true;
}

// ---------------------------------------------------------------- writing

// A position on the screen for offsetX or offsetY: the screen grows to hold the image there,
// and a position the 16-bit fields cannot hold becomes 0.
uint32_t ImagePosition(int32_t offset, uint32_t size) {
  return offset >= 0 && uint32_t(offset) <= kMaxSide - size ? uint32_t(offset) : 0;
}

bool WriteSingleImage(Picture& view, ByteStream& file) {
  const PictureSettings& settings = view.Settings();
  const uint32_t width = uint32_t(view.Width()), height = uint32_t(view.Height());
  const uint32_t left = ImagePosition(settings.offsetX, width);
  const uint32_t top = ImagePosition(settings.offsetY, height);
  const uint32_t bits = view.BitCount();
  GifWriter out(file);
  out.Header(left + width, top + height, bits == 1 ? 0x80 : bits == 4 ? 0xE3 : 0xE7);
  out.ColorTable(view, view.ColorsUsed());
  out.GraphicControl(settings.transparentIndex, settings.disposalMethod, settings.frameDelay);
  out.Descriptor(left, top, width, height, 0);
  out.ImageData(view, bits == 1 ? 2 : int(bits));
  return out.Finish(view);
}

// Paints one tile of the true-colour picture into `tile`: palette entry 0 for the transparent
// colour, entry i * 17 + 1 + j for the pixel in tile row i (from the bottom) and column j.
void FillTile(const Picture& view, int32_t tileX, int32_t tileTop, Picture& tile) {
  const RgbQuad black{};
  for (int i = 0; i < 256; ++i) tile.SetPaletteEntry(uint8_t(i), black);
  tile.Settings().transparentIndex = -1;
  if (view.HasTransparency()) {
    tile.Settings().transparentIndex = 0;
    tile.SetPaletteEntry(0, view.TransparentColor());
  }
  const int32_t bottomRow = view.Height() - tileTop - tile.Height();  // stored row of tile row 0
  for (int32_t i = 0; i < tile.Height(); ++i) {
    for (int32_t j = 0; j < tile.Width(); ++j) {
      const RgbQuad color = view.RawColorAt(tileX + j, bottomRow + i, false);
      tile.SetPaletteEntry(uint8_t(i * kTileWidth + 1 + j), color);
      tile.RawPutIndex(j, i, tile.ClosestIndex(color));
    }
  }
}

}  // namespace

bool WriteGifMosaic(Picture& view, ByteStream& file) {
  const int32_t width = view.Width(), height = view.Height();
  GifWriter out(file);
  out.Header(uint32_t(width), uint32_t(height), 0x11);
  Picture tile(type_id::kGif);
  for (int32_t top = 0; top < height; top += kTileHeight) {
    const int32_t tileHeight = std::min(kTileHeight, height - top);
    for (int32_t left = 0; left < width; left += kTileWidth) {
      const int32_t tileWidth = std::min(kTileWidth, width - left);
      if ((tile.Width() != tileWidth || tile.Height() != tileHeight || !tile.HasPixels()) &&
          !tile.Create(uint32_t(tileWidth), uint32_t(tileHeight), 8, type_id::kGif)) {
        view.SetLastError(tile.LastError());
        return false;
      }
      FillTile(view, left, top, tile);
      out.GraphicControl(tile.Settings().transparentIndex, 0, 0);
      out.Descriptor(uint32_t(left), uint32_t(top), uint32_t(tileWidth), uint32_t(tileHeight), 0x87);
      out.ColorTable(tile, 256);
      out.ImageData(tile, 8);
    }
  }
  return out.Finish(view);
}

bool ReadGif(Picture& handler, ByteStream& file, int32_t) {
  Screen screen;
  if (!ReadScreen(file, screen)) return Fail(handler, kNotGif);
  const ImageScan images = ScanImages(file, screen);
  PictureSettings& settings = handler.Settings();
  settings.frameCount = images.count;
  if (images.count == 0) return Fail(handler, kNothingDrawn);
  if (settings.frameIndex < 0 || settings.frameIndex >= images.count) return Fail(handler, kNoSuchImage);
  // Files of many small images with tables of their own hold one true-colour picture. The
  // first image is smaller than the screen in at least one direction: a picture only one tile
  // high or wide is still a mosaic.
  const bool mosaic = !screen.hasGlobalTable && images.count > 1 &&
                      (images.first.width != screen.width || images.first.height != screen.height);
  GifReader reader(handler, file, screen, mosaic);
  return reader.Run();
}

bool WriteGif(Picture& view, ByteStream& file, int32_t) {
  if (uint32_t(view.Width()) > kMaxSide || uint32_t(view.Height()) > kMaxSide) return Fail(view, kTooLarge);
  // A palette with an alpha plane has more to say than one transparent index: it goes through
  // the quantiser as true colour with opacity.
  const bool trueColour = view.BitCount() > 8 || view.HasAlphaPlane();
  return trueColour ? WriteTrueColourGif(view, file) : WriteSingleImage(view, file);
}

bool MayBeGif(std::span<const uint8_t> head) { return head.size() < 4 || bytes::StartsWith(head, "GIF8"); }
