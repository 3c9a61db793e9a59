// The JPEG reader and writer, with fixtures written by libjpeg itself and EXIF segments
// assembled byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codecs/formats.h"
#include "codecs/io/byte_stream.h"
#include "codecs/jpeg/coefficient_room.h"
#include "codecs/jpeg/exif.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "support/memory_codec.h"
#include "support/shrunk_read.h"

namespace {

using support::Bytes;
using support::DecodeFromMemory;
using support::EncodeToMemory;
using support::Encoded;

// ---------------------------------------------------------------- fixtures made by libjpeg

struct JpegFixture {
  int width = 16;
  int height = 16;
  int components = 3;
  J_COLOR_SPACE space = JCS_RGB;
  bool jfif = true;
  int densityUnit = 0;
  int xDensity = 1;
  int yDensity = 1;
  int quality = 95;
  bool progressive = false;
  int restartRows = 0;      // a restart marker after every so many MCU rows; 0 for none
  std::vector<Bytes> app1;  // payloads written right after the JFIF header
  // Fills the samples of pixel (x, y), y counting from the top.
  std::function<void(int x, int y, uint8_t* samples)> pixel = [](int, int, uint8_t* s) { s[0] = s[1] = s[2] = 128; };
};

// Takes the segments by value and moves them in, so callers can pass a braced list of payloads.
JpegFixture JpegOfSize(int width, int height, std::vector<Bytes> app1 = {}) {
  JpegFixture fixture;
  fixture.width = width;
  fixture.height = height;
  fixture.app1 = std::move(app1);
  return fixture;
}

Bytes MakeJpeg(const JpegFixture& fixture) {
  jpeg_compress_struct library{};
  jpeg_error_mgr errors{};
  library.err = jpeg_std_error(&errors);
  jpeg_create_compress(&library);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&library, &out, &outSize);
  library.image_width = JDIMENSION(fixture.width);
  library.image_height = JDIMENSION(fixture.height);
  library.input_components = fixture.components;
  library.in_color_space = fixture.space;
  jpeg_set_defaults(&library);
  jpeg_set_quality(&library, fixture.quality, TRUE);
  if (fixture.progressive) jpeg_simple_progression(&library);
  library.restart_in_rows = fixture.restartRows;
  library.write_JFIF_header = fixture.jfif ? TRUE : FALSE;
  library.density_unit = UINT8(fixture.densityUnit);
  library.X_density = UINT16(fixture.xDensity);
  library.Y_density = UINT16(fixture.yDensity);
  jpeg_start_compress(&library, TRUE);
  for (const Bytes& payload : fixture.app1)
    jpeg_write_marker(&library, JPEG_APP0 + 1, payload.data(), unsigned(payload.size()));
  std::vector<uint8_t> row(size_t(fixture.width) * fixture.components);
  for (int y = 0; y < fixture.height; ++y) {
    for (int x = 0; x < fixture.width; ++x) fixture.pixel(x, y, &row[size_t(x) * fixture.components]);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&library, &pointer, 1);
  }
  jpeg_finish_compress(&library);
  jpeg_destroy_compress(&library);
  Bytes bytes(out, out + outSize);
  std::free(out);
  return bytes;
}

// The warnings libjpeg gives as it decodes a file whole, by their codes. A fatal error ends the
// list with -1.
struct WarningLog {
  jpeg_error_mgr manager;  // first, so the library's error pointer is also the log's
  std::jmp_buf fatal;
  int codes[16];
  size_t count;
};

void LogWarning(j_common_ptr library, int level) {
  auto* log = reinterpret_cast<WarningLog*>(library->err);
  if (level < 0 && log->count < std::size(log->codes)) log->codes[log->count++] = library->err->msg_code;
}

[[noreturn]] void LogFatal(j_common_ptr library) {
  auto* log = reinterpret_cast<WarningLog*>(library->err);
  if (log->count < std::size(log->codes)) log->codes[log->count++] = -1;
  std::longjmp(log->fatal, 1);
}

// Holds the setjmp; its frame owns nothing with a destructor.
void DecodeLogging(jpeg_decompress_struct& library, WarningLog& log, const uint8_t* data, size_t size,
                   JSAMPLE* row) {
  if (setjmp(log.fatal)) return;
  jpeg_mem_src(&library, data, static_cast<unsigned long>(size));
  jpeg_read_header(&library, TRUE);
  library.out_color_space = JCS_RGB;
  jpeg_start_decompress(&library);
  while (library.output_scanline < library.output_height) jpeg_read_scanlines(&library, &row, 1);
  jpeg_finish_decompress(&library);
}

std::vector<int> LibraryWarnings(const Bytes& bytes) {
  jpeg_decompress_struct library{};
  WarningLog log{};
  library.err = jpeg_std_error(&log.manager);
  log.manager.emit_message = LogWarning;
  log.manager.error_exit = LogFatal;
  jpeg_create_decompress(&library);
  std::vector<JSAMPLE> row(1 << 16);
  DecodeLogging(library, log, bytes.data(), bytes.size(), row.data());
  jpeg_destroy_decompress(&library);
  return std::vector<int>(log.codes, log.codes + log.count);
}

// Where the entropy-coded data of the file's `scan`th scan (from 0) begins.
size_t ScanDataStart(const Bytes& file, int scan) {
  for (size_t i = 0; i + 3 < file.size(); ++i) {
    if (file[i] != 0xFF || file[i + 1] != 0xDA || scan-- > 0) continue;
    return i + 2 + (size_t(file[i + 2]) << 8 | file[i + 3]);
  }
  return file.size();
}

// The file changed at the first place from `from` on where libjpeg's warnings come out as
// `wanted` (and no error); empty when there is none. `change` changes the bytes at a place,
// or answers false where it cannot.
Bytes FirstChangeGiving(const Bytes& file, size_t from, const std::function<bool(Bytes&, size_t)>& change,
                        const std::vector<int>& wanted) {
  for (size_t i = from; i + 8 < file.size(); ++i) {
    Bytes changed = file;
    if (change(changed, i) && LibraryWarnings(changed) == wanted) return changed;
  }
  return {};
}

// One bit of the scan data flipped, where no marker begins or ends.
bool FlipABit(Bytes& bytes, size_t at) {
  if (bytes[at] == 0xFF || bytes[at - 1] == 0xFF || bytes[at] == 0xFE) return false;
  bytes[at] ^= 0x01;
  return true;
}

// Three stuffed 0xFF bytes in place of the data: 24 one bits, which no Huffman code is. (Away
// from the end of the data libjpeg's fast decoder reads such a code as 0 without a word; near
// the end, where it decodes bit by bit, it warns.)
bool PutOneBits(Bytes& bytes, size_t at) {
  if (bytes[at - 1] == 0xFF) return false;
  for (size_t i = 0; i < 6; ++i)
    if (bytes[at + i] == 0xFF) return false;
  std::copy_n(Bytes{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}.begin(), 6, bytes.begin() + long(at));
  return true;
}

// What a written file holds, as libjpeg reads its header.
struct WrittenHeader {
  int components = 0;
  int width = 0;
  int height = 0;
  bool jfif = false;
  // Starts at -1, which is no JFIF unit, so a value that was not filled in cannot pass for unit 0.
  int densityUnit = -1;
  int xDensity = 0;
  int yDensity = 0;
  // Horizontal and vertical sampling factor of each component, in file order.
  std::vector<std::pair<int, int>> sampling;
  int otherMarkers = 0;  // comments and application segments other than the JFIF header
};

// Reads the header alone and decodes no pixels. It works as an independent check on what the
// project's writer put into the file.
WrittenHeader InspectJpeg(const Bytes& bytes) {
  jpeg_decompress_struct library{};
  jpeg_error_mgr errors{};
  library.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&library);
  jpeg_mem_src(&library, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Markers are kept only if this is asked for before jpeg_read_header. The loop below starts at 1
  // and so leaves out APP0, which keeps the JFIF header out of the count of other markers.
  jpeg_save_markers(&library, JPEG_COM, 0xFFFF);
  for (int m = 1; m < 16; ++m) jpeg_save_markers(&library, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&library, TRUE);
  WrittenHeader h;
  h.components = library.num_components;
  h.width = int(library.image_width);
  h.height = int(library.image_height);
  h.jfif = library.saw_JFIF_marker;
  h.densityUnit = library.density_unit;
  h.xDensity = library.X_density;
  h.yDensity = library.Y_density;
  // The component table and the marker list belong to the decompressor, so what is wanted from
  // them is taken out before it is destroyed.
  for (int c = 0; c < library.num_components; ++c)
    h.sampling.emplace_back(library.comp_info[c].h_samp_factor, library.comp_info[c].v_samp_factor);
  for (jpeg_saved_marker_ptr m = library.marker_list; m; m = m->next) ++h.otherMarkers;
  jpeg_destroy_decompress(&library);
  return h;
}

