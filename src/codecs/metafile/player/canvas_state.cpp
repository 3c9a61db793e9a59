/*
 * Keeps the device context stack and the object table that records fill and select from. Select
 * copies an object into dc_, so deleting or replacing its slot later leaves the current context as
 * it was. saved_ and cairo's own save stack must grow and shrink together, or clip and context
 * would drift apart.
 */
#include "codecs/metafile/player/canvas.h"

#include <cairo.h>

#include <algorithm>
#include <variant>

#include "codecs/limits.h"

namespace metafile {

void Canvas::SaveDc() {
  if (saved_.size() >= limits::kMaxSavedContexts) return;
  saved_.push_back(dc_);
  cairo_save(cr_);  // carries the clip with the context
}

void Canvas::RestoreDc(int32_t n) {
  const int64_t depth = int64_t(saved_.size());
  // Negative n counts back from the top, positive n is a level from 1. With three saved, -1 gives
  // index 2 and 1 gives index 0, which also discards the two levels above it. n = 0 gives -1 and
  // is ignored.
  const int64_t target = n < 0 ? depth + n : int64_t(n) - 1;  // index of the level to restore
  if (target < 0 || target >= depth) return;
  while (int64_t(saved_.size()) > target + 1) {
    saved_.pop_back();
    cairo_restore(cr_);
  }
  dc_ = saved_.back();
  saved_.pop_back();
  cairo_restore(cr_);
}

void Canvas::SetTableSize(uint32_t slots) {
  objects_.assign(std::min(slots, limits::kMaxObjects), std::nullopt);
}

void Canvas::AddToFreeSlot(DrawingObject object) {
  for (auto& slot : objects_) {
    if (!slot) {
      slot = std::move(object);
      return;
    }
  }
}

void Canvas::PutAt(uint32_t index, DrawingObject object) {
  if (index < objects_.size()) objects_[index] = std::move(object);
}

void Canvas::Select(uint32_t index) {
  // The top bit marks a stock object, numbered by the remaining bits.
  if (index >= 0x80000000u) return SelectStock(index & 0x7FFFFFFF);
  if (index >= objects_.size() || !objects_[index]) return;
  const DrawingObject& object = *objects_[index];
  if (auto* pen = std::get_if<Pen>(&object)) dc_.pen = *pen;
  if (auto* brush = std::get_if<Brush>(&object)) dc_.brush = *brush;
  if (auto* font = std::get_if<Font>(&object)) dc_.font = *font;
}

void Canvas::SelectStock(uint32_t stock) {
  static constexpr ColorRef kBrushGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
  if (stock <= 4) dc_.brush = Brush{0, kBrushGreys[stock], 0, nullptr};
  if (stock == 5) dc_.brush = Brush{1, 0, 0, nullptr};
  if (stock == 6 || stock == 7) dc_.pen = Pen{0, 0, true, stock == 6 ? 0xFFFFFFu : 0u};
  if (stock == 8) dc_.pen = Pen{5, 0, true, 0};
  if ((stock >= 10 && stock <= 14) || stock == 16 || stock == 17) dc_.font = Font{};
}

void Canvas::Delete(uint32_t index) {
  if (index < objects_.size()) objects_[index].reset();
}

}  // namespace metafile
