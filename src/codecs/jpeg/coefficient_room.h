// The room in the temporary folder that the coefficient files of progressive JPEGs being
// shrunk may take, and why a read could not have its file. Apart from coefficient_file.h so
// that the shrink run and tests need not see the JPEG library.
#pragma once

#include <cstdint>
#include <string>

// Why a read's coefficient file could not be made or filled: the system's error, the folder,
// the bytes it needed. `error` is 0 when nothing failed.
struct CoefficientFileFailure {
  int error = 0;
  std::string folder;
  uint64_t bytes = 0;

  // The machine ran short (no room, no file handles, no memory): with fewer files in work at
  // once there may well be enough.
  bool ShortOfResources() const;
  // In words, for the file's refusal.
  std::string Text() const;
};

// Holds the coefficient files of the whole process to `bytes` together, as a temporary folder
// on a small file system would (0: only the folder's own room). Tests lower it to stand for
// a temporary folder with room for one file.
void SetJpegCoefficientRoom(uint64_t bytes);
