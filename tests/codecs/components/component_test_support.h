// Small helpers shared by the MNG and JPEG 2000 family tests: pictures drawn by the test,
// writing to and reading from memory, and fixture files.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/io/byte_stream.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"

namespace test_support {

using Bytes = std::vector<uint8_t>;

// A 24-bit picture whose pixel (x, yFromTop) is colour(x, yFromTop).
inline void DrawRgb(Picture& p, uint32_t w, uint32_t h, const std::function<RgbQuad(uint32_t, uint32_t)>& colour) {
  p.Create(w, h, 24, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) p.RawPutColor(int32_t(x), int32_t(h - 1 - y), colour(x, y));
  }
}

// An 8-bit identity-grey picture whose pixel (x, yFromTop) is level(x, yFromTop).
inline void DrawGrey(Picture& p, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& level) {
  p.Create(w, h, 8, 0);
  p.FillGrayRamp();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) p.RawPutIndex(int32_t(x), int32_t(h - 1 - y), level(x, y));
  }
}

// The colour at (x, yFromTop) of a picture of any depth.
inline RgbQuad At(const Picture& p, int32_t x, int32_t yFromTop) {
  return p.RawColorAt(x, p.Height() - 1 - yFromTop, false);
}

inline bool WriteToMemory(Picture& p, int32_t id, Bytes& out) {
  MemoryStream file;
  file.Open();
  if (!Encode(p, &file, id)) return false;
  const uint8_t* data = file.GetData();
  out.assign(data, data + file.Size());
  return true;
}

inline bool ReadFromMemory(const Bytes& bytes, int32_t id, Picture& p) {
  MemoryStream file = ReadOnlyMemory(bytes.data(), bytes.size());
  return Decode(p, &file, id);
}

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Fixture(const std::string& name) {
  std::ifstream in(std::string(PIXTRIM_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutBigEndian32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

}  // namespace test_support
