/*
 * Holds the per-format expectations of the tests and draws the pictures that go with them. Sample
 * rows come from a search of kSamples, while id lists, names and refusal texts come from the
 * codecs' own table through Formats() and FormatForId(). The two tables are separate, so a format
 * added to the codecs needs its own row here. An id leads through SampleFor to a kind, which
 * DrawSample turns into pixels.
 */
#include "support/format_samples.h"

#include <array>

#include "codecs/formats.h"

namespace support {

namespace {

using K = SampleKind;

// Grey pictures of the JPEG 2000 family keep the id the read was asked for: none during
// recognition. TIFF writes true colour with JPEG compression; MNG reads back with an opaque
// alpha plane the sample did not have.
const std::array kSamples{
    FormatSample{type_id::kBmp, K::Colour, true, false, type_id::kBmp},
    FormatSample{type_id::kJpeg, K::Colour, false, true, type_id::kJpeg},
    FormatSample{type_id::kIco, K::Colour, true, false, type_id::kIco},
    FormatSample{type_id::kGif, K::Palette, true, false, type_id::kGif},
    FormatSample{type_id::kPng, K::Colour, true, false, type_id::kPng},
    FormatSample{type_id::kTiff, K::Colour, false, false, type_id::kTiff},
    FormatSample{type_id::kMng, K::Colour, false, false, type_id::kMng},
    FormatSample{type_id::kTga, K::Colour, true, false, type_id::kTga},
    FormatSample{type_id::kPcx, K::Palette, true, false, type_id::kPcx},
    FormatSample{type_id::kWbmp, K::Mono, true, false, type_id::kWbmp},
    FormatSample{type_id::kWmf, K::Colour, false, false, type_id::kWmf},
    FormatSample{type_id::kJp2, K::Colour, false, true, type_id::kJp2},
    FormatSample{type_id::kJpc, K::Colour, false, true, type_id::kJpc},
    FormatSample{type_id::kPgx, K::Grey, true, false, type_id::kNone},
    FormatSample{type_id::kPnm, K::Colour, true, false, type_id::kPnm},
    FormatSample{type_id::kRas, K::Colour, true, false, type_id::kRas},
    FormatSample{type_id::kSka, K::Palette, true, false, type_id::kSka},
    FormatSample{type_id::kWebp, K::Colour, false, true, type_id::kWebp},
    FormatSample{type_id::kHeic, K::Colour, false, true, type_id::kHeic},
    FormatSample{type_id::kAvif, K::Colour, false, true, type_id::kAvif},
    FormatSample{type_id::kJxl, K::Colour, false, true, type_id::kJxl},
};

const FormatSample* FindSample(int32_t id) {
  for (const FormatSample& sample : kSamples)
    if (sample.id == id) return &sample;
  return nullptr;
}

}  // namespace

FormatSample SampleFor(int32_t id) {
  const FormatSample* sample = FindSample(id);
  return sample ? *sample : FormatSample{id, K::Colour, false, false, id};
}

bool HasSample(int32_t id) { return FindSample(id) != nullptr; }

std::vector<int32_t> FormatIds() {
  std::vector<int32_t> ids;
  for (const FormatEntry& format : Formats()) ids.push_back(format.id);
  return ids;
}

// Relies on each writerless table entry having a refusal text: one with a null text would be
// listed as writable.
std::vector<int32_t> WritableFormatIds() {
  std::vector<int32_t> ids;
  for (const int32_t id : FormatIds())
    if (!WriteRefusal(id)) ids.push_back(id);
  return ids;
}

const char* WriteRefusal(int32_t id) {
  const FormatEntry* format = FormatForId(id);
  return format && !format->write ? format->writeRefusal : nullptr;
}

std::string FormatName(int32_t id) {
  const FormatEntry* format = FormatForId(id);
  return format ? std::string(format->name) : "Id" + std::to_string(id);
}

void DrawSample(Picture& p, SampleKind kind, int32_t width, int32_t height) {
  const uint32_t bits = kind == K::Colour ? 24 : kind == K::Mono ? 1 : kind == K::Palette4 ? 4 : 8;
  p.Create(uint32_t(width), uint32_t(height), bits, 0);
  if (kind == K::Grey) p.FillGrayRamp();
  // The counter is wider than an index, since a uint8_t could never reach 256 and end the loop
  // over a full palette. Entry 10 gets the components 10, 245 and 5.
  if (kind == K::Palette || kind == K::Palette4)
    for (uint32_t i = 0; i < p.ColorsUsed(); ++i) p.SetPaletteEntry(uint8_t(i), uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
  if (kind == K::Mono) {
    p.SetPaletteEntry(0, 0, 0, 0);
    p.SetPaletteEntry(1, 255, 255, 255);
  }
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // Wraps at 256: x = 63, y = 3 gives 255, but x = 64, y = 0 gives 0, a hard edge in wide
      // pictures.
      const uint8_t level = uint8_t(4 * x + y);
      if (kind == K::Colour) {
        p.PutColor(x, y, RgbQuad{level, uint8_t(255 - level), uint8_t(y * 5), 0});
      } else if (kind == K::Mono) {
        p.PutIndex(x, y, uint8_t(x < width / 2));
      } else {
        // The remainder keeps the index inside the palette: with 16 colours, x = 5, y = 2 has
        // level 22 and gets index 6.
        p.PutIndex(x, y, uint8_t(level % p.ColorsUsed()));
      }
    }
}

}  // namespace support
