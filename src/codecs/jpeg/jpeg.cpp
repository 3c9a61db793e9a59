// JPEG through libjpeg's 6b interface. The library reports fatal errors by longjmp; every
// setjmp below sits in a function whose frame holds no object with a destructor, and all
// library state lives in plain structs owned by the caller's frame, so a jump leaves nothing
// half-made: the clean-up after it destroys the library object and the buffer goes with the
// session.
#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codecs/color/icc.h"
#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/io/orientation.h"
#include "codecs/io/unique_handle.h"
#include "codecs/jpeg/coefficient_file.h"
#include "codecs/jpeg/exif.h"
#include "codecs/jpeg/jpeg_icc.h"
#include "codecs/jpeg/jpeg_shrink.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"
#include "picture/oriented_shrink.h"
#include "picture/streamed_scale.h"
#include "picture/top_down_shrink.h"

namespace {

constexpr const char* kTooManyScans = "JPEG: more than %d scans";  // the limit fills in %d
constexpr const char* kNotRgbOrGrey = "JPEG can save only RGB or GreyScale images";

constexpr size_t kBridgeBufferSize = 4096;

struct JpegErrorTrap {
  jpeg_error_mgr manager;  // first, so the library's error pointer is also the trap's
  std::jmp_buf recovery;
  char* message;  // the handler's lastError (256 bytes; library messages are at most 200)
  // The first warning that the data ran out or broke off, which leaves the rest of the
  // picture as the library's grey fill; empty while the data is whole.
  char damage[JMSG_LENGTH_MAX];
  // That warning came before any row of the picture's data was in.
  bool nothingDecoded;
};

// Serves the library as data source and data destination over one ByteStream.
struct JpegFileBridge {
  jpeg_source_mgr source;
  jpeg_destination_mgr destination;
  ByteStream* file;
  bool startOfFile;
  JpegCoefficientFile* coefficients;  // where a shrinking read keeps them, when not in memory
  JOCTET buffer[kBridgeBufferSize];
};

struct JpegReadSession {
  jpeg_decompress_struct library;
  JpegErrorTrap trap;
  JpegFileBridge bridge;
  jpeg_progress_mgr progress;
};

struct JpegWriteSession {
  jpeg_compress_struct library;
  JpegErrorTrap trap;
  JpegFileBridge bridge;
};

// ---------------------------------------------------------------- error trap

[[noreturn]] void JpegErrorExit(j_common_ptr library) {
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(library->err);
  (*library->err->format_message)(library, trap->message);
  std::longjmp(trap->recovery, 1);
}

// libjpeg prints its warnings (damaged data it could read past) to stderr: a file that
// reads has nothing to report, and the window has no terminal.
void DropJpegMessage(j_common_ptr) {}

// Warnings about data that ended or broke off are kept: the picture they leave is only part
// of the file's. Others (extra bytes before a marker and the like) leave it whole.
void NoteJpegWarning(j_common_ptr library, int level) {
  if (level >= 0) return;  // trace messages
  ++library->err->num_warnings;
  const int code = library->err->msg_code;
  if (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER) return;
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(library->err);
  if (trap->damage[0] != '\0') return;
  (*library->err->format_message)(library, trap->damage);
  if (library->is_decompressor) {
    const auto* decompressor = reinterpret_cast<j_decompress_ptr>(library);
    trap->nothingDecoded = decompressor->input_scan_number <= 1 && decompressor->input_iMCU_row == 0;
  }
}

// Called by the library as it takes in the file; ends the read through the trap, the way the
// library's own errors do, once the file has had its scans.
void StopAfterTooManyScans(j_common_ptr library) {
  if (!library->is_decompressor ||
      reinterpret_cast<j_decompress_ptr>(library)->input_scan_number <= limits::kMaxJpegScans)
    return;
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(library->err);
  std::snprintf(trap->message, 200, kTooManyScans, limits::kMaxJpegScans);
  std::longjmp(trap->recovery, 1);
}

// The shrinking read's watch on the data coming in: besides the scan count, it ends the read
// at the first sign that the data ran out. A file of several scans is taken in whole before
// its first row comes out, and a tiny file that claims a huge picture would otherwise have
// every block of it filled in, scan after scan; the whole read then gives such a file its
// usual outcome.
void StopAtMissingData(j_common_ptr library) {
  StopAfterTooManyScans(library);
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(library->err);
  if (trap->damage[0] != '\0') std::longjmp(trap->recovery, 1);
}

void InstallErrorTrap(JpegErrorTrap& trap, Picture& handler) {
  jpeg_std_error(&trap.manager);
  trap.manager.error_exit = JpegErrorExit;
  trap.manager.output_message = DropJpegMessage;
  trap.manager.emit_message = NoteJpegWarning;
  trap.message = handler.Settings().lastError;
  trap.damage[0] = '\0';
  trap.nothingDecoded = false;
}

// A read that ended early: without any of the picture's data it fails; with part of it the
// picture is marked damaged. True when the picture stands.
bool AcceptDecoded(const JpegErrorTrap& trap, Picture& picture) {
  if (trap.damage[0] == '\0') return true;
  if (trap.nothingDecoded) {
    picture.Discard();
    const std::string text = std::string("no picture data: ") + trap.damage;
    return Fail(picture, text.c_str());
  }
  picture.MarkDamaged(trap.damage);
  return true;
}

JpegFileBridge& BridgeOf(j_common_ptr library) { return *static_cast<JpegFileBridge*>(library->client_data); }

}  // namespace