// ---------------------------------------------------------------- EXIF segments byte by byte

struct ExifEntry {
  // The fields follow the 12 bytes of a TIFF directory entry: two for the tag, two for the format,
  // four for the count and four for the value or its offset.
  uint16_t tag;
  uint16_t format;
  // Written as given and not checked against the length of value, which lets a test state a count
  // that does not fit its data.
  uint32_t count;
  Bytes value;  // in the segment's byte order; placed out of line when longer than 4
};

// Builds the TIFF structure inside an EXIF segment. Offsets count from the byte order mark, as
// TIFF wants, while Payload puts six bytes in front, so offset n is found at index n + 6 of the
// payload. Nothing is validated, so broken links and counts can be built as easily as good ones.
class TiffBuilder {
 public:
  // Writes the 8-byte header: the byte order mark, the magic number 42 and the offset of the first
  // directory. That offset is 8, exactly where the first call of AddDirectory puts its directory.
  explicit TiffBuilder(bool motorola = false) : motorola_(motorola) {
    data_ = {uint8_t(motorola ? 'M' : 'I'), uint8_t(motorola ? 'M' : 'I')};
    Append16(42);
    Append32(8);
  }

  // Returns four bytes with the number in the first two, because TIFF left-aligns a short in its
  // value field in either byte order. The value 2 becomes 02 00 00 00 in little-endian order and
  // 00 02 00 00 in big-endian order.
  Bytes U16(uint16_t v) const {
    Bytes b(4, 0);
    Put16(b, 0, v);
    return b;
  }
  Bytes U32(uint32_t v) const {
    Bytes b(4);
    Put32(b, 0, v);
    return b;
  }
  // Eight bytes do not fit the value field, so AddDirectory stores a rational out of line and
  // writes its offset into the entry.
  Bytes Rational(uint32_t numerator, uint32_t denominator) const {
    Bytes b(8);
    Put32(b, 0, numerator);
    Put32(b, 4, denominator);
    return b;
  }
  // The second number in these three helpers is the TIFF format: 3 for a short, 4 for a long, 5
  // for an unsigned rational. The count is 1 each time.
  ExifEntry Short(uint16_t tag, uint16_t v) const { return {tag, 3, 1, U16(v)}; }
  ExifEntry Long(uint16_t tag, uint32_t v) const { return {tag, 4, 1, U32(v)}; }
  ExifEntry Ratio(uint16_t tag, uint32_t n, uint32_t d) const { return {tag, 5, 1, Rational(n, d)}; }

  // Appends a directory and its out-of-line values; returns the directory's offset.
  uint32_t AddDirectory(const std::vector<ExifEntry>& entries) {
    const uint32_t at = uint32_t(data_.size());
    Append16(uint16_t(entries.size()));
    // The directory takes 2 bytes for the count, 12 for each entry and 4 for the link to the next
    // one. With one entry at offset 8 that gives 8 + 2 + 12 + 4 = 26, where the first out-of-line
    // value will lie.
    size_t valuesAt = at + 2 + 12 * entries.size() + 4;
    // Filling with zeros also sets the link to 0, which ends the chain until SetNext changes it.
    data_.resize(valuesAt, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      const ExifEntry& e = entries[i];
      const size_t entryAt = at + 2 + 12 * i;
      Put16(data_, entryAt, e.tag);
      Put16(data_, entryAt + 2, e.format);
      Put32(data_, entryAt + 4, e.count);
      if (e.value.size() > 4) {
        // The offset is the current end of the data, so it has to be taken before the value is
        // appended there.
        Put32(data_, entryAt + 8, uint32_t(data_.size()));
        data_.insert(data_.end(), e.value.begin(), e.value.end());
      } else {
        std::copy(e.value.begin(), e.value.end(), data_.begin() + long(entryAt + 8));
      }
    }
    return at;
  }
  // Finds the link by reading back the directory's own entry count. The directory must therefore
  // have been added already; the target is not checked and may lie outside the data or be the
  // directory itself.
  void SetNext(uint32_t directory, uint32_t next) {
    Put32(data_, directory + 2 + 12 * Get16(directory), next);
  }
  void SetFirstDirectory(uint32_t offset) { Put32(data_, 4, offset); }
  // Also the offset the next directory will get, which lets its entries refer to it before it is
  // added.
  uint32_t Size() const { return uint32_t(data_.size()); }

  Bytes Payload() const {
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), data_.begin(), data_.end());
    return payload;
  }

 private:
  void Append16(uint16_t v) {
    data_.resize(data_.size() + 2);
    Put16(data_, data_.size() - 2, v);
  }
  void Append32(uint32_t v) {
    data_.resize(data_.size() + 4);
    Put32(data_, data_.size() - 4, v);
  }
  // Big-endian order puts the high byte first: 0x0128 becomes 01 28, and 28 01 in little-endian
  // order. Writes in place, so the bytes must already exist.
  void Put16(Bytes& b, size_t at, uint16_t v) const {
    b[at + (motorola_ ? 0 : 1)] = uint8_t(v >> 8);
    b[at + (motorola_ ? 1 : 0)] = uint8_t(v);
  }
  // Byte i carries bits 8i and up. It goes to position i in little-endian order and to position 3
  // - i in big-endian order.
  void Put32(Bytes& b, size_t at, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b[at + size_t(motorola_ ? 3 - i : i)] = uint8_t(v >> (8 * i));
  }
  uint16_t Get16(size_t at) const {
    return motorola_ ? uint16_t(data_[at] << 8 | data_[at + 1]) : uint16_t(data_[at + 1] << 8 | data_[at]);
  }

  bool motorola_;
  Bytes data_;
};

// A segment with a single directory at offset 8. The entries arrive with their values already
// encoded, so they must come from a builder of the same byte order as the motorola argument; kMM
// entries go with true.
Bytes ExifWith(const std::vector<ExifEntry>& entries, bool motorola = false) {
  TiffBuilder tiff(motorola);
  tiff.AddDirectory(entries);
  return tiff.Payload();
}

// ---------------------------------------------------------------- comparing colours

void ExpectNear(RgbQuad got, int red, int green, int blue, int tolerance, const std::string& where) {
  EXPECT_NEAR(got.red, red, tolerance) << where;
  EXPECT_NEAR(got.green, green, tolerance) << where;
  EXPECT_NEAR(got.blue, blue, tolerance) << where;
}

// ---------------------------------------------------------------- resolution

struct ResolutionCase {
  const char* name;
  // A function rather than the bytes themselves, so the segment is built while the test runs and
  // not when the case table is set up.
  std::function<Bytes()> exif;  // payload of one APP1 segment, or empty for none
  // A negative unit leaves the JFIF header out altogether; the densities are then not written
  // anywhere.
  int jfifUnit;
  int xDensity;
  int yDensity;
  int dpiX;
  int dpiY;
};

// Found by GoogleTest through argument-dependent lookup. Without it a failing parameter would be
// printed as raw bytes instead of its name.
void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

class JpegResolution : public testing::TestWithParam<ResolutionCase> {};

// Puts both sources of resolution into one file and checks which one wins. Where EXIF and JFIF
// both appear, their numbers differ, so the result shows its origin.
TEST_P(JpegResolution, FollowsExifThenJfif) {
  const ResolutionCase& c = GetParam();
  JpegFixture fixture;
  fixture.densityUnit = c.jfifUnit;
  fixture.xDensity = c.xDensity;
  fixture.yDensity = c.yDensity;
  if (c.jfifUnit < 0) fixture.jfif = false;
  if (c.exif) fixture.app1.push_back(c.exif());
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, MakeJpeg(fixture), type_id::kJpeg)) << picture.LastError();
  EXPECT_EQ(picture.DpiX(), c.dpiX);
  EXPECT_EQ(picture.DpiY(), c.dpiY);
}

