#include "pixtrim_dlg.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "about_dlg.h"
#include "app_icon.h"
#include "codecs/formats.h"
#include "dialog_units.h"
#include "file_list_dlg.h"
#include "shrink/copy_size.h"
#include "shrink/shown_name.h"
#include "shrink/size_bound.h"
#include "status_line.h"

namespace {

// Where the window keeps what the user chose (Qt's per-user settings of the application).
const QString kSizeKey = QStringLiteral("window/size");
const QString kStorageKey = QStringLiteral("window/storage");
const QString kOutputFolderKey = QStringLiteral("window/outputFolder");
const QString kFormatKey = QStringLiteral("window/format");
const QString kOnTopKey = QStringLiteral("window/keepOnTop");
const QString kPickFolderKey = QStringLiteral("window/lastAddedFrom");
const QString kQualityKey = QStringLiteral("window/quality");
const QString kMaxFileSizeKey = QStringLiteral("window/maxFileSize");
// The lossy writers' quality as the command line's --quality takes it, and its default there.
constexpr int kLowestQuality = 1;
constexpr int kHighestQuality = 100;
constexpr int kDefaultQuality = 90;
constexpr int kProgressIntervalMs = 100;
// A tooltip taller than the screen shows nothing useful: the whole list opens on a click.
constexpr int kMostSkippedListed = 30;

// The copies' formats offered in the window: the source's own first, then the formats a
// phone or a web page takes, by the extension the copies get (ShrinkOptions::toExtension).
struct CopyFormat {
  const char* extension;
  const char* name;  // format names stay as they are in every language, but the first
};
constexpr CopyFormat kCopyFormats[] = {
    {"", QT_TRANSLATE_NOOP("CPixtrimDlg", "与原图相同")},
    {"jpg", "JPEG"},
    {"png", "PNG"},
    {"webp", "WebP"},
    {"heic", "HEIC"},
    {"avif", "AVIF"},
    {"jxl", "JPEG XL"},
};

// The yes/no options of the copies. Each row is one option everywhere: its check box in the
// window, its entry in the context menu, its remembered setting and what it sets in the
// batch. An option that refines another (GPS only matters when metadata is kept) can be
// used only while that one is on.
struct CopyOption {
  const char* name;  // the check box is IDC_<name>, the menu entry ID_<name>
  const char* text;
  const char* settingsKey;
  void (*apply)(BatchSettings& settings, bool on);
  int refines;  // the index of the option it refines; -1 for none
  const char* tip = nullptr;  // what the short text leaves out, for its tooltip
};
const CopyOption kCopyOptions[] = {
    {"KEEP_METADATA", QT_TRANSLATE_NOOP("CPixtrimDlg", "副本保留 EXIF/XMP 信息(&M)"), "window/keepMetadata",
     [](BatchSettings& settings, bool on) { settings.options.keepMetadata = on; }, -1},
    {"STRIP_LOCATION", QT_TRANSLATE_NOOP("CPixtrimDlg", "去掉 GPS 位置信息(&L)"), "window/stripLocation",
     [](BatchSettings& settings, bool on) { settings.options.stripLocation = on; }, 0},
    {"SHRINK_ONLY", QT_TRANSLATE_NOOP("CPixtrimDlg", "只缩小，不放大(&N)"), "window/shrinkOnly",
     [](BatchSettings& settings, bool on) { settings.options.shrinkOnly = on; }, -1},
    {"KEEP_DATE", QT_TRANSLATE_NOOP("CPixtrimDlg", "副本保留原图的修改时间(&T)"), "window/keepDate",
     [](BatchSettings& settings, bool on) { settings.options.keepDate = on; }, -1},
    {"FIRST_FRAME", QT_TRANSLATE_NOOP("CPixtrimDlg", "动画只保留第一帧(&F)"), "window/firstFrame",
     [](BatchSettings& settings, bool on) { settings.options.firstFrame = on; }, -1},
    {"FAST", QT_TRANSLATE_NOOP("CPixtrimDlg", "快速读取 JPEG/WebP(&R)"), "window/fast",
     [](BatchSettings& settings, bool on) { settings.options.fast = on; }, -1,
     QT_TRANSLATE_NOOP("CPixtrimDlg", "JPEG 和 WebP 先按 1/2、1/4 或 1/8 的比例解码再缩小：快得多，像素与精确缩小略有不同")},
};

// What kind of failure, in the window's language; the reader's own text follows it.
QString FailureKind(ShrinkResult result) {
  switch (result) {
    case ShrinkResult::NoFormat: return CPixtrimDlg::tr("不支持的图片格式");
    case ShrinkResult::NotRead: return CPixtrimDlg::tr("无法读取");
    case ShrinkResult::WouldReplaceSource: return CPixtrimDlg::tr("副本会覆盖原图");
    case ShrinkResult::NotWritten: return CPixtrimDlg::tr("无法生成副本");
    case ShrinkResult::Written: return CPixtrimDlg::tr("图片已损坏，只缩小了能读出的部分");
    case ShrinkResult::Ignored:
    case ShrinkResult::Cancelled:
    case ShrinkResult::Unchanged: break;
  }
  return CPixtrimDlg::tr("跳过");
}

// Control characters in a name or a reason would split or garble the line: they are shown
// escaped.
QString SkippedLine(const QString& path, const QString& kind, const std::string& reason) {
  return QString::fromStdString(ShownText(path.toStdString())) + QStringLiteral(": ") + kind +
         CPixtrimDlg::tr("：") + QString::fromStdString(ShownText(reason));
}

// Files whose copies were written with a warning: from a damaged file, or without the metadata
// asked for. A file may be both, and have several copies; it counts once.
size_t WrittenWithWarnings(const SessionSummary& summary) {
  std::vector<size_t> files;
  for (const auto* list : {&summary.damaged, &summary.withoutMetadata, &summary.overBound})
    for (const SkippedFile& file : *list) files.push_back(file.index);
  std::sort(files.begin(), files.end());
  return size_t(std::unique(files.begin(), files.end()) - files.begin());
}

// The status after a batch: the plain count when every file got whole copies with what was
// asked for (and how many were kept at their own size); otherwise how many copies were done
// (damaged, or with other warnings the list names) and skipped out of how many (a file has
// one per size). The line has room for one note.
QString ResultText(const SessionSummary& summary) {
  const int damaged = int(summary.damaged.size());
  const int warned = int(WrittenWithWarnings(summary));
  const int skipped = int(summary.NotWritten());
  const int written = int(summary.written);
  const int given = int(summary.Copies());
  if (summary.Stopped()) return CPixtrimDlg::tr("已停止：完成 %1/%n 个文件", nullptr, given).arg(written);
  if (skipped == 0 && warned == 0) {
    const QString done = CPixtrimDlg::tr("处理了 %n 个文件", nullptr, int(summary.given));
    if (summary.ownSize == 0) return done;
    return done + CPixtrimDlg::tr("（%n 个未放大）", nullptr, int(summary.ownSize));
  }
  QString text = CPixtrimDlg::tr("完成 %n 个", nullptr, written);
  if (warned > 0 && warned == damaged && summary.withoutMetadata.empty())
    text += CPixtrimDlg::tr("（%n 个已损坏）", nullptr, damaged);
  else if (warned > 0)
    text += CPixtrimDlg::tr("（%n 个有警告）", nullptr, warned);
  if (skipped > 0) text += CPixtrimDlg::tr("，跳过 %n 个", nullptr, skipped);
  return text + CPixtrimDlg::tr("，共 %n 个", nullptr, given);
}

// The status line's refusal of a size text that is none.
QString SizeRefusal() { return CPixtrimDlg::tr("未处理：尺寸应为 800、50%、1920x1080 或 800,1600"); }
// The same for a file size bound that is none.
QString MaxFileSizeRefusal() { return CPixtrimDlg::tr("未处理：文件大小上限应为 500K、2M 这样的字节数"); }

// The longest text the status line shows, with three-digit counts: the line has room for it.
QString LongestStatus() {
  constexpr int kCount = 999;
  const QString result = CPixtrimDlg::tr("完成 %n 个", nullptr, kCount) + CPixtrimDlg::tr("（%n 个有警告）", nullptr, kCount) +
                         CPixtrimDlg::tr("，跳过 %n 个", nullptr, kCount) + CPixtrimDlg::tr("，共 %n 个", nullptr, kCount);
  const QString progress = CPixtrimDlg::tr("正在处理 %1/%n 个文件…", nullptr, kCount).arg(kCount);
  QString longest = result.size() >= progress.size() ? result : progress;
  for (const QString& refusal : {SizeRefusal(), MaxFileSizeRefusal()})
    if (refusal.size() > longest.size()) longest = refusal;
  return longest;
}

// What the size box takes, as the command line's --size does.
QString SizeFormsTip() {
  return CPixtrimDlg::tr("长宽最大值（至少 %1 像素，如 800）、百分比（如 50%）、放进的框（如 1920x1080），"
                         "或用逗号隔开的几个尺寸（如 800,1600，每个尺寸一份副本）")
      .arg(kSmallestShrinkSize);
}

// What the file size box takes, as the command line's --max-file-size does, and what the
// bound does to a copy.
QString MaxFileSizeTip() {
  return CPixtrimDlg::tr("每份副本最多这么多字节：数字后可跟 K、M 或 G（如 500K、2M）。"
                         "放不下时先降低质量，再减少像素；空着则不限");
}

// The bound typed in the file size box, read as the command line reads --max-file-size: 0 for
// none (the box left empty), nothing when the text is no number of bytes.
std::optional<uint64_t> MaxFileBytes(const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return uint64_t(0);
  return ParseByteCount(text.toStdString());
}

QString SkippedTooltip(const QStringList& lines) {
  if (lines.isEmpty()) return {};
  if (lines.size() <= kMostSkippedListed) return lines.join(QLatin1Char('\n'));
  return lines.mid(0, kMostSkippedListed).join(QLatin1Char('\n')) +
         CPixtrimDlg::tr("\n…还有 %n 个（单击查看完整列表）", nullptr, int(lines.size() - kMostSkippedListed));
}

QStringList LocalFilePaths(const QMimeData* data) {
  QStringList paths;
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

QLabel* AddText(QLayout& layout, const QString& text, Qt::Alignment alignment = Qt::AlignLeft) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(alignment | Qt::AlignVCenter);
  layout.addWidget(label);
  return label;
}

// The inside of a group box: close rows, as a dialog of fixed controls has them.
template <typename Layout>
Layout* CompactLayout(QWidget* box) {
  const DialogUnits units(box->font());
  auto* layout = new Layout(box);
  layout->setContentsMargins(units.X(6), units.Y(2), units.X(6), units.Y(2));
  layout->setSpacing(units.Y(1));
  return layout;
}

// Gives every control its place at once, inner layouts too (Qt does it when the window first
// shows): a window's size and its controls' room are known from the start.
void LayOutNow(QWidget& window) {
  if (window.layout() != nullptr) window.layout()->activate();
  for (QWidget* child : window.findChildren<QWidget*>())
    if (child->layout() != nullptr && !child->isWindow()) child->layout()->activate();
}

bool IsEnterKey(const QKeyEvent* key) {
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
         (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The file dialog's filter: every extension the format table reads, in both cases (the
// desktop's dialog may compare them case by case). An extension key matches the longer
// extensions it begins (tif: tiff, jpe: jpeg).
QString PictureFilter() {
  QStringList patterns;
  for (const FormatEntry& format : Formats())
    for (const std::string_view key : format.extensions) {
      const QString pattern = QStringLiteral("*.") + QString::fromLatin1(key.data(), qsizetype(key.size())) +
                              (format.wholeExtension ? QString() : QStringLiteral("*"));
      for (const QString& cased : {pattern.toLower(), pattern.toUpper()})
        if (!patterns.contains(cased)) patterns << cased;
    }
  return CPixtrimDlg::tr("图片 (%1)").arg(patterns.join(QLatin1Char(' '))) + QStringLiteral(";;") +
         CPixtrimDlg::tr("所有文件 (*)");
}

QStringList PickWithDesktopDialog(QWidget* owner, PickWhat what, const QString& startFolder) {
  if (what == PickWhat::Folder) {
    const QString folder = QFileDialog::getExistingDirectory(owner, CPixtrimDlg::tr("添加文件夹里的图片"), startFolder);
    return folder.isEmpty() ? QStringList{} : QStringList{folder};
  }
  return QFileDialog::getOpenFileNames(owner, CPixtrimDlg::tr("添加图片"), startFolder, PictureFilter());
}

QString PickFolderWithDesktopDialog(QWidget* owner, const QString& startFolder) {
  return QFileDialog::getExistingDirectory(owner, CPixtrimDlg::tr("副本存放到哪个文件夹"), startFolder);
}

}  // namespace

CPixtrimDlg::CPixtrimDlg()
    : QDialog(nullptr),
      m_hAppIcon(AppIcon()),
      m_pickFiles(PickWithDesktopDialog),
      m_pickFolder(PickFolderWithDesktopDialog) {
  CreateControls();
  OnInitDialog();
}

// The session stops: files being read stop between rows without copies, no other is started;
// the window goes once they are out.
CPixtrimDlg::~CPixtrimDlg() = default;

// The controls are made in their tab order. The window keeps the size its contents need in
// its language, and cannot be resized.
void CPixtrimDlg::CreateControls() {
  setObjectName(QStringLiteral("IDD_MAIN"));
  setWindowTitle(tr("Pixtrim（原图等比例）"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  const DialogUnits units(font());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(units.X(7), units.Y(5), units.X(7), units.Y(4));
  layout->setSpacing(units.Y(2));
  layout->addWidget(CreateSizeRow());
  AddText(*layout, tr("友情提示：上传QQ空间、论坛、传给人看，800边长就够了"));
  AddText(*layout, tr("一般数码相机的原片太大了。"), Qt::AlignHCenter);

  auto* help = new QGroupBox(tr("简易说明，难的没有。"));
  auto* helpLines = CompactLayout<QVBoxLayout>(help);
  helpLines->setContentsMargins(units.X(15), units.Y(2), units.X(6), units.Y(2));
  AddText(*helpLines, tr("1. 将要缩小的图片拖到此窗口上即可。"));
  AddText(*helpLines, tr("2. 一次拖动大量图片也可。"));
  AddText(*helpLines, tr("3. 可读 JPEG、PNG、WebP、HEIC、AVIF、JPEG XL 等格式。"));
  AddText(*helpLines, tr("4. 原片留好，小片打印效果不好。"));
  layout->addWidget(help);

  layout->addWidget(CreateStorageBox());
  layout->addWidget(CreateCopyOptionsBox());
  layout->addWidget(CreateButtonRow());
  layout->addWidget(CreateStatusRow());
  layout->setSizeConstraint(QLayout::SetFixedSize);
  LayOutNow(*this);
}

QWidget* CPixtrimDlg::CreateSizeRow() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch();
  AddText(*layout, tr("长宽最大值："));
  m_sizeCombo = new QComboBox;
  m_sizeCombo->setObjectName(QStringLiteral("IDC_SIZE"));
  m_sizeCombo->setEditable(true);
  m_sizeCombo->setInsertPolicy(QComboBox::NoInsert);
  m_sizeCombo->setMaxVisibleItems(3);
  m_sizeCombo->setMinimumWidth(DialogUnits(font()).X(64));
  m_sizeCombo->setToolTip(SizeFormsTip());
  // The line edit would take dropped files as text and the window would never see them.
  m_sizeCombo->lineEdit()->setAcceptDrops(false);
  m_sizeCombo->setAcceptDrops(false);
  m_sizeCombo->installEventFilter(this);
  m_sizeCombo->lineEdit()->installEventFilter(this);
  layout->addWidget(m_sizeCombo);
  AddText(*layout, tr("像素"));
  layout->addStretch();
  return row;
}

// Beside each source with the size in front of its name, in a folder named for the size
// beside it, or every copy into one folder the user chose.
QWidget* CPixtrimDlg::CreateStorageBox() {
  auto* box = new QGroupBox(tr("文件存放位置"));
  auto* layout = CompactLayout<QGridLayout>(box);
  auto* prefix = new QRadioButton(tr("新生成文件以800_开头(如果选了800)。"));
  prefix->setObjectName(QStringLiteral("IDC_STORE_PREFIX"));
  auto* folder = new QRadioButton(tr("新文件存放在当前目录下的800目录(如果选了800)"));
  folder->setObjectName(QStringLiteral("IDC_STORE_FOLDER"));
  m_folderRadio = new QRadioButton;
  m_folderRadio->setObjectName(QStringLiteral("IDC_STORE_OUTPUT"));
  m_chooseFolder = new QPushButton(tr("选择(&O)…"));
  m_chooseFolder->setObjectName(QStringLiteral("IDC_CHOOSE_FOLDER"));
  m_chooseFolder->setAutoDefault(false);
  m_storageGroup = new QButtonGroup(this);
  for (QRadioButton* radio : {prefix, folder, m_folderRadio}) {
    m_storageGroup->addButton(radio, m_storageGroup->buttons().size());
    radio->setFocusPolicy(Qt::ClickFocus);  // the radio buttons carry no tab stop
  }
  layout->addWidget(prefix, 0, 0, 1, 2);
  layout->addWidget(folder, 1, 0, 1, 2);
  layout->addWidget(m_folderRadio, 2, 0);
  layout->addWidget(m_chooseFolder, 2, 1);
  layout->setColumnStretch(0, 1);
  // The folder's radio button without a folder asks for one first.
  connect(m_folderRadio, &QRadioButton::clicked, this, [this] {
    if (m_outputFolder.isEmpty()) OnChooseOutputFolder();
  });
  connect(m_chooseFolder, &QPushButton::clicked, this, &CPixtrimDlg::OnChooseOutputFolder);
  // The choice before the folder's, for a folder choice that is cancelled.
  connect(m_storageGroup, &QButtonGroup::idClicked, this, [this](int id) {
    if (id != kStoreInOutputFolder) m_storage = id;
  });
  return box;
}

QWidget* CPixtrimDlg::CreateCopyOptionsBox() {
  auto* box = new QGroupBox(tr("副本"));
  auto* layout = CompactLayout<QGridLayout>(box);
  auto* formatLabel = new QLabel(tr("格式(&F)："));
  m_formatCombo = new QComboBox;
  m_formatCombo->setObjectName(QStringLiteral("IDC_FORMAT"));
  for (const CopyFormat& format : kCopyFormats)
    m_formatCombo->addItem(format.extension[0] == '\0' ? tr(format.name) : QString::fromLatin1(format.name),
                           QString::fromLatin1(format.extension));
  formatLabel->setBuddy(m_formatCombo);
  layout->addLayout(CreateEncodingRows(*formatLabel), 0, 0, 1, 2);

  // Two check boxes a row.
  for (const CopyOption& option : kCopyOptions) {
    const int index = int(m_optionBoxes.size());
    auto* check = new QCheckBox(tr(option.text));
    check->setObjectName(QStringLiteral("IDC_") + QLatin1String(option.name));
    auto* entry = new QAction(tr(option.text), this);
    entry->setObjectName(QStringLiteral("ID_") + QLatin1String(option.name));
    entry->setCheckable(true);
    connect(check, &QCheckBox::toggled, entry, &QAction::setChecked);
    connect(entry, &QAction::toggled, check, &QCheckBox::setChecked);
    if (option.refines >= 0) {
      // It trims what the other keeps: nothing without it.
      check->setEnabled(false);
      entry->setEnabled(false);
      QAction* refined = m_optionEntries[size_t(option.refines)];
      connect(refined, &QAction::toggled, entry, &QAction::setEnabled);
      connect(refined, &QAction::toggled, check, &QCheckBox::setEnabled);
    }
    if (option.tip != nullptr) {
      check->setToolTip(tr(option.tip));
      entry->setToolTip(tr(option.tip));
    }
    layout->addWidget(check, 1 + index / 2, index % 2);
    m_optionBoxes.push_back(check);
    m_optionEntries.push_back(entry);
  }
  return box;
}

// The format and the quality on one row, the file size bound below, their fields in one
// column. The quality only matters to the lossy writers, the bound to every one.
QGridLayout* CPixtrimDlg::CreateEncodingRows(QLabel& formatLabel) {
  auto* rows = new QGridLayout;
  rows->setHorizontalSpacing(DialogUnits(font()).X(3));
  rows->setVerticalSpacing(DialogUnits(font()).Y(1));
  rows->addWidget(&formatLabel, 0, 0);
  rows->addWidget(m_formatCombo, 0, 1);

  auto* qualityLabel = new QLabel(tr("质量(&Q)："));
  m_quality = new QSpinBox;
  m_quality->setObjectName(QStringLiteral("IDC_QUALITY"));
  m_quality->setRange(kLowestQuality, kHighestQuality);
  m_quality->setValue(kDefaultQuality);
  m_quality->setToolTip(tr("有损格式（JPEG、WebP、HEIC、AVIF、JPEG XL 等）副本的质量，%1 到 %2（默认 %3）")
                            .arg(kLowestQuality)
                            .arg(kHighestQuality)
                            .arg(kDefaultQuality));
  qualityLabel->setBuddy(m_quality);
  auto* quality = new QHBoxLayout;
  quality->addSpacing(DialogUnits(font()).X(4));
  quality->addWidget(qualityLabel);
  quality->addWidget(m_quality);
  rows->addLayout(quality, 0, 2);

  auto* maxFileSizeLabel = new QLabel(tr("文件大小上限(&Z)："));
  m_maxFileSize = new QLineEdit;
  m_maxFileSize->setObjectName(QStringLiteral("IDC_MAX_FILE_SIZE"));
  m_maxFileSize->setPlaceholderText(tr("不限"));
  m_maxFileSize->setToolTip(MaxFileSizeTip());
  maxFileSizeLabel->setBuddy(m_maxFileSize);
  rows->addWidget(maxFileSizeLabel, 1, 0);
  rows->addWidget(m_maxFileSize, 1, 1);
  auto* forms = new QHBoxLayout;
  forms->addSpacing(DialogUnits(font()).X(4));
  AddText(*forms, tr("如 500K、2M"));
  rows->addLayout(forms, 1, 2);
  rows->setColumnStretch(3, 1);

  // A line edit would take dropped files as text and the window would never see them.
  for (QWidget* field : std::initializer_list<QWidget*>{m_maxFileSize, m_quality, m_quality->findChild<QLineEdit*>()})
    field->setAcceptDrops(false);
  // Enter there confirms what was typed, as in the size box (see eventFilter).
  m_maxFileSize->installEventFilter(this);
  m_quality->installEventFilter(this);
  return rows;
}

QWidget* CPixtrimDlg::CreateButtonRow() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  m_onTop = new QCheckBox(tr("保持俺置顶"));
  m_onTop->setObjectName(QStringLiteral("IDC_ON_TOP"));
  connect(m_onTop, &QCheckBox::clicked, this, &CPixtrimDlg::OnKeepOnTop);
  layout->addWidget(m_onTop);
  layout->addStretch();

  // Files in without dragging: on a touchpad, a remote desktop, a session where dragging
  // between programs does not work.
  m_add = new QPushButton(tr("添加图片(&P)…"));
  m_add->setObjectName(QStringLiteral("IDC_ADD"));
  m_add->setAutoDefault(false);
  auto* addMenu = new QMenu(m_add);
  QAction* addFiles = addMenu->addAction(tr("图片文件(&F)…"), this, [this] { OnAddPictures(PickWhat::Files); });
  addFiles->setObjectName(QStringLiteral("ID_ADD_FILES"));
  addFiles->setShortcut(QKeySequence::Open);
  QAction* addFolder = addMenu->addAction(tr("文件夹(&D)…"), this, [this] { OnAddPictures(PickWhat::Folder); });
  addFolder->setObjectName(QStringLiteral("ID_ADD_FOLDER"));
  addFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  addAction(addFiles);  // the shortcuts work while the menu is closed
  addAction(addFolder);
  m_add->setMenu(addMenu);
  layout->addWidget(m_add);

  m_close = new QPushButton(tr("关闭"));
  m_close->setObjectName(QStringLiteral("IDCANCEL"));
  m_close->setAutoDefault(false);  // Enter means OK, never this button
  m_close->setDefault(false);
  connect(m_close, &QPushButton::clicked, this, &CPixtrimDlg::OnCancel);
  layout->addWidget(m_close);
  return row;
}

QWidget* CPixtrimDlg::CreateStatusRow() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  m_status = new CStatusLine(this);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setObjectName(QStringLiteral("IDC_STATUS"));
  m_status->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_status->setMinimumHeight(DialogUnits(font()).Y(12));
  m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(LongestStatus()) + 2 * m_status->frameWidth() +
                            m_status->fontMetrics().averageCharWidth());
  connect(m_status, &CStatusLine::Clicked, this, &CPixtrimDlg::OnShowList);
  layout->addWidget(m_status, 1);
  m_showList = new QPushButton(tr("列表(&S)…"));
  m_showList->setObjectName(QStringLiteral("IDC_SHOW_LIST"));
  m_showList->setAutoDefault(false);
  m_showList->setVisible(false);  // only after a batch that skipped or damaged files
  connect(m_showList, &QPushButton::clicked, this, &CPixtrimDlg::OnShowList);
  layout->addWidget(m_showList);
  return row;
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
  ShowOutputFolder();
  m_sizeCombo->setFocus();
}

