// PNG through libpng.
//
// libpng reports every error by longjmp. The only frames that can be live when it jumps are
// DecodePng/EncodePng (which hold the setjmp) and the helpers they call; none of them owns an
// object with a destructor. Everything the coding allocates sits in a plain job struct whose
// owner, one frame further out, frees it after the setjmp frame has returned.
#include <png.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"
#include "codecs/io/resolution.h"
#include "codecs/picture_files.h"
#include "codecs/png/filter_costs.h"
#include "codecs/row_reader.h"

namespace {

constexpr const char* kReadError = "Read Error";
constexpr const char* kWriteError = "Write Error";
constexpr const char* kFlushError = "Flush Error";
constexpr const char* kUnknownColorType = "unknown PNG color type";
constexpr status::Code kNoMemory = status::kNoPictureMemory;
constexpr const char* kUnexpectedRowSize = "Unexpected PNG row size";
constexpr const char* kNoRowMemory = status::text::kInsufficientMemory;  // libpng takes a text
constexpr const char* kNoPngStruct = "Failed to create PNG structure";
constexpr const char* kNoInfoStruct = "Failed to initialize PNG info structure";
constexpr const char* kSaveFailed = "Error saving PNG file";

// The format's word in a Picture's settings, at the slot the format table gives it.
size_t PngSlot() {
  static const size_t slot = size_t(TypeSlotFromId(type_id::kPng));
  return slot;
}

// ------------------------------------------------------------------ stream bridge

void ReadFromStream(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<ByteStream*>(png_get_io_ptr(png));
  if (file->Read(data, 1, length) != length) png_error(png, kReadError);
}

void WriteToStream(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<ByteStream*>(png_get_io_ptr(png));
  if (file->Write(data, 1, length) != length) png_error(png, kWriteError);
}

void FlushStream(png_structp png) {
  auto* file = static_cast<ByteStream*>(png_get_io_ptr(png));
  if (!file->Flush()) png_error(png, kFlushError);
}

// Warnings (odd chunks, sRGB profiles...) are no failure and must not reach the terminal.
void DropWarning(png_structp, png_const_charp) {}

// ------------------------------------------------------------------ reading

struct PngReadJob {
  Picture* picture = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint8_t* row = nullptr;  // one row as libpng delivers it; freed by ReadPng
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int channels = 0;
  size_t rowBytes = 0;  // bytes of a delivered row: 16-bit samples are stripped to 8
  bool redFirst = false;  // colour rows kept in libpng's order (the rows in order only)
  // The first eXIf chunk's TIFF data, when the read was asked for metadata.
  bool exifSeen = false;
  std::vector<uint8_t> exif;
};

// Copies libpng's message into lastError (SetLastError keeps at most 255 characters) and
// unwinds to DecodePng.
[[noreturn]] void ReaderError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngReadJob*>(png_get_error_ptr(png));
  job->picture->SetLastError(message);
  png_longjmp(png, 1);
}

int ChannelsFor(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
  }
}

bool CreateReadPicture(PngReadJob& job) {
  uint32_t bits = 24;
  if (job.channels == 1) bits = uint32_t(std::min(job.bitDepth, 8));
  if (job.channels == 2) bits = 8;
  return job.picture->Create(job.width, job.height, bits, type_id::kPng) != nullptr;
}

// libpng hands out 32-bit values: UsableDpi keeps those a Picture can hold.
void ApplyResolution(PngReadJob& job) {
  png_uint_32 x = 0, y = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  png_get_pHYs(job.png, job.info, &x, &y, &unit);
  Picture& picture = *job.picture;
  if (unit == PNG_RESOLUTION_METER) {
    picture.SetDpiX(UsableDpi(DpiFromPixelsPerMetre(double(x))));
    picture.SetDpiY(UsableDpi(DpiFromPixelsPerMetre(double(y))));
  } else if (unit == PNG_RESOLUTION_UNKNOWN) {
    picture.SetDpiX(UsableDpi(double(x)));
    picture.SetDpiY(UsableDpi(double(y)));
  }
}

