// Dialog-unit geometry: the window is laid out in the units of a dialog template, converted
// to pixels with the metrics of the dialog font, so that it keeps its proportions under any
// font size or display scaling.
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