// The size text, the storage choice, the copy options and keep-on-top as the user left them;
// the first start keeps the defaults set above. A folder that is gone since falls back to
// the folder beside each source.
void CPixtrimDlg::RestoreSettings() {
  QSettings settings;
  if (settings.contains(kSizeKey)) m_sizeCombo->setEditText(settings.value(kSizeKey).toString());
  m_outputFolder = settings.value(kOutputFolderKey).toString();
  if (settings.contains(kStorageKey)) {
    const int storage = settings.value(kStorageKey).toInt();
    m_storage = storage == kStoreInOutputFolder && !m_outputFolder.isEmpty() ? storage
                                                                              : int(StorageChoiceFromInt(storage));
    UpdateData(false);
  }
  const int format = m_formatCombo->findData(settings.value(kFormatKey).toString());
  m_formatCombo->setCurrentIndex(std::max(format, 0));
  for (size_t i = 0; i < std::size(kCopyOptions); ++i)
    m_optionEntries[i]->setChecked(settings.value(QLatin1String(kCopyOptions[i].settingsKey), false).toBool());
  // A number outside 1..100 is brought within by the box; a setting that is no number (edited
  // by hand) is the default rather than quality 1.
  bool isNumber = false;
  const int quality = settings.value(kQualityKey, kDefaultQuality).toInt(&isNumber);
  m_quality->setValue(isNumber ? quality : kDefaultQuality);
  m_maxFileSize->setText(settings.value(kMaxFileSizeKey).toString());
  m_lastPickFolder = settings.value(kPickFolderKey).toString();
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
  settings.setValue(kOutputFolderKey, m_outputFolder);
  settings.setValue(kFormatKey, m_formatCombo->currentData().toString());
  settings.setValue(kOnTopKey, m_onTop->isChecked());
  for (size_t i = 0; i < std::size(kCopyOptions); ++i)
    settings.setValue(QLatin1String(kCopyOptions[i].settingsKey), m_optionEntries[i]->isChecked());
  settings.setValue(kQualityKey, m_quality->value());
  settings.setValue(kMaxFileSizeKey, m_maxFileSize->text());
  if (!m_lastPickFolder.isEmpty()) settings.setValue(kPickFolderKey, m_lastPickFolder);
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

// The folder's radio button names the folder, shortened in the middle to the room it has.
void CPixtrimDlg::ShowOutputFolder() {
  if (m_outputFolder.isEmpty()) {
    m_folderRadio->setText(tr("全部存放到一个文件夹"));
    m_folderRadio->setToolTip(QString());
    return;
  }
  const QString shown = QDir::toNativeSeparators(m_outputFolder);
  const int room = DialogUnits(font()).X(120);
  m_folderRadio->setText(tr("全部存放到：%1").arg(m_folderRadio->fontMetrics().elidedText(shown, Qt::ElideMiddle, room)));
  m_folderRadio->setToolTip(shown);
}

BatchSettings CPixtrimDlg::CurrentSettings() {
  UpdateData(true);
  BatchSettings settings;
  settings.storage = StorageChoiceFromInt(m_storage);
  if (m_storage == kStoreInOutputFolder) settings.outputFolder = QFile::encodeName(m_outputFolder).toStdString();
  settings.options.toExtension = m_formatCombo->currentData().toString().toStdString();
  settings.options.quality = m_quality->value();
  settings.options.maxFileBytes = MaxFileBytes(m_maxFileSize->text()).value_or(0);  // a drop refuses a bad one
  for (size_t i = 0; i < std::size(kCopyOptions); ++i)
    kCopyOptions[i].apply(settings, m_optionEntries[i]->isChecked() && m_optionEntries[i]->isEnabled());
  return settings;
}

void CPixtrimDlg::ApplyLaunch(const WindowLaunch& launch) {
  if (launch.sizeText) m_sizeCombo->setEditText(*launch.sizeText);
  if (launch.storage) {
    m_storage = int(*launch.storage);
    UpdateData(false);
  }
  if (launch.toExtension) {
    const int format = m_formatCombo->findData(launch.toExtension->toLower());
    if (format >= 0) m_formatCombo->setCurrentIndex(format);
  }
}

void CPixtrimDlg::OnDropFiles(const QStringList& paths) {
  if (IsRunning()) return;  // one batch at a time: its settings and count must stay its own
  const BatchSettings settings = CurrentSettings();
  m_status->clear();
  m_status->setToolTip(QString());
  m_listed.clear();
  m_showList->setVisible(false);
  LayOutNow(*this);
  if (!MaxFileBytes(m_maxFileSize->text())) {
    // Nothing is done rather than copies without the bound asked for; the file size box's
    // tooltip says what it takes.
    m_status->setText(MaxFileSizeRefusal());
    return;
  }
  std::vector<std::string> files;
  files.reserve(size_t(paths.size()));
  for (const QString& path : paths) files.push_back(QFile::encodeName(path).toStdString());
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
      // Nothing was done: the status line says so, and why, rather than a count; the whole
      // of what the size box takes is in the size box's tooltip.
      if (!ParseCopySizes(sizeText).Ok()) m_status->setText(SizeRefusal());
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

void CPixtrimDlg::OnAddPictures(PickWhat what) {
  if (IsRunning()) return;
  const QString start = m_lastPickFolder.isEmpty() ? QDir::homePath() : m_lastPickFolder;
  const QStringList paths = m_pickFiles(this, what, start);
  if (paths.isEmpty()) return;
  const QFileInfo first(paths.front());
  m_lastPickFolder = what == PickWhat::Folder ? first.absoluteFilePath() : first.absolutePath();
  OnDropFiles(paths);
}

// A cancelled choice leaves the storage as it was (the folder's radio button, clicked with no
// folder chosen yet, goes back to the choice before it).
void CPixtrimDlg::OnChooseOutputFolder() {
  const int checked = m_storageGroup->checkedId();
  const int before = checked == kStoreInOutputFolder && m_outputFolder.isEmpty() ? m_storage : checked;
  const QString start = m_outputFolder.isEmpty() ? QDir::homePath() : m_outputFolder;
  const QString folder = m_pickFolder(this, start);
  if (!folder.isEmpty()) m_outputFolder = folder;
  m_storage = folder.isEmpty() ? before : kStoreInOutputFolder;
  ShowOutputFolder();
  UpdateData(false);
}

void CPixtrimDlg::OnShowList() {
  if (m_listed.isEmpty()) return;
  CFileListDlg list(this, tr("跳过和有问题的文件"), m_listed);
  list.exec();
}

void CPixtrimDlg::ShowProgress() {
  if (!IsRunning() || m_session.StopRequested()) return;
  const SessionProgress progress = m_session.Progress();
  if (progress.listing) {
    m_status->setText(tr("正在查找文件夹里的图片…"));
    return;
  }
  m_status->setText(tr("正在处理 %1/%n 个文件…", nullptr, int(progress.total)).arg(progress.done));
  m_status->SetProgress(progress.done, progress.total);
}

// Files being read stop between rows and get no copy (copies being written are complete or
// absent); none is started after.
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
// tooltip, each with its reason, and all of them in the list that opens on a click.
void CPixtrimDlg::ShowResult(const SessionSummary& summary) {
  // The skipped and the damaged files and the copies without their metadata, in drop order.
  struct Named {
    SkippedFile file;
    QString kind;
  };
  std::vector<Named> named;
  for (const SkippedFile& file : summary.skipped) named.push_back({file, FailureKind(file.result)});
  for (const SkippedFile& file : summary.damaged) named.push_back({file, FailureKind(file.result)});
  for (const SkippedFile& file : summary.withoutMetadata) named.push_back({file, tr("未能保留元数据")});
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.file.index < b.file.index; });
  m_listed.clear();
  // A file's copies of several sizes often say the same: it is named once for it.
  for (const Named& entry : named) {
    const QString line = SkippedLine(m_dropped[qsizetype(entry.file.index)], entry.kind, entry.file.reason);
    if (m_listed.isEmpty() || m_listed.back() != line) m_listed << line;
  }
  m_status->ClearProgress();
  m_status->setText(ResultText(summary));
  m_status->setToolTip(SkippedTooltip(m_listed));
  m_showList->setVisible(!m_listed.isEmpty());
  LayOutNow(*this);
}