JpegCoefficientFile& CoefficientFileOf(j_common_ptr library) { return *BridgeOf(library).coefficients; }

namespace {

// ---------------------------------------------------------------- bridge, reading side

void InitSource(j_decompress_ptr library) { BridgeOf(reinterpret_cast<j_common_ptr>(library)).startOfFile = true; }

boolean FillInputBuffer(j_decompress_ptr library) {
  JpegFileBridge& bridge = BridgeOf(reinterpret_cast<j_common_ptr>(library));
  size_t count = bridge.file->Read(bridge.buffer, 1, kBridgeBufferSize);
  if (count == 0) {
    if (bridge.startOfFile) ERREXIT(library, JERR_INPUT_EMPTY);
    WARNMS(library, JWRN_JPEG_EOF);
    // A made-up end of image lets the library finish what it has.
    bridge.buffer[0] = JOCTET(0xFF);
    bridge.buffer[1] = JOCTET(JPEG_EOI);
    count = 2;
  }
  bridge.source.next_input_byte = bridge.buffer;
  bridge.source.bytes_in_buffer = count;
  bridge.startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr library, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& source = BridgeOf(reinterpret_cast<j_common_ptr>(library)).source;
  while (size_t(count) > source.bytes_in_buffer) {
    count -= long(source.bytes_in_buffer);
    FillInputBuffer(library);
  }
  source.next_input_byte += count;
  source.bytes_in_buffer -= size_t(count);
}

void TermSource(j_decompress_ptr) {}

// The file as the library's data source, and the scan count watched as the data comes in.
void AttachSource(JpegReadSession& session, ByteStream& file) {
  JpegFileBridge& bridge = session.bridge;
  bridge.file = &file;
  bridge.source.init_source = InitSource;
  bridge.source.fill_input_buffer = FillInputBuffer;
  bridge.source.skip_input_data = SkipInputData;
  bridge.source.resync_to_restart = jpeg_resync_to_restart;
  bridge.source.term_source = TermSource;
  bridge.source.bytes_in_buffer = 0;
  bridge.source.next_input_byte = nullptr;
  session.library.client_data = &bridge;
  session.library.src = &bridge.source;
  session.progress = {};
  session.progress.progress_monitor = StopAfterTooManyScans;
  session.library.progress = &session.progress;
}

// ---------------------------------------------------------------- bridge, writing side

void InitDestination(j_compress_ptr library) {
  JpegFileBridge& bridge = BridgeOf(reinterpret_cast<j_common_ptr>(library));
  bridge.destination.next_output_byte = bridge.buffer;
  bridge.destination.free_in_buffer = kBridgeBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr library) {
  JpegFileBridge& bridge = BridgeOf(reinterpret_cast<j_common_ptr>(library));
  if (bridge.file->Write(bridge.buffer, 1, kBridgeBufferSize) != kBridgeBufferSize) ERREXIT(library, JERR_FILE_WRITE);
  bridge.destination.next_output_byte = bridge.buffer;
  bridge.destination.free_in_buffer = kBridgeBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr library) {
  JpegFileBridge& bridge = BridgeOf(reinterpret_cast<j_common_ptr>(library));
  const size_t waiting = kBridgeBufferSize - bridge.destination.free_in_buffer;
  // A short write of the last bytes is as fatal as one of a full buffer: the file is cut.
  if (waiting > 0 && bridge.file->Write(bridge.buffer, 1, waiting) != waiting) ERREXIT(library, JERR_FILE_WRITE);
  bridge.file->Flush();
  if (bridge.file->Error() != 0) ERREXIT(library, JERR_FILE_WRITE);
}

void AttachDestination(JpegWriteSession& session, ByteStream& file) {
  JpegFileBridge& bridge = session.bridge;
  bridge.file = &file;
  bridge.destination.init_destination = InitDestination;
  bridge.destination.empty_output_buffer = EmptyOutputBuffer;
  bridge.destination.term_destination = TermDestination;
  session.library.client_data = &bridge;
  session.library.dest = &bridge.destination;
}

// ---------------------------------------------------------------- reading

// libjpeg-turbo scales by M/8 and would read a denominator of 0 as an enlargement, so the
// 6b steps (1/8, 1/4, 1/2, full size) are picked here from the setting.
unsigned int ScaleDenominatorFor(uint8_t jpegScale) {
  if (jpegScale >= 8) return 8;
  if (jpegScale >= 4) return 4;
  if (jpegScale >= 2) return 2;
  return 1;
}

// dpi as a whole number without leaving the int32 range.
int32_t CutToDpi(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  return int32_t(value);
}

void ApplyResolution(Picture& picture, const ExifResolution& exif, const jpeg_decompress_struct& library) {
  if (exif.present) {
    if (exif.xResolution != 0.0f && exif.unitFactor != 0.0f)
      picture.SetDpiX(CutToDpi(double(exif.xResolution) / double(exif.unitFactor)));
    if (exif.yResolution != 0.0f && exif.unitFactor != 0.0f)
      picture.SetDpiY(CutToDpi(double(exif.yResolution) / double(exif.unitFactor)));
    return;
  }
  const int32_t densityX = library.X_density;
  const int32_t densityY = library.Y_density;
  switch (library.density_unit) {
    case 0:
      if (densityX > 0 && densityY > 0)
        picture.SetDpiY(CutToDpi(double(picture.DpiX()) * (double(densityY) / double(densityX))));
      break;
    case 2:
      picture.SetDpiX(int32_t(std::floor(densityX * 2.54 + 0.5)));
      picture.SetDpiY(int32_t(std::floor(densityY * 2.54 + 0.5)));
      break;
    default:
      picture.SetDpiX(densityX);
      picture.SetDpiY(densityY);
      break;
  }
}

// What the read does with the colours: the CMYK file's profile, when it has one, turns its
// samples into sRGB; otherwise the plain conversion below does.
struct JpegColourWork {
  const icc::CmykToSrgb* cmykProfile = nullptr;
  bool cmykFile = false;  // set by the read
};

void ConvertCmykRow(const JSAMPLE* samples, uint8_t* row, JDIMENSION width, uint32_t rowBytes,
                    const icc::CmykToSrgb* profile) {
  if (profile && 3 * uint64_t(width) <= rowBytes) {
    profile->ConvertRow(samples, row, width);
    return;
  }
  for (JDIMENSION x = 0; x < width && 3 * uint64_t(x) + 3 <= rowBytes; ++x) {
    const uint32_t c = samples[4 * x], m = samples[4 * x + 1], y = samples[4 * x + 2], k = samples[4 * x + 3];
    row[3 * x] = uint8_t(k * y / 255);
    row[3 * x + 1] = uint8_t(k * m / 255);
    row[3 * x + 2] = uint8_t(k * c / 255);
  }
}

// Colour files come out of the library already in the Picture's blue-green-red order.
void ChooseOutputColours(jpeg_decompress_struct& library) {
  if (library.out_color_space == JCS_RGB) library.out_color_space = JCS_EXT_BGR;
}

bool ReadScanlines(jpeg_decompress_struct& library, Picture& handler, JpegColourWork& colour) {
  const int32_t height = handler.Height();
  const bool cmyk = library.output_components == 4;
  colour.cmykFile = cmyk;
  JSAMPARRAY sampleRow = nullptr;
  if (cmyk || library.output_components > 3) {
    sampleRow = (*library.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&library), JPOOL_IMAGE,
                                             library.output_width * library.output_components, 1);
  }
  const uint64_t decodedBytes = uint64_t(library.output_width) * library.output_components;
  while (library.output_scanline < library.output_height) {
    if (handler.Settings().cancelRequest) return false;
    uint8_t* row = handler.RowStart(height - 1 - int32_t(library.output_scanline));
    if (sampleRow == nullptr && decodedBytes <= handler.Stride()) {
      JSAMPROW target = row;
      jpeg_read_scanlines(&library, &target, 1);
      continue;
    }
    if (sampleRow == nullptr) {
      sampleRow = (*library.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&library), JPOOL_IMAGE,
                                               library.output_width * library.output_components, 1);
    }
    jpeg_read_scanlines(&library, sampleRow, 1);
    if (cmyk) {
      ConvertCmykRow(sampleRow[0], row, library.output_width, handler.Stride(), colour.cmykProfile);
    } else {
      std::memcpy(row, sampleRow[0], size_t(std::min<uint64_t>(decodedBytes, handler.Stride())));
    }
  }
  return true;
}

