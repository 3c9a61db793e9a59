// Where libjpeg keeps the coefficients of a file of several scans (a progressive JPEG) when
// they would not fit the picture memory limit: in an unnamed temporary file, with only a
// window of block rows of each component in memory. libjpeg decodes every scan into the
// coefficients of the whole picture and turns them into rows only after the last scan, so a
// 240-megapixel progressive panorama needs about 720 MB of them; through this file its shrunk
// copy is made within the limit all the same.
//
// The library reaches its coefficient arrays only through its memory manager's virtual-array
// methods; `Install` puts this file's methods in their place for one decompressor. The methods
// find the file again through CoefficientFileOf, which the JPEG reader (the owner of the
// library object and of its client data) defines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codecs/jpeg/coefficient_room.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

class JpegCoefficientFile {
 public:
  // What the windows of the library's coefficient arrays take in memory, at most, for this
  // decompressor (its header read, its output size set): what the read holds besides the
  // library's other buffers.
  static uint64_t WindowBytes(const jpeg_decompress_struct& library);
  // What the file takes on disk: every coefficient of the picture.
  static uint64_t FileBytes(const jpeg_decompress_struct& library);

  JpegCoefficientFile();
  ~JpegCoefficientFile();
  JpegCoefficientFile(const JpegCoefficientFile&) = delete;
  JpegCoefficientFile& operator=(const JpegCoefficientFile&) = delete;

  // Takes over the virtual-array methods of `library`'s memory manager. Must be called before
  // jpeg_start_decompress, and this object must outlive the library object.
  void Install(jpeg_decompress_struct& library);

  // Why the file could not be made, or its coefficients written or read back (no error while
  // it served).
  const CoefficientFileFailure& Failure() const { return failure_; }

 private:
  struct Array;

  static jvirt_barray_ptr Request(j_common_ptr library, int pool, boolean preZero, JDIMENSION blocksPerRow,
                                  JDIMENSION rows, JDIMENSION maxAccess);
  static void Realize(j_common_ptr library);
  static JBLOCKARRAY Access(j_common_ptr library, jvirt_barray_ptr handle, JDIMENSION startRow,
                            JDIMENSION rowCount, boolean writable);

  bool OpenFile(uint64_t bytes);
  bool OpenInFolder(const char* folder, uint64_t bytes);
  bool Move(Array& array, bool write);
  bool Failed(int error);

  void (*libraryRealize_)(j_common_ptr) = nullptr;
  std::array<std::unique_ptr<Array>, MAX_COMPONENTS> arrays_;
  int arrayCount_ = 0;
  int fd_ = -1;
  uint64_t roomTaken_ = 0;  // of the room tests set
  CoefficientFileFailure failure_;
};

// The coefficient file installed in `library`.
JpegCoefficientFile& CoefficientFileOf(j_common_ptr library);
