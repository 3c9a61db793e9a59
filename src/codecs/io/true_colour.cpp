/*
 * Builds the copy in order: settings, 24-bit pixel storage, resolutions, colours, then alpha.
 */
#include "codecs/io/true_colour.h"

bool TrueColourCopy(const Picture& from, Picture& to) {
  to.Discard();
  to.CopySettings(from);
  if (!to.Create(uint32_t(from.Width()), uint32_t(from.Height()), 24, from.TypeId())) return false;
  to.SetXPelsPerMeter(from.Header().biXPelsPerMeter);
  to.SetYPelsPerMeter(from.Header().biYPelsPerMeter);
  for (int32_t y = 0; y < from.Height(); ++y)
    for (int32_t x = 0; x < from.Width(); ++x) to.RawPutColor(x, y, from.RawColorAt(x, y, false));
  // Without an alpha plane in the source, the copy is already complete.
  return !from.HasAlphaPlane() || to.CopyAlphaFrom(from);
}
