#pragma once
// A stand-in for the call client, for what the simulated client cannot show: a client that answers
// badly, late or not at all. It owns com.Skype.API on a connection of its own and answers Invoke from a
// table, on a worker thread, so the component's blocking commands in the test's thread reach it.

#include <QDBusConnection>
#include <QString>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class StandInResponder;

struct StandInAnswer {
  enum Kind { Text, NoAnswer, NotText, BusError, Echo };
  Kind kind = Text;
  QString text;            // the reply (Text) or the error message (BusError); Echo replies the command
  QString notifyFirst;     // when set: sent as a notification to the caller before the answer
};

class StandInClient {
 public:
  // A key ending in '*' answers every command that begins with the rest of it (the longest such key
  // wins); commands that match no key get "ERROR 2 Unknown command".
  explicit StandInClient(std::map<QString, StandInAnswer> answers);
  ~StandInClient();  // releases com.Skype.API and disconnects
  StandInClient(const StandInClient&) = delete;
  StandInClient& operator=(const StandInClient&) = delete;

  // Calls Notify on the recorder's connection, as the owner of com.Skype.API.
  void notify(const QString& destination, const QString& notification);
  void setAnswer(const QString& command, StandInAnswer answer);  // from now on
  std::vector<QString> commands() const;  // every command received, in order
  QString lastSender() const;             // unique name that sent the last command

 private:
  friend class StandInResponder;
  StandInAnswer answer(const QString& sender, const QString& command);

  QString connectionName_;
  QDBusConnection connection_;
  QThread thread_;
  std::unique_ptr<StandInResponder> responder_;
  mutable std::mutex mutex_;
  std::map<QString, StandInAnswer> answers_;
  std::vector<QString> commands_;
  QString lastSender_;
};

// A notification sent by the given connection: the message the call client sends.
void sendNotify(QDBusConnection& from, const QString& destination, const QString& notification);
