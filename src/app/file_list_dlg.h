// A list of files with what happened to each, shown whole: read-only, selectable, and copied
// to the clipboard in one click, for lists longer than a tooltip can show.
#pragma once

#include <QDialog>
#include <QStringList>

class CFileListDlg : public QDialog {
  Q_OBJECT

 public:
  CFileListDlg(QWidget* owner, const QString& title, const QStringList& lines);
};