// Holds the only setjmp of the read. Its frame owns nothing with a destructor.
bool DecodeTrapped(JpegReadSession& session, Picture& handler, ByteStream& file, const ExifResolution& exif,
                   JpegColourWork& colour) {
  jpeg_decompress_struct& library = session.library;
  library.err = &session.trap.manager;
  if (setjmp(session.trap.recovery)) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  jpeg_create_decompress(&library);
  AttachSource(session, file);
  jpeg_read_header(&library, TRUE);
  library.scale_num = 1;
  library.scale_denom = ScaleDenominatorFor(handler.Settings().jpegScale);
  ChooseOutputColours(library);
  // Sized before the library allocates its own working memory, so a header we refuse costs nothing.
  jpeg_calc_output_dimensions(&library);
  if (!handler.Create(library.output_width, library.output_height, 8 * uint32_t(library.output_components),
                      type_id::kJpeg)) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  if (library.out_color_space == JCS_GRAYSCALE) {
    handler.FillGrayRamp();
  }
  ApplyResolution(handler, exif, library);
  jpeg_start_decompress(&library);
  if (!ReadScanlines(library, handler, colour)) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  jpeg_finish_decompress(&library);
  jpeg_destroy_decompress(&library);
  return true;
}

// ---------------------------------------------------------------- reading into a shrunk copy

