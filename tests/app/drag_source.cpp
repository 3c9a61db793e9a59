// A tiny drag source for the end-to-end drop test: a window at a fixed place that starts a
// drag of the files named on its command line when the mouse is pressed and moved in it.
// Prints "ready" once shown, "accepted" or "refused" as the window under the drag answers,
// and the drag's result when the drop ends. It stays a while after
// the drop: the target fetches the dropped data from it after the drag has ended.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

class DragSource : public QWidget {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle(QStringLiteral("drag source"));
    setGeometry(20, 20, 120, 90);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override { pressedAt_ = event->position().toPoint(); }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!(event->buttons() & Qt::LeftButton) || dragging_) return;
    if ((event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    dragging_ = true;
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    // The target's answer to where the drag is now: a window that takes the drop says so.
    connect(drag, &QDrag::actionChanged, this, [](Qt::DropAction now) {
      std::printf("%s\n", now == Qt::IgnoreAction ? "refused" : "accepted");
      std::fflush(stdout);
    });
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::printf("dropped %d\n", int(action));
    std::fflush(stdout);
    QTimer::singleShot(10000, qApp, &QApplication::quit);
  }

  void showEvent(QShowEvent*) override {
    std::printf("ready\n");
    std::fflush(stdout);
  }

 private:
  QList<QUrl> urls_;
  QPoint pressedAt_;
  bool dragging_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; ++i) urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
  DragSource source(urls);
  source.show();
  return application.exec();
}