void ApplyPalette(PngReadJob& job) {
  Picture& picture = *job.picture;
  if (!picture.IsPaletted()) return;
  png_colorp entries = nullptr;
  int count = 0;
  if (png_get_PLTE(job.png, job.info, &entries, &count) && count > 0) {
    for (int i = 0; i < count && uint32_t(i) < picture.ColorsUsed(); ++i)
      picture.SetPaletteEntry(uint8_t(i), entries[i].red, entries[i].green, entries[i].blue);
    picture.SetImportantColors(uint32_t(count));
  } else if (job.bitDepth == 2) {
    for (uint8_t i = 0; i < 4; ++i) picture.SetPaletteEntry(i, uint8_t(85 * i), uint8_t(85 * i), uint8_t(85 * i));
  } else {
    picture.FillGrayRamp();
  }
}

void ApplyTransparency(PngReadJob& job) {
  png_bytep alphas = nullptr;
  int count = 0;
  png_color_16p color = nullptr;
  if (!png_get_tRNS(job.png, job.info, &alphas, &count, &color)) return;
  Picture& picture = *job.picture;
  PictureSettings& settings = picture.Settings();
  const int shift = job.bitDepth == 16 ? 8 : 0;
  // A sample beyond the file's bit depth names no pixel value; such a tRNS is ignored.
  const uint32_t sampleMax = job.bitDepth == 16 ? 65535u : (1u << job.bitDepth) - 1;
  if (job.colorType == PNG_COLOR_TYPE_PALETTE) {
    if (count == 1) {
      // A single fully opaque entry makes nothing transparent.
      if (alphas && alphas[0] != 255) settings.transparentIndex = 0;
    } else if (count > 1 && alphas) {
      RgbQuad* palette = picture.Palette();
      for (uint32_t i = 0; i < picture.ColorsUsed(); ++i)
        palette[i].reserved = i < uint32_t(count) ? alphas[i] : 255;
      settings.paletteAlphaOn = true;
    }
  } else if (job.colorType == PNG_COLOR_TYPE_GRAY && color) {
    if (color->gray <= sampleMax) settings.transparentIndex = color->gray >> shift;
  } else if (job.colorType == PNG_COLOR_TYPE_RGB && color) {
    if (color->red <= sampleMax && color->green <= sampleMax && color->blue <= sampleMax) {
      picture.SetTransparentColor(
          RgbQuad{uint8_t(color->blue >> shift), uint8_t(color->green >> shift), uint8_t(color->red >> shift), 0});
      settings.transparentIndex = 0;
    }
  }
}

// Bytes of one row as stored in the Picture while reading (2-bit rows stay packed until the end).
size_t PackedRowBytes(const PngReadJob& job) {
  switch (job.channels) {
    case 1: return (size_t(job.width) * size_t(std::min(job.bitDepth, 8)) + 7) / 8;
    case 2: return 2 * size_t(job.width);
    case 3: return 3 * size_t(job.width);
    default: return 4 * size_t(job.width);
  }
}

// Puts the delivered row into row y (bottom-up) of the job's picture.
void StoreRowAt(PngReadJob& job, int32_t y) {
  Picture& picture = *job.picture;
  uint8_t* pixels = picture.RowStart(y);
  const uint8_t* row = job.row;
  if (job.channels == 1 || job.channels == 3) {
    std::memcpy(pixels, row, PackedRowBytes(job));
    return;
  }
  uint8_t* alpha = picture.AlphaPointer(0, y);
  const size_t step = size_t(job.channels);
  const size_t colorBytes = step - 1;
  for (size_t x = 0; x < job.width; ++x) {
    std::memcpy(pixels + colorBytes * x, row + step * x, colorBytes);
    alpha[x] = row[step * x + colorBytes];
  }
}

void StoreRow(PngReadJob& job, png_uint_32 rowFromTop) { StoreRowAt(job, int32_t(job.height - 1 - rowFromTop)); }

// The inverse of StoreRow: gives libpng the row as the earlier passes left it, so that the
// next pass adds its pixels to it.
void LoadRow(PngReadJob& job, png_uint_32 rowFromTop) {
  const Picture& picture = *job.picture;
  const int32_t y = int32_t(job.height - 1 - rowFromTop);
  const uint8_t* pixels = picture.RowStart(y);
  uint8_t* row = job.row;
  if (job.channels == 1 || job.channels == 3) {
    std::memcpy(row, pixels, PackedRowBytes(job));
    return;
  }
  const uint8_t* alpha = picture.AlphaPointer(0, y);
  const size_t step = size_t(job.channels);
  const size_t colorBytes = step - 1;
  for (size_t x = 0; x < job.width; ++x) {
    std::memcpy(row + step * x, pixels + colorBytes * x, colorBytes);
    row[step * x + colorBytes] = alpha[x];
  }
}

