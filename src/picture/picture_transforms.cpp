// Whole-picture transforms: flips, mirrors, quarter turns and colour inversion.
#include "picture/picture.h"

#include <algorithm>
#include <cstring>

// Reorders or inverts pixels while the selection mask and alpha plane, one byte per pixel without
// row padding, can follow the same move. Flips and colour inversion work in place. Mirroring and
// quarter turns fill a temporary Picture and pass it to TakeOver as their last step, so an
// allocation failure before that leaves this picture's pixels as they were. FlipRows and
// MirrorColumns also run the alpha-only methods and ignore their result, since false there just
// means no alpha plane.
bool Picture::FlipRows(bool withSelection, bool withAlpha) {
  if (!block_) return false;
  const int32_t h = Height();
  // An odd height leaves the middle row in place: with h = 5, rows 0 and 4 swap, then 1 and 3.
  for (int32_t r = 0; r < h / 2; ++r) {
    std::swap_ranges(RowStart(r), RowStart(r) + stride_, RowStart(h - 1 - r));
  }
  if (withSelection && selection_) {
    const size_t w = size_t(Width());
    for (int32_t r = 0; r < h / 2; ++r)
      std::swap_ranges(selection_ + r * w, selection_ + (r + 1) * w, selection_ + size_t(h - 1 - r) * w);
    auto& b = settings_.selectionBounds;
    const int32_t top = b[1], bottom = b[3];
    // Row r moves to h - 1 - r, so the two edges trade roles: with h = 10, bounds 2 to 4 become 5
    // to 7.
    b[1] = h - 1 - bottom;
    b[3] = h - 1 - top;
  }
  if (withAlpha) FlipAlpha();
  return true;
}

bool Picture::MirrorColumns(bool withSelection, bool withAlpha) {
  if (!block_) return false;
  Picture mirrored(settings_.typeId);
  mirrored.Duplicate(*this, false, withSelection, withAlpha);
  if (!mirrored.HasPixels()) return false;
  const int32_t w = Width();
  for (int32_t y = 0; y < Height(); ++y) {
    const uint8_t* src = RowStart(y);
    uint8_t* dst = mirrored.RowStart(y);
    switch (BitCount()) {
      case 24:
        for (int32_t x = 0; x < w; ++x) std::memcpy(dst + 3 * x, src + 3 * (w - 1 - x), 3);
        break;
      case 8:
        for (int32_t x = 0; x < w; ++x) dst[x] = src[w - 1 - x];
        break;
      // Pixels narrower than a byte share one, so they are moved index by index.
      default:
        for (int32_t x = 0; x < w; ++x) mirrored.RawPutIndex(x, y, RawIndexAt(w - 1 - x, y));
        break;
    }
  }
  if (withSelection && mirrored.selection_) {
    const size_t ww = size_t(w);
    for (int32_t y = 0; y < Height(); ++y)
      std::reverse(mirrored.selection_ + y * ww, mirrored.selection_ + (y + 1) * ww);
  }
  if (withAlpha) mirrored.MirrorAlpha();
  return TakeOver(mirrored, true);
}

