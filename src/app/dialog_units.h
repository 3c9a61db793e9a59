// Dialog-unit geometry: the windows are laid out in units of a quarter of the dialog font's
// average character width and an eighth of its height, converted to pixels with that font's
// metrics, so that they keep their proportions under any font size or display scaling.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// The desktop's UI font at 9 points, with a CJK font behind it so that every Chinese text
// renders even where the desktop font has no Chinese glyphs.
QFont DialogFont();

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  QRect Rect(int x, int y, int width, int height) const;
  QSize Size(int width, int height) const;
  int X(int units) const;
  int Y(int units) const;

  int BaseX() const { return baseX_; }
  int BaseY() const { return baseY_; }

 private:
  int baseX_;  // average character width in pixels: 4 horizontal units
  int baseY_;  // character height in pixels: 8 vertical units
};
