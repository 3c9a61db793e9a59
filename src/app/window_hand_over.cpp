#include "window_hand_over.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kWaitMs = 3000;
constexpr char kTaken = 'k';  // the open window's answer once it has the files

// What keeps `folder` from being private to this user; empty when nothing does.
QString PrivateFolderProblem(const QString& folder) {
  struct stat info {};
  if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
    return QStringLiteral("cannot be used: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  if (S_ISLNK(info.st_mode)) return QStringLiteral("is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return QStringLiteral("is not a folder");
  if (info.st_uid != ::getuid()) return QStringLiteral("belongs to another user");
  if ((info.st_mode & 077) != 0) return QStringLiteral("is open to other users");
  return {};
}

// The socket's path as the local socket classes take it: a bare name lies in the temporary folder.
QString FullSocketPath(const QString& socket) {
  return socket.startsWith(QLatin1Char('/')) ? socket
                                             : QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + socket;
}

enum class AtTheName { Nothing, OurSocket, SomethingElse };

AtTheName WhatIsAt(const QString& socket) {
  struct stat info {};
  if (::lstat(QFile::encodeName(FullSocketPath(socket)).constData(), &info) != 0) return AtTheName::Nothing;
  return S_ISSOCK(info.st_mode) && info.st_uid == ::getuid() ? AtTheName::OurSocket
                                                             : AtTheName::SomethingElse;
}

// The process at the other end of the connection runs as this user.
bool PeerIsThisUser(qintptr descriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return descriptor >= 0 && ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof peer && peer.uid == ::getuid();
}

}  // namespace

CWindowHandOver::CWindowHandOver(QObject* parent) : QObject(parent) {}

CWindowHandOver::~CWindowHandOver() = default;

CWindowHandOver::Place CWindowHandOver::DefaultPlace() {
  return PlaceFor(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")), QStringLiteral("/tmp"));
}

CWindowHandOver::Place CWindowHandOver::PlaceFor(const QString& runtimeFolder,
                                                 const QString& temporaryFolder) {
  if (runtimeFolder.startsWith(QLatin1Char('/')) && PrivateFolderProblem(runtimeFolder).isEmpty())
    return {runtimeFolder + QStringLiteral("/pixtrim-window"), {}};
  const QString own = temporaryFolder + QStringLiteral("/pixtrim-%1").arg(::getuid());
  ::mkdir(QFile::encodeName(own).constData(), 0700);  // one that is there already is checked alike
  if (const QString problem = PrivateFolderProblem(own); !problem.isEmpty())
    return {{}, QStringLiteral("the folder %1 %2").arg(own, problem)};
  return {own + QStringLiteral("/window"), {}};
}

bool CWindowHandOver::SendToOpenWindow(const QString& socket, const QStringList& files) {
  if (WhatIsAt(socket) != AtTheName::OurSocket) return false;
  QLocalSocket connection;
  connection.connectToServer(socket);
  if (!connection.waitForConnected(kWaitMs)) return false;
  if (!PeerIsThisUser(connection.socketDescriptor())) {
    connection.abort();
    return false;
  }
  QStringList absolute;
  for (const QString& file : files) absolute << QFileInfo(file).absoluteFilePath();
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  out << absolute;
  connection.write(message);
  if (!connection.waitForBytesWritten(kWaitMs)) return false;
  char answer = 0;
  return connection.waitForReadyRead(kWaitMs) && connection.getChar(&answer) && answer == kTaken;
}

bool CWindowHandOver::Listen(const QString& socket) {
  // Bound at the name itself: the socket options would bind elsewhere and rename over the
  // name, replacing whatever is there, a window's socket that answers included. The folder
  // keeps other users out.
  server_ = new QLocalServer(this);
  connect(server_, &QLocalServer::newConnection, this, &CWindowHandOver::TakeConnection);
  if (server_->listen(socket)) return true;
  // Nobody answered on it (the caller asked first): a socket left by a window that ended.
  // Anything else is left alone.
  if (WhatIsAt(socket) != AtTheName::OurSocket) return false;
  QLocalServer::removeServer(socket);
  return server_->listen(socket);
}

void CWindowHandOver::TakeConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!PeerIsThisUser(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      QDataStream stream(socket);
      stream.startTransaction();
      QStringList files;
      stream >> files;
      if (!stream.commitTransaction()) return;  // the rest is still on its way
      socket->putChar(kTaken);
      socket->flush();
      emit FilesHandedOver(files);
    });
  }
}
