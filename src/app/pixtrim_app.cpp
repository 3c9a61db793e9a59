#include "pixtrim_app.h"

#include <QCommandLineParser>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app_icon.h"
#include "dialog_units.h"
#include "pixtrim_dlg.h"
#include "window_hand_over.h"
#include "window_language.h"

namespace {

// The names the settings were kept under before they had a folder of their own.
const QString kOldOrganization = QStringLiteral("应用程序向导生成的本地应用程序");

// Qt's messages while it connects to the display: kept until it is known whether the window
// can open at all. When it cannot, Qt would end the program with advice about reinstalling
// it; the program says instead that there was no display to open the window on.
QByteArray g_startMessages;

void HoldStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    g_startMessages += qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
    return;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::fprintf(stderr,
               "pixtrim: cannot open the window: no display could be reached (DISPLAY=%s, WAYLAND_DISPLAY=%s); "
               "name the pictures on the command line to shrink them without the window\n",
               display != nullptr ? display : "", wayland != nullptr ? wayland : "");
  if (std::getenv("PIXTRIM_DEBUG_DISPLAY") != nullptr) std::fputs(g_startMessages.constData(), stderr);
  std::_Exit(2);
}

std::unique_ptr<QApplication> StartApplication(int& argc, char** argv) {
  const QtMessageHandler previous = qInstallMessageHandler(HoldStartMessages);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  if (!g_startMessages.isEmpty()) std::fputs(g_startMessages.constData(), stderr);
  g_startMessages.clear();
  return application;
}

}  // namespace

CPixtrimApp::CPixtrimApp(int argc, char** argv) : argc_(argc), application_(StartApplication(argc_, argv)) {}

CPixtrimApp::~CPixtrimApp() = default;

void CPixtrimApp::ConfigureApplication() {
  QApplication::setApplicationName(QStringLiteral("Pixtrim"));
  QApplication::setApplicationVersion(QStringLiteral(PIXTRIM_VERSION));
  // Names of the settings folder (~/.config/Pixtrim/): the size, the storage choice, the
  // copy options, keep-on-top.
  QApplication::setOrganizationName(QStringLiteral("Pixtrim"));
  QApplication::setDesktopFileName(QStringLiteral(PIXTRIM_APP_ID));
  QApplication::setWindowIcon(AppIcon());
  QApplication::setFont(DialogFont());
  MoveOldSettings();
}

void MoveOldSettings() {
  QSettings current;
  if (!current.allKeys().isEmpty()) return;
  const QSettings old(kOldOrganization, QApplication::applicationName());
  for (const QString& key : old.allKeys()) current.setValue(key, old.value(key));
}

WindowLaunch ParseWindowArguments(const QStringList& arguments) {
  QCommandLineParser parser;
  const QCommandLineOption size(QStringLiteral("size"), QString(), QStringLiteral("N"));
  const QCommandLineOption prefix(QStringLiteral("prefix"));
  const QCommandLineOption subfolder(QStringLiteral("subfolder"));
  const QCommandLineOption to(QStringLiteral("to"), QString(), QStringLiteral("FORMAT"));
  parser.addOptions({size, prefix, subfolder, to});
  WindowLaunch launch;
  // The pixtrim command checked its own arguments; anything else is left out, not fatal.
  parser.parse(arguments);
  if (parser.isSet(size)) launch.sizeText = parser.value(size);
  if (parser.isSet(prefix)) launch.storage = StorageChoice::Prefix;
  if (parser.isSet(subfolder)) launch.storage = StorageChoice::SubFolder;
  if (parser.isSet(to)) launch.toExtension = parser.value(to);
  launch.files = parser.positionalArguments();
  return launch;
}

bool CPixtrimApp::InitInstance() {
  ConfigureApplication();
  const CWindowLanguage language{QLocale()};
  const WindowLaunch launch = ParseWindowArguments(QApplication::arguments());
  // A window already open takes the files, with its own settings; when none takes them
  // (none is open, or the socket's name is not this user's window) this one opens.
  const CWindowHandOver::Place handOverPlace = CWindowHandOver::DefaultPlace();
  if (!handOverPlace.problem.isEmpty())
    qWarning("pixtrim: files of later starts open windows of their own: %s",
             qUtf8Printable(handOverPlace.problem));
  else if (CWindowHandOver::SendToOpenWindow(handOverPlace.socket, launch.files))
    return false;
  CWindowHandOver handOver;
  if (handOverPlace.problem.isEmpty()) handOver.Listen(handOverPlace.socket);
  CPixtrimDlg dialog;
  QObject::connect(&handOver, &CWindowHandOver::FilesHandedOver, &dialog, &CPixtrimDlg::OnFilesHandedOver);
  dialog.ApplyLaunch(launch);
  if (!launch.files.isEmpty())
    QTimer::singleShot(0, &dialog, [&dialog, &launch] { dialog.OnDropFiles(launch.files); });
  dialog.exec();
  return false;
}

int RunWindow(int argc, char** argv) {
  CPixtrimApp app(argc, argv);
  app.InitInstance();
  return 0;
}