// These two serve only as encoders for entry values in their byte order. The helpers they are used
// for are const and do not touch the builder's data, so the cases can share them.
const TiffBuilder kII(false);
const TiffBuilder kMM(true);

// EXIF centimetres are cut off, JFIF centimetres rounded: 118 x 2.54 = 299.72 gives 299 from EXIF
// and 300 from JFIF. In micrometres 72 x 25400 would be 1828800, but the expected result is one
// less. An EXIF segment without a usable unit gives 96, not the JFIF values, and a zero resolution
// gives 96 for its own axis alone. An aspect of 2 to 1 keeps 96 across and gives 96 / 2 = 48 down.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegResolution,
    testing::Values(
        ResolutionCase{"ExifBeatsJfif",
                       [] { return ExifWith({kII.Ratio(0x11A, 72, 1), kII.Ratio(0x11B, 72, 1), kII.Short(0x128, 2)}); },
                       1, 300, 300, 72, 72},
        ResolutionCase{"ExifBigEndian",
                       [] { return ExifWith({kMM.Ratio(0x11A, 72, 1), kMM.Ratio(0x11B, 150, 1), kMM.Short(0x128, 2)}, true); },
                       1, 300, 300, 72, 150},
        ResolutionCase{"ExifCentimetres",
                       [] { return ExifWith({kII.Ratio(0x11A, 118, 1), kII.Ratio(0x11B, 2835, 100), kII.Short(0x128, 3)}); },
                       0, 1, 1, 299, 72},
        ResolutionCase{"ExifWithoutUnitIgnoresJfif",
                       [] { return ExifWith({kII.Ratio(0x11A, 72, 1), kII.Ratio(0x11B, 72, 1)}); }, 1, 300, 300, 96, 96},
        ResolutionCase{"ExifUnknownUnit",
                       [] { return ExifWith({kII.Ratio(0x11A, 72, 1), kII.Ratio(0x11B, 72, 1), kII.Short(0x128, 6)}); },
                       1, 300, 300, 96, 96},
        ResolutionCase{"ExifZeroXResolution",
                       [] { return ExifWith({kII.Ratio(0x11A, 0, 1), kII.Ratio(0x11B, 200, 1), kII.Short(0x128, 2)}); },
                       1, 300, 300, 96, 200},
        ResolutionCase{"ExifMicrometres",
                       [] { return ExifWith({kII.Ratio(0x11A, 72, 1), kII.Ratio(0x11B, 72, 1), kII.Short(0x128, 5)}); },
                       0, 1, 1, 1828799, 1828799},
        ResolutionCase{"ThumbnailDirectoryComesLast",
                       [] {
                         TiffBuilder t;
                         const uint32_t main = t.AddDirectory({t.Ratio(0x11A, 300, 1), t.Ratio(0x11B, 300, 1), t.Short(0x128, 2)});
                         // The second directory has no unit of its own. The expected 72 shows that
                         // its resolutions replace the 300 of the first one while the first one's
                         // unit still applies.
                         const uint32_t thumb = t.AddDirectory({t.Ratio(0x11A, 72, 1), t.Ratio(0x11B, 72, 1)});
                         t.SetNext(main, thumb);
                         return t.Payload();
                       },
                       1, 600, 600, 72, 72},
        ResolutionCase{"ExifSubDirectory",
                       [] {
                         TiffBuilder t;
                         // The link is written as 0 for now, since the sub-directory's offset is
                         // known only after it has been added. The unit is given here alone and
                         // must hold for the resolutions in the sub-directory.
                         const uint32_t main = t.AddDirectory({t.Short(0x128, 2), t.Long(0x8769, 0)});
                         const uint32_t sub = t.AddDirectory({t.Ratio(0x11A, 240, 1), t.Ratio(0x11B, 240, 1)});
                         Bytes payload = t.Payload();
                         // The index is 6 for the Exif prefix, 8 for the directory's offset, 2 for
                         // the count, 12 for the first entry and 8 to reach the second entry's
                         // value: 36. The sub-directory lies at 8 + 2 + 24 + 4 = 38, which fits
                         // the one byte written here.
                         payload[6 + main + 2 + 12 + 8] = uint8_t(sub);  // patch the link, little-endian
                         return payload;
                       },
                       1, 600, 600, 240, 240},
        ResolutionCase{"DamagedExifFallsBackToJfif",
                       [] {
                         Bytes p = ExifWith({kII.Ratio(0x11A, 72, 1), kII.Short(0x128, 2)});
                         // Index 6 is the first letter of the byte order mark. With it spoilt the
                         // segment cannot be read, and only then does the JFIF density count.
                         p[6] = 'X';
                         return p;
                       },
                       1, 300, 200, 300, 200},
        ResolutionCase{"JfifAspectOneToOne", nullptr, 0, 1, 1, 96, 96},
        ResolutionCase{"JfifAspectTwoToOne", nullptr, 0, 2, 1, 96, 48},
        ResolutionCase{"JfifAspectZero", nullptr, 0, 0, 1, 96, 96},
        ResolutionCase{"NoJfifHeader", nullptr, -1, 0, 0, 96, 96},
        ResolutionCase{"JfifInches", nullptr, 1, 300, 300, 300, 300},
        ResolutionCase{"JfifInchesZeroAcross", nullptr, 1, 0, 300, 96, 300},
        ResolutionCase{"JfifCentimetres", nullptr, 2, 28, 118, 71, 300}),
    [](const testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- EXIF bounds

// Every damaged segment is copied into a block of its exact size, so a read past its end
// shows under AddressSanitizer.
bool ParseExact(const Bytes& payload, ExifResolution& values) {
  auto exact = std::make_unique<uint8_t[]>(payload.size());
  std::memcpy(exact.get(), payload.data(), payload.size());
  return ParseExifSegment({exact.get(), payload.size()}, values);
}

TEST(JpegExif, DamagedSegmentsFailWithoutReadingOutside) {
  struct Case {
    const char* name;
    std::function<Bytes()> payload;
    bool parses;
  };
  // Indices into the payload are 6 more than TIFF offsets: p[8] is the low byte of the magic
  // number, p[6 + 8] that of the entry count, and p[6 + 8 + 2 + 8] that of the first entry's value
  // offset. In the overflow case 0x40000000 values of 8 bytes make 0x200000000, which is 0 in 32
  // bits, so a size computed that way would look harmless. A link that is cut off after complete
  // entries still counts as parsed.
  const std::vector<Case> cases = {
      {"HeaderOnly", [] { return Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}; }, false},
      {"NoSecondZero", [] { Bytes p = ExifWith({}); p[5] = 1; return p; }, false},
      {"BadMagic", [] { Bytes p = ExifWith({}); p[8] = 41; return p; }, false},
      {"EntriesRunPastEnd", [] { Bytes p = ExifWith({kII.Short(0x128, 2)}); p[6 + 8] = 200; return p; }, false},
      {"ValueOffsetPastEnd",
       [] { Bytes p = ExifWith({kII.Ratio(0x11A, 72, 1)}); p[6 + 8 + 2 + 8] = 0xF0; return p; }, false},
      {"FormatThirteen", [] { return ExifWith({{0x11A, 13, 1, kII.U32(1)}}); }, false},
      {"HugeCountOverflows", [] { return ExifWith({{0x11A, 12, 0x40000000, kII.U32(8)}}); }, false},
      {"SubDirectoryOutside", [] { return ExifWith({kII.Long(0x8769, 0x7FFFFFF0)}); }, false},
      {"NextLinkOutside",
       [] {
         TiffBuilder t;
         const uint32_t d = t.AddDirectory({t.Short(0x128, 2)});
         // Offset 65535 lies far beyond this segment, whose only directory ends at 8 + 2 + 12 + 4
         // = 26.
         t.SetNext(d, 0xFFFF);
         return t.Payload();
       },
       false},
      {"NextLinkCutOff", [] { Bytes p = ExifWith({kII.Short(0x128, 2)}); p.resize(p.size() - 3); return p; }, true},
      {"FirstDirectoryOutside",
       [] {
         TiffBuilder t;
         t.AddDirectory({});
         // The directory itself still lies at offset 8; only the header now points outside the
         // segment.
         t.SetFirstDirectory(5000);
         return t.Payload();
       },
       false},
      {"DirectoryLinksToItself",
       [] {
         TiffBuilder t;
         const uint32_t first = t.AddDirectory({});
         // Taken before the directory is added, so that its entries can name their own offset. The
         // empty first directory occupies 6 bytes after the header, which makes this 14.
         const uint32_t loop = t.Size();
         // Each of the 2000 entries leads back to this same directory, and so does its next link.
         // A parser that followed them all would multiply its work by 2000 at every level; the
         // test expects it to stop and still report success.
         t.AddDirectory(std::vector<ExifEntry>(2000, t.Long(0x8769, loop)));
         t.SetNext(first, loop);
         t.SetNext(loop, loop);
         return t.Payload();
       },
       true},
  };
  for (const Case& c : cases) {
    ExifResolution values;
    EXPECT_EQ(ParseExact(c.payload(), values), c.parses) << c.name;
  }
}