// Each step that calls the library holds its own setjmp, and its frame owns nothing with a
// destructor; the shrink and the pictures live in the caller's frame, which a jump never
// leaves. After a failed step the library object has been destroyed.
bool ReadShrinkHeaderTrapped(JpegReadSession& session, ByteStream& file) {
  jpeg_decompress_struct& library = session.library;
  library.err = &session.trap.manager;
  if (setjmp(session.trap.recovery)) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  jpeg_create_decompress(&library);
  AttachSource(session, file);
  jpeg_read_header(&library, TRUE);
  return true;
}

bool ScaleOutputTrapped(JpegReadSession& session, unsigned int denominator) {
  jpeg_decompress_struct& library = session.library;
  if (setjmp(session.trap.recovery)) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  library.scale_num = 1;
  library.scale_denom = denominator;
  ChooseOutputColours(library);
  jpeg_calc_output_dimensions(&library);
  return true;
}

template <class Shrink>
bool ShrinkScanlinesTrapped(JpegReadSession& session, Shrink& shrink, JSAMPROW row, const int32_t& cancelRequest) {
  jpeg_decompress_struct& library = session.library;
  if (setjmp(session.trap.recovery)) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  jpeg_start_decompress(&library);
  while (library.output_scanline < library.output_height) {
    // A file that ends early or breaks off is left to the whole read, which gives it the
    // outcome it always had: a picture it can hold is read to its damaged copy, a larger one
    // is refused for its size. Stopping at the first row the data does not hold keeps a tiny
    // file that claims a huge picture from being decoded row by row as the library's fill.
    if (cancelRequest || session.trap.damage[0] != '\0') {
      jpeg_destroy_decompress(&library);
      return false;
    }
    jpeg_read_scanlines(&library, &row, 1);
    shrink.AddRow(row);
  }
  if (session.trap.damage[0] != '\0') {
    jpeg_destroy_decompress(&library);
    return false;
  }
  jpeg_finish_decompress(&library);
  jpeg_destroy_decompress(&library);
  return true;
}

