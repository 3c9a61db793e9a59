// The application icon, drawn here rather than shipped as artwork: a large photograph with a
// smaller copy of it in front and an arrow from the one to the other.
#pragma once

#include <QIcon>
#include <QImage>
#include <array>

inline constexpr std::array<int, 5> kAppIconSizes = {16, 32, 48, 64, 256};

class QPainter;

// The icon onto `painter`, `size` units square from its origin: the same drawing makes the
// pixel sizes and the scalable (SVG) icon.
void PaintAppIcon(QPainter& painter, qreal size);

// One square image of `size` pixels, 32 bits with alpha.
QImage DrawAppIcon(int size);

// Every size of kAppIconSizes in one icon.
QIcon AppIcon();
