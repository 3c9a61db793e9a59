// Writes the application icon as PNG files, one per size, for installing under the hicolor
// theme: write_icons <folder> makes <folder>/<size>x<size>/apps/pixtrim.png.
#include <QDir>
#include <QGuiApplication>
#include <cstdio>

#include "app_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_icons <folder>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  for (const int size : kAppIconSizes) {
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(folder) || !DrawAppIcon(size).save(folder + QStringLiteral("/pixtrim.png"), "PNG")) {
      std::fprintf(stderr, "write_icons: cannot write %s\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}
