#include "pixtrim_dlg.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "about_dlg.h"
#include "app_icon.h"
#include "dialog_units.h"
#include "shrink/shown_name.h"
#include "status_line.h"

namespace {

const QString kAboutMenuText = QStringLiteral("关于Pixtrim(&A)...");
// Where the window keeps what the user chose (Qt's per-user settings of the application).
const QString kSizeKey = QStringLiteral("window/size");
const QString kStorageKey = QStringLiteral("window/storage");
const QString kOnTopKey = QStringLiteral("window/keepOnTop");
const QString kKeepMetadataKey = QStringLiteral("window/keepMetadata");
const QString kStripLocationKey = QStringLiteral("window/stripLocation");
constexpr int kProgressIntervalMs = 100;
// A tooltip taller than the screen shows nothing useful.
constexpr int kMostSkippedListed = 30;

// What kind of failure, in the window's language; the reader's own text follows it.
QString FailureKind(ShrinkResult result) {
  switch (result) {
    case ShrinkResult::NoFormat: return QStringLiteral("不支持的图片格式");
    case ShrinkResult::NotRead: return QStringLiteral("无法读取");
    case ShrinkResult::WouldReplaceSource: return QStringLiteral("副本会覆盖原图");
    case ShrinkResult::NotWritten: return QStringLiteral("无法生成副本");
    case ShrinkResult::Written: return QStringLiteral("图片已损坏，只缩小了能读出的部分");
    case ShrinkResult::Ignored:
    case ShrinkResult::Cancelled: break;
  }
  return QStringLiteral("跳过");
}

const QString kMetadataNotKept = QStringLiteral("未能保留元数据");

// Control characters in a name or a reason would split or garble the line: they are shown
// escaped.
QString SkippedLine(const QString& path, const QString& kind, const std::string& reason) {
  return QString::fromStdString(ShownText(path.toStdString())) + QStringLiteral(": ") + kind + QStringLiteral("：") +
         QString::fromStdString(ShownText(reason));
}

// Copies written with a warning: from a damaged file, or without the metadata asked for. A
// file may be both; it counts once.
size_t WrittenWithWarnings(const SessionSummary& summary) {
  std::vector<size_t> files;
  for (const auto* list : {&summary.damaged, &summary.withoutMetadata})
    for (const SkippedFile& file : *list) files.push_back(file.index);
  std::sort(files.begin(), files.end());
  return size_t(std::unique(files.begin(), files.end()) - files.begin());
}

// The status after a batch: the plain count when every file got a whole copy with what was
// asked for; otherwise how many were done (damaged, or with other warnings the tooltip
// names) and skipped out of how many. The line has room for one note.
QString ResultText(const SessionSummary& summary) {
  const size_t damaged = summary.damaged.size();
  const size_t warned = WrittenWithWarnings(summary);
  const size_t skipped = summary.NotWritten();
  if (summary.Stopped())
    return QStringLiteral("已停止：完成 %1/%2 个文件").arg(summary.written).arg(summary.given);
  if (skipped == 0 && warned == 0) return QStringLiteral("处理了 %1 个文件").arg(summary.given);
  QString text = QStringLiteral("完成 %1 个").arg(summary.written);
  if (warned > 0 && warned == damaged && summary.withoutMetadata.empty())
    text += QStringLiteral("（%1 个已损坏）").arg(damaged);
  else if (warned > 0)
    text += QStringLiteral("（%1 个有警告）").arg(warned);
  if (skipped > 0) text += QStringLiteral("，跳过 %1 个").arg(skipped);
  return text + QStringLiteral("，共 %1 个").arg(summary.given);
}

QString SkippedList(const QStringList& lines) {
  if (lines.size() <= kMostSkippedListed) return lines.join(QLatin1Char('\n'));
  return lines.mid(0, kMostSkippedListed).join(QLatin1Char('\n')) +
         QStringLiteral("\n…还有 %1 个").arg(lines.size() - kMostSkippedListed);
}

QStringList LocalFilePaths(const QMimeData* data) {
  QStringList paths;
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

QLabel* AddStatic(QWidget& owner, const QString& text, const QRect& place, Qt::Alignment alignment = Qt::AlignLeft) {
  auto* label = new QLabel(text, &owner);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(alignment | Qt::AlignTop);
  label->setGeometry(place);
  return label;
}

// Group boxes only frame their neighbours: kept below them so they never cover a control.
QGroupBox* AddGroupBox(QWidget& owner, const QString& title, const QRect& place) {
  auto* box = new QGroupBox(title, &owner);
  box->setGeometry(place);
  box->lower();
  return box;
}

bool IsEnterKey(const QKeyEvent* key) {
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
         (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

CPixtrimDlg::CPixtrimDlg() : QDialog(nullptr), m_hAppIcon(AppIcon()) {
  CreateControls();
  OnInitDialog();
}

// The session stops: files in work are finished, no other is started; the window goes once
// they are in.
CPixtrimDlg::~CPixtrimDlg() = default;

// The controls are made in their tab order.
void CPixtrimDlg::CreateControls() {
  setObjectName(QStringLiteral("IDD_MAIN"));
  setWindowTitle(QStringLiteral("Pixtrim（原图等比例）"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  const DialogUnits units(font());
  setFixedSize(units.Size(195, 173));

  AddStatic(*this, QStringLiteral("长宽最大值："), units.Rect(8, 9, 46, 8), Qt::AlignHCenter);

  m_sizeCombo = new QComboBox(this);
  m_sizeCombo->setObjectName(QStringLiteral("IDC_SIZE"));
  m_sizeCombo->setEditable(true);
  m_sizeCombo->setInsertPolicy(QComboBox::NoInsert);
  m_sizeCombo->setMaxVisibleItems(3);
  const QRect comboPlace = units.Rect(56, 7, 64, 47);  // 47 units is the height with the list open
  m_sizeCombo->setGeometry(comboPlace.x(), comboPlace.y(), comboPlace.width(), m_sizeCombo->sizeHint().height());
  // The line edit would take dropped files as text and the window would never see them.
  m_sizeCombo->lineEdit()->setAcceptDrops(false);
  m_sizeCombo->setAcceptDrops(false);
  m_sizeCombo->installEventFilter(this);
  m_sizeCombo->lineEdit()->installEventFilter(this);

  AddStatic(*this, QStringLiteral("像素"), units.Rect(123, 9, 15, 8));
  AddStatic(*this, QStringLiteral("1. 将要缩小的图片拖到此窗口上即可。"), units.Rect(25, 57, 119, 8));
  AddStatic(*this, QStringLiteral("2. 一次拖动大量图片也可。"), units.Rect(25, 68, 85, 8));
  AddStatic(*this, QStringLiteral("友情提示：上传QQ空间、论坛、传给人看，800边长就够了"), units.Rect(10, 23, 181, 8));
  AddGroupBox(*this, QStringLiteral("简易说明，难的没有。"), units.Rect(10, 46, 169, 57));
  AddStatic(*this, QStringLiteral("一般数码相机的原片太大了。"), units.Rect(45, 34, 90, 8));

  m_onTop = new QCheckBox(QStringLiteral("保持俺置顶"), this);
  m_onTop->setObjectName(QStringLiteral("IDC_ON_TOP"));
  m_onTop->setGeometry(units.Rect(10, 144, 50, 10));
  connect(m_onTop, &QCheckBox::clicked, this, &CPixtrimDlg::OnKeepOnTop);

  m_close = new QPushButton(QStringLiteral("关闭"), this);
  m_close->setObjectName(QStringLiteral("IDCANCEL"));
  m_close->setGeometry(units.Rect(132, 141, 50, 14));
  m_close->setAutoDefault(false);  // Enter means OK, never this button
  m_close->setDefault(false);
  connect(m_close, &QPushButton::clicked, this, &CPixtrimDlg::OnCancel);

  AddStatic(*this, QStringLiteral("3. 图像类型尽量为JPG，其它没测试。"), units.Rect(25, 79, 117, 8));
  AddStatic(*this, QStringLiteral("4. 原片留好，小片打印效果不好。"), units.Rect(25, 90, 106, 8));

  m_status = new CStatusLine(this);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setGeometry(units.Rect(7, 158, 174, 12));
  m_status->setObjectName(QStringLiteral("IDC_STATUS"));
  m_status->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  auto* prefix = new QRadioButton(QStringLiteral("新生成文件以800_开头(如果选了800)。"), this);
  prefix->setObjectName(QStringLiteral("IDC_STORE_PREFIX"));
  prefix->setGeometry(units.Rect(14, 115, 139, 10));
  auto* folder = new QRadioButton(QStringLiteral("新文件存放在当前目录下的800目录(如果选了800)"), this);
  folder->setObjectName(QStringLiteral("IDC_STORE_FOLDER"));
  folder->setGeometry(units.Rect(14, 126, 169, 10));
  m_storageGroup = new QButtonGroup(this);
  for (QRadioButton* radio : {prefix, folder}) {
    m_storageGroup->addButton(radio, m_storageGroup->buttons().size());
    radio->setFocusPolicy(Qt::ClickFocus);  // the radio buttons carry no tab stop
  }
  AddGroupBox(*this, QStringLiteral("文件存放位置"), units.Rect(9, 105, 171, 34));

  // Shown in the context menu; kept by the window so that they are remembered.
  m_keepMetadata = new QAction(QStringLiteral("副本保留 EXIF/XMP 信息(&M)"), this);
  m_keepMetadata->setObjectName(QStringLiteral("ID_KEEP_METADATA"));
  m_keepMetadata->setCheckable(true);
  m_stripLocation = new QAction(QStringLiteral("去掉 GPS 位置信息(&L)"), this);
  m_stripLocation->setObjectName(QStringLiteral("ID_STRIP_LOCATION"));
  m_stripLocation->setCheckable(true);
  m_stripLocation->setEnabled(false);  // it trims what is kept: nothing without the entry above
  connect(m_keepMetadata, &QAction::toggled, m_stripLocation, &QAction::setEnabled);
}

void CPixtrimDlg::OnInitDialog() {
  // The About box opens from the context menu and on F1.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &CPixtrimDlg::OnAbout);

  setWindowIcon(m_hAppIcon);
  setAcceptDrops(true);

  m_progressTimer = new QTimer(this);
  m_progressTimer->setInterval(kProgressIntervalMs);
  connect(m_progressTimer, &QTimer::timeout, this, &CPixtrimDlg::ShowProgress);

  // The list is sorted as text, so 1024 comes first.
  for (const QString& size : {QStringLiteral("800"), QStringLiteral("600"), QStringLiteral("1024")}) {
    int row = 0;
    while (row < m_sizeCombo->count() && QString::compare(m_sizeCombo->itemText(row), size, Qt::CaseInsensitive) < 0)
      ++row;
    m_sizeCombo->insertItem(row, size);
  }
  m_sizeCombo->setCurrentIndex(m_sizeCombo->findText(QStringLiteral("800")));

  m_storage = 1;
  UpdateData(false);
  RestoreSettings();
  m_sizeCombo->setFocus();
}

// The size text, the storage choice, keep-on-top and the metadata entries as the user left
// them; the first start keeps the defaults set above.
void CPixtrimDlg::RestoreSettings() {
  QSettings settings;
  if (settings.contains(kSizeKey)) m_sizeCombo->setEditText(settings.value(kSizeKey).toString());
  if (settings.contains(kStorageKey)) {
    m_storage = int(StorageChoiceFromInt(settings.value(kStorageKey).toInt()));
    UpdateData(false);
  }
  m_keepMetadata->setChecked(settings.value(kKeepMetadataKey, false).toBool());
  m_stripLocation->setChecked(settings.value(kStripLocationKey, false).toBool());
  if (settings.value(kOnTopKey, false).toBool()) {
    m_onTop->setChecked(true);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
}

void CPixtrimDlg::SaveSettings() {
  UpdateData(true);
  QSettings settings;
  settings.setValue(kSizeKey, m_sizeCombo->currentText());
  settings.setValue(kStorageKey, m_storage);
  settings.setValue(kOnTopKey, m_onTop->isChecked());
  settings.setValue(kKeepMetadataKey, m_keepMetadata->isChecked());
  settings.setValue(kStripLocationKey, m_stripLocation->isChecked());
}

void CPixtrimDlg::done(int result) {
  SaveSettings();
  QDialog::done(result);
}

void CPixtrimDlg::UpdateData(bool saveAndValidate) {
  if (saveAndValidate) {
    m_storage = m_storageGroup->checkedId();
  } else if (QAbstractButton* radio = m_storageGroup->button(m_storage)) {
    radio->setChecked(true);
  }
}

void CPixtrimDlg::ApplyLaunch(const WindowLaunch& launch) {
  if (launch.sizeText) m_sizeCombo->setEditText(*launch.sizeText);
  if (launch.storage) {
    m_storage = int(*launch.storage);
    UpdateData(false);
  }
}

void CPixtrimDlg::OnDropFiles(const QStringList& paths) {
  if (IsRunning()) return;  // one batch at a time: its settings and count must stay its own
  UpdateData(true);
  m_status->clear();
  m_status->setToolTip(QString());
  std::vector<std::string> files;
  files.reserve(size_t(paths.size()));
  for (const QString& path : paths) files.push_back(QFile::encodeName(path).toStdString());
  BatchSettings settings;
  settings.storage = StorageChoiceFromInt(m_storage);
  settings.options.keepMetadata = m_keepMetadata->isChecked();
  settings.options.stripLocation = m_stripLocation->isChecked();
  SessionHandlers handlers;
  // Queued, also when the batch ran before Start returned: the window takes in the end of the
  // batch once it has shown that the batch began. The session's thread ends before the
  // window does (the session's destructor waits for it), so `this` stays valid.
  handlers.onDone = [this] {
    QMetaObject::invokeMethod(this, &CPixtrimDlg::OnBatchDone, Qt::QueuedConnection);
  };
  const std::string sizeText = m_sizeCombo->currentText().toStdString();
  switch (m_session.Start(std::move(files), sizeText, settings, std::move(handlers))) {
    case SessionStart::Nothing:
      return;
    case SessionStart::CountedOnly:
      // Nothing was done: the status line says so, and why, rather than a count.
      m_status->setText(QStringLiteral("未处理：长宽最大值至少为 %1 像素").arg(kSmallestShrinkSize));
      return;
    case SessionStart::Started:
      break;
  }
  SetBusy(true);
  ShowProgress();
  m_progressTimer->start();
}

void CPixtrimDlg::OnFilesHandedOver(const QStringList& paths) {
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  m_handedOver += paths;
  if (!IsRunning() && !m_handedOver.isEmpty()) OnDropFiles(std::exchange(m_handedOver, {}));
}

void CPixtrimDlg::ShowProgress() {
  if (!IsRunning() || m_session.StopRequested()) return;
  const SessionProgress progress = m_session.Progress();
  if (progress.listing) {
    m_status->setText(QStringLiteral("正在查找文件夹里的图片…"));
    return;
  }
  m_status->setText(QStringLiteral("正在处理 %1/%2 个文件…").arg(progress.done).arg(progress.total));
  m_status->SetProgress(progress.done, progress.total);
}

// Files in work are finished (their copies are complete or absent); none is started after.
void CPixtrimDlg::StopBatch() {
  if (!IsRunning()) return;
  m_session.Stop();
  m_progressTimer->stop();  // from here on the count also holds files passed over
}

void CPixtrimDlg::OnBatchDone() {
  if (!IsRunning()) return;
  const SessionSummary summary = m_session.Finish();
  // The files found: folders stand for the pictures inside them.
  m_dropped.clear();
  for (const std::string& path : m_session.Paths()) m_dropped << QFile::decodeName(QByteArray::fromStdString(path));
  m_progressTimer->stop();
  SetBusy(false);
  ShowResult(summary);
  emit BatchFinished();
  if (!m_handedOver.isEmpty()) OnDropFiles(std::exchange(m_handedOver, {}));
}

// The count is that of the dropped items; the files that were skipped are named in the
// tooltip, each with its reason.
void CPixtrimDlg::ShowResult(const SessionSummary& summary) {
  // The skipped and the damaged files and the copies without their metadata, in drop order.
  struct Named {
    SkippedFile file;
    QString kind;
  };
  std::vector<Named> named;
  for (const SkippedFile& file : summary.skipped) named.push_back({file, FailureKind(file.result)});
  for (const SkippedFile& file : summary.damaged) named.push_back({file, FailureKind(file.result)});
  for (const SkippedFile& file : summary.withoutMetadata) named.push_back({file, kMetadataNotKept});
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.file.index < b.file.index; });
  QStringList lines;
  for (const Named& entry : named)
    lines << SkippedLine(m_dropped[qsizetype(entry.file.index)], entry.kind, entry.file.reason);
  m_status->ClearProgress();
  m_status->setText(ResultText(summary));
  m_status->setToolTip(SkippedList(lines));
}

void CPixtrimDlg::SetBusy(bool busy) {
  if (busy) {
    QWidget* focus = focusWidget();
    m_sizeBoxHadFocus = focus == m_sizeCombo || m_sizeCombo->isAncestorOf(focus);
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
  m_sizeCombo->setEnabled(!busy);
  for (QAbstractButton* radio : m_storageGroup->buttons()) radio->setEnabled(!busy);
  if (!busy && m_sizeBoxHadFocus) m_sizeCombo->setFocus();
}

// Topmost on and off on the same native window: re-creating it would flicker and give it a
// new identity; position and size stay as they are.
void CPixtrimDlg::OnKeepOnTop() {
  const bool onTop = m_onTop->isChecked();
  if (QWindow* window = windowHandle()) {
    window->setFlag(Qt::WindowStaysOnTopHint, onTop);
    overrideWindowFlags(window->flags());
  } else {
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
  }
  activateWindow();
}

void CPixtrimDlg::OnAbout() {
  CAboutDlg about(this);
  about.exec();
}

// Enter during a batch does nothing: closing would end the program with the batch half done,
// and Esc is the way to stop it.
void CPixtrimDlg::OnOK() {
  if (IsRunning()) return;
  UpdateData(true);
  accept();
}

void CPixtrimDlg::OnCancel() { reject(); }

void CPixtrimDlg::reject() {
  if (IsRunning()) {
    StopBatch();
    return;
  }
  QDialog::reject();
}

// While a batch runs the drag is left unaccepted, so the cursor shows that the window does
// not take it.
void CPixtrimDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (!IsRunning() && !LocalFilePaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CPixtrimDlg::dragMoveEvent(QDragMoveEvent* event) {
  if (!IsRunning() && !LocalFilePaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CPixtrimDlg::dropEvent(QDropEvent* event) {
  if (IsRunning()) return;
  const QStringList paths = LocalFilePaths(event->mimeData());
  if (paths.isEmpty()) return;
  event->acceptProposedAction();
  OnDropFiles(paths);
}

// Enter means OK, except on the focused 关闭 button, which it presses (and in the size box,
// where it confirms the size; see eventFilter).
void CPixtrimDlg::keyPressEvent(QKeyEvent* event) {
  if (IsEnterKey(event)) {
    if (focusWidget() == m_close)
      OnCancel();
    else
      OnOK();
    return;
  }
  QDialog::keyPressEvent(event);  // Esc cancels
}

// An editable combo box keeps Enter and Esc to itself. Enter typed into the size box confirms
// the size: the text stays as typed (it is read at the next drop) and the window stays open.
// Esc closes the window as anywhere else.
bool CPixtrimDlg::eventFilter(QObject* watched, QEvent* event) {
  const bool inSizeBox = watched == m_sizeCombo || watched == m_sizeCombo->lineEdit();
  if (!inSizeBox || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (IsEnterKey(key)) {
    m_sizeCombo->lineEdit()->selectAll();  // shows that the value was taken
    return true;
  }
  if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
    OnCancel();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CPixtrimDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(kAboutMenuText, this, &CPixtrimDlg::OnAbout);
  menu.addSeparator();
  menu.addAction(m_keepMetadata);
  menu.addAction(m_stripLocation);
  menu.exec(event->globalPos());
}
