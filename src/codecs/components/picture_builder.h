// The component model that PNM, PGX, Sun raster and JPEG 2000 files are read into, and the
// rule that turns components into a Picture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "codecs/row_reader.h"
#include "picture/picture.h"

namespace components {

// One component as a coder describes it before any sample is read.
struct ComponentInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int precision = 8;  // 1 to 16 for our own coders, up to 38 from OpenJPEG (refused above 31)
  bool isSigned = false;
};

// Turns components into a Picture: three equal components make a 24-bit Picture, otherwise
// component frameIndex becomes a grey Picture. Coders announce their components with Begin
// and then hand over samples, top row first, with Put.
class PictureBuilder {
 public:
  explicit PictureBuilder(Picture& handler) : picture_(handler) {}

  // Checks the layout and creates the Picture. `kindId` is the id of the kind found in the
  // content (the type of an RGB result), `idAsked` the id the caller asked for (the type
  // of a grey result). False with the text in the handler's lastError.
  bool Begin(std::span<const ComponentInfo> components, int32_t kindId, int32_t idAsked);

  // The bit count of the Picture Begin makes of these components, when it accepts them: 24,
  // or the chosen grey component's 1, 4 or 8 bits. Readers that shrink while they decode
  // size their memory by it before the Picture is made. `components` is not empty.
  static uint32_t BitCountFor(std::span<const ComponentInfo> components, int32_t frameIndex);

  // Whether samples of this component end up in the Picture (coders may skip the others).
  bool Wants(int component) const { return rgb_ ? component < 3 : component == chosen_; }

  // Stores one sample of a component; (x, y) counts from the top left of that component.
  // Samples of unwanted components and outside the component are ignored.
  void Put(int component, uint32_t x, uint32_t y, int32_t value) {
    if (!Wants(component)) return;
    const Level& level = levels_[rgb_ ? component : 0];
    if (x >= level.width || y >= level.height) return;
    const uint8_t stored = level.Map(value);
    const int32_t row = int32_t(level.height - 1 - y);
    if (rgb_) {
      picture_.RowStart(row)[3 * size_t(x) + size_t(2 - component)] = stored;
    } else {
      picture_.RawPutIndex(int32_t(x), row, stored);
    }
  }

 private:
  static bool AreRgb(std::span<const ComponentInfo> components);
  static int GreyBits(int precision) { return precision <= 1 ? 1 : precision <= 4 ? 4 : 8; }

  // Maps a component's sample range onto the Picture's levels.
  struct Level {
    uint32_t width = 0;
    uint32_t height = 0;
    int precision = 8;
    int32_t offset = 0;    // moves signed samples into 0 .. 2^precision - 1
    int32_t maximum = 255;  // 2^precision - 1
    int targetBits = 8;    // bits of the stored value: 8 for RGB, the grey Picture's bit count
    uint8_t Map(int32_t value) const;
  };

  Picture& picture_;
  bool rgb_ = false;
  int chosen_ = 0;
  Level levels_[3];
};

// The rows of a picture of components, top first, for the shrinking read: each row's samples
// go through the builder into a one-row picture, made as the whole read makes the picture.
// A format's reader reads the header, then Describe()s it, and reads one row at a time.
class ComponentRows : public RowReader {
 public:
  const RowFacts& Facts() const override { return facts_; }
  uint64_t HeldBytes(uint64_t) override { return readerBytes_ + StrideFor(uint32_t(facts_.width), facts_.bitCount); }
  RowAnswer Start() override;
  const Picture& Layout() const override { return row_; }
  RowAnswer ReadRows(RowSink& sink) override;

 protected:
  // The header's components; `readerBytes` what the format's reader holds (its buffer, its
  // row of the file). NotThisWay for components the rows cannot give.
  RowAnswer Describe(const Picture& settings, int32_t kindId, int32_t idAsked, std::span<const ComponentInfo> components,
                     uint64_t readerBytes);
  // The next row's samples into the builder at row 0; false when the row cannot be read.
  virtual bool ReadRow(PictureBuilder& out) = 0;

 private:
  int32_t kindId_ = 0, idAsked_ = 0;
  std::vector<ComponentInfo> components_;
  uint64_t readerBytes_ = 0;
  RowFacts facts_;
  Picture row_;
  PictureBuilder builder_{row_};
};

// What a component reader holds besides its row: its buffered reader.
inline constexpr uint64_t kReaderBufferBytes = 64 * 1024;

}  // namespace components
