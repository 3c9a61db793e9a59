// The window's status line: a sunken text line that can also fill from the left to show how
// far a running batch has come. A click on it asks for the whole list behind its tooltip.
#pragma once

#include <QLabel>
#include <cstddef>

class CStatusLine : public QLabel {
  Q_OBJECT

 public:
  explicit CStatusLine(QWidget* parent);

  // Fills done/total of the line; a total of 0 removes the fill.
  void SetProgress(size_t done, size_t total);
  void ClearProgress() { SetProgress(0, 0); }

 signals:
  void Clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double fraction_ = 0.0;
};
