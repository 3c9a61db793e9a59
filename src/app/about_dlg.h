// The About box: icon, version line and the maker's lines, closed by 确定, Enter or Esc.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* owner = nullptr);
};