// Turns the packed 2-bit rows into the Picture's 4-bit indices. Right to left, so that no
// 2-bit value is overwritten before it is read.
void WidenTwoBitRows(Picture& picture) {
  for (int32_t y = 0; y < picture.Height(); ++y) {
    const uint8_t* row = picture.RowStart(y);
    for (int32_t x = picture.Width() - 1; x >= 0; --x) {
      const uint8_t value = uint8_t((row[x >> 2] >> (6 - 2 * (x & 3))) & 3);
      picture.RawPutIndex(x, y, value);
    }
  }
}

void ReadRows(PngReadJob& job, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 r = 0; r < job.height; ++r) {
      if (pass > 0) LoadRow(job, r);
      png_read_row(job.png, job.row, nullptr);
      StoreRow(job, r);
    }
  }
  if (job.channels == 1 && job.bitDepth == 2) WidenTwoBitRows(*job.picture);
}

// An eXIf larger than this is no camera's.
constexpr size_t kLargestExif = 16u << 20;

// Called by libpng with the eXIf chunk, taken as it is (libpng's own handler would judge it):
// the first one is kept, within libpng's limit on a chunk's memory.
int KeepExifChunk(png_structp png, png_unknown_chunkp chunk) {
  if (std::memcmp(chunk->name, "eXIf", 4) != 0) return 0;
  auto* job = static_cast<PngReadJob*>(png_get_user_chunk_ptr(png));
  if (!job->exifSeen && chunk->size > 0 && chunk->size <= kLargestExif) {
    try {
      job->exif.assign(chunk->data, chunk->data + chunk->size);
    } catch (...) {  // no memory for it: the copy goes without
      job->exif.clear();
    }
  }
  job->exifSeen = true;
  return 1;
}

// Text and other side chunks may claim any length, and libpng allocates what they claim
// before reading them. Nothing of them is used: they are skipped unread, but for the eXIf
// chunk when the read is asked for the file's metadata (the XMP of an iTXt chunk is read with
// the rest of it by the metadata library, one floor up). The ICC profile (iCCP) is read,
// within libpng's limit on a chunk's memory.
void SkipSideChunks(PngReadJob& job) {
  static constexpr png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf\0";
  static constexpr png_byte kExif[] = "eXIf\0";
  const bool metadata = job.picture->Settings().readMetadata;
  png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, metadata ? 4 : 5);
  if (metadata) {
    png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_ALWAYS, kExif, 1);
    png_set_read_user_chunk_fn(job.png, &job, KeepExifChunk);
  }
  png_set_keep_unknown_chunks(job.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
}

// The signature and the header chunks, up to the first IDAT.
void ReadHeader(PngReadJob& job, ByteStream& file, int& interlace) {
  png_set_read_fn(job.png, &file, ReadFromStream);
  png_read_info(job.png, job.info);
  png_get_IHDR(job.png, job.info, &job.width, &job.height, &job.bitDepth, &job.colorType, &interlace,
               nullptr, nullptr);
  job.channels = ChannelsFor(job.colorType);
}

// Resolution, palette, transparency and alpha plane of the picture just made.
bool DescribePicture(PngReadJob& job) {
  ApplyResolution(job);
  ApplyPalette(job);
  ApplyTransparency(job);
  if (job.channels == 2 || job.channels == 4) {
    if (!job.picture->EnsureAlphaPlane()) return Fail(*job.picture, kNoMemory);
  }
  return true;
}

// Sets the transformations and makes the row buffer; the number of passes.
int PrepareRows(PngReadJob& job) {
  if (job.bitDepth == 16) png_set_strip_16(job.png);  // keeps each sample's high byte
  if ((job.colorType & PNG_COLOR_MASK_COLOR) && !job.redFirst) png_set_bgr(job.png);
  const int passes = png_set_interlace_handling(job.png);
  job.picture->Settings().codecOptions[PngSlot()] = passes > 1 ? 1 : 0;
  png_read_update_info(job.png, job.info);

  job.rowBytes = png_get_rowbytes(job.png, job.info);
  if (job.rowBytes < PackedRowBytes(job)) png_error(job.png, kUnexpectedRowSize);
  job.row = static_cast<uint8_t*>(std::calloc(job.rowBytes, 1));
  if (!job.row) png_error(job.png, kNoRowMemory);
  return passes;
}

