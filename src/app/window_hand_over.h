// One window per user: a later start of the window program hands its files to the window
// already open (through a local socket) instead of opening a second one.
//
// The socket lies in a folder only this user may enter ($XDG_RUNTIME_DIR, or a folder of our
// own under /tmp), and each side checks that the other runs as this user, so that no other
// user can take the name first, receive the files' paths or hand files over.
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

  // Where this user's window takes hand-overs; `socket` is empty, and `problem` says why,
  // when no private folder can be had (the window then works alone).
  struct Place {
    QString socket;
    QString problem;
  };
  // $XDG_RUNTIME_DIR when it is a private folder of this user (absolute, not a link, this
  // user's, closed to others); otherwise pixtrim-UID under /tmp, made 0700 and checked the
  // same way (a folder of that name that another user made first is refused, not used).
  static Place DefaultPlace();
  // The same from the runtime folder given (empty: not set) and another temporary folder.
  static Place PlaceFor(const QString& runtimeFolder, const QString& temporaryFolder);

  // Hands `files` (made absolute: the open window has a working folder of its own) to the
  // window listening at `socket`; true once it has taken them. Nothing is sent unless a
  // socket of this user is at the name and the process answering runs as this user. Blocks
  // for at most a few seconds; needs no event loop, so any thread may call it.
  static bool SendToOpenWindow(const QString& socket, const QStringList& files);

  // Takes the hand-overs of later starts, from processes of this user only; a socket left
  // behind by a window that ended is replaced. False when no socket can be had, or when
  // something else than a socket of this user is at the name (it is left alone): the window
  // then simply works alone.
  bool Listen(const QString& socket);

 signals:
  // A later start handed these files over (none when it was started without files).
  void FilesHandedOver(const QStringList& files);

 private:
  void TakeConnection();

  QLocalServer* server_ = nullptr;
};
