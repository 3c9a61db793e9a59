// One window per user: a later start of the window program hands its files to the window
// already open (through a local socket) instead of opening a second one.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

class CWindowHandOver : public QObject {
  Q_OBJECT

 public:
  explicit CWindowHandOver(QObject* parent = nullptr);
  ~CWindowHandOver() override;

  // The socket name of this user's window.
  static QString DefaultName();

  // Hands `files` (made absolute: the open window has a working folder of its own) to the
  // window listening under `name`; true once it has taken them. Blocks for at most a few
  // seconds; needs no event loop, so any thread may call it.
  static bool SendToOpenWindow(const QString& name, const QStringList& files);

  // Takes the hand-overs of later starts; a socket left behind by a window that ended is
  // replaced. False when no socket can be had (the window then simply works alone).
  bool Listen(const QString& name);

 signals:
  // A later start handed these files over (none when it was started without files).
  void FilesHandedOver(const QStringList& files);

 private:
  void TakeConnection();

  QLocalServer* server_ = nullptr;
};
