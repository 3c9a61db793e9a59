// The main window and the About box under the offscreen platform: state at open, layout,
// drops of real JPEG pictures, keep-on-top, the ways to close, the About box.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest>
#include <algorithm>
#include <functional>

#include "about_dlg.h"
#include "codecs/formats.h"
#include "codecs/picture_files.h"
#include "picture/picture.h"
#include "pixtrim_app.h"
#include "pixtrim_dlg.h"

namespace {

const QString kOneFile = QStringLiteral("处理了 1 个文件");

void WriteJpeg(const QString& path, int width, int height) {
  Picture picture(uint32_t(width), uint32_t(height), 24, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.PutColor(x, y, RgbQuad{uint8_t(x), uint8_t(y), 200, 0});
  QVERIFY(SaveFile(picture, QFile::encodeName(path).toStdString(), type_id::kJpeg));
}

// The size of the JPEG at `path`, or an empty size when there is none.
QSize JpegSize(const QString& path) {
  Picture picture;
  if (!LoadFile(picture, QFile::encodeName(path).toStdString(), type_id::kJpeg)) return {};
  return QSize(picture.Width(), picture.Height());
}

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

QList<QUrl> FileUrls(const QDir& folder, const QStringList& names) {
  QList<QUrl> urls;
  for (const QString& name : names) urls << QUrl::fromLocalFile(folder.filePath(name));
  return urls;
}

QComboBox* SizeBox(QDialog& dialog) { return dialog.findChild<QComboBox*>(QStringLiteral("IDC_SIZE")); }
QLabel* Status(QDialog& dialog) { return dialog.findChild<QLabel*>(QStringLiteral("IDC_STATUS")); }
QAbstractButton* Button(QDialog& dialog, const char* name) {
  return dialog.findChild<QAbstractButton*>(QString::fromLatin1(name));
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

// Every control lies inside the window, shows its whole text, overlaps no other control, and
// sits below the title of any group box it lies in.
void VerifyLayout(QWidget& window) {
  QList<QWidget*> controls;
  QList<QGroupBox*> boxes;
  for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isVisibleTo(&window)) continue;
    if (auto* box = qobject_cast<QGroupBox*>(child))
      boxes << box;
    else
      controls << child;
  }
  // What shows of a control: a check box or radio button may reach past the end of its text.
  const auto shown = [](QWidget* control) {
    QRect area = control->geometry();
    if (qobject_cast<QCheckBox*>(control) || qobject_cast<QRadioButton*>(control))
      area.setWidth(std::min(area.width(), control->sizeHint().width()));
    return area;
  };
  for (QWidget* control : controls) {
    const QString name = control->objectName() + " " + control->property("text").toString();
    QVERIFY2(window.rect().contains(control->geometry()), qPrintable(name + " leaves the window"));
    if (auto* label = qobject_cast<QLabel*>(control); label && label->pixmap().isNull()) {
      const QSize needed = label->fontMetrics().size(Qt::TextSingleLine, label->text());
      QVERIFY2(needed.width() <= label->contentsRect().width(), qPrintable(name + " is cut on the right"));
      QVERIFY2(needed.height() <= label->contentsRect().height() + 2, qPrintable(name + " is cut below"));
    } else if (qobject_cast<QCheckBox*>(control) || qobject_cast<QRadioButton*>(control)) {
      QVERIFY2(control->sizeHint().width() <= control->width(), qPrintable(name + " is cut on the right"));
    }
    for (QWidget* other : controls)
      if (other != control)
        QVERIFY2(!control->geometry().intersects(other->geometry()),
                 qPrintable(name + " overlaps " + other->objectName() + " " + other->property("text").toString()));
    for (QGroupBox* box : boxes) {
      if (!box->geometry().intersects(shown(control))) continue;
      QVERIFY2(box->geometry().adjusted(2, 0, -2, -2).contains(shown(control)),
               qPrintable(name + " crosses a group box frame"));
      const int titleBottom = box->y() + box->fontMetrics().height();
      QVERIFY2(control->y() >= titleBottom, qPrintable(name + " covers the title of " + box->title()));
    }
  }
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { CPixtrimApp::ConfigureApplication(); }

  void init() {
    QVERIFY(folder_.isValid());
    dir_ = QDir(folder_.path());
    for (const QString& name : dir_.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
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
    QVERIFY(Status(dialog)->text().isEmpty());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(!(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Pixtrim（原图等比例）"));
    QVERIFY(!dialog.windowIcon().isNull());
    QVERIFY(!qobject_cast<QPushButton*>(Button(dialog, "IDCANCEL"))->autoDefault());
    QVERIFY(dialog.acceptDrops());
    QVERIFY(!size->lineEdit()->acceptDrops());  // else it takes dropped files as text

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(size->isAncestorOf(dialog.focusWidget()) || dialog.focusWidget() == size);
    // Tab goes through the size box, the check box and the 关闭 button in template order;
    // the radio buttons carry no tab stop.
    const QList<QWidget*> tabOrder = {Button(dialog, "IDC_ON_TOP"), Button(dialog, "IDCANCEL"), size};
    for (QWidget* next : tabOrder) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void layoutShowsEveryTextWhole() {
    CPixtrimDlg dialog;
    VerifyLayout(dialog);
    CAboutDlg about(&dialog);
    VerifyLayout(about);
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
    QTest::addColumn<QStringList>("copies");  // under 800/, each 800 x 400

    QTest::newRow("empty size text") << QString() << QStringList{"a.jpg", "b.jpg"} << QString() << QStringList{};
    QTest::newRow("size 5, three items") << QStringLiteral("5") << QStringList{"a.jpg", "b.jpg", "c.jpg"}
                                         << QStringLiteral("处理了 3 个文件") << QStringList{};
    QTest::newRow("letters") << QStringLiteral("big") << QStringList{"a.jpg"} << kOneFile << QStringList{};
    QTest::newRow("one unrecognised extension")
        << QStringLiteral("800") << QStringList{"a.jpg", "notes.xyz", "b.JPG"} << QStringLiteral("处理了 3 个文件")
        << QStringList{"a.jpg", "b.JPG"};
    QTest::newRow("a folder counts and is skipped")
        << QStringLiteral("800") << QStringList{"album", "a.jpg"} << QStringLiteral("处理了 2 个文件")
        << QStringList{"a.jpg"};
    QTest::newRow("typed size with trailing text")
        << QStringLiteral("800px") << QStringList{"a.jpg"} << kOneFile << QStringList{"a.jpg"};
  }

  void drop() {
    QFETCH(QString, sizeText);
    QFETCH(QStringList, dropped);
    QFETCH(QString, status);
    QFETCH(QStringList, copies);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "b.JPG"}) WriteJpeg(dir_.filePath(name), 200, 100);
    QFile notes(dir_.filePath("notes.xyz"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    QVERIFY(dir_.mkdir("album"));
    const QStringList before = dir_.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    CPixtrimDlg dialog;
    SizeBox(dialog)->setEditText(sizeText);
    QVERIFY(DropOn(dialog, FileUrls(dir_, dropped)));

    QCOMPARE(Status(dialog)->text(), status);
    const QDir copyFolder(dir_.filePath("800"));
    const QStringList made = copyFolder.exists() ? copyFolder.entryList(QDir::Files) : QStringList{};
    QCOMPARE(made, copies);
    for (const QString& copy : copies) QCOMPARE(JpegSize(copyFolder.filePath(copy)), QSize(800, 400));
    QStringList after = dir_.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    after.removeAll("800");
    QCOMPARE(after, before);  // sources untouched, nothing else made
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
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QCOMPARE(JpegSize(dir_.filePath("800/a.jpg")), QSize(400, 800));
    QCOMPARE(Status(dialog)->text(), kOneFile);

    Button(dialog, "IDC_STORE_PREFIX")->click();
    SizeBox(dialog)->setCurrentIndex(SizeBox(dialog)->findText("600"));
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QCOMPARE(dialog.Storage(), 0);
    QCOMPARE(JpegSize(dir_.filePath("600_a.jpg")), QSize(300, 600));
    QVERIFY(!QFile::exists(dir_.filePath("600")));

    // The status line is cleared at the start of every drop, also when nothing follows.
    SizeBox(dialog)->setEditText(QString());
    QVERIFY(DropOn(dialog, FileUrls(dir_, {"a.jpg"})));
    QVERIFY(Status(dialog)->text().isEmpty());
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
    QTest::newRow("Enter in the size box") << "enter-size" << int(QDialog::Accepted);
    QTest::newRow("keypad Enter in the size box") << "keypad-enter-size" << int(QDialog::Accepted);
    QTest::newRow("Enter on the check box") << "enter-check" << int(QDialog::Accepted);
    QTest::newRow("Esc in the size box") << "esc-size" << int(QDialog::Rejected);
    QTest::newRow("Esc on the check box") << "esc-check" << int(QDialog::Rejected);
    QTest::newRow("the 关闭 button") << "close-button" << int(QDialog::Rejected);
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
    if (how == "enter-size") QTest::keyClick(sizeEdit, Qt::Key_Return);
    if (how == "keypad-enter-size") QTest::keyClick(sizeEdit, Qt::Key_Enter, Qt::KeypadModifier);
    if (how == "esc-size") QTest::keyClick(sizeEdit, Qt::Key_Escape);
    if (how == "enter-check" || how == "esc-check") {
      check->setFocus();
      QTest::keyClick(check, how == "enter-check" ? Qt::Key_Return : Qt::Key_Escape);
      QVERIFY(!Button(dialog, "IDC_ON_TOP")->isChecked());
    }
    if (how == "close-button") QTest::mouseClick(Button(dialog, "IDCANCEL"), Qt::LeftButton);
    if (how == "close-box") dialog.close();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
  }

  void aboutBoxOpensOnF1AndCloses() {
    CPixtrimDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    bool seen = false;
    WhenAboutShows([&](CAboutDlg& about) {
      seen = true;
      QCOMPARE(about.windowTitle(), QStringLiteral("关于Pixtrim"));
      QVERIFY(ChildTexts(about).contains(QStringLiteral("Pixtrim，1.1 版")));
      QCOMPARE(ChildTexts(about).size(), 4);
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

 private:
  QTemporaryDir folder_;
  QDir dir_;
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
