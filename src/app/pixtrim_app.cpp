#include "pixtrim_app.h"

#include "app_icon.h"
#include "dialog_units.h"
#include "pixtrim_dlg.h"

CPixtrimApp::CPixtrimApp(int argc, char** argv)
    : argc_(argc), application_(std::make_unique<QApplication>(argc_, argv)) {}

CPixtrimApp::~CPixtrimApp() = default;

void CPixtrimApp::ConfigureApplication() {
  QApplication::setApplicationName(QStringLiteral("Pixtrim"));
  QApplication::setApplicationVersion(QStringLiteral(PIXTRIM_VERSION));
  // Names where settings would be kept; the program reads and writes none.
  QApplication::setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
  QApplication::setDesktopFileName(QStringLiteral("pixtrim"));
  QApplication::setWindowIcon(AppIcon());
  QApplication::setFont(DialogFont());
}

bool CPixtrimApp::InitInstance() {
  ConfigureApplication();
  CPixtrimDlg dialog;
  dialog.exec();
  return false;
}

int RunWindow(int argc, char** argv) {
  CPixtrimApp app(argc, argv);
  app.InitInstance();
  return 0;
}
