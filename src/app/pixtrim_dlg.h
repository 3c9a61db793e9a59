// The main window: a small fixed dialog that takes dropped picture files (or files chosen
// with "Add pictures...") and hands them to a shrink session with the size, storage choice
// and copy options shown in its controls; it shows the session's progress and summary.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QStringList>
#include <functional>
#include <vector>

#include "shrink/session.h"
#include "window_launch.h"

class CStatusLine;
class QButtonGroup;
class QAction;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;

// The storage choices as the window numbers them: the two of StorageChoice, then every copy
// into one chosen folder.
inline constexpr int kStoreInOutputFolder = 2;

// What "Add pictures..." asks the user for.
enum class PickWhat { Files, Folder };
// Shows the desktop's file dialog and returns the paths chosen (none when cancelled). The
// tests put one of their own in its place.
using FilePicker = std::function<QStringList(QWidget* owner, PickWhat what, const QString& startFolder)>;
using FolderPicker = std::function<QString(QWidget* owner, const QString& startFolder)>;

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
  // "Add pictures...": files or a folder from the desktop's file dialog, taken as a drop.
  void OnAddPictures(PickWhat what);
  // The output folder's choice, from its button or its radio button.
  void OnChooseOutputFolder();
  // The whole list of the last batch's skipped and damaged files, in a window of its own.
  void OnShowList();
  void OnKeepOnTop();
  void OnAbout();
  void OnOK();
  void OnCancel();

  void SetFilePicker(FilePicker picker) { m_pickFiles = std::move(picker); }
  void SetFolderPicker(FolderPicker picker) { m_pickFolder = std::move(picker); }

  int Storage() const { return m_storage; }
  QString OutputFolder() const { return m_outputFolder; }
  // The settings the next drop runs with, as the controls show them.
  BatchSettings CurrentSettings();
  // Whether a dropped batch is still being worked on.
  bool IsRunning() const { return m_session.Active(); }
  // The last batch's skipped and damaged files, one line each, all of them.
  const QStringList& ListedFiles() const { return m_listed; }

  // Every way of cancelling the window (Esc, 关闭, the close box) comes here: while a batch
  // runs it stops the batch and the window stays open.
  void reject() override;

  // Every close (OK or Cancel) keeps the size text, the storage choice, the copy options (with
  // the quality and the file size bound) and keep-on-top for the next start.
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
  QWidget* CreateSizeRow();
  QWidget* CreateStorageBox();
  QWidget* CreateCopyOptionsBox();
  QGridLayout* CreateEncodingRows(QLabel& formatLabel);
  QWidget* CreateButtonRow();
  QWidget* CreateStatusRow();
  void OnInitDialog();
  void RestoreSettings();
  void SaveSettings();
  void ShowOutputFolder();

  // The session works on threads of its own; the window keeps answering and shows the
  // progress until OnBatchDone.
  void ShowProgress();
  void StopBatch();
  void OnBatchDone();
  void ShowResult(const SessionSummary& summary);
  // Disables what would change a running batch's meaning and shows the busy cursor.
  void SetBusy(bool busy);

  QComboBox* m_sizeCombo = nullptr;
  QComboBox* m_formatCombo = nullptr;
  QSpinBox* m_quality = nullptr;
  QLineEdit* m_maxFileSize = nullptr;  // as the command line's --max-file-size; empty: no bound
  QCheckBox* m_onTop = nullptr;
  // The yes/no copy options (see kCopyOptions in the .cpp): a check box in view and the same
  // entry in the context menu, kept in step.
  std::vector<QCheckBox*> m_optionBoxes;
  std::vector<QAction*> m_optionEntries;
  QPushButton* m_add = nullptr;
  QPushButton* m_close = nullptr;
  QPushButton* m_chooseFolder = nullptr;
  QPushButton* m_showList = nullptr;
  QRadioButton* m_folderRadio = nullptr;
  CStatusLine* m_status = nullptr;
  QButtonGroup* m_storageGroup = nullptr;
  int m_storage = 0;
  QString m_outputFolder;  // the chosen folder, kept when another storage choice is made
  QIcon m_hAppIcon;
  ShrinkSession m_session;
  QStringList m_handedOver;  // waiting for the running batch to end
  QStringList m_dropped;  // the files of the running or last drop (folders' pictures), for the skipped list
  QStringList m_listed;   // the last batch's skipped and damaged files
  QString m_lastPickFolder;
  FilePicker m_pickFiles;
  FolderPicker m_pickFolder;
  QTimer* m_progressTimer = nullptr;
  bool m_sizeBoxHadFocus = false;
};
