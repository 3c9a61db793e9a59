// The main window and the About box under the offscreen platform: state at open, layout,
// drops of real JPEG pictures, batches that run beside the window (progress, stop, refused
// drops), keep-on-top, the ways to close, the About box.

#include <QAbstractButton>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "about_dlg.h"
#include "codecs/formats.h"
#include "file_list_dlg.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "pixtrim_app.h"
#include "pixtrim_dlg.h"
#include "shrink/batch.h"
#include "status_line.h"
#include "window_hand_over.h"
#include "window_language.h"

namespace {

const QString kOneFile = QStringLiteral("处理了 1 个文件");
const QString kNoSize = QStringLiteral("未处理：尺寸应为 800、50%、1920x1080 或 800,1600");
const QString kNoFileSizeBound = QStringLiteral("未处理：文件大小上限应为 500K、2M 这样的字节数");
// Waits for work on worker threads: long enough for a machine shared by many builds.
constexpr int kLongWait = 60000;

QString Progress(int done, int total) { return QStringLiteral("正在处理 %1/%2 个文件…").arg(done).arg(total); }

void WriteJpeg(const QString& path, int width, int height) {
  Picture picture(uint32_t(width), uint32_t(height), 24, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x), uint8_t(y), 200, 0});
  QVERIFY(SaveFile(picture, QFile::encodeName(path).toStdString(), type_id::kJpeg));
}

// The size of the picture at `path`, or an empty size when there is none.
QSize PictureSize(const QString& path, int32_t type) {
  Picture picture;
  if (!LoadFile(picture, QFile::encodeName(path).toStdString(), type)) return {};
  return QSize(picture.Width(), picture.Height());
}
QSize JpegSize(const QString& path) { return PictureSize(path, type_id::kJpeg); }

// `count` small JPEGs named p000.jpg, p001.jpg and so on; returns their names.
QStringList WritePictures(const QDir& folder, int count) {
  QStringList names;
  for (int i = 0; i < count; ++i) {
    names << QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
    WriteJpeg(folder.filePath(names.back()), 160, 120);
  }
  return names;
}

// Named pipes that stand in for PNG files on a slow disk: a worker that opens one waits
// there until the test hands it a picture, which holds a batch at a known point. Being
// empty, they come after every real file in the batch's largest-first order.
// Picture files whose workers wait before they start on them until the test lets them go.
class HeldFiles {
 public:
  HeldFiles(const QDir& folder, int count) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    for (int i = 0; i < count; ++i) {
      names_ << QStringLiteral("held%1.png").arg(i);
      if (!image.save(folder.filePath(names_.back()), "PNG")) names_.pop_back();
    }
    SetFileStartHook([this](const std::string& path) { Hold(path); });
  }
  ~HeldFiles() { SetFileStartHook({}); }
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

  const QStringList& Names() const { return names_; }

  // Lets every worker waiting on a held file go on; true once `expected` workers have been
  // let go since the start.
  bool Released(int expected) {
    std::lock_guard lock(mutex_);
    granted_ = issued_;
    letGo_.notify_all();
    return granted_ >= expected;
  }

  // Lets a batch that a failed test left waiting run out, so the window can be closed.
  void ReleaseUntilIdle(const CPixtrimDlg& dialog) {
    QDeadlineTimer deadline(kLongWait);
    while (dialog.IsRunning() && !deadline.hasExpired()) {
      Released(0);
      QTest::qWait(20);
    }
  }

 private:
  void Hold(const std::string& path) {
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    if (!names_.contains(name)) return;
    std::unique_lock lock(mutex_);
    const int ticket = issued_++;
    letGo_.wait(lock, [&] { return ticket < granted_; });
  }

  QStringList names_;
  std::mutex mutex_;
  std::condition_variable letGo_;
  int issued_ = 0;
  int granted_ = 0;
};

// Sends what a drag from the file manager sends when it is let go over the window.
// Returns whether the window took the drop.
bool DropOn(QWidget& target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPoint centre = target.rect().center();
  QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(centre), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &drop);
  return drop.isAccepted();
}

QAction* MenuEntry(const QWidget& dialog, const char* name) {
  QAction* action = dialog.findChild<QAction*>(QString::fromLatin1(name));
  if (action == nullptr) qFatal("no menu entry %s", name);
  return action;
}

QList<QUrl> FileUrls(const QDir& folder, const QStringList& names) {
  QList<QUrl> urls;
  for (const QString& name : names) urls << QUrl::fromLocalFile(folder.filePath(name));
  return urls;
}

QComboBox* SizeBox(QDialog& dialog) { return dialog.findChild<QComboBox*>(QStringLiteral("IDC_SIZE")); }
CStatusLine* Status(QDialog& dialog) { return dialog.findChild<CStatusLine*>(QStringLiteral("IDC_STATUS")); }

// The files in `folder`, hidden ones too (a temporary copy would be hidden), sorted.
QStringList FilesIn(const QString& folder) {
  QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
  names.sort();
  return names;
}

QStringList Sorted(QStringList names) {
  names.sort();
  return names;
}
QAbstractButton* Button(QDialog& dialog, const char* name) {
  QAbstractButton* button = dialog.findChild<QAbstractButton*>(QString::fromLatin1(name));
  if (button == nullptr) qFatal("no button %s", name);
  return button;
}
QCheckBox* Check(QDialog& dialog, const char* name) { return qobject_cast<QCheckBox*>(Button(dialog, name)); }
QComboBox* FormatBox(QDialog& dialog) { return dialog.findChild<QComboBox*>(QStringLiteral("IDC_FORMAT")); }
QSpinBox* QualityBox(QDialog& dialog) { return dialog.findChild<QSpinBox*>(QStringLiteral("IDC_QUALITY")); }
QLineEdit* FileSizeBox(QDialog& dialog) { return dialog.findChild<QLineEdit*>(QStringLiteral("IDC_MAX_FILE_SIZE")); }

void VerifyControlsEnabled(QDialog& dialog, bool enabled) {
  QCOMPARE(SizeBox(dialog)->isEnabled(), enabled);
  QCOMPARE(FormatBox(dialog)->isEnabled(), enabled);
  QCOMPARE(QualityBox(dialog)->isEnabled(), enabled);
  QCOMPARE(FileSizeBox(dialog)->isEnabled(), enabled);
  QCOMPARE(Button(dialog, "IDC_ADD")->isEnabled(), enabled);
  QCOMPARE(Button(dialog, "IDC_KEEP_METADATA")->isEnabled(), enabled);
  QCOMPARE(Button(dialog, "IDC_STORE_PREFIX")->isEnabled(), enabled);
  QCOMPARE(Button(dialog, "IDC_STORE_FOLDER")->isEnabled(), enabled);
  QVERIFY(Button(dialog, "IDCANCEL")->isEnabled());
  QVERIFY(Button(dialog, "IDC_ON_TOP")->isEnabled());
}

// Runs `inspect` on the About box as soon as it is shown, then closes it with 确定.
void WhenAboutShows(const std::function<void(CAboutDlg&)>& inspect) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, inspect] {
    auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
    if (about == nullptr || !about->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    inspect(*about);
    Button(*about, "IDOK")->click();
  });
  poll->start(10);
}

QStringList ChildTexts(QWidget& widget) {
  QStringList texts;
  for (QLabel* label : widget.findChildren<QLabel*>())
    if (!label->text().isEmpty()) texts << label->text();
  return texts;
}

