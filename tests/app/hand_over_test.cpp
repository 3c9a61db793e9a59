// The hand-over of files to the open window: its socket lies in a folder private to the user,
// nothing else at the socket's name is used or removed, and a process of another user gets
// no file names and hands none over. When the hand-over cannot be had, a window opens.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <functional>

#include "window_hand_over.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

QByteArray Encoded(const QString& path) { return QFile::encodeName(path); }

mode_t ModeOf(const QString& path) {
  struct stat info {};
  return ::lstat(Encoded(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A child process that becomes another user and runs `work`; its exit status, or -1.
pid_t StartAsOtherUser(const std::function<int()>& work) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::_exit(work());
  }
  return child;
}

// Waits for the child while the event loop runs (the window side answers in it).
int WaitServing(pid_t child) {
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QTest::qWait(5);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

sockaddr_un AddressOf(const QByteArray& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), std::min(size_t(path.size()), sizeof address.sun_path - 1));
  return address;
}

}  // namespace

class HandOverTest : public QObject {
  Q_OBJECT

 private slots:
  // $XDG_RUNTIME_DIR when it is the user's own closed folder; otherwise a folder of our own
  // under the temporary folder, made 0700, and refused when it is not exactly that.
  void placeIsAFolderOnlyThisUserEnters() {
    QTemporaryDir root;
    const QString runtime = root.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkdir(runtime));
    ::chmod(Encoded(runtime).constData(), 0700);
    const QString open = root.filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkdir(open));
    ::chmod(Encoded(open).constData(), 0755);
    QVERIFY(QFile::link(runtime, root.filePath(QStringLiteral("link"))));
    const QString temporary = root.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkdir(temporary));
    const QString own = temporary + QStringLiteral("/pixtrim-%1").arg(::getuid());

    QCOMPARE(CWindowHandOver::PlaceFor(runtime, temporary).socket,
             runtime + QStringLiteral("/pixtrim-window"));
    // Not set, open to others, a link or not absolute: our own folder instead.
    for (const QString& unusable :
         {QString(), open, root.filePath(QStringLiteral("link")), QStringLiteral("runtime")}) {
      const CWindowHandOver::Place place = CWindowHandOver::PlaceFor(unusable, temporary);
      QCOMPARE(place.socket, own + QStringLiteral("/window"));
      QCOMPARE(ModeOf(own), mode_t(0700));
    }
    struct Taken {
      std::function<bool()> take;  // what was at the name first; false: needs root
      QString problem;
    };
    const std::vector<Taken> taken = {
        {[&] { return ::chmod(Encoded(own).constData(), 0755) == 0; },
         QStringLiteral("is open to other users")},
        {[&] { return QDir(own).removeRecursively() && QFile::link(runtime, own); },
         QStringLiteral("is a symbolic link")},
        {[&] {
           QFile file(own);
           return QFile::remove(own) && file.open(QIODevice::WriteOnly);
         },
         QStringLiteral("is not a folder")},
        {[&] {
           return ::geteuid() == 0 && QFile::remove(own) && QDir().mkdir(own) &&
                  ::chmod(Encoded(own).constData(), 0700) == 0 &&
                  ::chown(Encoded(own).constData(), kOtherUser, kOtherUser) == 0;
         },
         QStringLiteral("belongs to another user")},
    };
    for (const Taken& first : taken) {
      if (!first.take()) {
        qInfo("skipped %s: only root can make another user's folder", qPrintable(first.problem));
        continue;
      }
      const CWindowHandOver::Place place = CWindowHandOver::PlaceFor(QString(), temporary);
      QCOMPARE(place.socket, QString());
      QCOMPARE(place.problem, QStringLiteral("the folder %1 %2").arg(own, first.problem));
    }
  }

  // Whatever else is at the socket's name stays, and takes no files.
  void somethingElseAtTheNameIsLeftAlone() {
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("window"));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a file of the user's");
    file.close();
    CWindowHandOver handOver;
    QVERIFY(!handOver.Listen(name));
    QVERIFY(!CWindowHandOver::SendToOpenWindow(name, {QStringLiteral("a.jpg")}));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("a file of the user's"));
  }

  // A window of another user gets no file name, and one of its processes hands none over: each
  // side asks the system who runs the other. (Only root can act as another user here.)
  void anotherUsersProcessIsRefusedOnBothSides() {
    if (::geteuid() != 0) QSKIP("only root can act as another user here");
    QTemporaryDir folder;
    ::chmod(Encoded(folder.path()).constData(), 0777);
    const QByteArray squatted = Encoded(folder.filePath(QStringLiteral("squatted")));
    // A server whose socket file is ours but whose process is another user's: it answers as
    // the window would, and says whether anything reached it.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = AddressOf(squatted);
    QCOMPARE(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t squatter = StartAsOtherUser([listening, ready] {
      // The system notes who listens when listen() is called: another user.
      if (::listen(listening, 4) != 0 || ::write(ready[1], "r", 1) != 1) return 101;
      const int connection = ::accept(listening, nullptr, nullptr);
      char byte = 0;
      const ssize_t received = ::recv(connection, &byte, 1, 0);
      ::send(connection, "k", 1, MSG_NOSIGNAL);
      return received > 0 ? 1 : 0;
    });
    ::close(listening);
    ::close(ready[1]);
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    ::close(ready[0]);
    QVERIFY(
        !CWindowHandOver::SendToOpenWindow(QFile::decodeName(squatted), {QStringLiteral("/home/me/a.jpg")}));
    QCOMPARE(WaitServing(squatter), 0);  // it got nothing

    const QString window = folder.filePath(QStringLiteral("window"));
    CWindowHandOver handOver;
    QVERIFY(handOver.Listen(window));
    ::chmod(Encoded(window).constData(), 0777);
    QSignalSpy handed(&handOver, &CWindowHandOver::FilesHandedOver);
    QByteArray message;
    {
      QDataStream out(&message, QIODevice::WriteOnly);
      out << QStringList{QStringLiteral("/home/them/trap.jpg")};
    }
    const QByteArray windowPath = Encoded(window);
    const pid_t intruder = StartAsOtherUser([&] {
      const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un to = AddressOf(windowPath);
      if (::connect(connection, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 101;
      ::send(connection, message.constData(), size_t(message.size()), MSG_NOSIGNAL);
      char answer = 0;
      return ::recv(connection, &answer, 1, 0) == 1 && answer == 'k' ? 1 : 0;
    });
    QCOMPARE(WaitServing(intruder), 0);  // not taken
    QCOMPARE(handed.count(), 0);

    // Another user's socket at the name is neither used nor replaced.
    const pid_t binder =
        StartAsOtherUser([squattedName = Encoded(folder.filePath(QStringLiteral("theirs")))] {
          const int theirs = ::socket(AF_UNIX, SOCK_STREAM, 0);
          const sockaddr_un at = AddressOf(squattedName);
          return ::bind(theirs, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 ? 0 : 101;
        });
    QCOMPARE(WaitServing(binder), 0);
    CWindowHandOver second;
    QVERIFY(!second.Listen(folder.filePath(QStringLiteral("theirs"))));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("theirs"))));
  }

  // The window program itself: when no window takes the files (something else is at the
  // socket's name), it opens one and shrinks them there instead of ending without a word.
  void aFailedHandOverOpensAWindow() {
    QTemporaryDir folder;
    const QString runtime = folder.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkdir(runtime));
    ::chmod(Encoded(runtime).constData(), 0700);
    QFile squatting(runtime + QStringLiteral("/pixtrim-window"));
    QVERIFY(squatting.open(QIODevice::WriteOnly));
    squatting.close();
    QVERIFY(QFile::copy(QStringLiteral(PIXTRIM_TEST_PICTURE), folder.filePath(QStringLiteral("a.jpg"))));

    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), folder.path());  // its settings stay in the test
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
    window.setProcessEnvironment(environment);
    window.setWorkingDirectory(folder.path());
    window.start(QStringLiteral(PIXTRIM_WINDOW),
                 {QStringLiteral("--size"), QStringLiteral("40"), QStringLiteral("a.jpg")});
    QVERIFY(window.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(folder.filePath(QStringLiteral("40/a.jpg"))), 20000);
    QCOMPARE(window.state(), QProcess::Running);
    window.kill();
    window.waitForFinished();
  }
};

QTEST_GUILESS_MAIN(HandOverTest)
#include "hand_over_test.moc"
