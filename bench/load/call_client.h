#pragma once
// The call client's side of the client protocol, as the load needs it: owns com.Skype.API on the bus,
// answers the recorder's commands about a table of calls, and notifies the attached recorder of status
// changes. Commands are answered on whichever thread the bus library delivers them; the table is locked.

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class CallClient : public QDBusVirtualObject {
 public:
  struct Events {  // called on the thread that answered the command
    std::function<void(const QString& recorder)> attached;  // PROTOCOL answered
    // ALTER CALL ... PORT="<port>": a side of call number `call` (0-based) redirected; port 0 for "".
    std::function<void(int call, bool mic, int port)> redirected;
  };

  CallClient(QDBusConnection bus, Events events);

  // Registers /com/Skype and takes com.Skype.API; an error text, empty on success.
  QString publish();

  int addCall(const QString& partner);  // a call in progress; returns its number (its id is number + 1)
  static int idOf(int call) { return call + 1; }
  // Sets the status of every call and notifies the attached recorder once per call.
  void setAllStatus(const QString& word);

  std::int64_t commandsAnswered() const { return commands_.load(); }

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  struct Call {
    QString status, partner;
  };
  QString answer(const QString& sender, const QString& command);
  QString answerGet(const QStringList& words);
  QString answerAlter(const QStringList& words, const QString& command);
  std::optional<int> callNumber(const QString& idText) const;  // under the lock
  void rebuildActiveCalls();                                   // under the lock

  QDBusConnection bus_;
  const Events events_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  QString activeCallsReply_;
  std::vector<QString> attachedNames_;
  std::atomic<std::int64_t> commands_{0};
};