TEST(JpegExif, TruncatedFilesAndPaddingEndTheScan) {
  // The EXIF segment ends at byte 76: 2 for the start marker, 18 for the JFIF header, 4 for marker
  // and length, 52 of payload. The 120 cuts therefore fall in every part of it and in the segments
  // after it.
  const Bytes full = MakeJpeg(JpegOfSize(16, 16, {ExifWith({kII.Ratio(0x11A, 72, 1), kII.Short(0x128, 2)})}));
  for (size_t cut = 0; cut < 120 && cut < full.size(); ++cut) {
    auto exact = std::make_unique<uint8_t[]>(cut + 1);
    std::memcpy(exact.get(), full.data(), cut);
    MemoryStream stream = ReadOnlyMemory(exact.get(), cut);
    ScanExif(stream);  // must simply end; AddressSanitizer watches the reads
  }
  // Any number of 0xFF bytes may stand before a marker code. After seven of them comes an APP1
  // marker that announces 20 bytes, its length field included, but the file ends there, so no EXIF
  // data may be reported.
  Bytes padded = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE1, 0, 20};
  MemoryStream stream = ReadOnlyMemory(padded.data(), padded.size());
  EXPECT_FALSE(ScanExif(stream).present);
}

// ---------------------------------------------------------------- colour spaces

TEST(JpegRead, ColourComesOutBlueGreenRedTopRowFirst) {
  JpegFixture fixture;
  // The fixture counts y from the top and ColorAt from the bottom, so row 15 below is the first
  // stored row. Both probes lie at the outer edges, away from the colour change, which the coarser
  // chroma samples blur.
  fixture.pixel = [](int, int y, uint8_t* s) {
    s[0] = y < 8 ? 250 : 10;  // top half red, bottom half blue
    s[1] = 10;
    s[2] = y < 8 ? 10 : 250;
  };
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, MakeJpeg(fixture), type_id::kJpeg));
  EXPECT_EQ(picture.BitCount(), 24u);
  EXPECT_FALSE(picture.IsPaletted());
  EXPECT_EQ(picture.TypeId(), type_id::kJpeg);
  ExpectNear(picture.ColorAt(4, 15), 250, 10, 10, 8, "top row");
  ExpectNear(picture.ColorAt(4, 0), 10, 10, 250, 8, "bottom row");
}

TEST(JpegRead, GrayBecomesEightBitsWithGrayPalette) {
  JpegFixture fixture;
  fixture.components = 1;
  fixture.space = JCS_GRAYSCALE;
  fixture.pixel = [](int x, int, uint8_t* s) { s[0] = x < 8 ? 40 : 200; };
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, MakeJpeg(fixture), type_id::kJpeg));
  EXPECT_EQ(picture.BitCount(), 8u);
  EXPECT_EQ(picture.ColorsUsed(), 256u);
  EXPECT_TRUE(picture.IsIdentityGray());
  // With an identity gray palette the index is the gray level itself. The probes keep away from
  // the step at x = 8.
  EXPECT_NEAR(picture.RawIndexAt(2, 2), 40, 4);
  EXPECT_NEAR(picture.RawIndexAt(13, 2), 200, 4);
}

TEST(JpegRead, CmykIsMultipliedOutWithoutInversion) {
  JpegFixture fixture;
  fixture.components = 4;
  fixture.space = JCS_CMYK;
  fixture.quality = 100;
  // The expected colour is each of the first three samples times the fourth, divided by 255. The
  // first block gives 255, 0, 255; in the second the fourth sample is 0 and makes everything
  // black. An inverted read would turn the first block's 255 into 0 and show it black.
  fixture.pixel = [](int x, int, uint8_t* s) {
    const uint8_t magenta[4] = {255, 0, 255, 255};
    const uint8_t black[4] = {10, 20, 30, 0};
    std::memcpy(s, x < 8 ? magenta : black, 4);
  };
  Picture picture;
  ASSERT_TRUE(DecodeFromMemory(picture, MakeJpeg(fixture), type_id::kJpeg));
  EXPECT_EQ(picture.BitCount(), 24u);
  ExpectNear(picture.ColorAt(3, 8), 255, 0, 255, 3, "samples 255 0 255 255");
  ExpectNear(picture.ColorAt(12, 8), 0, 0, 0, 3, "samples 10 20 30 0");
}

TEST(JpegRead, ScaleSettingPicksTheSixBSteps) {
  const Bytes file = MakeJpeg(JpegOfSize(64, 32));
  // A setting that is not a power of two goes down to the next one, 0 counts as 1, and anything
  // above 8 counts as 8. For a width of 64, setting 3 gives 64 / 2 = 32 and 200 gives 64 / 8 = 8.
  const std::vector<std::pair<uint8_t, int>> cases = {{0, 64}, {1, 64}, {2, 32}, {3, 32}, {4, 16},
                                                      {7, 16}, {8, 8},  {200, 8}};
  for (auto [scale, width] : cases) {
    Picture picture;
    picture.Settings().jpegScale = scale;
    ASSERT_TRUE(DecodeFromMemory(picture, file, type_id::kJpeg));
    EXPECT_EQ(picture.Width(), width) << int(scale);
  }
}

// ---------------------------------------------------------------- orientation

// Six colour blocks of 16 pixels, 3 across and 2 down as stored; the reader must show them
// as TIFF 6.0 defines each Orientation value. A quarter turn swaps the resolutions with the
// sides: 300 across and 72 down as stored are 72 across and 300 down upright.
TEST(JpegRead, OrientationTurnsThePictureUpright) {
  // Blocks of 16 match the units in which JPEG stores colour at half resolution, so neighbouring
  // blocks do not share chroma samples. Three across and two down makes a swap of the sides
  // visible, and six different colours tell every turn and mirroring apart.
  constexpr int kBlock = 16, kCols = 3, kRows = 2;
  const uint8_t colours[kRows][kCols][3] = {{{250, 0, 0}, {0, 250, 0}, {0, 0, 250}},
                                            {{250, 250, 0}, {0, 0, 0}, {250, 250, 250}}};
  JpegFixture fixture;
  fixture.width = kCols * kBlock;
  fixture.height = kRows * kBlock;
  fixture.quality = 100;
  fixture.pixel = [&](int x, int y, uint8_t* s) { std::memcpy(s, colours[y / kBlock][x / kBlock], 3); };
  // Where stored block (r, c) appears: display row and column, and the display's size in blocks.
  struct Place {
    int row, col;
  };
  // The index is the Orientation value; 0 is not a valid one and stays null, as the loop starts at
  // 1. For value 6 the stored block (0, 0) goes to row 0, column 1, the top right of a display 2
  // blocks wide and 3 high.
  const std::function<Place(int, int)> placements[9] = {
      nullptr,
      [](int r, int c) { return Place{r, c}; },
      [](int r, int c) { return Place{r, kCols - 1 - c}; },
      [](int r, int c) { return Place{kRows - 1 - r, kCols - 1 - c}; },
      [](int r, int c) { return Place{kRows - 1 - r, c}; },
      [](int r, int c) { return Place{c, r}; },
      [](int r, int c) { return Place{c, kRows - 1 - r}; },
      [](int r, int c) { return Place{kCols - 1 - c, kRows - 1 - r}; },
      [](int r, int c) { return Place{kCols - 1 - c, r}; },
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    fixture.app1 = {ExifWith({kII.Short(0x112, uint16_t(orientation)), kII.Ratio(0x11A, 300, 1),
                              kII.Ratio(0x11B, 72, 1), kII.Short(0x128, 2)})};
    Picture picture;
    ASSERT_TRUE(DecodeFromMemory(picture, MakeJpeg(fixture), type_id::kJpeg));
    // Values 5 to 8 swap rows and columns; 1 to 4 keep the sides as stored.
    const bool turned = orientation >= 5;
    ASSERT_EQ(picture.Width(), (turned ? kRows : kCols) * kBlock) << orientation;
    ASSERT_EQ(picture.Height(), (turned ? kCols : kRows) * kBlock) << orientation;
    EXPECT_EQ(picture.DpiX(), turned ? 72 : 300) << orientation;
    EXPECT_EQ(picture.DpiY(), turned ? 300 : 72) << orientation;
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        const Place p = placements[orientation](r, c);
        const int x = p.col * kBlock + kBlock / 2;
        // Turns a row counted from the top into one counted from the bottom, at the block's
        // centre. For the top row of an upright picture 48 high this is 48 - 1 - 8 = 39.
        const int y = picture.Height() - 1 - (p.row * kBlock + kBlock / 2);
        ExpectNear(picture.ColorAt(x, y), colours[r][c][0], colours[r][c][1], colours[r][c][2], 12,
                   "orientation " + std::to_string(orientation) + " block " + std::to_string(r) + "," +
                       std::to_string(c));
      }
    }
  }
}