// Orientations 5 to 8 turn the picture by a quarter: its upright width is the stored height.
bool TurnsQuarter(int32_t orientation) { return orientation >= 5 && orientation <= 8; }

PictureSize Upright(PictureSize stored, int32_t orientation) {
  return TurnsQuarter(orientation) ? PictureSize{stored.height, stored.width} : stored;
}

int64_t ScaledSide(int64_t side, unsigned int denominator) { return (side + denominator - 1) / denominator; }

// The largest 6b step that leaves at least twice the target on both sides.
unsigned int FastDenominator(PictureSize stored, PictureSize target) {
  for (unsigned int denominator : {8u, 4u, 2u}) {
    if (ScaledSide(stored.width, denominator) >= 2 * int64_t(target.width) &&
        ScaledSide(stored.height, denominator) >= 2 * int64_t(target.height))
      return denominator;
  }
  return 1;
}

bool IsColourFile(const jpeg_decompress_struct& library) {
  return library.num_components == 3 && (library.jpeg_color_space == JCS_YCbCr || library.jpeg_color_space == JCS_RGB);
}

bool IsGreyFile(const jpeg_decompress_struct& library) {
  return library.num_components == 1 && library.jpeg_color_space == JCS_GRAYSCALE;
}

int64_t RoundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

// Where the library keeps the coefficients of a file of several scans (progressive ones): all
// of them, 64 two-byte values per block, until its last scan is in.
enum class Coefficients { None, InMemory, InFile };

// What the library holds while it decodes, on the generous side: the coefficients, or the
// window on them when they are kept in a file; a few block rows of each component for the
// inverse DCT, upsampling and colour conversion; its tables.
uint64_t DecoderBytes(jpeg_decompress_struct& library, Coefficients coefficients) {
  uint64_t bytes = 1024 * 1024;
  if (coefficients == Coefficients::InMemory) bytes += JpegCoefficientFile::FileBytes(library);
  if (coefficients == Coefficients::InFile) bytes += JpegCoefficientFile::WindowBytes(library);
  for (int ci = 0; ci < library.num_components; ++ci) {
    const jpeg_component_info& component = library.comp_info[ci];
    const int64_t blocksWide = RoundUp(component.width_in_blocks, component.h_samp_factor);
    bytes += uint64_t(blocksWide) * DCTSIZE * uint64_t(component.v_samp_factor) * DCTSIZE * 3;
  }
  bytes += uint64_t(library.output_width) * uint64_t(library.num_components) * uint64_t(library.max_v_samp_factor) *
           DCTSIZE * 2;
  return bytes;
}

