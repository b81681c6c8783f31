#pragma once
// The client end of the protocol: one command text in, one reply text out, with access granted per sender
// (a bus connection's unique name) by the NAME command. The calls are the client's own, behind a
// CallDirectory.

#include "call_directory.h"

#include <QString>
#include <QStringList>

// The notification of a change of one call: `CALL <id> <change>`, e.g. change "STATUS INPROGRESS".
inline QString CallNotification(qint32 id, const QString& change) {
  return QStringLiteral("CALL %1 %2").arg(QString::number(id), change);
}

// A line for the person, which the recorder puts into its log: `TALVANNE_LOG <line>`.
inline QString LogNotification(const QString& line) { return QStringLiteral("TALVANNE_LOG ") + line; }

class ProtocolHandler {
 public:
  static constexpr int kProtocolVersion = 7;

  explicit ProtocolHandler(CallDirectory& calls);

  QString answer(const QString& sender, const QString& command);
  void setRefusing(bool refusing) { refusing_ = refusing; }
  bool isAttached(const QString& sender) const { return attached_.contains(sender); }
  const QStringList& attached() const { return attached_; }  // in the order they were accepted
  void forget(const QString& sender) { attached_.removeAll(sender); }

 private:
  QString answerName(const QString& sender, const QString& application);
  QString answerProtocol(const QStringList& words) const;
  QString answerSearch(const QStringList& words) const;
  QString answerGet(const QStringList& words) const;
  QString answerAlter(const QString& command, const QStringList& words);

  CallDirectory& calls_;
  bool refusing_ = false;
  QStringList attached_;
};