TEST(JpegRead, OrientationOutsideTheFirstDirectoryOrRangeIsIgnored) {
  TiffBuilder t;
  const uint32_t main = t.AddDirectory({t.Short(0x128, 2)});
  // Value 6 would be valid in the first directory and make the picture 16 wide; in the second it
  // must have no effect.
  const uint32_t thumb = t.AddDirectory({t.Short(0x112, 6)});
  t.SetNext(main, thumb);
  // Values 9 and 0 lie just outside the valid range of 1 to 8.
  for (const Bytes& exif : {t.Payload(), ExifWith({kII.Short(0x112, 9)}), ExifWith({kII.Short(0x112, 0)})}) {
    Picture picture;
    ASSERT_TRUE(DecodeFromMemory(picture, MakeJpeg(JpegOfSize(32, 16, {exif})), type_id::kJpeg));
    EXPECT_EQ(picture.Width(), 32);
  }
}

// ---------------------------------------------------------------- damaged and foreign input

TEST(JpegRead, FailuresLeaveTheLibraryText) {
  // The texts are compared whole: no bytes at all, a file that does not start with the JPEG
  // marker, and a start marker followed at once by the end marker.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "Empty input file"},
      {{'h', 'e', 'l', 'l', 'o', '\n'}, "Not a JPEG file: starts with 0x68 0x65"},
      {{0xFF, 0xD8, 0xFF, 0xD9}, "JPEG datastream contains no image"},
  };
  for (const auto& [bytes, text] : cases) {
    Picture picture;
    EXPECT_FALSE(DecodeFromMemory(picture, bytes, type_id::kJpeg));
    EXPECT_STREQ(picture.LastError(), text.c_str());
    EXPECT_FALSE(picture.HasPixels());
  }
}

// libjpeg's warning about the missing end goes nowhere: nothing is printed for a file that reads.
TEST(JpegRead, TruncatedDataReadsSilentlyAsDamaged) {
  JpegFixture fixture = JpegOfSize(64, 64);
  fixture.pixel = [](int x, int y, uint8_t* s) {
    s[0] = uint8_t(x * 4);
    s[1] = uint8_t(y * 4);
    s[2] = uint8_t(x ^ y);
  };
  const Bytes full = MakeJpeg(fixture);
  // Cut inside the picture's data: what was decoded is the picture, marked damaged with the
  // library's text. Cut before any of its data: nothing to show, the read fails.
  const Bytes cut(full.begin(), full.begin() + long(full.size() * 9 / 10));
  Picture picture;
  // libjpeg's standard handler prints warnings to stderr, so that stream is watched during the
  // read.
  testing::internal::CaptureStderr();
  const bool read = DecodeFromMemory(picture, cut, type_id::kJpeg);
  // Fetching the text also ends the capture. It must happen before the assertion below, which
  // could leave the test with the capture still on.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(read) << picture.LastError();
  EXPECT_EQ(picture.Width(), 64);
  EXPECT_EQ(picture.Height(), 64);
  EXPECT_EQ(picture.Damage(), "Premature end of JPEG file");

  Picture whole;
  ASSERT_TRUE(DecodeFromMemory(whole, full, type_id::kJpeg));
  EXPECT_EQ(whole.Damage(), "");

  // Looks for the start-of-scan marker, which the complete file surely contains, so the loop needs
  // no bound.
  size_t scan = 0;
  while (!(full[scan] == 0xFF && full[scan + 1] == 0xDA)) ++scan;
  // Keeps everything up to the end of the scan header and none of the coded data. The length field
  // counts its own two bytes, so the end is the marker's position plus 2 plus that length; with
  // three components the length is 12.
  const Bytes head(full.begin(), full.begin() + long(scan + 2 + (full[scan + 2] << 8 | full[scan + 3])));
  Picture empty;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DecodeFromMemory(empty, head, type_id::kJpeg));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(empty.LastError(), "no picture data: Premature end of JPEG file");
  EXPECT_FALSE(empty.HasPixels());
}

// Every scan is a pass over the whole picture and can be a few bytes long: a file of repeated
// scans would keep the decoder busy for minutes per megabyte. Real files have a few dozen.
TEST(JpegRead, RepeatedScansBeyondTheLimitAreRefused) {
  JpegFixture fixture = JpegOfSize(64, 64);
  fixture.progressive = true;
  const Bytes file = MakeJpeg(fixture);
  // The shortest scan (from its SOS marker to the next marker that is not in the data).
  std::vector<size_t> starts;
  // Coded data has a zero byte stuffed after each 0xFF, so this pair cannot occur inside it and
  // marks the start of a scan.
  for (size_t i = 0; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xDA) starts.push_back(i);
  ASSERT_GE(starts.size(), 2u);
  // The end marker closes the last span, so that each scan reaches from its own start to the next
  // entry. Tables written between two scans belong to the earlier span.
  starts.push_back(file.size() - 2);  // EOI
  size_t shortest = 0;
  for (size_t k = 1; k + 1 < starts.size(); ++k)
    if (starts[k + 1] - starts[k] < starts[shortest + 1] - starts[shortest]) shortest = k;
  const Bytes scan(file.begin() + long(starts[shortest]), file.begin() + long(starts[shortest + 1]));
  const auto withRepeats = [&](int repeats) {
    // Takes off the two bytes of the end marker, so that the repeats come before it, and puts the
    // marker back at the end.
    Bytes out(file.begin(), file.end() - 2);
    for (int i = 0; i < repeats; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  };
  Picture some;
  // A hundred repeats on top of the file's own scans stay below the limit of 500, so a file with
  // many scans is still read. The 600 below exceed it by themselves.
  EXPECT_TRUE(DecodeFromMemory(some, withRepeats(100), type_id::kJpeg)) << some.LastError();
  Picture many;
  EXPECT_FALSE(DecodeFromMemory(many, withRepeats(600), type_id::kJpeg));
  EXPECT_STREQ(many.LastError(), "JPEG: more than 500 scans");
}

TEST(JpegRead, HeaderBeyondThePictureLimitIsRefusedBeforeDecoding) {
  Bytes file = MakeJpeg(JpegFixture{});
  // SOF0 frame header: FF C0, length, precision, height, width.
  for (size_t i = 0; i + 8 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = 0xFF, file[i + 6] = 0xDC;  // height 65500
      file[i + 7] = 0xFF, file[i + 8] = 0xDC;  // width 65500
      break;
    }
  }
  Picture picture;
  EXPECT_FALSE(DecodeFromMemory(picture, file, type_id::kJpeg));
  EXPECT_STREQ(picture.LastError(), status::text::kPictureTooLarge);
}

TEST(JpegRead, CancelRequestStopsTheRead) {
  Picture picture;
  picture.SetLastError("before");
  // The request is set before the read begins. The read fails but leaves the earlier error text
  // alone, so a caller cannot recognise a cancelled read by its text.
  picture.SetCancelRequest(1);
  EXPECT_FALSE(DecodeFromMemory(picture, MakeJpeg(JpegFixture{}), type_id::kJpeg));
  EXPECT_STREQ(picture.LastError(), "before");
}