// Coefficients go to a file only when memory cannot hold them besides the rest of the read,
// and never more than a picture of the largest size a shrinking read takes would need.
Coefficients PlaceCoefficients(jpeg_decompress_struct& library, uint64_t otherBytes) {
  if (!jpeg_has_multiple_scans(&library)) return Coefficients::None;
  if (DecoderBytes(library, Coefficients::InMemory) + otherBytes <= PictureMemoryLimit()) return Coefficients::InMemory;
  if (JpegCoefficientFile::FileBytes(library) > limits::kMaxJpegCoefficientFileBytes) return Coefficients::InMemory;
  return Coefficients::InFile;
}

// What the turned shrink holds besides the copy: maps of both axes, its two lines of sums and
// its column sums.
uint64_t OrientedShrinkBytes(int64_t storedWidth, int64_t storedHeight, int64_t newWidth, int64_t newHeight) {
  return 16 * uint64_t(storedWidth + storedHeight) + 14 * uint64_t(storedWidth) +
         48 * uint64_t(std::max(newWidth, newHeight) + 2) + 3 * uint64_t(newWidth) * uint64_t(newHeight) + 64 * 1024;
}

// Adapts the streamed resample of grey pictures to the row loop shared with the colour shrinks.
struct GreyRows {
  StreamedScale& scale;
  bool Start() { return scale.Start(); }
  void AddRow(const uint8_t* row) { scale.AddRow(row, nullptr); }
  void Finish() { scale.Finish(); }
};

// Destroys the library object on every way out of the caller's frame. It lets go before a
// trapped step, which destroys the object itself when it fails.
using DecompressorGuard = UniqueHandle<jpeg_decompress_struct, jpeg_destroy_decompress>;

// Runs the decoder's rows through the shrink; the library object is gone afterwards.
template <class Shrink>
bool ShrinkDecodedRows(JpegReadSession& session, DecompressorGuard& guard, Shrink& shrink, JSAMPROW row,
                       const Picture& caller) {
  if (!shrink.Start()) return false;
  guard.release();
  if (!ShrinkScanlinesTrapped(session, shrink, row, caller.Settings().cancelRequest)) return false;
  shrink.Finish();
  return true;
}

// ---------------------------------------------------------------- writing

uint8_t QualityByte(float quality) {
  const double rounded = double(quality) + 0.5;
  if (!(rounded > -2147483648.0 && rounded < 2147483648.0)) return 0;
  return uint8_t(int64_t(rounded) & 0xFF);
}

// One scanline in the library's order: red-green-blue for colour, one sample per pixel for gray.
void FillScanline(const Picture& view, int32_t row, bool gray, JSAMPLE* scanline) {
  const uint8_t* source = view.RowStart(row);
  if (gray && view.BitCount() < 8) {
    // Rows of 1 or 4 bits pack several pixels per byte: each becomes its own gray sample.
    for (int32_t x = 0; x < view.Width(); ++x) scanline[x] = view.PaletteEntry(view.RawIndexAt(x, row)).red;
    return;
  }
  std::memcpy(scanline, source, view.Stride());
  if (!view.IsPaletted()) view.SwapRedBlue(scanline, view.Stride());
}