void CPixtrimDlg::SetBusy(bool busy) {
  if (busy) {
    QWidget* focus = focusWidget();
    m_sizeBoxHadFocus = focus == m_sizeCombo || m_sizeCombo->isAncestorOf(focus);
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
  for (QWidget* control :
       std::initializer_list<QWidget*>{m_sizeCombo, m_formatCombo, m_quality, m_maxFileSize, m_add, m_chooseFolder})
    control->setEnabled(!busy);
  for (QAbstractButton* radio : m_storageGroup->buttons()) radio->setEnabled(!busy);
  for (size_t i = 0; i < m_optionBoxes.size(); ++i) {
    const int refines = kCopyOptions[i].refines;
    m_optionBoxes[i]->setEnabled(!busy && (refines < 0 || m_optionEntries[size_t(refines)]->isChecked()));
  }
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

// Enter means OK, except on a focused button, which it presses (and in the size box, where
// it confirms the size; see eventFilter).
void CPixtrimDlg::keyPressEvent(QKeyEvent* event) {
  if (IsEnterKey(event)) {
    if (focusWidget() == m_close)
      OnCancel();
    else if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
      button->click();
    else
      OnOK();
    return;
  }
  QDialog::keyPressEvent(event);  // Esc cancels
}

// An editable combo box keeps Enter and Esc to itself. Enter typed into the size box (or the
// quality or the file size box) confirms what was typed: the text stays as typed (it is read
// at the next drop) and the window stays open. Esc closes the window as anywhere else.
bool CPixtrimDlg::eventFilter(QObject* watched, QEvent* event) {
  const bool typedInto = watched == m_sizeCombo || watched == m_sizeCombo->lineEdit() || watched == m_maxFileSize ||
                         watched == m_quality;
  if (!typedInto || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (IsEnterKey(key)) {
    // Shows that the value was taken.
    if (watched == m_maxFileSize) {
      m_maxFileSize->selectAll();
    } else if (watched == m_sizeCombo || watched == m_sizeCombo->lineEdit()) {
      m_sizeCombo->lineEdit()->selectAll();
    } else {
      m_quality->interpretText();
      m_quality->selectAll();
    }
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
  menu.addAction(tr("关于Pixtrim(&A)..."), this, &CPixtrimDlg::OnAbout);
  menu.addSeparator();
  for (QAction* entry : m_optionEntries) menu.addAction(entry);
  menu.exec(event->globalPos());
}