// The setjmp frame of the read. Returns false with lastError set.
bool DecodePng(PngReadJob& job, ByteStream& file) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  // Every call that can fail sits behind the setjmp: even setting up may run out of memory,
  // and libpng's error jump needs somewhere to land.
  SkipSideChunks(job);
  int interlace = 0;
  ReadHeader(job, file, interlace);
  if (job.channels == 0) return Fail(*job.picture, kUnknownColorType);
  if (!CreateReadPicture(job)) return false;
  // Create leaves the pixels undefined; rows an interlace pass skips must read as zeros.
  std::memset(job.picture->Pixels(), 0, job.picture->Header().biSizeImage);
  if (!DescribePicture(job)) return false;
  const int passes = PrepareRows(job);
  ReadRows(job, passes);
  png_read_end(job.png, nullptr);
  return true;
}

// The iCCP chunk's profile, as libpng inflated it; empty without one.
std::vector<uint8_t> FileProfile(const PngReadJob& job) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (!png_get_iCCP(job.png, job.info, &name, &compression, &profile, &length) || !profile) return {};
  return std::vector<uint8_t>(profile, profile + length);
}

// Owns libpng's read structures for the length of one read.
struct PngReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadStructs() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// ------------------------------------------------------------------ rows in order

// Each step that calls libpng holds its own setjmp and owns nothing with a destructor; the
// reader and its pictures live outside those frames, which a jump never leaves.
bool ReadRowsHeaderTrapped(PngReadJob& job, ByteStream& file, int& interlace) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  SkipSideChunks(job);
  ReadHeader(job, file, interlace);
  return true;
}

bool PrepareRowsTrapped(PngReadJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  PrepareRows(job);
  return true;
}

// Each row goes through the one-row picture, in the form a whole read stores it, to the sink.
// A row the data does not hold stops the read at once (libpng's error).
bool RowsTrapped(PngReadJob& job, RowSink& sink) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  Picture& row = *job.picture;
  const uint8_t* alpha = row.HasAlphaPlane() ? row.AlphaPointer(0, 0) : nullptr;
  // Colour rows without opacity are handed on as libpng delivers them.
  const bool asDelivered = job.channels == 3;
  for (png_uint_32 r = 0; r < job.height; ++r) {
    png_read_row(job.png, job.row, nullptr);
    if (!asDelivered) StoreRowAt(job, 0);
    if (job.channels == 1 && job.bitDepth == 2) WidenTwoBitRows(row);
    if (!sink.Row(asDelivered ? job.row : row.RowStart(0), alpha)) return false;
  }
  return true;
}

bool ReadEndTrapped(PngReadJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_read_end(job.png, nullptr);
  return true;
}

uint32_t PictureBitsFor(const PngReadJob& job) {
  if (job.channels == 1) return uint32_t(std::min(job.bitDepth, 8));
  return job.channels == 2 ? 8 : 24;
}