bool EncodeTrapped(JpegWriteSession& session, Picture& view, ByteStream& file) {
  jpeg_compress_struct& library = session.library;
  library.err = &session.trap.manager;
  if (setjmp(session.trap.recovery)) {
    jpeg_destroy_compress(&library);
    return false;
  }
  jpeg_create_compress(&library);
  AttachDestination(session, file);
  const bool gray = view.IsPaletted();
  library.image_width = JDIMENSION(view.Width());
  library.image_height = JDIMENSION(view.Height());
  library.input_components = gray ? 1 : 3;
  library.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&library);
  jpeg_set_quality(&library, QualityByte(view.Settings().jpegQuality), FALSE);
  library.comp_info[0].h_samp_factor = 2;
  library.comp_info[0].v_samp_factor = 2;
  library.comp_info[1].h_samp_factor = 1;
  library.comp_info[1].v_samp_factor = 1;
  library.comp_info[2].h_samp_factor = 1;
  library.comp_info[2].v_samp_factor = 1;
  library.density_unit = 1;
  library.X_density = UINT16(view.DpiX() & 0xFFFF);
  library.Y_density = UINT16(view.DpiY() & 0xFFFF);
  jpeg_start_compress(&library, TRUE);
  const std::span<const uint8_t> profile = icc::ProfileToWrite(view, gray);
  if (!profile.empty()) jpeg_write_icc_profile(&library, profile.data(), static_cast<unsigned int>(profile.size()));
  const JDIMENSION bufferBytes = std::max<JDIMENSION>(view.Stride(), JDIMENSION(view.Width())) + 8;
  JSAMPARRAY buffer =
      (*library.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&library), JPOOL_IMAGE, bufferBytes, 1);
  for (int32_t row = view.Height() - 1; row >= 0; --row) {
    FillScanline(view, row, gray, buffer[0]);
    jpeg_write_scanlines(&library, buffer, 1);
  }
  jpeg_finish_compress(&library);
  jpeg_destroy_compress(&library);
  return true;
}

}  // namespace

bool ReadJpeg(Picture& handler, ByteStream& file, int32_t) {
  const int32_t start = file.Tell();
  const ExifResolution exif = ScanExif(file);
  file.Seek(start, SEEK_SET);
  std::vector<uint8_t> profile = ScanJpegIccProfile(file);
  file.Seek(start, SEEK_SET);

  // A CMYK file becomes RGB pixels: its profile goes into their conversion, not with them.
  const std::unique_ptr<icc::CmykToSrgb> cmykProfile = icc::CmykToSrgb::For(profile);
  JpegColourWork colour{cmykProfile.get()};
  JpegReadSession session{};
  InstallErrorTrap(session.trap, handler);
  if (!DecodeTrapped(session, handler, file, exif, colour) || !AcceptDecoded(session.trap, handler)) return false;
  if (!colour.cmykFile) icc::AttachProfile(handler, std::move(profile));
  TurnUpright(handler, exif.orientation);
  return true;
}

bool WriteJpeg(Picture& view, ByteStream& file, int32_t) {
  if (WriterPrecheck(view, &file)) return false;
  if (view.IsPaletted() && !view.IsIdentityGray()) return Fail(view, kNotRgbOrGrey);
  JpegWriteSession session{};
  InstallErrorTrap(session.trap, view);
  return EncodeTrapped(session, view, file);
}

