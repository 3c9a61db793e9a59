#include "codecs/jpeg/coefficient_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// clang-format off
#include <jerror.h>
// clang-format on

namespace {

// Block rows of each component kept in memory. The library asks for one iMCU row at a time
// (a few more around it when it smooths a partly decoded picture); a larger window makes each
// read and write of the file larger and fewer.
constexpr JDIMENSION kWindowRows = 8;
// The most iMCU rows the library asks for at once (its block smoothing looks two rows each way).
constexpr JDIMENSION kMostAccessedIMcuRows = 5;

JDIMENSION RoundUp(JDIMENSION value, int step) {
  return JDIMENSION((uint64_t(value) + uint64_t(step) - 1) / uint64_t(step) * uint64_t(step));
}

// The array the library asks for, per component: whole iMCUs of blocks.
JDIMENSION BlocksPerRow(const jpeg_component_info& component) {
  return RoundUp(component.width_in_blocks, component.h_samp_factor);
}
JDIMENSION BlockRows(const jpeg_component_info& component) {
  return RoundUp(component.height_in_blocks, component.v_samp_factor);
}

// Reads or writes all of `bytes` at `offset`, through interruptions and short transfers.
bool TransferAll(int fd, uint8_t* data, size_t bytes, uint64_t offset, bool write) {
  while (bytes > 0) {
    const ssize_t done =
        write ? ::pwrite(fd, data, bytes, off_t(offset)) : ::pread(fd, data, bytes, off_t(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) errno = EIO;
    if (done <= 0) return false;
    data += done;
    bytes -= size_t(done);
    offset += uint64_t(done);
  }
  return true;
}

// The room tests leave for coefficient files, all of them together; the most by default.
std::atomic<uint64_t> g_roomLeft{UINT64_MAX};

bool TakeRoom(uint64_t bytes) {
  uint64_t left = g_roomLeft.load();
  do {
    if (left < bytes) return false;
  } while (!g_roomLeft.compare_exchange_weak(left, left - bytes));
  return true;
}

void GiveBackRoom(uint64_t bytes) {
  if (bytes > 0) g_roomLeft.fetch_add(bytes);
}

std::string Mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB", double(bytes) / 1048576.0);
  return text;
}

}  // namespace

void SetJpegCoefficientRoom(uint64_t bytes) { g_roomLeft.store(bytes == 0 ? UINT64_MAX : bytes); }

bool CoefficientFileFailure::ShortOfResources() const {
  return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE || error == ENOMEM;
}

std::string CoefficientFileFailure::Text() const {
  const std::string file = "the " + Mebibytes(bytes) + " file of its coefficients";
  if (error == ENOSPC || error == EDQUOT)
    return "no room in the temporary folder " + folder + " (TMPDIR) for " + file +
           ", which a progressive picture this large needs while it is shrunk";
  return "cannot keep " + file + " in the temporary folder " + folder + " (TMPDIR): " + std::strerror(error);
}

struct JpegCoefficientFile::Array {
  JDIMENSION blocksPerRow;
  JDIMENSION rows;
  JDIMENSION maxAccess;
  JDIMENSION windowRows = 0;
  uint64_t offset = 0;        // of the array's first row in the file
  uint8_t* window = nullptr;  // windowRows rows, one block after the other
  JBLOCKARRAY rowStarts = nullptr;
  JDIMENSION firstRow = 0;     // the array row in the window's first row
  JDIMENSION writtenRows = 0;  // rows past this were never written: zeros, without reading them
  bool loaded = false;
  bool dirty = false;

  size_t RowBytes() const { return size_t(blocksPerRow) * sizeof(JBLOCK); }
  JDIMENSION RowsInWindow() const { return std::min(windowRows, rows - firstRow); }
};

uint64_t JpegCoefficientFile::WindowBytes(const jpeg_decompress_struct& library) {
  uint64_t bytes = 0;
  for (int ci = 0; ci < library.num_components; ++ci) {
    const jpeg_component_info& component = library.comp_info[ci];
    const uint64_t rows =
        std::min<uint64_t>(BlockRows(component),
                           std::max<uint64_t>(kWindowRows, kMostAccessedIMcuRows * component.v_samp_factor));
    bytes += rows * (uint64_t(BlocksPerRow(component)) * sizeof(JBLOCK) + sizeof(JBLOCKROW));
  }
  return bytes;
}

uint64_t JpegCoefficientFile::FileBytes(const jpeg_decompress_struct& library) {
  uint64_t bytes = 0;
  for (int ci = 0; ci < library.num_components; ++ci) {
    const jpeg_component_info& component = library.comp_info[ci];
    bytes += uint64_t(BlocksPerRow(component)) * BlockRows(component) * sizeof(JBLOCK);
  }
  return bytes;
}

JpegCoefficientFile::JpegCoefficientFile() = default;

JpegCoefficientFile::~JpegCoefficientFile() {
  if (fd_ >= 0) ::close(fd_);
  GiveBackRoom(roomTaken_);
}

void JpegCoefficientFile::Install(jpeg_decompress_struct& library) {
  libraryRealize_ = library.mem->realize_virt_arrays;
  library.mem->request_virt_barray = Request;
  library.mem->realize_virt_arrays = Realize;
  library.mem->access_virt_barray = Access;
}

// The methods below run inside the library's calls: failures leave through its error exit,
// from frames that own nothing with a destructor.