// Interlaced rows come in seven passes, not in order: those pictures are read whole.
class PngRowReader final : public RowReader {
 public:
  PngRowReader() { job_.picture = &row_; }
  ~PngRowReader() override { std::free(job_.row); }
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  RowAnswer Open(ByteStream& file, const Picture& settings) {
    row_.CopySettings(settings);
    structs_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job_, ReaderError, DropWarning);
    if (!structs_.png) return RowAnswer::NotThisWay();
    structs_.info = png_create_info_struct(structs_.png);
    if (!structs_.info) return RowAnswer::NotThisWay();
    job_.png = structs_.png;
    job_.info = structs_.info;
    int interlace = 0;
    // A header libpng refuses is refused by the whole read with the same text.
    if (!ReadRowsHeaderTrapped(job_, file, interlace)) return RowAnswer::Failed(row_);
    if (interlace != PNG_INTERLACE_NONE || job_.channels == 0) return RowAnswer::NotThisWay();
    facts_.width = job_.width;
    facts_.height = job_.height;
    facts_.bitCount = StoredBitCount(PictureBitsFor(job_));
    facts_.alpha = job_.channels == 2 || job_.channels == 4;
    facts_.redFirst = job_.redFirst = (job_.colorType & PNG_COLOR_MASK_COLOR) != 0;
    return RowAnswer::Ready();
  }

  const RowFacts& Facts() const override { return facts_; }

  // libpng's filtered row, the row before it and the row handed out, zlib's window and state;
  // the delivered row and the picture's row with its opacity.
  uint64_t HeldBytes(uint64_t) override {
    const uint64_t width = job_.width;
    const uint64_t fileRow = (width * uint64_t(job_.channels) * uint64_t(job_.bitDepth) + 7) / 8 + 1;
    return 3 * fileRow + 64 * 1024 + 4 * width + StrideFor(uint32_t(width), facts_.bitCount) +
           (facts_.alpha ? width : 0);
  }

  RowAnswer Start() override {
    const bool made = row_.Create(job_.width, 1, PictureBitsFor(job_), type_id::kPng) && DescribePicture(job_) &&
                      PrepareRowsTrapped(job_);
    return made ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }

  const Picture& Layout() const override { return row_; }
  RowAnswer ReadRows(RowSink& sink) override {
    return RowsTrapped(job_, sink) ? RowAnswer::Ready() : RowAnswer::NotThisWay();
  }
  RowAnswer Finish() override { return ReadEndTrapped(job_) ? RowAnswer::Ready() : RowAnswer::NotThisWay(); }
  std::vector<uint8_t> TakeIccProfile() override { return FileProfile(job_); }  // iCCP comes before the pixel data
  MetadataBlocks TakeMetadata() override { return MetadataBlocks{std::move(job_.exif), {}}; }

 private:
  Picture row_;  // one row of the picture as a whole read makes it: palette, settings, alpha
  PngReadJob job_;
  PngReadStructs structs_;
  RowFacts facts_;
};

}  // namespace

std::unique_ptr<RowReader> OpenPngRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest&,
                                       RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<PngRowReader>(), answer,
                      [&](PngRowReader& reader) { return reader.Open(file, settings); });
}

namespace {

// ------------------------------------------------------------------ writing

// libpng's adaptive filtering tries all five filters on every row and keeps the one whose
// filtered bytes, read as signed, have the smallest sum of magnitudes (the first of equals, in
// the order none, sub, up, average, Paeth). It does so one byte at a time for each filter; the
// same sums are formed here in one vector pass and the choice handed to libpng, which then
// filters the row once.
// Only for 8-bit rows without a palette and not interlaced, where libpng's default is to try
// them all; the copies are the same bytes. It lives in the write's job, outside libpng's
// setjmp frame, so that an error jumping out of the frame passes no destructor.
class FilterChoice {
 public:
  // False where libpng is left to choose (or not to filter) on its own.
  bool Start(const Picture& picture, int colorType, int bitDepth, bool interlace) {
    if (interlace || bitDepth != 8 || colorType == PNG_COLOR_TYPE_PALETTE || picture.Width() < 2 ||
        picture.Height() < 2) {
      return false;
    }
    bpp_ = colorType == PNG_COLOR_TYPE_RGB ? 3 : colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
         : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    bytes_ = size_t(picture.Width()) * bpp_;
    previous_.assign(bytes_, 0);
    return true;
  }

  // The filter for `row`, which then becomes the previous row.
  int Choose(const uint8_t* row) {
    uint64_t cost[5];
    png_filter::FilterCosts(row, previous_.data(), bytes_, bpp_, cost);
    std::memcpy(previous_.data(), row, bytes_);
    int best = 0;
    for (int f = 1; f < 5; ++f) {
      if (cost[f] < cost[best]) best = f;
    }
    static constexpr int kFlags[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                      PNG_FILTER_PAETH};
    return kFlags[best];
  }

