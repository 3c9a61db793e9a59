// The main window: a fixed dialog that takes dropped picture files and hands them to a
// shrink session with the size and storage choice shown in its controls; it shows the
// session's progress and summary.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QStringList>

#include "shrink/session.h"
#include "window_launch.h"

class CStatusLine;
class QButtonGroup;
class QAction;
class QCheckBox;
class QComboBox;
class QPushButton;
class QTimer;

class CPixtrimDlg : public QDialog {
  Q_OBJECT

 public:
  CPixtrimDlg();
  ~CPixtrimDlg() override;

  // Copies between the controls and the members: towards the members when
  // `saveAndValidate`, towards the controls otherwise.
  void UpdateData(bool saveAndValidate);

  // Takes the settings the command line named into the controls.
  void ApplyLaunch(const WindowLaunch& launch);

  // The drop: the paths of the dropped items in drop order.
  void OnDropFiles(const QStringList& paths);
  // Files another start of the program handed over: the window comes to the front and takes
  // them as a drop, after the running batch if there is one.
  void OnFilesHandedOver(const QStringList& paths);
  void OnKeepOnTop();
  void OnAbout();
  void OnOK();
  void OnCancel();

  int Storage() const { return m_storage; }
  // Whether a dropped batch is still being worked on.
  bool IsRunning() const { return m_session.Active(); }

  // Every way of cancelling the window (Esc, 关闭, the close box) comes here: while a batch
  // runs it stops the batch and the window stays open.
  void reject() override;

  // Every close (OK or Cancel) keeps the size text, the storage choice, keep-on-top and the
  // metadata entries of the context menu for the next start.
  void done(int result) override;

 signals:
  // A batch has ended (run to its end or stopped) and the status line shows its result.
  void BatchFinished();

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
  void RestoreSettings();
  void SaveSettings();

  // The session works on threads of its own; the window keeps answering and shows the
  // progress until OnBatchDone.
  void ShowProgress();
  void StopBatch();
  void OnBatchDone();
  void ShowResult(const SessionSummary& summary);
  // Disables what would change a running batch's meaning and shows the busy cursor.
  void SetBusy(bool busy);

  QComboBox* m_sizeCombo = nullptr;
  QCheckBox* m_onTop = nullptr;
  // Context-menu entries: the sources' EXIF and XMP go into the copies; without their GPS tags.
  QAction* m_keepMetadata = nullptr;
  QAction* m_stripLocation = nullptr;
  QPushButton* m_close = nullptr;
  CStatusLine* m_status = nullptr;
  QButtonGroup* m_storageGroup = nullptr;
  int m_storage = 0;
  QIcon m_hAppIcon;
  ShrinkSession m_session;
  QStringList m_handedOver;  // waiting for the running batch to end
  QStringList m_dropped;  // the files of the running or last drop (folders' pictures), for the skipped list
  QTimer* m_progressTimer = nullptr;
  bool m_sizeBoxHadFocus = false;
};
