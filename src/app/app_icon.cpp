/*
 * Paints the icon in code on a 64-unit grid, so one set of coordinates serves every pixel size.
 * The painting routine lays down a blue background, a faded large photo, a small opaque photo and
 * the arrow, in that order, because later shapes cover earlier ones. The image routine runs it on
 * a transparent canvas, and the icon routine collects one such image per listed size.
 */
#include "app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace {

// A landscape photograph: white border, sky, sun and a green hill, inside `frame`.
void DrawPhoto(QPainter& painter, const QRectF& frame, qreal unit) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255));
  painter.drawRoundedRect(frame, unit * 0.6, unit * 0.6);

  // The white border is one `unit` wide: a 40 by 30 frame with unit 2.5 leaves a 35 by 25 picture.
  // Sun and hills are placed by fractions of this picture, so both photos show the same scene.
  const QRectF picture = frame.adjusted(unit, unit, -unit, -unit);
  QLinearGradient sky(picture.topLeft(), picture.bottomLeft());
  sky.setColorAt(0, QColor(120, 190, 245));
  sky.setColorAt(1, QColor(200, 230, 250));
  painter.setBrush(sky);
  painter.drawRect(picture);

  const qreal sunRadius = picture.height() * 0.16;
  painter.setBrush(QColor(255, 200, 40));
  painter.drawEllipse(QPointF(picture.right() - sunRadius * 1.8, picture.top() + sunRadius * 1.7), sunRadius,
                      sunRadius);

  QPolygonF hills;
  hills << picture.bottomLeft() << QPointF(picture.left(), picture.bottom() - picture.height() * 0.35)
        << QPointF(picture.left() + picture.width() * 0.35, picture.top() + picture.height() * 0.35)
        << QPointF(picture.left() + picture.width() * 0.65, picture.bottom() - picture.height() * 0.3)
        << QPointF(picture.left() + picture.width() * 0.8, picture.bottom() - picture.height() * 0.45)
        << QPointF(picture.right(), picture.bottom() - picture.height() * 0.2) << picture.bottomRight();
  painter.setBrush(QColor(60, 160, 80));
  painter.drawPolygon(hills);
}

// A thick arrow from `from` to `to` with its head at `to`.
void DrawArrow(QPainter& painter, QPointF from, QPointF to, qreal width) {
  QPen pen(QColor(230, 70, 40), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  const QLineF shaft(from, to);
  const QLineF back = QLineF(to, from).unitVector();
  const QPointF direction = back.p2() - back.p1();
  const qreal head = width * 2.2;
  // The shaft stops at the base of the head, so its round cap cannot blunt the tip. For (50, 30)
  // to (34, 42) at width 3.5, `direction` is (0.8, -0.6), the head is 7.7 long and the base is
  // (40.16, 37.38).
  const QPointF base = to + direction * head;
  const QPointF across(-direction.y() * head * 0.8, direction.x() * head * 0.8);
  painter.drawLine(QLineF(from, base));
  painter.setPen(Qt::NoPen);
  painter.setBrush(pen.color());
  painter.drawPolygon(QPolygonF() << to << base + across << base - across);
}

}  // namespace

void PaintAppIcon(QPainter& painter, qreal size) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);  // drawn on a 64-unit grid

  QLinearGradient background(0, 0, 0, 64);
  background.setColorAt(0, QColor(40, 110, 200));
  background.setColorAt(1, QColor(20, 60, 140));
  painter.setPen(Qt::NoPen);
  painter.setBrush(background);
  painter.drawRoundedRect(QRectF(1, 1, 62, 62), 12, 12);

  painter.setOpacity(0.55);
  DrawPhoto(painter, QRectF(18, 6, 40, 30), 2.5);
  painter.setOpacity(1.0);
  DrawPhoto(painter, QRectF(6, 36, 26, 20), 2.0);
  DrawArrow(painter, QPointF(50, 30), QPointF(34, 42), 3.5);
  painter.restore();
}

QImage DrawAppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, which would show at the rounded corners.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  PaintAppIcon(painter, size);
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

QIcon AppIcon() {
  QIcon icon;
  for (const int size : kAppIconSizes) icon.addPixmap(QPixmap::fromImage(DrawAppIcon(size)));
  return icon;
}