 private:
  size_t bpp_ = 0, bytes_ = 0;
  std::vector<uint8_t> previous_;
};

struct PngWriteJob {
  Picture* picture = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint8_t* row = nullptr;  // one row as handed to libpng; owned by WritePng
  int colorType = 0;
  int bitDepth = 0;
  bool interlace = false;
  std::span<const uint8_t> profile;  // the ICC profile written, empty for none
  FilterChoice filters;
};

// The text is set by WritePng once the setjmp frame has returned; libpng's own message
// would only be printed, and nothing is printed here.
[[noreturn]] void WriterError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Colour type and depth as the Picture asks for them. A non-grey paletted Picture with an
// alpha plane gives 7, which is no PNG colour type: libpng refuses it and the write fails.
void PlanWrite(PngWriteJob& job) {
  const Picture& picture = *job.picture;
  if (picture.IsPaletted()) {
    job.colorType = picture.IsIdentityGray() ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE;
    job.bitDepth = int(picture.BitCount());
  } else {
    job.colorType = PNG_COLOR_TYPE_RGB;
    job.bitDepth = 8;
  }
  if (picture.HasAlphaPlane()) {
    job.colorType += PNG_COLOR_MASK_ALPHA;
    job.bitDepth = 8;
  }
  job.interlace = picture.Settings().codecOptions[PngSlot()] == 1;
}

png_color_16 ColorOf(RgbQuad quad) {
  png_color_16 color{};
  color.red = quad.red;
  color.green = quad.green;
  color.blue = quad.blue;
  return color;
}

void SetBackground(PngWriteJob& job) {
  const Picture& picture = *job.picture;
  png_color_16 background{};
  if (job.colorType == PNG_COLOR_TYPE_RGB || job.colorType == PNG_COLOR_TYPE_RGB_ALPHA) {
    background = picture.HasTransparency() ? ColorOf(picture.TransparentColor()) : ColorOf(RgbQuad{255, 255, 255, 0});
  }
  png_set_bKGD(job.png, job.info, &background);
}

uint32_t PaletteLength(const Picture& picture) {
  return picture.ColorsImportant() ? picture.ColorsImportant() : picture.ColorsUsed();
}

void SetPaletteAndTransparency(PngWriteJob& job) {
  const Picture& picture = *job.picture;
  const bool transparent = picture.HasTransparency();
  if (job.colorType == PNG_COLOR_TYPE_PALETTE) {
    const uint32_t count = PaletteLength(picture);
    png_color entries[256];
    png_byte alphas[256];
    for (uint32_t i = 0; i < count; ++i) {
      const RgbQuad q = picture.PaletteEntry(uint8_t(i));
      entries[i] = png_color{q.red, q.green, q.blue};
      alphas[i] = q.reserved;
    }
    png_set_PLTE(job.png, job.info, entries, int(count));
    if (picture.Settings().paletteAlphaOn) {
      png_set_tRNS(job.png, job.info, alphas, int(count), nullptr);
    } else if (transparent) {
      png_byte opacity = 0;  // the transparent colour was moved to entry 0
      png_set_tRNS(job.png, job.info, &opacity, 1, nullptr);
    }
    return;
  }
  if (!transparent) return;
  // tRNS exists only for colour types without an alpha channel.
  if (job.colorType == PNG_COLOR_TYPE_GRAY) {
    png_color_16 gray{};
    gray.gray = png_uint_16(picture.Settings().transparentIndex & 0xFF);
    png_set_tRNS(job.png, job.info, nullptr, 0, &gray);
  } else if (job.colorType == PNG_COLOR_TYPE_RGB) {
    png_color_16 color = ColorOf(picture.TransparentColor());
    png_set_tRNS(job.png, job.info, nullptr, 0, &color);
  }
}

void FillRow(PngWriteJob& job, png_uint_32 rowFromTop) {
  const Picture& picture = *job.picture;
  const int32_t y = picture.Height() - 1 - int32_t(rowFromTop);
  const uint8_t* pixels = picture.RowStart(y);
  const size_t width = size_t(picture.Width());
  uint8_t* row = job.row;
  if (!picture.HasAlphaPlane()) {
    std::memcpy(row, pixels, (width * picture.BitCount() + 7) / 8);
    if (job.colorType == PNG_COLOR_TYPE_RGB) {
      for (size_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    return;
  }
  const uint8_t* alpha = picture.AlphaPointer(0, y);
  if (job.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    for (size_t x = 0; x < width; ++x) {
      row[2 * x] = picture.RawColorAt(int32_t(x), y, false).red;
      row[2 * x + 1] = alpha[x];
    }
    return;
  }
  for (size_t x = 0; x < width; ++x) {
    row[4 * x] = pixels[3 * x + 2];
    row[4 * x + 1] = pixels[3 * x + 1];
    row[4 * x + 2] = pixels[3 * x];
    row[4 * x + 3] = alpha[x];
  }
}

// The setjmp frame of the write. Returns false on any libpng error.
bool EncodePng(PngWriteJob& job, ByteStream& file) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  const Picture& picture = *job.picture;
  png_set_write_fn(job.png, &file, WriteToStream, FlushStream);
  png_set_IHDR(job.png, job.info, png_uint_32(picture.Width()), png_uint_32(picture.Height()), job.bitDepth,
               job.colorType, job.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  SetBackground(job);
  png_set_pHYs(job.png, job.info, png_uint_32(picture.Header().biXPelsPerMeter),
               png_uint_32(picture.Header().biYPelsPerMeter), PNG_RESOLUTION_METER);
  SetPaletteAndTransparency(job);
  if (!job.profile.empty()) {
    // A profile libpng finds fault with is left out rather than failing the copy.
    png_set_benign_errors(job.png, 1);
    png_set_iCCP(job.png, job.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, job.profile.data(),
                 png_uint_32(job.profile.size()));
  }
  FilterChoice& filters = job.filters;
  const bool choosing = filters.Start(picture, job.colorType, job.bitDepth, job.interlace);
  if (choosing) png_set_filter(job.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // libpng's own default here
  png_write_info(job.png, job.info);
  const int passes = png_set_interlace_handling(job.png);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 r = 0; r < png_uint_32(picture.Height()); ++r) {
      FillRow(job, r);
      if (choosing && r > 0) png_set_filter(job.png, PNG_FILTER_TYPE_BASE, filters.Choose(job.row));
      if (choosing && r == 0) filters.Choose(job.row);  // libpng's start of the row buffers needs all five
      png_write_row(job.png, job.row);
    }
  }
  png_write_end(job.png, job.info);
  return true;
}

struct PngWriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteStructs() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

// Pixels showing the transparent colour become fully transparent in the alpha plane.
void ClearTransparentColorAlpha(Picture& picture) {
  const RgbQuad key = picture.TransparentColor();
  for (int32_t y = 0; y < picture.Height(); ++y) {
    const uint8_t* pixels = picture.RowStart(y);
    uint8_t* alpha = picture.AlphaPointer(0, y);
    for (int32_t x = 0; x < picture.Width(); ++x) {
      const uint8_t* p = pixels + 3 * size_t(x);
      if (p[0] == key.blue && p[1] == key.green && p[2] == key.red) alpha[x] = 0;
    }
  }
}

}  // namespace

bool ReadPng(Picture& handler, ByteStream& file, int32_t) {
  PngReadJob job;
  job.picture = &handler;
  PngReadStructs structs;
  structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, ReaderError, DropWarning);
  if (!structs.png) return Fail(handler, kNoPngStruct);
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) return Fail(handler, kNoInfoStruct);
  job.png = structs.png;
  job.info = structs.info;
  const bool ok = DecodePng(job, file);
  std::free(job.row);
  if (ok) icc::AttachProfile(handler, FileProfile(job));
  if (ok && handler.Settings().readMetadata) handler.SetMetadata(MetadataBlocks{std::move(job.exif), {}});
  return ok;
}

