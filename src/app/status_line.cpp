/*
 * Keeps the finished share of a batch as a fraction, repaints only when that value changes, and
 * draws it as a tinted bar beneath the label's own text.
 */
#include "status_line.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

CStatusLine::CStatusLine(QWidget* parent) : QLabel(parent) {}

void CStatusLine::SetProgress(size_t done, size_t total) {
  // A total of 0 would divide by zero; a done above total is held at a full line.
  const double fraction = total == 0 ? 0.0 : std::min(1.0, double(done) / double(total));
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

void CStatusLine::paintEvent(QPaintEvent* event) {
  if (fraction_ > 0.0) {
    // A light tint of the selection colour, so the text stays readable over the fill.
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlpha(90);
    QRect area = contentsRect();
    area.setWidth(int(area.width() * fraction_ + 0.5));
    QPainter painter(this);
    painter.fillRect(area, fill);
  }
  QLabel::paintEvent(event);
}

void CStatusLine::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Clicked();
  QLabel::mouseReleaseEvent(event);
}
