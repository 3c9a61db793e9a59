// Writes the application icon for installing under the hicolor theme, one PNG file per size
// and one scalable SVG drawn by the same code:
//   write_icons <folder> <name>
// makes <folder>/<size>x<size>/apps/<name>.png and <folder>/scalable/apps/<name>.svg.
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgGenerator>
#include <cstdio>

#include "app_icon.h"

namespace {

bool WriteSvg(const QString& path) {
  QSvgGenerator svg;
  svg.setFileName(path);
  svg.setSize(QSize(64, 64));
  svg.setViewBox(QRectF(0, 0, 64, 64));
  svg.setTitle(QStringLiteral("Pixtrim"));
  QPainter painter;
  if (!painter.begin(&svg)) return false;
  PaintAppIcon(painter, 64);
  return painter.end();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_icons <folder> <name>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (const int size : kAppIconSizes) {
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
    if (!QDir().mkpath(folder) || !DrawAppIcon(size).save(folder + QStringLiteral("/%1.png").arg(name), "PNG")) {
      std::fprintf(stderr, "write_icons: cannot write %s\n", qPrintable(folder));
      return 1;
    }
  }
  const QString scalable = root + QStringLiteral("/scalable/apps");
  if (!QDir().mkpath(scalable) || !WriteSvg(scalable + QStringLiteral("/%1.svg").arg(name))) {
    std::fprintf(stderr, "write_icons: cannot write %s\n", qPrintable(scalable));
    return 1;
  }
  return 0;
}