bool WritePng(Picture& view, ByteStream& file, int32_t) {
  PngWriteJob job;
  job.picture = &view;
  PlanWrite(job);
  job.profile = icc::ProfileToWrite(
      view, job.colorType == PNG_COLOR_TYPE_GRAY || job.colorType == PNG_COLOR_TYPE_GRAY_ALPHA);
  PngWriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriterError, DropWarning);
  if (!structs.png) return Fail(view, kNoPngStruct);
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) return Fail(view, kNoInfoStruct);
  job.png = structs.png;
  job.info = structs.info;
  // Large enough for every row layout the writer builds: up to 4 bytes a pixel, or the stored row.
  auto row = TryAllocate(std::max<size_t>(4 * size_t(view.Width()), view.Stride()));
  if (!row) return Fail(view, kSaveFailed);
  job.row = row.get();

  const int32_t transparent = view.Settings().transparentIndex;
  if (!view.IsPaletted() && view.HasAlphaPlane() && transparent >= 0) ClearTransparentColorAlpha(view);
  // The transparent colour goes to palette entry 0, where the one-entry tRNS points.
  const bool swapped = job.colorType == PNG_COLOR_TYPE_PALETTE && transparent > 0 &&
                       uint32_t(transparent) < view.ColorsUsed();
  if (swapped) view.SwapIndices(0, uint8_t(transparent));
  const bool ok = EncodePng(job, file);
  if (swapped) view.SwapIndices(0, uint8_t(transparent));
  return ok || Fail(view, kSaveFailed);
}

// libpng compares all eight bytes of the signature.
bool MayBePng(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  return head.size() < 8 || bytes::StartsWith(head, "\x89PNG\r\n\x1A\n"sv);
}