// Every control lies inside its window, shows its whole text, overlaps none of the controls
// beside it, and sits below the title of the group box it lies in.
void VerifyLayout(QWidget& window) {
  const auto name = [](QWidget* control) {
    return control->objectName() + " " + control->property("text").toString();
  };
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (!control->isVisibleTo(&window) || control->isWindow()) continue;
    // A spin box places its own line edit when it is first shown, within itself.
    if (qobject_cast<QAbstractSpinBox*>(control->parentWidget())) continue;
    const QRect inWindow(control->mapTo(&window, QPoint(0, 0)), control->size());
    QVERIFY2(window.rect().contains(inWindow), qPrintable(name(control) + " leaves the window"));
    if (auto* label = qobject_cast<QLabel*>(control); label && label->pixmap().isNull()) {
      // A label with a buddy shows its mnemonic underlined, without the &.
      const QString shown = label->buddy() ? QString(label->text()).remove(QLatin1Char('&')) : label->text();
      const QSize needed = label->fontMetrics().size(Qt::TextSingleLine, shown);
      QVERIFY2(needed.width() <= label->contentsRect().width(), qPrintable(name(control) + " is cut on the right"));
      QVERIFY2(needed.height() <= label->contentsRect().height() + 2, qPrintable(name(control) + " is cut below"));
    } else if (qobject_cast<QAbstractButton*>(control)) {
      QVERIFY2(control->sizeHint().width() <= control->width(), qPrintable(name(control) + " is cut on the right"));
    }
    QWidget* parent = control->parentWidget();
    for (QWidget* other : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (other != control && other->isVisibleTo(&window) && !other->isWindow() &&
          !qobject_cast<QGroupBox*>(other) && !qobject_cast<QGroupBox*>(control))
        QVERIFY2(!control->geometry().intersects(other->geometry()),
                 qPrintable(name(control) + " overlaps " + name(other)));
    if (auto* box = qobject_cast<QGroupBox*>(parent))
      QVERIFY2(control->y() >= box->fontMetrics().height(), qPrintable(name(control) + " covers the title of " + box->title()));
  }
}

// The texts a user reads on a widget and everything in it, menus and tooltips included.
QStringList ShownTexts(QWidget& window) {
  QStringList texts{window.windowTitle()};
  QList<QObject*> objects{&window};
  for (QObject* child : window.findChildren<QObject*>()) objects << child;
  for (QObject* object : objects) {
    if (auto* action = qobject_cast<QAction*>(object)) texts << action->text() << action->toolTip();
    if (auto* widget = qobject_cast<QWidget*>(object)) texts << widget->toolTip();
    if (auto* label = qobject_cast<QLabel*>(object)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(object)) texts << button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(object)) texts << edit->placeholderText();
    if (auto* box = qobject_cast<QGroupBox*>(object)) texts << box->title();
    if (auto* combo = qobject_cast<QComboBox*>(object))
      for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  }
  texts.removeAll(QString());
  return texts;
}

