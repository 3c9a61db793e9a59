// JPEG through libjpeg's 6b interface. The library reports fatal errors by longjmp; every
// setjmp below sits in a function whose frame holds no object with a destructor, and all
// library state lives in plain structs owned by the caller's frame, so a jump leaves nothing
// half-made: the clean-up after it destroys the library object and the buffer goes with the
// session.
#include <algorithm>
#include <atomic>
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
#include "codecs/io/byte_order.h"
#include "codecs/io/byte_stream.h"
#include "codecs/io/fail.h"
#include "codecs/io/orientation.h"
#include "codecs/io/unique_handle.h"
#include "codecs/jpeg/coefficient_file.h"
#include "codecs/jpeg/exif.h"
#include "codecs/jpeg/jpeg_icc.h"
#include "codecs/row_reader.h"
#include "codecs/limits.h"
#include "codecs/picture_files.h"

namespace {

constexpr const char* kTooManyScans = "JPEG: more than %d scans";  // the limit fills in %d
constexpr const char* kNotRgbOrGrey = "JPEG can save only RGB or GreyScale images";

constexpr size_t kBridgeBufferSize = 4096;

struct JpegErrorTrap {
  jpeg_error_mgr manager;  // first, so the library's error pointer is also the trap's
  std::jmp_buf recovery;
  char* message;  // the handler's lastError (256 bytes; library messages are at most 200)
  // The first warning that the picture's data is damaged: it ran out or broke off (the rest
  // of the picture is the library's grey fill), or what is inside the scans is corrupt (the
  // rest is decoded from misread data). Empty while the data is whole.
  char damage[JMSG_LENGTH_MAX];
  // The data ran out or broke off: what follows is made up, not read.
  bool ranOut;
  // The first warning of damage came before any row of the picture's data was in.
  bool nothingDecoded;
};

// Serves the library as data source and data destination over one ByteStream.
struct JpegFileBridge {
  jpeg_source_mgr source;
  jpeg_destination_mgr destination;
  ByteStream* file;
  bool startOfFile;
  JpegCoefficientFile* coefficients;  // where a shrinking read keeps them, when not in memory
  const std::atomic<bool>* stop;      // a shrinking read's stop, watched as the data comes in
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

// The data ended, or the entropy-coded segment broke off at a marker.
bool RanOut(int code) { return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER; }

// The library's "Corrupt JPEG data" warnings met inside the scans: a code that no table holds,
// a restart marker out of turn, bytes left over in front of the marker that ends a scan (the
// decoder finished its blocks before the data did). A flipped bit in the scan data gives one
// of them, and the rows after it are misread. Stray bytes among the segments in front of the
// first scan, and the other warnings (an unknown JFIF version, an Adobe transform), leave the
// picture whole.
bool IsCorruptScanData(j_common_ptr library, int code) {
  switch (code) {
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      return true;
    case JWRN_EXTRANEOUS_DATA:
      return library->is_decompressor && reinterpret_cast<j_decompress_ptr>(library)->input_scan_number >= 1;
    default:
      return false;
  }
}

// The first warning of damage is kept: the picture it leaves is only part of the file's.
void NoteJpegWarning(j_common_ptr library, int level) {
  if (level >= 0) return;  // trace messages
  ++library->err->num_warnings;
  const int code = library->err->msg_code;
  const bool ranOut = RanOut(code);
  if (!ranOut && !IsCorruptScanData(library, code)) return;
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(library->err);
  trap->ranOut = trap->ranOut || ranOut;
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

JpegFileBridge& BridgeOf(j_common_ptr library) { return *static_cast<JpegFileBridge*>(library->client_data); }

// The shrinking read's watch on the data coming in: besides the scan count, it ends the read
// at the first sign that the data ran out, and when a stop comes. A file of several scans is
// taken in whole before its first row comes out (seconds for a progressive panorama), and a
// tiny file that claims a huge picture would otherwise have every block of it filled in, scan
// after scan; the whole read then gives such a file its usual outcome. Corrupt data does not
// stop it: the decoder still reads the file's own bytes, no faster than those of a whole file.
void StopAtMissingData(j_common_ptr library) {
  StopAfterTooManyScans(library);
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(library->err);
  const std::atomic<bool>* stop = BridgeOf(library).stop;
  if (trap->ranOut || (stop && stop->load(std::memory_order_relaxed))) std::longjmp(trap->recovery, 1);
}

void InstallErrorTrap(JpegErrorTrap& trap, Picture& handler) {
  jpeg_std_error(&trap.manager);
  trap.manager.error_exit = JpegErrorExit;
  trap.manager.output_message = DropJpegMessage;
  trap.manager.emit_message = NoteJpegWarning;
  trap.message = handler.Settings().lastError;
  trap.damage[0] = '\0';
  trap.ranOut = false;
  trap.nothingDecoded = false;
}

// A read whose data ended early or is corrupt: without any of the picture's data it fails;
// with part of it the picture is marked damaged. True when the picture stands.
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

// ---------------------------------------------------------------- rows in order

// Each step that calls the library holds its own setjmp, and its frame owns nothing with a
// destructor; the reader and its pictures live outside those frames, which a jump never
// leaves. After a failed step the library object has been destroyed.
bool ReadRowsHeaderTrapped(JpegReadSession& session, ByteStream& file) {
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

// The decoded rows to the sink; the library object is gone afterwards, whatever the outcome.
// Rows decoded past corrupt data are given as the whole read gives them: the trap keeps the
// damage for the copy to carry.
bool RowsTrapped(JpegReadSession& session, RowSink& sink, JSAMPROW row) {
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
    if (session.trap.ranOut) {
      jpeg_destroy_decompress(&library);
      return false;
    }
    jpeg_read_scanlines(&library, &row, 1);
    if (!sink.Row(row, nullptr)) {
      jpeg_destroy_decompress(&library);
      return false;
    }
  }
  if (session.trap.ranOut) {
    jpeg_destroy_decompress(&library);
    return false;
  }
  jpeg_finish_decompress(&library);
  jpeg_destroy_decompress(&library);
  return true;
}

int64_t ScaledSide(int64_t side, unsigned int denominator) { return (side + denominator - 1) / denominator; }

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

// Destroys the library object on every way out of the reader. It lets go before a trapped
// step, which destroys the object itself when it fails.
using DecompressorGuard = UniqueHandle<jpeg_decompress_struct, jpeg_destroy_decompress>;

// Colour and grey files. Their rows come as stored: the driver turns them upright as EXIF
// says, and libjpeg can reduce them by 1/2, 1/4 or 1/8 itself. CMYK files are read whole.
class JpegRowReader final : public RowReader {
 public:
  JpegRowReader() = default;
  JpegRowReader(const JpegRowReader&) = delete;
  JpegRowReader& operator=(const JpegRowReader&) = delete;

  RowAnswer Open(ByteStream& file, const Picture& settings, const RowRequest& request) {
    const int32_t start = file.Tell();
    exif_ = ScanExif(file);
    file.Seek(start, SEEK_SET);
    profile_ = ScanJpegIccProfile(file);
    file.Seek(start, SEEK_SET);
    // The Picture that a whole read would hand over, short of its pixels: the caller's
    // settings, the JPEG type and the file's resolution.
    source_.CopySettings(settings);
    source_.Settings().typeId = type_id::kJpeg;
    facts_.wholeReadReduction = ScaleDenominatorFor(settings.Settings().jpegScale);
    facts_.orientation = exif_.orientation;
    InstallErrorTrap(session_.trap, source_);
    session_.bridge.stop = request.stop;
    // A header the library refuses is refused by the whole read with the same text.
    if (!ReadRowsHeaderTrapped(session_, file)) return RowAnswer::Failed(source_);
    guard_.reset(&session_.library);
    grey_ = IsGreyFile(session_.library);
    if (!IsColourFile(session_.library) && !grey_) return RowAnswer::NotThisWay();
    facts_.bitCount = grey_ ? 8 : 24;
    return Scale(1);
  }

  const RowFacts& Facts() const override { return facts_; }

  std::optional<PictureSize> ReducedSize(unsigned denominator) const override {
    if (denominator != 2 && denominator != 4 && denominator != 8) return std::nullopt;
    const jpeg_decompress_struct& library = session_.library;
    return PictureSize{int32_t(ScaledSide(library.image_width, denominator)),
                       int32_t(ScaledSide(library.image_height, denominator))};
  }

  RowAnswer Reduce(unsigned denominator) override { return Scale(denominator); }

  // The library's buffers (all coefficients of a file of several scans, or their window in the
  // temporary file when they would not fit beside the rest) and the decoded row. The library
  // is held to the memory limit too.
  uint64_t HeldBytes(uint64_t otherBytes) override {
    const uint64_t rowBytes = 3 * uint64_t(facts_.width);
    coefficients_ = PlaceCoefficients(session_.library, rowBytes + otherBytes);
    return DecoderBytes(session_.library, coefficients_) + rowBytes;
  }

  RowAnswer Start() override {
    jpeg_decompress_struct& library = session_.library;
    library.mem->max_memory_to_use = long(std::min<uint64_t>(PictureMemoryLimit(), uint64_t(LONG_MAX)));
    if (coefficients_ == Coefficients::InFile) {
      session_.bridge.coefficients = &coefficientFile_;
      coefficientFile_.Install(library);
    }
    session_.progress.progress_monitor = StopAtMissingData;
    ApplyResolution(source_, exif_, library);
    row_.reset(new (std::nothrow) JSAMPLE[3 * size_t(facts_.width) + 4]);
    if (!row_) return RowAnswer::NotThisWay();
    // One row of the picture a whole read makes: 8 bits with the grey ramp or 24, the file's
    // resolution.
    layout_.CopySettings(source_);
    if (!layout_.Create(uint32_t(facts_.width), 1, facts_.bitCount, type_id::kJpeg)) return RowAnswer::NotThisWay();
    if (grey_) layout_.FillGrayRamp();
    ApplyResolution(layout_, exif_, library);
    return RowAnswer::Ready();
  }

  const Picture& Layout() const override { return layout_; }

  // A progressive panorama whose coefficients found no room in the temporary folder says so:
  // the whole read may refuse it for its size, which would not be why it got no copy.
  RowAnswer ReadRows(RowSink& sink) override {
    guard_.release();
    if (RowsTrapped(session_, sink, row_.get())) return RowAnswer::Ready();
    const CoefficientFileFailure& failure = coefficientFile_.Failure();
    if (failure.error != 0) return RowAnswer::Hindered(failure.Text(), failure.ShortOfResources());
    return RowAnswer::NotThisWay();
  }

  std::vector<uint8_t> TakeIccProfile() override { return std::move(profile_); }

  std::string Damage() const override { return session_.trap.damage; }

 private:
  RowAnswer Scale(unsigned denominator) {
    jpeg_decompress_struct& library = session_.library;
    guard_.release();
    if (!ScaleOutputTrapped(session_, denominator)) return RowAnswer::NotThisWay();
    guard_.reset(&library);
    if (library.output_components != (grey_ ? 1 : 3)) return RowAnswer::NotThisWay();
    facts_.width = library.output_width;
    facts_.height = library.output_height;
    return RowAnswer::Ready();
  }

  ExifResolution exif_;
  std::vector<uint8_t> profile_;
  Picture source_;
  Picture layout_;
  RowFacts facts_;
  bool grey_ = false;
  Coefficients coefficients_ = Coefficients::None;
  std::unique_ptr<JSAMPLE[]> row_;
  JpegCoefficientFile coefficientFile_;  // outlives the library object, which may use it
  JpegReadSession session_{};
  DecompressorGuard guard_;
};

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
  if (view.IsPaletted() && !view.IsIdentityGray()) return Fail(view, kNotRgbOrGrey);
  JpegWriteSession session{};
  InstallErrorTrap(session.trap, view);
  return EncodeTrapped(session, view, file);
}

std::unique_ptr<RowReader> OpenJpegRows(ByteStream& file, const Picture& settings, int32_t, const RowRequest& request,
                                        RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<JpegRowReader>(), answer,
                      [&](JpegRowReader& reader) { return reader.Open(file, settings, request); });
}

// libjpeg refuses a stream that does not open with the start-of-image marker.
bool MayBeJpeg(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  return head.size() < 2 || bytes::StartsWith(head, "\xFF\xD8"sv);
}
