#include "pixtrim_app.h"

#include <QCommandLineParser>
#include <QTimer>

#include "app_icon.h"
#include "dialog_units.h"
#include "pixtrim_dlg.h"
#include "window_hand_over.h"

CPixtrimApp::CPixtrimApp(int argc, char** argv)
    : argc_(argc), application_(std::make_unique<QApplication>(argc_, argv)) {}

CPixtrimApp::~CPixtrimApp() = default;

void CPixtrimApp::ConfigureApplication() {
  QApplication::setApplicationName(QStringLiteral("Pixtrim"));
  QApplication::setApplicationVersion(QStringLiteral(PIXTRIM_VERSION));
  // Names where the window keeps its settings (the size, the storage choice, keep-on-top).
  QApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
  QApplication::setDesktopFileName(QStringLiteral("pixtrim"));
  QApplication::setWindowIcon(AppIcon());
  QApplication::setFont(DialogFont());
}

WindowLaunch ParseWindowArguments(const QStringList& arguments) {
  QCommandLineParser parser;
  const QCommandLineOption size(QStringLiteral("size"), QString(), QStringLiteral("N"));
  const QCommandLineOption prefix(QStringLiteral("prefix"));
  const QCommandLineOption subfolder(QStringLiteral("subfolder"));
  parser.addOptions({size, prefix, subfolder});
  WindowLaunch launch;
  // The pixtrim command checked its own arguments; anything else is left out, not fatal.
  parser.parse(arguments);
  if (parser.isSet(size)) launch.sizeText = parser.value(size);
  if (parser.isSet(prefix)) launch.storage = StorageChoice::Prefix;
  if (parser.isSet(subfolder)) launch.storage = StorageChoice::SubFolder;
  launch.files = parser.positionalArguments();
  return launch;
}

bool CPixtrimApp::InitInstance() {
  ConfigureApplication();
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