bool Picture::Turn(bool left) {
  if (!block_) return false;
  const int32_t w = Width(), h = Height();
  Picture turned(settings_.typeId);
  turned.CopySettings(*this);
  turned.header_.biXPelsPerMeter = header_.biXPelsPerMeter;
  turned.header_.biYPelsPerMeter = header_.biYPelsPerMeter;
  turned.header_.biClrImportant = header_.biClrImportant;
  if (!turned.Create(uint32_t(h), uint32_t(w), BitCount(), settings_.typeId)) return false;
  turned.LoadPalette(Palette(), 256);
  turned.settings_.matchValid = settings_.matchValid;
  if (alpha_ && !turned.EnsureAlphaPlane()) return false;
  if (selection_) {
    turned.ownedSelection_ = TryAllocate(PlaneSize());
    // selection_ only points into the buffer; ownedSelection_ keeps it alive.
    turned.selection_ = turned.ownedSelection_.get();
    if (!turned.selection_) return false;
  }
  const int32_t nw = h, nh = w;
  // Zero for 1-bit and 4-bit pictures, which sends them through the index accessors below.
  const size_t bytesPerPixel = BitCount() / 8;
  // A destination column is a source row, so untiled loops would stride through memory on one
  // side; tiles keep both sides within nearby rows.
  constexpr int32_t kTile = 64;
  for (int32_t tx = 0; tx < nw; tx += kTile) {
    // The 64-bit constant keeps 100 * tx from overflowing on wide pictures.
    settings_.progress = int32_t(100LL * tx / nw);
    for (int32_t ty = 0; ty < nh; ty += kTile) {
      for (int32_t x = tx; x < std::min(nw, tx + kTile); ++x) {
        for (int32_t y = ty; y < std::min(nh, ty + kTile); ++y) {
          // For a 4 x 3 source, destination (0, 0) takes source (0, 2) when turning left and (3,
          // 0) when turning right.
          const int32_t sx = left ? y : w - 1 - y;
          const int32_t sy = left ? h - 1 - x : x;
          if (bytesPerPixel >= 1) {
            std::memcpy(turned.pixels_ + size_t(y) * turned.stride_ + x * bytesPerPixel,
                        pixels_ + size_t(sy) * stride_ + sx * bytesPerPixel, bytesPerPixel);
          } else {
            turned.RawPutIndex(x, y, RawIndexAt(sx, sy));
          }
          if (alpha_) turned.alpha_[size_t(y) * nw + x] = alpha_[size_t(sy) * w + sx];
          if (selection_) turned.selection_[size_t(y) * nw + x] = selection_[size_t(sy) * w + sx];
        }
      }
    }
  }
  return TakeOver(turned, true);
}

bool Picture::TurnLeft() { return Turn(true); }
bool Picture::TurnRight() { return Turn(false); }

bool Picture::InvertColors() {
  if (!block_) return false;
  const int32_t w = Width(), h = Height();
  // Without a mask every pixel counts as selected.
  auto selected = [&](int32_t x, int32_t y) { return !selection_ || selection_[size_t(y) * w + x]; };
  if (!IsPaletted()) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = RowStart(y);
      for (int32_t x = 0; x < w; ++x) {
        if (!selected(x, y)) continue;
        for (int k = 0; k < 3; ++k) row[3 * x + k] = uint8_t(255 - row[3 * x + k]);
      }
    }
    auto& t = settings_.transparentColor;
    t.blue = uint8_t(255 - t.blue);
    t.green = uint8_t(255 - t.green);
    t.red = uint8_t(255 - t.red);
    return true;
  }
  // Changing the palette recolours every pixel using it, so the selection is not consulted and the
  // indices stay.
  if (!IsIdentityGray()) {
    RgbQuad* pal = Palette();
    for (uint32_t i = 0; i < header_.biClrUsed; ++i) {
      pal[i].blue = uint8_t(255 - pal[i].blue);
      pal[i].green = uint8_t(255 - pal[i].green);
      pal[i].red = uint8_t(255 - pal[i].red);
    }
    return true;
  }
  // Here the indices are inverted and the palette stays: at 4 bits top is 15, so index 3 becomes
  // 12.
  const uint8_t top = uint8_t((1u << BitCount()) - 1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      if (selected(x, y)) RawPutIndex(x, y, uint8_t(top - RawIndexAt(x, y)));
  return true;
}

// ---------------------------------------------------------------- the alpha plane alone

bool Picture::FlipAlpha() {
  if (!alpha_) return false;
  const size_t w = size_t(Width());
  const int32_t h = Height();
  // Rows lie w bytes apart here, not stride_.
  for (int32_t r = 0; r < h / 2; ++r) {
    std::swap_ranges(alpha_ + r * w, alpha_ + (r + 1) * w, alpha_ + size_t(h - 1 - r) * w);
  }
  return true;
}

bool Picture::MirrorAlpha() {
  if (!alpha_) return false;
  const size_t w = size_t(Width());
  for (int32_t y = 0; y < Height(); ++y) std::reverse(alpha_ + y * w, alpha_ + (y + 1) * w);
  return true;
}