jvirt_barray_ptr JpegCoefficientFile::Request(j_common_ptr library, int, boolean, JDIMENSION blocksPerRow,
                                              JDIMENSION rows, JDIMENSION maxAccess) {
  JpegCoefficientFile& self = CoefficientFileOf(library);
  if (self.arrayCount_ == int(self.arrays_.size()) || self.fd_ >= 0) ERREXIT(library, JERR_VIRTUAL_BUG);
  std::unique_ptr<Array>& slot = self.arrays_[size_t(self.arrayCount_)];
  slot.reset(new (std::nothrow) Array{.blocksPerRow = blocksPerRow, .rows = rows, .maxAccess = maxAccess});
  if (!slot) ERREXIT1(library, JERR_OUT_OF_MEMORY, 10);
  ++self.arrayCount_;
  return reinterpret_cast<jvirt_barray_ptr>(slot.get());
}

void JpegCoefficientFile::Realize(j_common_ptr library) {
  JpegCoefficientFile& self = CoefficientFileOf(library);
  self.libraryRealize_(library);
  if (self.arrayCount_ == 0 || self.fd_ >= 0) return;
  uint64_t fileBytes = 0;
  for (int i = 0; i < self.arrayCount_; ++i) {
    Array& array = *self.arrays_[size_t(i)];
    array.offset = fileBytes;
    fileBytes += uint64_t(array.rows) * array.RowBytes();
    array.windowRows = std::min(array.rows, std::max(array.maxAccess, kWindowRows));
    array.window = static_cast<uint8_t*>(
        (*library->mem->alloc_large)(library, JPOOL_IMAGE, size_t(array.windowRows) * array.RowBytes()));
    array.rowStarts = static_cast<JBLOCKARRAY>(
        (*library->mem->alloc_small)(library, JPOOL_IMAGE, size_t(array.windowRows) * sizeof(JBLOCKROW)));
    for (JDIMENSION row = 0; row < array.windowRows; ++row)
      array.rowStarts[row] = reinterpret_cast<JBLOCKROW>(array.window + size_t(row) * array.RowBytes());
  }
  if (!self.OpenFile(fileBytes)) ERREXITS(library, JERR_TFILE_CREATE, "for the coefficients");
}

JBLOCKARRAY JpegCoefficientFile::Access(j_common_ptr library, jvirt_barray_ptr handle, JDIMENSION startRow,
                                        JDIMENSION rowCount, boolean writable) {
  JpegCoefficientFile& self = CoefficientFileOf(library);
  Array& array = *reinterpret_cast<Array*>(handle);
  const uint64_t endRow = uint64_t(startRow) + rowCount;
  if (array.window == nullptr || rowCount > array.windowRows || endRow > array.rows)
    ERREXIT(library, JERR_BAD_VIRTUAL_ACCESS);
  if (!array.loaded || startRow < array.firstRow || endRow > uint64_t(array.firstRow) + array.windowRows) {
    if (array.loaded && array.dirty && !self.Move(array, true)) ERREXIT(library, JERR_TFILE_WRITE);
    // Going down, the window starts at the first row asked for; going back up, it ends at
    // the last one.
    const bool forward = !array.loaded || startRow > array.firstRow;
    array.firstRow =
        forward ? startRow : JDIMENSION(endRow > array.windowRows ? endRow - array.windowRows : 0);
    array.dirty = false;
    if (!self.Move(array, false)) ERREXIT(library, JERR_TFILE_READ);
    array.loaded = true;
  }
  if (writable) array.dirty = true;
  return array.rowStarts + (startRow - array.firstRow);
}

bool JpegCoefficientFile::Failed(int error) {
  failure_.error = error != 0 ? error : EIO;
  return false;
}

bool JpegCoefficientFile::OpenFile(uint64_t bytes) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  failure_.folder = folder;
  failure_.bytes = bytes;
  if (bytes > uint64_t(LLONG_MAX)) return Failed(EFBIG);
  if (!TakeRoom(bytes)) return Failed(ENOSPC);
  roomTaken_ = bytes;
  // One reservation at a time: two files that each take part of the room would both find
  // too little (a file system gives back what a failed reservation took), where one of them
  // fits and the other can wait for it.
  static std::mutex reserving;
  std::lock_guard lock(reserving);
  return OpenInFolder(folder, bytes);
}

bool JpegCoefficientFile::OpenInFolder(const char* folder, uint64_t bytes) {
  // Unnamed, so that nothing is left behind however the process ends.
  fd_ = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/pixtrim-coefficients-XXXXXX", folder) >= int(sizeof path))
      return Failed(ENAMETOOLONG);
    fd_ = ::mkostemp(path, O_CLOEXEC);
    if (fd_ < 0) return Failed(errno);
    ::unlink(path);
  }
  // Reserving the space now turns a full disk into a refusal before the first scan rather
  // than a failed write in the middle of the picture.
  if (::fallocate(fd_, 0, 0, off_t(bytes)) == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return Failed(errno);
  return ::ftruncate(fd_, off_t(bytes)) == 0 || Failed(errno);
}

bool JpegCoefficientFile::Move(Array& array, bool write) {
  const JDIMENSION rows = array.RowsInWindow();
  const uint64_t offset = array.offset + uint64_t(array.firstRow) * array.RowBytes();
  if (write) {
    array.writtenRows = std::max(array.writtenRows, array.firstRow + rows);
    return TransferAll(fd_, array.window, size_t(rows) * array.RowBytes(), offset, true) || Failed(errno);
  }
  // Rows never written hold zeros, which the library expects of a new array.
  const JDIMENSION stored =
      array.firstRow < array.writtenRows ? std::min(rows, array.writtenRows - array.firstRow) : 0;
  std::memset(array.window + size_t(stored) * array.RowBytes(), 0,
              size_t(array.windowRows - stored) * array.RowBytes());
  return TransferAll(fd_, array.window, size_t(stored) * array.RowBytes(), offset, false) || Failed(errno);
}