// ---------------------------------------------------------------- writing

TEST(JpegWrite, ColourIsBaselineFourTwoZeroWithOnlyTheJfifHeader) {
  Picture picture(40, 24, 24, 0);
  picture.SetDpiX(72);
  // More than the 16-bit density field of the JFIF header can hold: 1828799 - 27 x 65536 = 59327
  // is what remains.
  picture.SetDpiY(1828799);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) picture.PutColor(x, y, RgbQuad{20, 120, 220, 0});
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(picture, type_id::kJpeg, file)) << picture.LastError();
  const WrittenHeader h = InspectJpeg(file);
  EXPECT_EQ(h.components, 3);
  EXPECT_EQ(h.width, 40);
  EXPECT_EQ(h.height, 24);
  EXPECT_TRUE(h.jfif);
  EXPECT_EQ(h.densityUnit, 1);
  EXPECT_EQ(h.xDensity, 72);
  EXPECT_EQ(h.yDensity, 59327);  // low 16 bits of 1828799
  // A first component sampled 2 x 2 beside two sampled 1 x 1 means that colour is stored at half
  // resolution in both directions.
  EXPECT_EQ(h.sampling, (std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {1, 1}}));
  EXPECT_EQ(h.otherMarkers, 0);

  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, file, type_id::kJpeg));
  ExpectNear(back.ColorAt(20, 12), 220, 120, 20, 4, "round trip");
}

TEST(JpegWrite, GrayPictureIsOneComponent) {
  Picture picture(16, 16, 8, 0);
  // Makes entry i the gray level i. The indices written below are then gray levels, and the
  // picture is written with one component.
  picture.FillGrayRamp();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) picture.RawPutIndex(x, y, uint8_t(x < 8 ? 30 : 220));
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(picture, type_id::kJpeg, file));
  const WrittenHeader h = InspectJpeg(file);
  EXPECT_EQ(h.components, 1);
  // The lone component carries the factors 2 and 2 as well. They reduce nothing, since sampling is
  // relative to the largest factor in the file.
  EXPECT_EQ(h.sampling, (std::vector<std::pair<int, int>>{{2, 2}}));
  Picture back;
  ASSERT_TRUE(DecodeFromMemory(back, file, type_id::kJpeg));
  EXPECT_NEAR(back.RawIndexAt(3, 3), 30, 4);
  EXPECT_NEAR(back.RawIndexAt(12, 3), 220, 4);
}

TEST(JpegWrite, OneBitGrayPaletteGivesOneSamplePerPixel) {
  Picture picture(100, 8, 1, 0);  // palette 0, 0, 0 and 1, 1, 1 passes the gray test
  // Index and gray level agree for both entries, which is all the gray test asks, although level 1
  // is nearly black.
  picture.SetPaletteEntry(0, 0, 0, 0);
  picture.SetPaletteEntry(1, 1, 1, 1);
  ASSERT_TRUE(picture.IsIdentityGray());
  Bytes file;
  ASSERT_TRUE(EncodeToMemory(picture, type_id::kJpeg, file));
  // A row of 100 one-bit pixels is 13 bytes long. The width of 100 shows that the bits were spread
  // to one sample per pixel and not handed over packed.
  EXPECT_EQ(InspectJpeg(file).width, 100);
}

TEST(JpegWrite, QualityIsRoundedToAByte) {
  Picture picture(32, 32, 24, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x * 8), uint8_t(y * 8), 77, 0});
  // Sets the quality on the shared picture and writes it again, so that the results differ by
  // quality alone.
  auto written = [&](float quality) {
    picture.Settings().jpegQuality = quality;
    return Encoded(picture, type_id::kJpeg);
  };
  const Bytes at90 = written(90.0f);
  // 89.5 rounds up to 90 and 89.4 down to 89. Comparing whole files shows that the fraction has no
  // other influence.
  EXPECT_EQ(written(89.5f), at90);
  EXPECT_NE(written(89.4f), at90);
  EXPECT_EQ(written(89.4f), written(89.0f));
}

TEST(JpegWrite, ShortWritesFailWithTheLibraryText) {
  Picture big(256, 256, 24, 0);
  // Strongly varying colours keep the file well above the 5000 bytes of room, so the stream fills
  // up during the picture's data.
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) big.PutColor(x, y, RgbQuad{uint8_t(x * 7), uint8_t(y * 13), uint8_t(x ^ y), 0});
  Picture small(8, 8, 24, 0);
  // The markers and tables of a JPEG alone need more than 100 bytes, so even the 8 x 8 picture
  // does not fit.
  for (auto [picture, room] : {std::pair<Picture*, int32_t>{&big, 5000}, {&small, 100}}) {
    support::FullStream stream(room);
    EXPECT_FALSE(Encode(*picture, &stream, type_id::kJpeg));
    EXPECT_STREQ(picture->LastError(), "Output file write error --- out of disk space?");
  }
}

// ---------------------------------------------------------------- reading into a shrunk copy

// The shrink run's target: the longer side becomes `size`, the other follows the float scale.
std::function<PictureSize(PictureSize)> LongerSideTo(int32_t size) {
  return [size](PictureSize full) {
    const int32_t longer = std::max(full.width, full.height);
    // Narrowed to float on purpose of the arithmetic below: both ways of reading use this one
    // function, so their targets agree to the pixel. For 301 x 199 and size 97 the scale is about
    // 0.3223, and 199 x 0.3223 + 0.5 is cut to 64.
    const float scale = float(double(size) / double(longer));
    return PictureSize{int32_t(double(scale) * full.width + 0.5), int32_t(double(scale) * full.height + 0.5)};
  };
}

// A photo-like pattern with noise, so that every sample of a cell counts.
JpegFixture NoisyJpeg(int width, int height, std::vector<Bytes> app1 = {}) {
  JpegFixture fixture = JpegOfSize(width, height, std::move(app1));
  fixture.pixel = [](int x, int y, uint8_t* s) {
    // Computed from the position in unsigned arithmetic, where overflow is well defined, so the
    // same fixture gives the same file on each run. The three channels use separate bits of it: 0
    // to 4, 5 to 8 and 9 to 14.
    const uint32_t noise = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u;
    s[0] = uint8_t(x * 3 + (noise & 31));
    s[1] = uint8_t(y * 2 + (noise >> 5 & 15));
    s[2] = uint8_t((x + y) + (noise >> 9 & 63));
  };
  return fixture;
}

JpegFixture GreyJpeg(int width, int height, std::vector<Bytes> app1 = {}) {
  JpegFixture fixture = JpegOfSize(width, height, std::move(app1));
  fixture.components = 1;
  fixture.space = JCS_GRAYSCALE;
  // The shift leaves the top five bits of the product, noise from 0 to 31 that changes with x.
  fixture.pixel = [](int x, int y, uint8_t* s) { s[0] = uint8_t(x * 5 + y * 3 + (uint32_t(x) * 2654435761u >> 27)); };
  return fixture;
}

// Works on a copy, so the same fixture can be used in both codings.
JpegFixture Progressive(JpegFixture fixture) {
  fixture.progressive = true;
  return fixture;
}

// What the ordinary way leaves: the whole picture read, then resampled.
bool ReadWholeAndScale(Picture& picture, const Bytes& bytes, int32_t size) {
  // The reference for the shrunk reads. The target is computed from the size after any EXIF turn,
  // as the picture already stands upright here.
  if (!DecodeFromMemory(picture, bytes, type_id::kJpeg)) return false;
  const PictureSize target = LongerSideTo(size)({picture.Width(), picture.Height()});
  return picture.ScaleTo(target.width, target.height);
}

bool ReadShrunk(Picture& picture, const Bytes& bytes, int32_t size, ShrinkMode mode) {
  MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
  return support::ReadShrunk(picture, stream, *FormatForId(type_id::kJpeg), LongerSideTo(size), mode);
}

std::vector<uint8_t> PixelBytes(const Picture& p) {
  // Takes the whole image size from the header, row padding included, so a comparison of two
  // pictures also covers the padding bytes.
  return std::vector<uint8_t>(p.Pixels(), p.Pixels() + p.Header().biSizeImage);
}

