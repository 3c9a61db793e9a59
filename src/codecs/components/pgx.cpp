// PGX (the JPEG 2000 conformance format): one grey component, a text header
// "PG ML|LM [+|-]depth width height" and raw samples of 1 or 2 bytes, big-endian (ML) or
// little-endian (LM), signed when the header says '-'.
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "codecs/components/component_coders.h"
#include "codecs/components/decimal_reader.h"
#include "codecs/components/picture_builder.h"
#include "codecs/formats.h"
#include "codecs/io/byte_order.h"
#include "codecs/io/checked_math.h"
#include "codecs/io/fail.h"

namespace components {
namespace {

struct PgxHeader {
  bool bigEndian = true;
  bool isSigned = false;
  uint32_t depth = 8;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t SampleBytes() const { return depth <= 8 ? 1 : 2; }
};

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int NextNonBlank(BufferedReader& in) {
  int c = in.Next();
  while (IsBlank(c)) c = in.Next();
  return c;
}

bool ReadPgxHeader(BufferedReader& in, PgxHeader& h) {
  if (in.Next() != 'P' || in.Next() != 'G') return false;
  const int a = NextNonBlank(in);
  const int b = in.Next();
  if (a == 'M' && b == 'L') {
    h.bigEndian = true;
  } else if (a == 'L' && b == 'M') {
    h.bigEndian = false;
  } else {
    return false;
  }
  // The sign is optional and may stand apart from the depth ("+ 8") or against it ("-12").
  int c = NextNonBlank(in);
  if (c == '+' || c == '-') {
    h.isSigned = c == '-';
    c = NextNonBlank(in);
  }
  if (c < '0' || c > '9') return false;
  uint32_t depth = 0;
  while (c >= '0' && c <= '9') {
    depth = depth * 10 + uint32_t(c - '0');
    if (depth > 16) return false;
    c = in.Next();
  }
  if (!IsBlank(c) || depth == 0) return false;
  h.depth = depth;
  return ReadDecimal(in, false, INT32_MAX, h.width) && ReadDecimal(in, false, INT32_MAX, h.height);
}

int32_t SampleValue(const uint8_t* p, const PgxHeader& h) {
  if (h.SampleBytes() == 1) return h.isSigned ? int32_t(int8_t(p[0])) : int32_t(p[0]);
  const uint16_t v = h.bigEndian ? bytes::Be16(p) : bytes::Le16(p);
  return h.isSigned ? int32_t(int16_t(v)) : int32_t(v);
}

// The bytes of one row in the file; nothing when the header promises more rows than the file
// holds, so that such a header is refused before any picture is made.
std::optional<uint64_t> FileRowBytes(BufferedReader& in, const PgxHeader& h) {
  const auto rowBytes = checked::Mul(h.width, h.SampleBytes());
  const auto dataBytes = rowBytes ? checked::Mul(*rowBytes, h.height) : std::nullopt;
  const std::optional<uint64_t> left = in.BytesLeft();
  if (!dataBytes || (left && *dataBytes > *left)) return std::nullopt;
  return rowBytes;
}

// Reads the next row, top first, into the builder's row `y`.
bool ReadPgxRow(BufferedReader& in, const PgxHeader& h, std::vector<uint8_t>& row, PictureBuilder& out, uint32_t y) {
  if (!in.Read(row.data(), row.size())) return false;
  for (uint32_t x = 0; x < h.width; ++x) out.Put(0, x, y, SampleValue(&row[x * h.SampleBytes()], h));
  return true;
}

ComponentInfo ComponentOf(const PgxHeader& h) { return ComponentInfo{h.width, h.height, int(h.depth), h.isSigned}; }

}  // namespace

bool ReadPgx(Picture& handler, ByteStream& file, int32_t idAsked) {
  BufferedReader in(file);
  PgxHeader h;
  if (!ReadPgxHeader(in, h)) return Fail(handler, kBadHeader);
  const std::optional<uint64_t> rowBytes = FileRowBytes(in, h);
  if (!rowBytes) return Fail(handler, kEndsEarly);
  const ComponentInfo component = ComponentOf(h);
  PictureBuilder out(handler);
  if (!out.Begin({&component, 1}, type_id::kPgx, idAsked)) return false;
  std::vector<uint8_t> row(static_cast<size_t>(*rowBytes));
  for (uint32_t y = 0; y < h.height; ++y) {
    if (!ReadPgxRow(in, h, row, out, y)) return Fail(handler, kRowUnreadable);
  }
  return true;
}

namespace {

class PgxRowReader final : public ComponentRows {
 public:
  explicit PgxRowReader(ByteStream& file) : in_(file) {}

  // A header the whole read refuses is refused here with its text.
  RowAnswer Open(const Picture& settings, int32_t idAsked) {
    if (!ReadPgxHeader(in_, h_)) return RowAnswer::Failed(kBadHeader);
    const std::optional<uint64_t> rowBytes = FileRowBytes(in_, h_);
    if (!rowBytes) return RowAnswer::Failed(kEndsEarly.message);
    row_.resize(size_t(*rowBytes));
    const ComponentInfo component = ComponentOf(h_);
    return Describe(settings, type_id::kPgx, idAsked, {&component, 1}, kReaderBufferBytes + *rowBytes);
  }

 private:
  bool ReadRow(PictureBuilder& out) override { return ReadPgxRow(in_, h_, row_, out, 0); }

  BufferedReader in_;
  PgxHeader h_;
  std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<RowReader> OpenPgxRows(ByteStream& file, const Picture& settings, int32_t idAsked, RowAnswer& answer) {
  return OpenedOrNull(std::make_unique<PgxRowReader>(file), answer,
                      [&](PgxRowReader& reader) { return reader.Open(settings, idAsked); });
}

bool WritePgx(Picture& view, ByteStream& file) {
  char header[64];
  const int n = std::snprintf(header, sizeof header, "PG ML + 8 %d %d\n", view.Width(), view.Height());
  bool ok = WriteAll(file, header, size_t(n));
  for (int32_t y = view.Height() - 1; ok && y >= 0; --y) ok = WriteAll(file, view.RowStart(y), size_t(view.Width()));
  if (!ok) view.SetLastError(kCannotEncode);
  return ok;
}

}  // namespace components
