/*
 * Turns component samples into Picture pixels, either for a whole picture at once or row by row.
 * Begin picks colour or grey, prepares one Level per stored component and creates the Picture;
 * only then can Put send samples through Map. The row path reuses this builder on a picture one
 * row high, and needs Describe, then Start, then ReadRows, because each relies on what the
 * previous one stored.
 */
#include "codecs/components/picture_builder.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "codecs/components/component_coders.h"
#include "codecs/io/fail.h"
#include "codecs/limits.h"
#include "picture/size_gate.h"

namespace components {

// Widens to 64 bits before adding the offset, then clamps, so out-of-range samples saturate
// instead of wrapping. Signed 8-bit -128 becomes 0 and 127 becomes 255; a 12-bit 4095 is shifted
// right by 4 to 255.
uint8_t PictureBuilder::Level::Map(int32_t value) const {
  int64_t v = int64_t(value) + offset;
  v = std::clamp<int64_t>(v, 0, maximum);
  if (precision > 8) return uint8_t(v >> (precision - 8));
  if (precision == targetBits) return uint8_t(v);
  // Fewer bits than the Picture holds (a PPM of maxval 15, a 6-bit PGX): stretch the range
  // so that the brightest sample is white rather than a dark grey.
  const int64_t top = (int64_t(1) << targetBits) - 1;
  // Adding half the maximum rounds to nearest: 4-bit 7 for an 8-bit target gives (7 * 255 + 7) /
  // 15 = 119.
  return uint8_t((v * top + maximum / 2) / maximum);
}

// Needs at least one component, as the first is read before the count is tested. Signedness may
// differ, since every Level has its own offset.
bool PictureBuilder::AreRgb(std::span<const ComponentInfo> components) {
  const ComponentInfo& first = components[0];
  return components.size() == 3 && std::all_of(components.begin(), components.end(), [&](const ComponentInfo& c) {
           return c.width == first.width && c.height == first.height && c.precision == first.precision;
         });
}

// Clamps frameIndex where Begin refuses it: index 5 of two grey components is sized by component 1
// here.
uint32_t PictureBuilder::BitCountFor(std::span<const ComponentInfo> components, int32_t frameIndex) {
  if (AreRgb(components)) return 24;
  const size_t chosen = std::min(size_t(std::max(frameIndex, 0)), components.size() - 1);
  return uint32_t(GreyBits(components[chosen].precision));
}

static_assert(limits::kMaxComponents == 64, "kTooManyComponents names the limit");

bool PictureBuilder::Begin(std::span<const ComponentInfo> components, int32_t kindId, int32_t idAsked) {
  if (components.empty()) return Fail(picture_, kBadHeader);
  if (components.size() > size_t(limits::kMaxComponents)) return Fail(picture_, kTooManyComponents);
  for (const ComponentInfo& c : components) {
    if (c.precision < 1 || c.precision > 31) return Fail(picture_, kBadPrecision);
  }
  auto levelFor = [](const ComponentInfo& c, int targetBits) {
    Level level;
    level.width = c.width;
    level.height = c.height;
    level.precision = c.precision;
    // The shift is done in 64 bits because 1 << 31 does not fit an int32_t, while the result at
    // precision 31 does.
    level.maximum = int32_t((int64_t(1) << c.precision) - 1);
    level.offset = c.isSigned ? int32_t(int64_t(1) << (c.precision - 1)) : 0;
    level.targetBits = targetBits;
    return level;
  };
  const ComponentInfo& first = components[0];
  rgb_ = AreRgb(components);
  if (rgb_) {
    for (int i = 0; i < 3; ++i) levels_[i] = levelFor(components[size_t(i)], 8);
    return picture_.Create(first.width, first.height, 24, kindId) != nullptr;
  }
  PictureSettings& settings = picture_.Settings();
  // Stored before the index check, so the caller learns the count even when the frame is refused.
  settings.frameCount = int32_t(components.size());
  if (settings.frameIndex < 0 || settings.frameIndex >= settings.frameCount)
    return Fail(picture_, kWrongFrame);
  chosen_ = settings.frameIndex;
  const ComponentInfo& c = components[size_t(chosen_)];
  const int bits = GreyBits(c.precision);
  levels_[0] = levelFor(c, bits);
  if (!picture_.Create(c.width, c.height, uint32_t(bits), idAsked)) return false;
  picture_.FillGrayRamp();
  return true;
}

RowAnswer ComponentRows::Describe(const Picture& settings, int32_t kindId, int32_t idAsked,
                                  std::span<const ComponentInfo> components, uint64_t readerBytes) {
  if (components.empty()) return RowAnswer::NotThisWay();
  const ComponentInfo& first = components[0];
  if (first.width > uint32_t(INT32_MAX) || first.height > uint32_t(INT32_MAX)) return RowAnswer::NotThisWay();
  kindId_ = kindId;
  idAsked_ = idAsked;
  // Copied because the span may point at a caller's local, as in PgxRowReader::Open, and Start
  // needs it later.
  components_.assign(components.begin(), components.end());
  readerBytes_ = readerBytes;
  facts_.width = first.width;
  facts_.height = first.height;
  facts_.bitCount = PictureBuilder::BitCountFor(components, settings.Settings().frameIndex);
  row_.CopySettings(settings);
  row_.SetIccProfile({});
  return RowAnswer::Ready();
}

RowAnswer ComponentRows::Start() {
  std::vector<ComponentInfo> oneRow = components_;
  // With height 1, Put maps y = 0 to row 0, the row ReadRows hands out.
  for (ComponentInfo& c : oneRow) c.height = 1;
  return builder_.Begin(oneRow, kindId_, idAsked_) ? RowAnswer::Ready() : RowAnswer::NotThisWay();
}

RowAnswer ComponentRows::ReadRows(RowSink& sink) {
  for (int64_t y = 0; y < facts_.height; ++y) {
    // The same row storage is refilled on every pass, so the sink has to use the pixels before it
    // returns.
    if (!ReadRow(builder_) || !sink.Row(row_.RowStart(0), nullptr)) return RowAnswer::NotThisWay();
  }
  return RowAnswer::Ready();
}

}  // namespace components