// Everything a writer may look at, besides the pixels.
void ExpectSamePictureApartFromPixels(const Picture& got, const Picture& expected) {
  // Compares the header byte for byte, so size, bit depth and resolution fields are all covered at
  // once.
  EXPECT_EQ(0, std::memcmp(&got.Header(), &expected.Header(), sizeof(BitmapInfoHeader)));
  EXPECT_EQ(got.TypeId(), expected.TypeId());
  EXPECT_EQ(got.DpiX(), expected.DpiX());
  EXPECT_EQ(got.DpiY(), expected.DpiY());
  EXPECT_EQ(got.Settings().jpegQuality, expected.Settings().jpegQuality);
  EXPECT_EQ(got.Settings().progress, expected.Settings().progress);
  EXPECT_STREQ(got.LastError(), expected.LastError());
  EXPECT_EQ(got.HasAlphaPlane(), expected.HasAlphaPlane());
}

TEST(JpegShrunkRead, ExactModeGivesTheBytesOfReadingWholeAndResampling) {
  struct Case {
    const char* name;
    JpegFixture fixture;
    int32_t size;
  };
  const std::vector<Case> cases = {
      {"Landscape", NoisyJpeg(301, 199), 97},
      {"Portrait", NoisyJpeg(120, 333), 100},
      {"IntegerFactor", NoisyJpeg(64, 48), 16},
      {"ThinResult", NoisyJpeg(400, 9), 120},
      {"OnePixel", NoisyJpeg(17, 13), 1},
      {"ExifResolution",
       NoisyJpeg(90, 70, {ExifWith({kII.Ratio(0x11A, 300, 1), kII.Ratio(0x11B, 150, 1), kII.Short(0x128, 2)})}), 40},
      {"JfifCentimetres", [] { JpegFixture s = NoisyJpeg(90, 70); s.densityUnit = 2; s.xDensity = s.yDensity = 28; return s; }(),
       33},
      {"Progressive", Progressive(NoisyJpeg(301, 199)), 97},
      {"Grey", GreyJpeg(301, 199), 97},
      {"GreyPortrait", GreyJpeg(120, 333), 100},
      {"GreyOnePixel", GreyJpeg(17, 13), 1},
      {"GreyProgressive", Progressive(GreyJpeg(250, 180)), 64},
      {"GreyExifResolution", GreyJpeg(90, 70, {ExifWith({kII.Ratio(0x11A, 300, 1), kII.Short(0x128, 2)})}), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = MakeJpeg(c.fixture);
    Picture whole, shrunk;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, c.size));
    ASSERT_TRUE(ReadShrunk(shrunk, bytes, c.size, ShrinkMode::Exact));
    ExpectSamePictureApartFromPixels(shrunk, whole);
    EXPECT_EQ(PixelBytes(shrunk), PixelBytes(whole));
  }
}

// Phones store portrait photos on their side and say in EXIF how to turn them; the
// resolutions turn with the sides.
TEST(JpegShrunkRead, ExactModeTurnsAsTheWholeReadDoes) {
  for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const Bytes bytes = MakeJpeg(NoisyJpeg(150, 97, {ExifWith({kII.Short(0x112, orientation), kII.Ratio(0x11A, 300, 1),
                                                               kII.Ratio(0x11B, 72, 1), kII.Short(0x128, 2)})}));
    Picture whole, shrunk;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, 61));
    ASSERT_TRUE(ReadShrunk(shrunk, bytes, 61, ShrinkMode::Exact));
    EXPECT_EQ(shrunk.DpiX(), orientation >= 5 ? 72 : 300);
    ExpectSamePictureApartFromPixels(shrunk, whole);
    EXPECT_EQ(PixelBytes(shrunk), PixelBytes(whole));
  }
}

// Where the bytes could not be the same, the file is neither a colour nor a grey JPEG, or its
// data ends early, the caller is told to take the ordinary way and the picture is left alone:
// that way gives a cut-off file the damaged copy, or the refusal, it always gave.
TEST(JpegShrunkRead, DeclinesWhereTheOrdinaryWayDecides) {
  Bytes cut = MakeJpeg(NoisyJpeg(64, 64));
  cut.resize(20);
  Bytes cutInTheData = MakeJpeg(NoisyJpeg(160, 120));
  cutInTheData.resize(cutInTheData.size() * 2 / 3);
  Bytes progressiveCut = MakeJpeg(Progressive(NoisyJpeg(160, 120)));
  progressiveCut.resize(progressiveCut.size() * 2 / 3);
  JpegFixture cmyk = NoisyJpeg(64, 64);
  cmyk.components = 4;
  cmyk.space = JCS_CMYK;
  cmyk.pixel = [](int x, int y, uint8_t* s) { s[0] = uint8_t(x), s[1] = uint8_t(y), s[2] = 9, s[3] = 200; };
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t size;
    ShrinkMode mode;
  };
  const std::vector<Case> cases = {
      {"GreyTurned", MakeJpeg(GreyJpeg(64, 48, {ExifWith({kII.Short(0x112, 6)})})), 16, ShrinkMode::Exact},
      {"Cmyk", MakeJpeg(cmyk), 16, ShrinkMode::Exact},
      {"CutInTheData", cutInTheData, 50, ShrinkMode::Exact},
      {"ProgressiveCutInTheData", progressiveCut, 50, ShrinkMode::Exact},
      {"Enlarged", MakeJpeg(NoisyJpeg(32, 24)), 64, ShrinkMode::Exact},
      {"OneDirectionOnly", MakeJpeg(NoisyJpeg(100, 2)), 80, ShrinkMode::Fast},
      {"SameSize", MakeJpeg(NoisyJpeg(40, 30)), 40, ShrinkMode::Exact},
      {"NotAJpeg", Bytes{'P', '6', '\n', '1', ' ', '1', '\n'}, 16, ShrinkMode::Fast},
      {"CutInTheHeader", cut, 16, ShrinkMode::Exact},
  };
  for (const Case& c : cases) {
    Picture picture;
    picture.SetLastError("before");
    EXPECT_FALSE(ReadShrunk(picture, c.bytes, c.size, c.mode)) << c.name;
    EXPECT_FALSE(picture.HasPixels()) << c.name;
    EXPECT_STREQ(picture.LastError(), "before") << c.name;
  }
}