bool ReadJpegShrunk(Picture& picture, ByteStream& file, const std::function<PictureSize(PictureSize)>& targetFor,
                    JpegShrinkMode mode) {
  const int32_t start = file.Tell();
  const ExifResolution exif = ScanExif(file);
  file.Seek(start, SEEK_SET);
  std::vector<uint8_t> profile = ScanJpegIccProfile(file);
  file.Seek(start, SEEK_SET);
  const int32_t orientation = exif.orientation;
  // Exact copies come from the picture as a full read leaves it, at the scale its settings
  // ask for, with the target taken from that size: only the full scale is done here.
  if (mode == JpegShrinkMode::Exact && ScaleDenominatorFor(picture.Settings().jpegScale) != 1) return false;
  const bool turned = orientation >= 2 && orientation <= 8;

  // The Picture that a full read would hand over, short of its pixels: the caller's settings,
  // the JPEG type and the file's resolution.
  Picture source;
  source.CopySettings(picture);
  source.Settings().typeId = type_id::kJpeg;
  JpegReadSession session{};
  JpegCoefficientFile coefficientFile;  // outlives the library object, which may use it
  InstallErrorTrap(session.trap, source);
  if (!ReadShrinkHeaderTrapped(session, file)) return false;
  DecompressorGuard guard(&session.library);
  jpeg_decompress_struct& library = session.library;
  const bool grey = IsGreyFile(library);
  // Grey rows go through ScaleTo's bilinear resample, which rows in order give only upright.
  if (!IsColourFile(library) && !(grey && !turned)) return false;

  const PictureSize stored{int32_t(library.image_width), int32_t(library.image_height)};
  const PictureSize upright = Upright(stored, orientation);
  const PictureSize uprightTarget = targetFor(upright);
  const PictureSize target = Upright(uprightTarget, orientation);
  // Shrinking in both directions is the only case the area path takes; the rest is resampled
  // the ordinary way.
  if (target.width <= 0 || target.height <= 0 || target.width >= stored.width || target.height >= stored.height)
    return false;
  const unsigned int denominator = mode == JpegShrinkMode::Fast ? FastDenominator(stored, target) : 1;
  guard.release();
  if (!ScaleOutputTrapped(session, denominator)) return false;
  guard.reset(&library);
  const int64_t decodedWidth = library.output_width, decodedHeight = library.output_height;
  if (library.output_components != (grey ? 1 : 3) || target.width >= decodedWidth || target.height >= decodedHeight)
    return false;
  // The size limit follows what is held: the library's buffers (all coefficients, for a file
  // of several scans), the decoded row and the shrink with its copy. Whatever the picture's
  // size, that has to stay within the picture memory limit; the library is held to it too.
  const uint64_t shrinkBytes =
      grey    ? StreamedScale::HeldBytes(8, false, decodedWidth, target.width, target.height)
      : turned ? OrientedShrinkBytes(decodedWidth, decodedHeight, target.width, target.height)
               : StreamedScale::HeldBytes(24, false, decodedWidth, target.width, target.height);
  const uint64_t rowBytes = 3 * uint64_t(decodedWidth);
  const Coefficients coefficients = PlaceCoefficients(library, rowBytes + shrinkBytes);
  if (!StreamedMemoryAllowed(DecoderBytes(library, coefficients) + rowBytes + shrinkBytes)) return false;
  library.mem->max_memory_to_use = long(std::min<uint64_t>(PictureMemoryLimit(), uint64_t(LONG_MAX)));
  if (coefficients == Coefficients::InFile) {
    session.bridge.coefficients = &coefficientFile;
    coefficientFile.Install(library);
  }
  session.progress.progress_monitor = StopAtMissingData;

  ApplyResolution(source, exif, library);
  auto row = std::unique_ptr<JSAMPLE[]>(new (std::nothrow) JSAMPLE[3 * size_t(decodedWidth) + 4]);
  if (!row) return false;
  if (grey) {
    // One row of the picture a whole read makes: 8 bits, the grey ramp, the file's resolution.
    Picture layout;
    layout.CopySettings(source);
    if (!layout.Create(uint32_t(decodedWidth), 1, 8, type_id::kJpeg)) return false;
    layout.FillGrayRamp();
    ApplyResolution(layout, exif, library);
    StreamedScale scale(layout, int32_t(decodedHeight), target.width, target.height);
    GreyRows rows{scale};
    if (!ShrinkDecodedRows(session, guard, rows, row.get(), picture)) return false;
    picture.TakeOver(scale.Copy(), true);
    icc::AttachProfile(picture, std::move(profile));
    return true;
  }
  TurnResolution(source, orientation);
  Picture scaled(0);
  scaled.CopySettings(source);
  if (!scaled.Create(uint32_t(uprightTarget.width), uint32_t(uprightTarget.height), 24, type_id::kJpeg)) return false;
  if (turned) {
    OrientedAreaShrink shrink(int32_t(decodedWidth), int32_t(decodedHeight), orientation, scaled);
    if (!ShrinkDecodedRows(session, guard, shrink, row.get(), picture)) return false;
  } else {
    TopDownAreaShrink shrink(int32_t(decodedWidth), int32_t(decodedHeight), scaled);
    if (!ShrinkDecodedRows(session, guard, shrink, row.get(), picture)) return false;
  }
  icc::AttachProfile(scaled, std::move(profile));
  picture.TakeOver(scaled, true);
  return true;
}
