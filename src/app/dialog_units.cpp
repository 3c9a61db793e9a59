#include "dialog_units.h"

#include <QApplication>
#include <QFontMetrics>
#include <QStringList>

namespace {

// Installed by scripts/install-deps.sh; the others are common on desktops that have them.
const QStringList kCjkFallbacks = {"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Source Han Sans SC",
                                   "Droid Sans Fallback"};

// value × numerator ÷ denominator, rounded half up, for the non-negative values a layout uses.
int ScaleRounded(int value, int numerator, int denominator) {
  return (value * numerator * 2 + denominator) / (denominator * 2);
}

}  // namespace

QFont DialogFont() {
  QFont font = QApplication::font();
  font.setPointSize(9);
  QStringList families = font.families();
  if (families.isEmpty()) families << font.family();
  for (const QString& fallback : kCjkFallbacks)
    if (!families.contains(fallback)) families << fallback;
  font.setFamilies(families);
  return font;
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // The average width of the 52 Latin letters, rounded half up, so that a unit is the same
  // fraction of a character whatever the font.
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  baseX_ = (letters / 26 + 1) / 2;
  baseY_ = metrics.height();
}

int DialogUnits::X(int units) const { return ScaleRounded(units, baseX_, 4); }
int DialogUnits::Y(int units) const { return ScaleRounded(units, baseY_, 8); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  return QRect(X(x), Y(y), X(width), Y(height));
}

QSize DialogUnits::Size(int width, int height) const { return QSize(X(width), Y(height)); }