// A flipped bit in the scan data leaves the rows after it misread; libjpeg reads on and says
// "Corrupt JPEG data". Both reads take the file as damaged, with libjpeg's text, and the read
// that shrinks while it decodes gives the copy of the whole read's picture: it decodes the
// same data. Stray bytes among the header's segments leave the picture whole.
TEST(JpegShrunkRead, CorruptScanDataIsDamageInBothReads) {
  const Bytes baseline = MakeJpeg(NoisyJpeg(160, 120));
  const Bytes progressive = MakeJpeg(Progressive(NoisyJpeg(160, 120)));
  JpegFixture restarts = NoisyJpeg(160, 120);
  restarts.restartRows = 1;
  const Bytes withRestarts = MakeJpeg(restarts);
  Bytes restartOutOfTurn = withRestarts;
  for (size_t i = ScanDataStart(withRestarts, 0); i + 1 < restartOutOfTurn.size(); ++i) {
    if (restartOutOfTurn[i] == 0xFF && restartOutOfTurn[i + 1] == 0xD2) {
      restartOutOfTurn[i + 1] = 0xD5;  // RST5 where RST2 belongs
      break;
    }
  }
  struct Case {
    const char* name;
    Bytes bytes;
    const char* damage;  // the start of libjpeg's text
  };
  const std::vector<Case> cases = {
      {"ExtraBytesBeforeTheEnd", FirstChangeGiving(baseline, ScanDataStart(baseline, 0) + 200, FlipABit,
                                                   {JWRN_EXTRANEOUS_DATA}),
       "Corrupt JPEG data: "},
      {"BadHuffmanCode", FirstChangeGiving(baseline, baseline.size() - 600, PutOneBits,
                                           {JWRN_HUFF_BAD_CODE, JWRN_EXTRANEOUS_DATA}),
       "Corrupt JPEG data: bad Huffman code"},
      {"LaterScanOfAProgressiveFile",
       FirstChangeGiving(progressive, ScanDataStart(progressive, 3), FlipABit, {JWRN_EXTRANEOUS_DATA}),
       "Corrupt JPEG data: "},
      {"RestartMarkerOutOfTurn", restartOutOfTurn, "Corrupt JPEG data: found marker 0xd5 instead of RST2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty()) << "no flip gives these warnings";
    Picture whole;
    ASSERT_TRUE(DecodeFromMemory(whole, c.bytes, type_id::kJpeg)) << whole.LastError();
    EXPECT_EQ(whole.Damage().rfind(c.damage, 0), 0u) << whole.Damage();
    const std::string damage = whole.Damage();
    const PictureSize target = LongerSideTo(50)({whole.Width(), whole.Height()});
    ASSERT_TRUE(whole.ScaleTo(target.width, target.height));
    Picture shrunk;
    ASSERT_TRUE(ReadShrunk(shrunk, c.bytes, 50, ShrinkMode::Exact));
    EXPECT_EQ(shrunk.Damage(), damage);
    EXPECT_EQ(PixelBytes(shrunk), PixelBytes(whole));
  }

  // Two stray bytes in front of the quantisation tables: libjpeg warns, the picture is whole.
  Bytes strayInHeader = baseline;
  for (size_t i = 2; i + 1 < strayInHeader.size(); ++i) {
    if (strayInHeader[i] == 0xFF && strayInHeader[i + 1] == 0xDB) {
      strayInHeader.insert(strayInHeader.begin() + long(i), {0x00, 0x00});
      break;
    }
  }
  ASSERT_EQ(LibraryWarnings(strayInHeader), std::vector<int>{JWRN_EXTRANEOUS_DATA});
  Picture whole, shrunk;
  ASSERT_TRUE(DecodeFromMemory(whole, strayInHeader, type_id::kJpeg));
  EXPECT_EQ(whole.Damage(), "");
  ASSERT_TRUE(ReadShrunk(shrunk, strayInHeader, 50, ShrinkMode::Exact));
  EXPECT_EQ(shrunk.Damage(), "");
}

// Fast mode: the size, settings and turning of the exact copy; pixels close to it.
TEST(JpegShrunkRead, FastModeKeepsEverythingButTheExactPixels) {
  struct Case {
    const char* name;
    JpegFixture fixture;
    int32_t size;
  };
  const std::vector<Case> cases = {
      {"EighthScale", NoisyJpeg(800, 600), 50},
      {"QuarterScale", NoisyJpeg(800, 600), 100},
      {"HalfScale", NoisyJpeg(600, 800), 200},
      {"FullScale", NoisyJpeg(300, 200), 200},
      {"TurnedRight", NoisyJpeg(640, 480, {ExifWith({kII.Short(0x112, 6), kII.Ratio(0x11A, 72, 1), kII.Short(0x128, 2)})}),
       60},
      {"Mirrored", NoisyJpeg(640, 480, {ExifWith({kII.Short(0x112, 2)})}), 100},
      {"GreyQuarterScale",
       [] {
         JpegFixture grey = GreyJpeg(800, 600);
         grey.pixel = [](int x, int y, uint8_t* s) { s[0] = uint8_t(x / 4 + y / 3); };
         return grey;
       }(),
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = MakeJpeg(c.fixture);
    Picture whole, fast;
    ASSERT_TRUE(ReadWholeAndScale(whole, bytes, c.size));
    ASSERT_TRUE(ReadShrunk(fast, bytes, c.size, ShrinkMode::Fast));
    ExpectSamePictureApartFromPixels(fast, whole);
    const std::vector<uint8_t> a = PixelBytes(fast), b = PixelBytes(whole);
    ASSERT_EQ(a.size(), b.size());
    double difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference += std::abs(int(a[i]) - int(b[i]));
    // A turned copy that was turned the wrong way would differ by tens of levels.
    EXPECT_LT(difference / double(a.size()), 3.0);
  }
}

// The size limit of a read that shrinks while it decodes follows what it holds. A panorama in
// one scan holds a few rows. Coded progressively, it needs every coefficient (two bytes per
// sample) until its last scan: beyond the limit they are kept in a temporary file, with only a
// window of block rows in memory, and the copy is the same.
TEST(JpegShrunkRead, HeldMemoryDecidesAndProgressiveCoefficientsGoToAFile) {
  const Bytes turned = ExifWith({kII.Short(0x112, 6)});
  struct Case {
    const char* name;
    JpegFixture fixture;
  };
  const std::vector<Case> cases = {
      {"Baseline", NoisyJpeg(3000, 1100)},
      {"GreyBaseline", GreyJpeg(3000, 1100)},
      {"Progressive", Progressive(NoisyJpeg(3000, 1100))},
      {"GreyProgressive", Progressive(GreyJpeg(3000, 1100))},
      {"TurnedProgressive", Progressive(NoisyJpeg(1100, 3000, {turned}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = MakeJpeg(c.fixture);
    Picture expected;
    ASSERT_TRUE(ReadWholeAndScale(expected, bytes, 400));
    SetPictureMemoryLimit(3 * 1024 * 1024);  // 3000 x 1100 at 8 or 24 bits is beyond it
    Picture whole;
    EXPECT_FALSE(DecodeFromMemory(whole, bytes, type_id::kJpeg));
    Picture shrunk;
    EXPECT_TRUE(ReadShrunk(shrunk, bytes, 400, ShrinkMode::Exact));
    SetPictureMemoryLimit(0);
    ExpectSamePictureApartFromPixels(shrunk, expected);
    EXPECT_EQ(PixelBytes(shrunk), PixelBytes(expected));
  }
}

// Where the temporary file cannot be made, the progressive panorama is left to the whole read,
// and the answer says why: the whole read refuses such a picture for its size, which is not
// why it got no copy. No room is the machine running short (the file may do with fewer at a
// time); a folder that is not there is not.
TEST(JpegShrunkRead, ProgressivePanoramaWithoutRoomForItsCoefficientsSaysSo) {
  const Bytes bytes = MakeJpeg(Progressive(NoisyJpeg(3000, 1100)));
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  struct Case {
    const char* folder;
    uint64_t room;  // for all coefficient files; 0 for the folder's own
    const char* hindrance;
    bool shortage;
  };
  const Case cases[] = {
      {"/nonexistent-folder-for-this-test", 0,
       "cannot keep the 10 MiB file of its coefficients in the temporary folder /nonexistent-folder-for-this-test "
       "(TMPDIR): No such file or directory",
       false},
      {"/tmp", 1024 * 1024,
       "no room in the temporary folder /tmp (TMPDIR) for the 10 MiB file of its coefficients, which a progressive "
       "picture this large needs while it is shrunk",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ::setenv("TMPDIR", c.folder, 1);
    SetJpegCoefficientRoom(c.room);
    SetPictureMemoryLimit(3 * 1024 * 1024);
    Picture shrunk;
    shrunk.SetLastError("before");
    MemoryStream stream = ReadOnlyMemory(bytes.data(), bytes.size());
    const StreamedOutcome outcome =
        support::ShrinkWhileDecoding(shrunk, stream, *FormatForId(type_id::kJpeg), LongerSideTo(400));
    SetPictureMemoryLimit(0);
    SetJpegCoefficientRoom(0);
    EXPECT_EQ(outcome.result, StreamedResult::NotThisWay);
    EXPECT_EQ(outcome.hindrance, c.hindrance);
    EXPECT_EQ(outcome.hindranceIsShortage, c.shortage);
    EXPECT_STREQ(shrunk.LastError(), "before");
  }
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A progressive file is taken in whole before its first row comes out: a stop that comes while
// its scans are read ends the read there, not after the last scan.
TEST(JpegShrunkRead, StopsWhileTheScansOfAProgressiveFileAreRead) {
  const Bytes bytes = MakeJpeg(Progressive(NoisyJpeg(640, 480)));
  std::atomic<bool> stop{false};
  support::StopHalfWay in(bytes, stop);
  Picture shrunk;
  const StreamedOutcome outcome =
      support::ShrinkWhileDecoding(shrunk, in, *FormatForId(type_id::kJpeg), LongerSideTo(100), ShrinkMode::Exact, &stop);
  EXPECT_EQ(outcome.result, StreamedResult::Stopped);
  EXPECT_LT(in.Furthest(), int32_t(bytes.size() * 3 / 4)) << "of " << bytes.size() << " bytes";
  EXPECT_FALSE(shrunk.HasPixels());
}

}  // namespace
