// The main window: a fixed dialog that takes dropped picture files and hands them to the
// shrink run with the size and storage choice shown in its controls.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QStringList>
#include <optional>

#include "shrink/shrink.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

class CPixtrimDlg : public QDialog {
  Q_OBJECT

 public:
  CPixtrimDlg();

  // Copies between the controls and the members: towards the members when
  // `saveAndValidate`, towards the controls otherwise.
  void UpdateData(bool saveAndValidate);

  // The drop: the paths of the dropped items in drop order.
  void OnDropFiles(const QStringList& paths);
  void OnKeepOnTop();
  void OnAbout();
  void OnOK();
  void OnCancel();

  int Storage() const { return m_storage; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void OnInitDialog();

  // The shrink run of one drop. Kept apart from the drop handling so that it can move off
  // the window's thread.
  std::optional<int32_t> RunShrink(const QStringList& paths, const QString& sizeText, StorageChoice storage);

  QComboBox* m_sizeCombo = nullptr;
  QCheckBox* m_onTop = nullptr;
  QPushButton* m_close = nullptr;
  QLabel* m_status = nullptr;
  QButtonGroup* m_storageGroup = nullptr;
  int m_storage = 0;
  QIcon m_hAppIcon;
};
