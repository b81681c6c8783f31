#pragma once
// The client end of the protocol: one command text in, one reply text out, with access granted per sender
// (a bus connection's unique name) by the NAME command. The calls are the client's own, behind a
// CallDirectory.

#include "call_directory.h"

#include <QString>
#include <QStringList>

#include <map>
#include <utility>

// The notification of a change of one call: `CALL <id> <change>`, e.g. change "STATUS INPROGRESS".
inline QString CallNotification(qint32 id, const QString& change) {
  return QStringLiteral("CALL %1 %2").arg(QString::number(id), change);
}

// A line for the person, which the recorder puts into its log: `TALVANNE_LOG <line>`.
inline QString LogNotification(const QString& line) { return QStringLiteral("TALVANNE_LOG ") + line; }

// Whether the client can deliver calls now: `TALVANNE_STATE READY` or `TALVANNE_STATE NO_SOUND_SERVER`.
inline QString StateNotification(const QString& word) { return QStringLiteral("TALVANNE_STATE ") + word; }

class ProtocolHandler {
 public:
  static constexpr int kProtocolVersion = 7;
  // A longer command is refused without being looked at.
  static constexpr qsizetype kMaxCommandBytes = 65536;
  static bool tooLong(const QString& command);

  explicit ProtocolHandler(CallDirectory& calls);

  QString answer(const QString& sender, const QString& command) { return answer(sender, command, !refusing_); }
  // The same, with `mayAttach` deciding a NAME: false answers it `ERROR 68` and leaves the sender detached.
  QString answer(const QString& sender, const QString& command, bool mayAttach);
  static bool isName(const QString& command) { return command.startsWith(u"NAME ") || command == u"NAME"; }
  void setRefusing(bool refusing) { refusing_ = refusing; }
  bool isAttached(const QString& sender) const { return attached_.contains(sender); }
  const QStringList& attached() const { return attached_; }  // in the order they were accepted
  // The sender detached, left the bus or lost its permission: it is no longer attached, and the sides it
  // redirected are free and sent nowhere.
  void forget(const QString& sender);

 private:
  QString answerName(const QString& sender, const QString& application, bool mayAttach);
  QString answerProtocol(const QStringList& words) const;
  QString answerSearch(const QStringList& words) const;
  QString answerGet(const QStringList& words) const;
  QString answerAlter(const QString& sender, const QString& command, const QStringList& words);

  CallDirectory& calls_;
  bool refusing_ = false;
  QStringList attached_;
  // The sender whose ALTER redirected a side to a port, until it sets PORT="" or leaves: only it may
  // change that side, so that another program on the bus can neither take a call's audio nor cut it.
  std::map<std::pair<qint32, Side>, QString> sideOwners_;
};