bool HasChinese(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x3000 && c.unicode() < 0xA000; }) ||
         text.contains(QChar(0xFF1A)) || text.contains(QChar(0xFF08));
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Settings go to a test folder of Qt's, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    CPixtrimApp::ConfigureApplication();
  }

  void init() {
    QSettings().clear();  // every test starts as a first start
    QVERIFY(folder_.isValid());
    dir_ = QDir(folder_.path());
    for (const QString& name : dir_.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
      QFileInfo entry(dir_.filePath(name));
      if (entry.isDir())
        QDir(entry.filePath()).removeRecursively();
      else
        QFile::remove(entry.filePath());
    }
  }

  void openState() {
    CPixtrimDlg dialog;
    QComboBox* size = SizeBox(dialog);
    QCOMPARE(size->currentText(), QStringLiteral("800"));
    QStringList items;
    for (int i = 0; i < size->count(); ++i) items << size->itemText(i);
    QCOMPARE(items, (QStringList{"1024", "600", "800"}));
    QVERIFY(size->isEditable());
    QVERIFY(Button(dialog, "IDC_STORE_FOLDER")->isChecked());
    QVERIFY(!Button(dialog, "IDC_STORE_PREFIX")->isChecked());
    QCOMPARE(dialog.Storage(), 1);
    QVERIFY(!Button(dialog, "IDC_ON_TOP")->isChecked());
    // The copies as their sources are, beside them, without metadata; the list of skipped
    // files only once there is one.
    QCOMPARE(FormatBox(dialog)->currentData().toString(), QString());
    QVERIFY(!Button(dialog, "IDC_KEEP_METADATA")->isChecked());
    QVERIFY(!Button(dialog, "IDC_STRIP_LOCATION")->isEnabled());
    QVERIFY(!Button(dialog, "IDC_STORE_OUTPUT")->isChecked());
    // The command line's defaults: quality 90, no file size bound, the exact read.
    QCOMPARE(QualityBox(dialog)->value(), 90);
    QCOMPARE(QualityBox(dialog)->minimum(), 1);
    QCOMPARE(QualityBox(dialog)->maximum(), 100);
    QVERIFY(FileSizeBox(dialog)->text().isEmpty());
    QVERIFY(!Button(dialog, "IDC_FAST")->isChecked());
    const BatchSettings settings = dialog.CurrentSettings();
    QCOMPARE(settings.options.quality, 90);
    QCOMPARE(settings.options.maxFileBytes, uint64_t(0));
    QVERIFY(!settings.options.fast);
    QVERIFY(!Button(dialog, "IDC_SHOW_LIST")->isVisibleTo(&dialog));
    QVERIFY(Status(dialog)->text().isEmpty());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(!(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Pixtrim（原图等比例）"));
    QVERIFY(!dialog.windowIcon().isNull());
    QVERIFY(!qobject_cast<QPushButton*>(Button(dialog, "IDCANCEL"))->autoDefault());
    QVERIFY(dialog.acceptDrops());
    // Else they take dropped files as text.
    for (QWidget* field : std::initializer_list<QWidget*>{size->lineEdit(), FileSizeBox(dialog),
                                                          QualityBox(dialog)->findChild<QLineEdit*>()})
      QVERIFY(!field->acceptDrops());

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(size->isAncestorOf(dialog.focusWidget()) || dialog.focusWidget() == size);
    // Tab goes from the size box through the folder's button, the copy options, the check box
    // and the buttons in that order; the radio buttons carry no tab stop, and the GPS entry
    // none while metadata is not kept.
    const QList<QWidget*> tabOrder = {Button(dialog, "IDC_CHOOSE_FOLDER"), FormatBox(dialog),
                                      QualityBox(dialog), FileSizeBox(dialog),
                                      Button(dialog, "IDC_KEEP_METADATA"), Button(dialog, "IDC_SHRINK_ONLY"),
                                      Button(dialog, "IDC_KEEP_DATE"), Button(dialog, "IDC_FIRST_FRAME"),
                                      Button(dialog, "IDC_FAST"), Button(dialog, "IDC_ON_TOP"),
                                      Button(dialog, "IDC_ADD"), Button(dialog, "IDCANCEL"), size};
    for (QWidget* next : tabOrder) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void layoutShowsEveryTextWhole_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("Chinese") << "zh_CN";
    QTest::newRow("English") << "en_US";
  }

  // In either language, with every option on and a folder chosen, after a batch that skipped
  // files (the list's button shows).
  void layoutShowsEveryTextWhole() {
    QFETCH(QString, locale);
    const CWindowLanguage language{QLocale(locale)};
    CPixtrimDlg dialog;
    VerifyLayout(dialog);
    dialog.SetFolderPicker([](QWidget*, const QString&) { return QStringLiteral("/home/someone/Pictures/for the web"); });
    Button(dialog, "IDC_CHOOSE_FOLDER")->click();
    for (QCheckBox* option : {Check(dialog, "IDC_KEEP_METADATA"), Check(dialog, "IDC_STRIP_LOCATION"),
                              Check(dialog, "IDC_SHRINK_ONLY"), Check(dialog, "IDC_KEEP_DATE"),
                              Check(dialog, "IDC_FIRST_FRAME"), Check(dialog, "IDC_FAST")})
      option->setChecked(true);
    QualityBox(dialog)->setValue(100);
    FileSizeBox(dialog)->setText(QStringLiteral("500K"));
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"gone.jpg"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QVERIFY(Button(dialog, "IDC_SHOW_LIST")->isVisibleTo(&dialog));
    VerifyLayout(dialog);
    CAboutDlg about(&dialog);
    VerifyLayout(about);
  }

  // Under a Chinese locale the texts as written; under any other, English (the translation
  // of that language when there is one), Qt's own buttons with them.
  void languageFollowsTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("texts");  // title, format label, add button, first format, About's version, OK
    const QString version = QStringLiteral(PIXTRIM_VERSION);
    const QStringList chinese{"Pixtrim（原图等比例）", "格式(&F)：", "添加图片(&P)…", "与原图相同",
                              "Pixtrim，" + version + " 版", "确定"};
    const QStringList english{"Pixtrim (proportions kept)", "&Format:", "Add &pictures…", "Same as the source",
                              "Pixtrim, version " + version, "OK"};
    QTest::newRow("zh_CN") << "zh_CN" << chinese;
    QTest::newRow("zh_TW") << "zh_TW" << chinese;
    QTest::newRow("en_US") << "en_US" << english;
    QTest::newRow("C") << "C" << english;
    QTest::newRow("de_DE: no German yet") << "de_DE" << english;
  }

  void languageFollowsTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QStringList, texts);
    const CWindowLanguage language{QLocale(locale)};
    CPixtrimDlg dialog;
    CAboutDlg about(&dialog);
    auto* formatLabel = qobject_cast<QLabel*>(dialog.findChild<QComboBox*>(QStringLiteral("IDC_FORMAT"))->parentWidget()
                                                  ->findChildren<QLabel*>().value(0));
    QVERIFY(formatLabel != nullptr);
    const QStringList shown{dialog.windowTitle(), formatLabel->text(), Button(dialog, "IDC_ADD")->text(),
                            dialog.findChild<QComboBox*>(QStringLiteral("IDC_FORMAT"))->itemText(0),
                            ChildTexts(about).value(0), Button(about, "IDOK")->text()};
    QCOMPARE(shown, texts);
  }

  // Every text of the window, its menus, the About box and a batch's result is translated:
  // none is left in Chinese under English.
  void nothingIsLeftInChineseUnderEnglish() {
    const CWindowLanguage language{QLocale(QStringLiteral("en_US"))};
    WriteJpeg(dir_.filePath("a.jpg"), 200, 100);
    CPixtrimDlg dialog;
    dialog.SetFolderPicker([&](QWidget*, const QString&) { return dir_.filePath("out"); });
    QVERIFY(dir_.mkdir("out"));
    Button(dialog, "IDC_CHOOSE_FOLDER")->click();
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg", "notes.xyz", "gone.jpg"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), QStringLiteral("1 done, 2 skipped, 3 in all"));
    CAboutDlg about(&dialog);
    CFileListDlg list(&dialog, QStringLiteral("list"), dialog.ListedFiles());
    for (QWidget* window : std::initializer_list<QWidget*>{&dialog, &about, &list})
      for (const QString& text : ShownTexts(*window)) QVERIFY2(!HasChinese(text), qPrintable(text));
    SizeBox(dialog)->setEditText(QStringLiteral("5"));
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QCOMPARE(Status(dialog)->text(), QStringLiteral("Nothing done: a size is like 800, 50%, 1920x1080 or 800,1600"));
  }

  void chineseTextsHaveGlyphs() {
    CPixtrimDlg dialog;
    for (QLabel* label : dialog.findChildren<QLabel*>())
      for (const QChar c : label->text())
        QVERIFY2(label->fontMetrics().inFontUcs4(c.unicode()) || c.unicode() < 0x80 || c == QChar(0x3000),
                 qPrintable(QStringLiteral("no glyph for ") + c));
  }

  void drop_data() {
    QTest::addColumn<QString>("sizeText");
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("copies");   // under 800/, each 800 x 400
    QTest::addColumn<QStringList>("skipped");  // listed in the status line's tooltip

    QTest::newRow("empty size text") << QString() << QStringList{"a.jpg", "b.jpg"} << QString() << QStringList{}
                                     << QStringList{};
    // Nothing is done, and the status line says why instead of counting the files.
    QTest::newRow("size 10, three items") << QStringLiteral("10") << QStringList{"a.jpg", "b.jpg", "c.jpg"}
                                          << kNoSize << QStringList{} << QStringList{};
    QTest::newRow("letters") << QStringLiteral("abc") << QStringList{"a.jpg"} << kNoSize << QStringList{}
                             << QStringList{};
    QTest::newRow("all written") << QStringLiteral("800") << QStringList{"a.jpg", "b.jpg", "c.jpg"}
                                 << QStringLiteral("处理了 3 个文件") << QStringList{"a.jpg", "b.jpg", "c.jpg"}
                                 << QStringList{};
    QTest::newRow("one unrecognised extension")
        << QStringLiteral("800") << QStringList{"a.jpg", "notes.xyz", "b.JPG"}
        << QStringLiteral("完成 2 个，跳过 1 个，共 3 个") << QStringList{"a.jpg", "b.JPG"} << QStringList{"notes.xyz"};
    QTest::newRow("a folder stands for its pictures")
        << QStringLiteral("800") << QStringList{"album", "a.jpg"} << QStringLiteral("处理了 2 个文件")
        << QStringList{"a.jpg"} << QStringList{};
    QTest::newRow("a damaged picture and a missing one")
        << QStringLiteral("800") << QStringList{"broken.jpg", "a.jpg", "gone.jpg"}
        << QStringLiteral("完成 1 个，跳过 2 个，共 3 个") << QStringList{"a.jpg"}
        << QStringList{"broken.jpg", "gone.jpg"};
    QTest::newRow("a picture cut short: its copy is written and it is named")
        << QStringLiteral("800") << QStringList{"a.jpg", "cut.jpg"} << QStringLiteral("完成 2 个（1 个已损坏），共 2 个")
        << QStringList{"a.jpg", "cut.jpg"} << QStringList{"cut.jpg"};
    QTest::newRow("damaged and skipped")
        << QStringLiteral("800") << QStringList{"a.jpg", "cut.jpg", "notes.xyz"}
        << QStringLiteral("完成 2 个（1 个已损坏），跳过 1 个，共 3 个") << QStringList{"a.jpg", "cut.jpg"}
        << QStringList{"cut.jpg", "notes.xyz"};
    // Only what the command line's --size takes: no leading digits of a longer text.
    QTest::newRow("typed size with trailing text")
        << QStringLiteral("800px") << QStringList{"a.jpg"} << kNoSize << QStringList{} << QStringList{};
  }

  void drop() {
    QFETCH(QString, sizeText);
    QFETCH(QStringList, dropped);
    QFETCH(QString, status);
    QFETCH(QStringList, copies);
    QFETCH(QStringList, skipped);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "b.JPG"}) WriteJpeg(dir_.filePath(name), 200, 100);
    QFile notes(dir_.filePath("notes.xyz"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    QFile broken(dir_.filePath("broken.jpg"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("\xFF\xD8\xFF\xE0 not a photo after all");
    broken.close();
    QVERIFY(dir_.mkdir("album"));
    WriteJpeg(dir_.filePath("album/c.jpg"), 200, 100);
    QFile whole(dir_.filePath("a.jpg"));
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    QFile cut(dir_.filePath("cut.jpg"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(bytes.left(bytes.size() * 9 / 10));
    cut.close();
    const QStringList before = dir_.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    CPixtrimDlg dialog;
    SizeBox(dialog)->setEditText(sizeText);
    QVERIFY(DropOn(dialog, FileUrls(dir_, dropped)));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);

    QCOMPARE(Status(dialog)->text(), status);
    // Room for three-digit counts, the longest text there is.
    QString longest = status;
    longest.replace(QRegularExpression(QStringLiteral("\\d+")), QStringLiteral("999"));
    QVERIFY2(Status(dialog)->fontMetrics().horizontalAdvance(longest) <= Status(dialog)->contentsRect().width(),
             qPrintable(longest));
    // One line per skipped file, in drop order: its path and why it was skipped.
    const QStringList lines = Status(dialog)->toolTip().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), skipped.size());
    for (qsizetype i = 0; i < skipped.size(); ++i) {
      const QString start = dir_.filePath(skipped[i]) + QStringLiteral(": ");
      // The kind of failure in Chinese, then the reader's own text.
      const qsizetype kindEnd = lines[i].indexOf(QStringLiteral("："), start.size());
      QVERIFY2(lines[i].startsWith(start) && kindEnd > start.size() && lines[i].size() > kindEnd + 1,
               qPrintable(lines[i]));
    }
    const QDir copyFolder(dir_.filePath("800"));
    const QStringList made = copyFolder.exists() ? copyFolder.entryList(QDir::Files) : QStringList{};
    QCOMPARE(made, copies);
    for (const QString& copy : copies) QCOMPARE(JpegSize(copyFolder.filePath(copy)), QSize(800, 400));
    QStringList after = dir_.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    after.removeAll("800");
    QCOMPARE(after, before);  // sources untouched, nothing else made
  }

  // What the pixtrim command hands over: named settings replace the window's own, files are
  // a drop.
  void launchArguments() {
    const WindowLaunch plain = ParseWindowArguments({"pixtrim-window"});
    QVERIFY(!plain.sizeText && !plain.storage && plain.files.isEmpty());
    const WindowLaunch named = ParseWindowArguments(
        {"pixtrim-window", "--size", "1024", "--prefix", "--to", "webp", "--", "a.jpg", "--b.jpg"});
    QCOMPARE(named.sizeText, std::optional<QString>(QStringLiteral("1024")));
    QCOMPARE(named.toExtension, std::optional<QString>(QStringLiteral("webp")));
    QCOMPARE(named.storage, std::optional<StorageChoice>(StorageChoice::Prefix));
    QCOMPARE(named.files, (QStringList{"a.jpg", "--b.jpg"}));

    CPixtrimDlg dialog;
    dialog.ApplyLaunch(named);
    QCOMPARE(SizeBox(dialog)->currentText(), QStringLiteral("1024"));
    QVERIFY(Button(dialog, "IDC_STORE_PREFIX")->isChecked());
    QCOMPARE(dialog.Storage(), 0);
    QCOMPARE(FormatBox(dialog)->currentText(), QStringLiteral("WebP"));
  }

  void dropsWithoutLocalFilesAreRefused() {
    CPixtrimDlg dialog;
    QVERIFY(!DropOn(dialog, {QUrl(QStringLiteral("https://example.org/a.jpg"))}));
    QMimeData text;
    text.setText(QStringLiteral("/tmp/a.jpg"));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    QVERIFY(!enter.isAccepted());
  }

  void storageChoiceIsReadAtEachDrop() {
    WriteJpeg(dir_.filePath("a.jpg"), 100, 200);
    CPixtrimDlg dialog;
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg", "notes.xyz"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(JpegSize(dir_.filePath("800/a.jpg")), QSize(400, 800));
    QCOMPARE(Status(dialog)->text(), QStringLiteral("完成 1 个，跳过 1 个，共 2 个"));

    Button(dialog, "IDC_STORE_PREFIX")->click();
    SizeBox(dialog)->setCurrentIndex(SizeBox(dialog)->findText("600"));
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QCOMPARE(Status(dialog)->toolTip(), QString());  // the last drop's skipped files are gone
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), kOneFile);
    QCOMPARE(dialog.Storage(), 0);
    QCOMPARE(JpegSize(dir_.filePath("600_a.jpg")), QSize(300, 600));
    QVERIFY(!QFile::exists(dir_.filePath("600")));

    // The status line is cleared at the start of every drop, also when nothing follows.
    SizeBox(dialog)->setEditText(QString());
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QVERIFY(Status(dialog)->text().isEmpty());
  }

  // A big drop goes to worker threads: the drop returns at once, the window keeps answering
  // and shows how far the batch has come, takes no second drop, and ends with the count.
  void bigDropRunsBesideTheWindow() {
    const QStringList pictures = WritePictures(dir_, 200);
    const int workers = AvailableCores();
    HeldFiles held(dir_, workers);  // one for every worker, so the batch waits at the end
    QCOMPARE(held.Names().size(), workers);
    const int total = int(pictures.size()) + workers;
    CPixtrimDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto unblock = qScopeGuard([&] { held.ReleaseUntilIdle(dialog); });
    QSignalSpy finished(&dialog, &CPixtrimDlg::BatchFinished);
    SizeBox(dialog)->setEditText(QStringLiteral("100"));

    QVERIFY(DropOn(dialog, FileUrls(dir_, pictures + held.Names())));
    QVERIFY(dialog.IsRunning());
    QCOMPARE(Status(dialog)->text(), Progress(0, total));
    VerifyControlsEnabled(dialog, false);
    QCOMPARE(dialog.cursor().shape(), Qt::BusyCursor);

    // Every picture done and every worker waiting on a held file.
    QTRY_COMPARE_WITH_TIMEOUT(Status(dialog)->text(), Progress(int(pictures.size()), total), kLongWait);
    QVERIFY(!DropOn(dialog, FileUrls(dir_, {"p000.jpg"})));
    QTest::keyClick(&dialog, Qt::Key_Return);  // Enter would abandon the batch
    QVERIFY(dialog.isVisible());
    QCOMPARE(finished.count(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(held.Released(workers), kLongWait);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(Status(dialog)->text(), QStringLiteral("处理了 %1 个文件").arg(total));
    QCOMPARE(Status(dialog)->toolTip(), QString());
    VerifyControlsEnabled(dialog, true);
    QCOMPARE(dialog.cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(FilesIn(dir_.filePath("100")), Sorted(pictures + held.Names()));
  }

  void stopMidRun_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << "esc";
    QTest::newRow("the 关闭 button") << "close-button";
    QTest::newRow("the close box") << "close-box";
  }

  // A stop ends the files in work without their copies, starts no other, and the window
  // stays; the same gesture with nothing running closes it.
  void stopMidRun() {
    QFETCH(QString, how);
    const QStringList pictures = WritePictures(dir_, 20);
    const int workers = AvailableCores();
    HeldFiles held(dir_, workers + 2);  // two are still waiting to start when the stop comes
    QCOMPARE(held.Names().size(), workers + 2);
    const int total = int(pictures.size()) + workers + 2;
    CPixtrimDlg dialog;
    dialog.setResult(-1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto unblock = qScopeGuard([&] { held.ReleaseUntilIdle(dialog); });
    SizeBox(dialog)->setEditText(QStringLiteral("100"));
    const auto stop = [&] {
      if (how == "esc") QTest::keyClick(&dialog, Qt::Key_Escape);
      if (how == "close-button") QTest::mouseClick(Button(dialog, "IDCANCEL"), Qt::LeftButton);
      if (how == "close-box") dialog.close();
    };

    QVERIFY(DropOn(dialog, FileUrls(dir_, pictures + held.Names())));
    QTRY_COMPARE_WITH_TIMEOUT(Status(dialog)->text(), Progress(int(pictures.size()), total), kLongWait);
    stop();
    QVERIFY(dialog.isVisible());
    stop();  // while the files in work end
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.IsRunning());

    QTRY_VERIFY_WITH_TIMEOUT(held.Released(workers), kLongWait);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), QStringLiteral("已停止：完成 %1/%2 个文件").arg(pictures.size()).arg(total));
    VerifyControlsEnabled(dialog, true);
    // Whole copies of what was finished, no temporary file, nothing of the files stopped in
    // work or not started.
    const QString copies = dir_.filePath("100");
    QCOMPARE(FilesIn(copies), Sorted(pictures));
    for (const QString& name : pictures) QCOMPARE(JpegSize(copies + "/" + name), QSize(100, 75));

    stop();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }

  void statusLineFillShowsTheFraction_data() {
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::newRow("nothing yet") << 0 << 8;
    QTest::newRow("a quarter") << 2 << 8;
    QTest::newRow("three quarters") << 6 << 8;
    QTest::newRow("all") << 8 << 8;
    QTest::newRow("no total") << 3 << 0;
  }

  void statusLineFillShowsTheFraction() {
    QFETCH(int, done);
    QFETCH(int, total);
    CPixtrimDlg dialog;
    CStatusLine* line = Status(dialog);
    const QImage plain = line->grab().toImage();
    line->SetProgress(size_t(done), size_t(total));
    const QImage image = line->grab().toImage();
    const QRect inside = line->contentsRect();
    const double fraction = total == 0 ? 0.0 : double(done) / total;
    for (int step = 0; step < 8; ++step) {
      const double at = (step + 0.5) / 8;
      const QPoint point(inside.left() + int(inside.width() * at), inside.center().y());
      const bool filled = image.pixel(point) != plain.pixel(point);
      QVERIFY2(filled == (at < fraction), qPrintable(QStringLiteral("at %1").arg(at)));
    }
    line->ClearProgress();
    QCOMPARE(line->grab().toImage(), plain);
  }

  void keepOnTopKeepsTheSameWindowInPlace() {
    CPixtrimDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect geometry = dialog.geometry();
    const WId id = dialog.winId();
    QWindow* window = dialog.windowHandle();
    for (const bool onTop : {true, false}) {
      QTest::mouseClick(Button(dialog, "IDC_ON_TOP"), Qt::LeftButton);
      QCOMPARE(Button(dialog, "IDC_ON_TOP")->isChecked(), onTop);
      QCOMPARE(bool(dialog.windowFlags() & Qt::WindowStaysOnTopHint), onTop);
      QCOMPARE(bool(window->flags() & Qt::WindowStaysOnTopHint), onTop);
      QCOMPARE(dialog.windowHandle(), window);
      QCOMPARE(dialog.winId(), id);
      QCOMPARE(dialog.geometry(), geometry);
      QVERIFY(dialog.isVisible());
    }
  }

  void closing_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("Enter on the check box") << "enter-check" << int(QDialog::Accepted);
    QTest::newRow("Esc in the size box") << "esc-size" << int(QDialog::Rejected);
    QTest::newRow("Esc on the check box") << "esc-check" << int(QDialog::Rejected);
    QTest::newRow("the 关闭 button") << "close-button" << int(QDialog::Rejected);
    QTest::newRow("Enter on the 关闭 button") << "enter-close-button" << int(QDialog::Rejected);
    QTest::newRow("the close box") << "close-box" << int(QDialog::Rejected);
  }

  void closing() {
    QFETCH(QString, how);
    QFETCH(int, result);
    CPixtrimDlg dialog;
    dialog.setResult(-1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QWidget* sizeEdit = SizeBox(dialog)->lineEdit();
    QWidget* check = Button(dialog, "IDC_ON_TOP");
    if (how == "esc-size") QTest::keyClick(sizeEdit, Qt::Key_Escape);
    if (how == "enter-check" || how == "esc-check") {
      check->setFocus();
      QTest::keyClick(check, how == "enter-check" ? Qt::Key_Return : Qt::Key_Escape);
      QVERIFY(!Button(dialog, "IDC_ON_TOP")->isChecked());
    }
    if (how == "close-button") QTest::mouseClick(Button(dialog, "IDCANCEL"), Qt::LeftButton);
    if (how == "enter-close-button") {
      Button(dialog, "IDCANCEL")->setFocus();
      QTest::keyClick(Button(dialog, "IDCANCEL"), Qt::Key_Return);
    }
    if (how == "close-box") dialog.close();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
  }

  // Enter confirms a typed size: the window stays open and the next drop takes that size.
  void enterInTheSizeBoxKeepsTheWindowOpen() {
    WriteJpeg(dir_.filePath("a.jpg"), 200, 100);
    CPixtrimDlg dialog;
    dialog.setResult(-1);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QLineEdit* sizeEdit = SizeBox(dialog)->lineEdit();
    sizeEdit->selectAll();
    QTest::keyClicks(sizeEdit, QStringLiteral("1024"));
    QTest::keyClick(sizeEdit, Qt::Key_Return);
    QTest::keyClick(sizeEdit, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), -1);
    QCOMPARE(SizeBox(dialog)->currentText(), QStringLiteral("1024"));
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(JpegSize(dir_.filePath("1024/a.jpg")), QSize(1024, 512));
    // The same in the quality and the file size boxes.
    QualityBox(dialog)->setFocus();
    QualityBox(dialog)->selectAll();
    QTest::keyClicks(QualityBox(dialog), QStringLiteral("75"));
    QTest::keyClick(QualityBox(dialog), Qt::Key_Return);
    FileSizeBox(dialog)->setFocus();
    QTest::keyClicks(FileSizeBox(dialog), QStringLiteral("2M"));
    QTest::keyClick(FileSizeBox(dialog), Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), -1);
    QCOMPARE(dialog.CurrentSettings().options.quality, 75);
    QCOMPARE(dialog.CurrentSettings().options.maxFileBytes, uint64_t(2 << 20));
  }

  // The size text, the storage choice, the copy options and keep-on-top come back at the next
  // start, however the window was closed; settings named on the command line go over them.
  void settingsAreRemembered() {
    {
      CPixtrimDlg dialog;
      dialog.show();
      QVERIFY(QTest::qWaitForWindowActive(&dialog));
      SizeBox(dialog)->setEditText(QStringLiteral("640"));
      Button(dialog, "IDC_STORE_PREFIX")->click();
      Button(dialog, "IDC_ON_TOP")->click();
      Button(dialog, "IDC_FIRST_FRAME")->click();
      Button(dialog, "IDC_FAST")->click();
      QualityBox(dialog)->setValue(75);
      FileSizeBox(dialog)->setText(QStringLiteral("700K"));
      FormatBox(dialog)->setCurrentIndex(FormatBox(dialog)->findData(QStringLiteral("heic")));
      dialog.SetFolderPicker([&](QWidget*, const QString&) { return dir_.path(); });
      Button(dialog, "IDC_CHOOSE_FOLDER")->click();
      QTest::keyClick(Button(dialog, "IDC_ON_TOP"), Qt::Key_Escape);
      QVERIFY(!dialog.isVisible());
    }
    {
      CPixtrimDlg dialog;
      QCOMPARE(SizeBox(dialog)->currentText(), QStringLiteral("640"));
      QVERIFY(Button(dialog, "IDC_STORE_OUTPUT")->isChecked());
      QCOMPARE(dialog.OutputFolder(), dir_.path());
      QCOMPARE(FormatBox(dialog)->currentText(), QStringLiteral("HEIC"));
      QVERIFY(Button(dialog, "IDC_ON_TOP")->isChecked());
      QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
      QVERIFY(Button(dialog, "IDC_FIRST_FRAME")->isChecked());
      QVERIFY(Button(dialog, "IDC_FAST")->isChecked());
      QCOMPARE(QualityBox(dialog)->value(), 75);
      QCOMPARE(FileSizeBox(dialog)->text(), QStringLiteral("700K"));
      const ShrinkOptions options = dialog.CurrentSettings().options;
      QVERIFY(options.firstFrame && options.fast);
      QCOMPARE(options.quality, 75);
      QCOMPARE(options.maxFileBytes, uint64_t(700 * 1024));
      WindowLaunch launch;
      launch.sizeText = QStringLiteral("1024");
      launch.storage = StorageChoice::SubFolder;
      dialog.ApplyLaunch(launch);
      QCOMPARE(SizeBox(dialog)->currentText(), QStringLiteral("1024"));
      QCOMPARE(dialog.Storage(), 1);
    }
  }

  // A quality setting edited by hand is brought within 1..100; one that is no
  // number is the default, not the lowest quality.
  void rememberedQualityIsKeptInRange_data() {
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<int>("quality");
    QTest::newRow("within") << "75" << 75;
    QTest::newRow("above") << "250" << 100;
    QTest::newRow("below") << "-3" << 1;
    QTest::newRow("no number") << "best" << 90;
  }

  void rememberedQualityIsKeptInRange() {
    QFETCH(QString, remembered);
    QFETCH(int, quality);
    QSettings().setValue(QStringLiteral("window/quality"), remembered);
    CPixtrimDlg dialog;
    QCOMPARE(dialog.CurrentSettings().options.quality, quality);
  }

  // The options in view shape the copies of the next drop: their format and their folder.
  void copyOptionsShapeTheCopies_data() {
    QTest::addColumn<QString>("format");      // the extension chosen; empty: as the source
    QTest::addColumn<bool>("outputFolder");   // every copy into the chosen folder
    QTest::addColumn<QString>("copy");        // where the copy of a.png is
    QTest::addColumn<int>("type");
    QTest::newRow("defaults: as the source, beside it") << "" << false << "800/a.png" << type_id::kPng;
    QTest::newRow("JPEG beside it") << "jpg" << false << "800/a.jpg" << type_id::kJpeg;
    QTest::newRow("WebP into a folder") << "webp" << true << "chosen/a.webp" << type_id::kWebp;
    QTest::newRow("AVIF") << "avif" << false << "800/a.avif" << type_id::kAvif;
  }

  void copyOptionsShapeTheCopies() {
    QFETCH(QString, format);
    QFETCH(bool, outputFolder);
    QFETCH(QString, copy);
    QFETCH(int, type);
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(image.save(dir_.filePath("a.png"), "PNG"));
    QVERIFY(dir_.mkdir("chosen"));
    CPixtrimDlg dialog;
    FormatBox(dialog)->setCurrentIndex(FormatBox(dialog)->findData(format));
    if (outputFolder) {
      dialog.SetFolderPicker([&](QWidget*, const QString&) { return dir_.filePath("chosen"); });
      Button(dialog, "IDC_STORE_OUTPUT")->click();  // no folder yet: it asks for one
      QVERIFY(Button(dialog, "IDC_STORE_OUTPUT")->isChecked());
      QVERIFY(Button(dialog, "IDC_STORE_OUTPUT")->text().contains(QStringLiteral("chosen")));
    }
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.png"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), kOneFile);
    QCOMPARE(PictureSize(dir_.filePath(copy), type), QSize(800, 400));
  }

  // The file size box takes what the command line's --max-file-size takes, around spaces too;
  // empty is no bound. Anything else runs nothing, and the status line says what it takes.
  void fileSizeBoxTakesTheCommandLinesForms_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qulonglong>("bound");  // 0: none; ignored when refused
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty: no bound") << "" << qulonglong(0) << false;
    QTest::newRow("spaces only: no bound") << "  " << qulonglong(0) << false;
    QTest::newRow("kilobytes, around spaces") << " 500k " << qulonglong(500 * 1024) << false;
    QTest::newRow("megabytes") << "2MB" << qulonglong(2 << 20) << false;
    QTest::newRow("bytes") << "123456" << qulonglong(123456) << false;
    QTest::newRow("a fraction") << "1.5M" << qulonglong(0) << true;
    QTest::newRow("nought") << "0" << qulonglong(0) << true;
    QTest::newRow("a unit only") << "K" << qulonglong(0) << true;
    QTest::newRow("a space inside") << "500 K" << qulonglong(0) << true;
  }

  void fileSizeBoxTakesTheCommandLinesForms() {
    QFETCH(QString, typed);
    QFETCH(qulonglong, bound);
    QFETCH(bool, refused);
    WriteJpeg(dir_.filePath("a.jpg"), 200, 100);
    CPixtrimDlg dialog;
    // The status line of an earlier batch does not stay.
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"gone.jpg"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QVERIFY(Button(dialog, "IDC_SHOW_LIST")->isVisibleTo(&dialog));
    FileSizeBox(dialog)->setText(typed);
    if (!refused) QCOMPARE(dialog.CurrentSettings().options.maxFileBytes, uint64_t(bound));
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), refused ? kNoFileSizeBound : kOneFile);
    QCOMPARE(QFileInfo::exists(dir_.filePath("800/a.jpg")), !refused);
    QVERIFY(!Button(dialog, "IDC_SHOW_LIST")->isVisibleTo(&dialog));
    QVERIFY(Status(dialog)->toolTip().isEmpty());
    QVERIFY(Status(dialog)->fontMetrics().horizontalAdvance(Status(dialog)->text()) <=
            Status(dialog)->contentsRect().width());
  }

  // The quality and the file size bound reach the writer: a lower quality makes a smaller
  // copy, and a bound below the copy's size brings it within.
  void qualityAndFileSizeShapeTheCopies() {
    WriteJpeg(dir_.filePath("a.jpg"), 200, 100);
    CPixtrimDlg dialog;
    const auto copyBytes = [&](int quality, const QString& bound) -> qint64 {
      QualityBox(dialog)->setValue(quality);
      FileSizeBox(dialog)->setText(bound);
      if (!DropOn(dialog, FileUrls(dir_, {"a.jpg"}))) return -1;
      if (!QTest::qWaitFor([&] { return !dialog.IsRunning(); }, kLongWait)) return -1;
      if (JpegSize(dir_.filePath("800/a.jpg")) != QSize(800, 400)) return -1;
      return QFileInfo(dir_.filePath("800/a.jpg")).size();
    };
    const qint64 best = copyBytes(100, QString());
    const qint64 low = copyBytes(20, QString());
    QVERIFY2(low > 0 && low < best * 3 / 4, qPrintable(QStringLiteral("%1 against %2").arg(low).arg(best)));
    const qint64 bound = (low + best) / 2;
    const qint64 within = copyBytes(100, QString::number(bound));
    QVERIFY2(within > 0 && within <= bound, qPrintable(QStringLiteral("%1 for %2").arg(within).arg(bound)));
  }

  // The size box takes the command line's size forms, one copy per size of a list; with
  // "shrink only" a picture within the size keeps its own; a dropped folder's copies keep
  // their sub-folders in the chosen folder, and an earlier run's copies are not shrunk again.
  void sizeFormsAndFolderTrees_data() {
    QTest::addColumn<QString>("sizeText");
    QTest::addColumn<bool>("shrinkOnly");
    QTest::addColumn<bool>("outputFolder");  // every copy into dir/out
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QStringList>("copies");  // path=widthxheight
    QTest::addColumn<QString>("status");
    QTest::newRow("a percentage and a box") << "50%, 150x150" << false << false << QStringList{"a.jpg"}
                                            << QStringList{"50%/a.jpg=100x50", "150x150/a.jpg=150x75"} << kOneFile;
    QTest::newRow("shrink only") << "400" << true << false << QStringList{"a.jpg"}
                                 << QStringList{"400/a.jpg=200x100"} << QStringLiteral("处理了 1 个文件（1 个未放大）");
    QTest::newRow("a dated tree into one folder")
        << "100" << false << true << QStringList{"shoot"} << QStringList{"out/shoot/2024/07/a.jpg=100x50"} << kOneFile;
  }

  void sizeFormsAndFolderTrees() {
    QFETCH(QString, sizeText);
    QFETCH(bool, shrinkOnly);
    QFETCH(bool, outputFolder);
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, copies);
    QFETCH(QString, status);
    WriteJpeg(dir_.filePath("a.jpg"), 200, 100);
    QVERIFY(dir_.mkpath("shoot/2024/07/100") && dir_.mkdir("out"));
    WriteJpeg(dir_.filePath("shoot/2024/07/a.jpg"), 200, 100);
    WriteJpeg(dir_.filePath("shoot/2024/07/100/a.jpg"), 100, 50);  // an earlier run's copy
    CPixtrimDlg dialog;
    SizeBox(dialog)->setEditText(sizeText);
    Check(dialog, "IDC_SHRINK_ONLY")->setChecked(shrinkOnly);
    if (outputFolder) {
      dialog.SetFolderPicker([&](QWidget*, const QString&) { return dir_.filePath("out"); });
      Button(dialog, "IDC_STORE_OUTPUT")->click();
    }
    QVERIFY(DropOn(dialog, FileUrls(dir_, dropped)));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), status);
    for (const QString& copy : copies) {
      const QStringList parts = copy.split('=');
      const QStringList size = parts[1].split('x');
      QCOMPARE(JpegSize(dir_.filePath(parts[0])), QSize(size[0].toInt(), size[1].toInt()));
    }
    QVERIFY(!QFileInfo::exists(dir_.filePath("shoot/2024/07/100/100")));
  }

  // A cancelled folder choice leaves the storage as it was; a chosen one is kept when
  // another storage is picked, for the next time.
  void outputFolderChoice() {
    CPixtrimDlg dialog;
    QString answer;
    dialog.SetFolderPicker([&](QWidget*, const QString&) { return answer; });
    Button(dialog, "IDC_STORE_PREFIX")->click();
    Button(dialog, "IDC_STORE_OUTPUT")->click();
    QVERIFY(Button(dialog, "IDC_STORE_PREFIX")->isChecked());
    QCOMPARE(dialog.CurrentSettings().outputFolder, std::string());
    answer = dir_.path();
    Button(dialog, "IDC_CHOOSE_FOLDER")->click();
    QCOMPARE(dialog.CurrentSettings().outputFolder, dir_.path().toStdString());
    QCOMPARE(Button(dialog, "IDC_STORE_OUTPUT")->toolTip(), dir_.path());
    Button(dialog, "IDC_STORE_FOLDER")->click();
    QCOMPARE(dialog.CurrentSettings().outputFolder, std::string());
    QCOMPARE(dialog.CurrentSettings().storage, StorageChoice::SubFolder);
    answer.clear();
    Button(dialog, "IDC_STORE_OUTPUT")->click();  // the folder is known: nothing is asked
    QCOMPARE(dialog.CurrentSettings().outputFolder, dir_.path().toStdString());
  }

  // The check boxes and the context menu's entries are one setting; GPS can be left out
  // only while metadata is kept.
  void metadataCheckBoxesFollowTheMenu() {
    CPixtrimDlg dialog;
    Check(dialog, "IDC_KEEP_METADATA")->click();
    QVERIFY(MenuEntry(dialog, "ID_KEEP_METADATA")->isChecked());
    QVERIFY(Button(dialog, "IDC_STRIP_LOCATION")->isEnabled());
    MenuEntry(dialog, "ID_STRIP_LOCATION")->trigger();
    QVERIFY(Check(dialog, "IDC_STRIP_LOCATION")->isChecked());
    QVERIFY(dialog.CurrentSettings().options.stripLocation);
    MenuEntry(dialog, "ID_KEEP_METADATA")->trigger();
    QVERIFY(!Check(dialog, "IDC_KEEP_METADATA")->isChecked());
    QVERIFY(!Button(dialog, "IDC_STRIP_LOCATION")->isEnabled());
    const BatchSettings settings = dialog.CurrentSettings();
    QVERIFY(!settings.options.keepMetadata && !settings.options.stripLocation);
  }

  // Files in without dragging: the pictures or the folder chosen are a drop; a cancelled
  // dialog does nothing. The shortcuts open the same dialogs.
  void addPictures() {
    QVERIFY(dir_.mkdir("phone"));
    WriteJpeg(dir_.filePath("phone/IMG 1.jpg"), 200, 100);
    WriteJpeg(dir_.filePath("b.jpg"), 200, 100);
    CPixtrimDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QList<PickWhat> asked;
    QStringList answer;
    dialog.SetFilePicker([&](QWidget*, PickWhat what, const QString&) {
      asked << what;
      return answer;
    });
    QTest::keySequence(&dialog, QKeySequence::Open);
    QCOMPARE(asked, QList<PickWhat>{PickWhat::Files});
    QVERIFY(!dialog.IsRunning() && Status(dialog)->text().isEmpty());

    answer = {dir_.filePath("phone")};
    QTest::keySequence(&dialog, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    QCOMPARE(asked.last(), PickWhat::Folder);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(JpegSize(dir_.filePath("phone/800/IMG 1.jpg")), QSize(800, 400));

    answer = {dir_.filePath("b.jpg")};
    MenuEntry(dialog, "ID_ADD_FILES")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(JpegSize(dir_.filePath("800/b.jpg")), QSize(800, 400));
    QCOMPARE(Status(dialog)->text(), kOneFile);
  }

  // The tooltip names the first 30 skipped files; the list behind the button names them all
  // and copies them.
  void theWholeListOfSkippedFiles() {
    QStringList names;
    for (int i = 0; i < 35; ++i) names << QStringLiteral("gone %1.jpg").arg(i);
    CPixtrimDlg dialog;
    QVERIFY(DropOn(dialog, FileUrls(dir_, names)));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    const QStringList tooltip = Status(dialog)->toolTip().split('\n');
    QCOMPARE(tooltip.size(), 31);
    QVERIFY2(tooltip.last().contains(QStringLiteral("还有 5 个")), qPrintable(tooltip.last()));
    QCOMPARE(dialog.ListedFiles().size(), 35);
    QVERIFY(Button(dialog, "IDC_SHOW_LIST")->isVisibleTo(&dialog));
    bool seen = false;
    QTimer::singleShot(20, [&] {
      auto* list = qobject_cast<CFileListDlg*>(QApplication::activeModalWidget());
      QVERIFY(list != nullptr);
      seen = true;
      auto* text = list->findChild<QPlainTextEdit*>(QStringLiteral("IDC_LIST"));
      QVERIFY(text->isReadOnly());
      QCOMPARE(text->toPlainText().split('\n'), dialog.ListedFiles());
      list->findChild<QPushButton*>(QStringLiteral("IDC_COPY"))->click();
      QCOMPARE(QGuiApplication::clipboard()->text().split('\n').size(), 35);
      list->reject();
    });
    Button(dialog, "IDC_SHOW_LIST")->click();
    QVERIFY(seen);
    QVERIFY(dialog.ListedFiles().last().startsWith(dir_.filePath("gone 34.jpg") + QStringLiteral(": ")));
  }

  // The settings kept under the program's old organisation name come over once, into a
  // folder of its own; later starts keep their own.
  void oldSettingsMoveOnce() {
    QSettings old(QStringLiteral("应用程序向导生成的本地应用程序"), QStringLiteral("Pixtrim"));
    old.setValue("window/size", "1024");
    old.setValue("window/keepMetadata", true);
    old.sync();
    auto forget = qScopeGuard([&] { old.clear(); });
    QVERIFY(QSettings().fileName().contains(QStringLiteral("/Pixtrim/Pixtrim.conf")));
    MoveOldSettings();
    {
      CPixtrimDlg dialog;
      QCOMPARE(SizeBox(dialog)->currentText(), QStringLiteral("1024"));
      QVERIFY(Check(dialog, "IDC_KEEP_METADATA")->isChecked());
      SizeBox(dialog)->setEditText(QStringLiteral("640"));
      dialog.reject();
    }
    old.setValue("window/size", "600");
    MoveOldSettings();
    QCOMPARE(QSettings().value("window/size").toString(), QStringLiteral("640"));
    QCOMPARE(old.value("window/size").toString(), QStringLiteral("600"));  // the old file stays
  }

  // A later start hands its files to the window already open, which takes them as a drop
  // with its own settings; without an open window the later start opens its own.
  void handOverToTheOpenWindow() {
    WriteJpeg(dir_.filePath("a.jpg"), 200, 100);
    const QString name = QStringLiteral("pixtrim-test-%1").arg(QCoreApplication::applicationPid());
    CWindowHandOver handOver;
    QVERIFY(handOver.Listen(name));
    CPixtrimDlg dialog;
    connect(&handOver, &CWindowHandOver::FilesHandedOver, &dialog, &CPixtrimDlg::OnFilesHandedOver);
    SizeBox(dialog)->setEditText(QStringLiteral("300"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    std::atomic<bool> taken = false;
    // Relative, as a file manager in another folder would give it.
    const QString relative = QDir::current().relativeFilePath(dir_.filePath("a.jpg"));
    std::thread laterStart([&] { taken = CWindowHandOver::SendToOpenWindow(name, {relative}); });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir_.filePath("300/a.jpg")), kLongWait);
    laterStart.join();
    QVERIFY(taken);
    QTRY_COMPARE_WITH_TIMEOUT(Status(dialog)->text(), kOneFile, kLongWait);

    QVERIFY(!CWindowHandOver::SendToOpenWindow(name + QStringLiteral("-none"), {relative}));
  }

  void aboutBoxOpensOnF1AndCloses() {
    CPixtrimDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    bool seen = false;
    WhenAboutShows([&](CAboutDlg& about) {
      seen = true;
      QCOMPARE(about.windowTitle(), QStringLiteral("关于Pixtrim"));
      // The build's version, the licence and where to read more; no address.
      const QStringList texts = ChildTexts(about);
      QCOMPARE(texts.value(0), QStringLiteral("Pixtrim，" PIXTRIM_VERSION " 版"));
      QVERIFY(texts.filter(QStringLiteral("GPL-2.0-or-later")).size() == 1);
      QVERIFY(texts.filter(QStringLiteral("README.md 和 pixtrim --help")).size() == 1);
      QVERIFY(texts.filter(QStringLiteral("@")).isEmpty());
      auto* icon = about.findChild<QLabel*>(QStringLiteral("IDI_APP"));
      QVERIFY(icon && !icon->pixmap().isNull());
      QVERIFY(qobject_cast<QPushButton*>(Button(about, "IDOK"))->isDefault());
    });
    QTest::keyClick(&dialog, Qt::Key_F1);
    QVERIFY(seen);
    QVERIFY(dialog.isVisible());
  }

  void aboutEntryInTheContextMenu() {
    CPixtrimDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QString entry;
    bool aboutSeen = false;
    WhenAboutShows([&](CAboutDlg&) { aboutSeen = true; });
    QTimer::singleShot(20, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      QVERIFY(menu != nullptr);
      entry = menu->actions().value(0)->text();
      menu->actions().value(0)->trigger();
      menu->close();
    });
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(20, 20), dialog.mapToGlobal(QPoint(20, 20)));
    QCoreApplication::sendEvent(&dialog, &rightClick);
    QCOMPARE(entry, QStringLiteral("关于Pixtrim(&A)..."));
    QVERIFY(aboutSeen);
  }

  // The metadata entries live in the context menu, the GPS one only usable with the other,
  // and are remembered for the next start.
  void metadataEntriesInTheContextMenuAreRemembered() {
    {
      CPixtrimDlg dialog;
      dialog.show();
      QVERIFY(QTest::qWaitForWindowActive(&dialog));
      QStringList entries;
      bool stripUsable = true;
      QTimer::singleShot(20, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu != nullptr);
        for (QAction* action : menu->actions())
          if (!action->isSeparator()) entries << action->text();
        QAction* keep = menu->actions().value(2);
        stripUsable = menu->actions().value(3)->isEnabled();
        keep->trigger();
        menu->close();
      });
      QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(20, 20), dialog.mapToGlobal(QPoint(20, 20)));
      QCoreApplication::sendEvent(&dialog, &rightClick);
      QCOMPARE(entries, (QStringList{"关于Pixtrim(&A)...", "副本保留 EXIF/XMP 信息(&M)", "去掉 GPS 位置信息(&L)",
                                     "只缩小，不放大(&N)", "副本保留原图的修改时间(&T)", "动画只保留第一帧(&F)",
                                     "快速读取 JPEG/WebP(&R)"}));
      QVERIFY(!stripUsable);
      QVERIFY(MenuEntry(dialog, "ID_KEEP_METADATA")->isChecked());
      QVERIFY(MenuEntry(dialog, "ID_STRIP_LOCATION")->isEnabled());
      MenuEntry(dialog, "ID_STRIP_LOCATION")->trigger();
      dialog.reject();
    }
    CPixtrimDlg next;
    QVERIFY(MenuEntry(next, "ID_KEEP_METADATA")->isChecked());
    QVERIFY(MenuEntry(next, "ID_STRIP_LOCATION")->isChecked());
  }

  // A drop with the entries on: the copies carry the EXIF without its GPS tags; a photo whose
  // EXIF cannot be read gets its copy and is counted and named as without its metadata.
  void droppedPhotosKeepTheirMetadata() {
    QProcess version;
    version.start(QStringLiteral("exiftool"), {QStringLiteral("-ver")});
    if (!version.waitForFinished(kLongWait) || version.exitCode() != 0) QSKIP("exiftool is not installed");
    for (const char* name : {"tagged.jpg", "broken.jpg"}) {
      WriteJpeg(dir_.filePath(name), 200, 100);
      QCOMPARE(QProcess::execute(QStringLiteral("exiftool"), {"-q", "-q", "-overwrite_original", "-Make=TestCam",
                                                              "-GPSLatitude=48.5", dir_.filePath(name)}),
               0);
    }
    QFile broken(dir_.filePath("broken.jpg"));
    QVERIFY(broken.open(QIODevice::ReadWrite));
    QByteArray bytes = broken.readAll();
    const qsizetype header = bytes.indexOf(QByteArray("Exif\0\0", 6));
    QVERIFY(header > 0);
    bytes[header + 8] = 'x';  // the TIFF header's 42 is gone
    bytes[header + 9] = 'x';
    QVERIFY(broken.seek(0) && broken.write(bytes) == bytes.size());
    broken.close();

    CPixtrimDlg dialog;
    MenuEntry(dialog, "ID_KEEP_METADATA")->setChecked(true);
    MenuEntry(dialog, "ID_STRIP_LOCATION")->setChecked(true);
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"tagged.jpg", "broken.jpg"})));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.IsRunning(), kLongWait);
    QCOMPARE(Status(dialog)->text(), QStringLiteral("完成 2 个（1 个有警告），共 2 个"));
    // Room for every part at once, with three-digit counts.
    const QString longest = QStringLiteral("完成 999 个（999 个有警告），跳过 999 个，共 999 个");
    QVERIFY2(Status(dialog)->fontMetrics().horizontalAdvance(longest) <= Status(dialog)->contentsRect().width(),
             qPrintable(longest));
    const QStringList lines = Status(dialog)->toolTip().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(dir_.filePath("broken.jpg") + QStringLiteral(": 未能保留元数据：")), qPrintable(lines[0]));
    QProcess exiftool;
    exiftool.start(QStringLiteral("exiftool"), {"-s3", "-Make", "-GPSLatitude", "-Orientation", dir_.filePath("800/tagged.jpg"),
                                                dir_.filePath("800/broken.jpg")});
    QVERIFY(exiftool.waitForFinished(kLongWait));
    QCOMPARE(QString::fromUtf8(exiftool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             (QStringList{"======== " + dir_.filePath("800/tagged.jpg"), "TestCam", "======== " + dir_.filePath("800/broken.jpg"),
                          "    2 image files read"}));
  }

 private:
  QTemporaryDir folder_;
  QDir dir_;
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
