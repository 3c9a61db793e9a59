/*
 * Passes a list of files from one process to another over a local socket. The sending side
 * connects, writes the paths as one QDataStream string list and waits for a single answer byte.
 * The listening side reads until the whole list has come, answers, and only then emits the signal.
 */
#include "window_hand_over.h"

#include <unistd.h>

#include <QDataStream>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr int kWaitMs = 3000;
constexpr char kTaken = 'k';  // the open window's answer once it has the files

}  // namespace

CWindowHandOver::CWindowHandOver(QObject* parent) : QObject(parent) {}

CWindowHandOver::~CWindowHandOver() = default;

// The user id in the name gives each user a socket of their own.
QString CWindowHandOver::DefaultName() { return QStringLiteral("pixtrim-window-%1").arg(::getuid()); }

bool CWindowHandOver::SendToOpenWindow(const QString& name, const QStringList& files) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(kWaitMs)) return false;
  QStringList absolute;
  for (const QString& file : files) absolute << QFileInfo(file).absoluteFilePath();
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  out << absolute;
  socket.write(message);
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  char answer = 0;
  // A timeout, a closed connection or another byte all count as not taken.
  return socket.waitForReadyRead(kWaitMs) && socket.getChar(&answer) && answer == kTaken;
}

bool CWindowHandOver::Listen(const QString& name) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &CWindowHandOver::TakeConnection);
  if (server_->listen(name)) return true;
  // Nobody answered on it (the caller asked first): a socket left by a window that ended.
  QLocalServer::removeServer(name);
  return server_->listen(name);
}

void CWindowHandOver::TakeConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      QDataStream stream(socket);
      // One readyRead may bring only part of the list. A failed commit puts the bytes read back,
      // so the next readyRead starts again from the beginning.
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
