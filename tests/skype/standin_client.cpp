/*
 * Plays the call client's side of the D-Bus conversation from a table of prepared answers. An
 * Invoke call arrives on the worker thread, is recorded and looked up under the mutex, and the
 * answer found decides whether a text, a wrong type, an error or nothing goes back. Meanwhile the
 * test's thread may change the table, read the record or send notifications.
 */
#include "standin_client.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QVariant>

#include <atomic>
#include <stdexcept>

class StandInResponder final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API")

 public:
  explicit StandInResponder(StandInClient& client) : client_(client) {}

 public Q_SLOTS:
  QString Invoke(const QString& command) {
    const QString sender = message().service();
    const StandInAnswer answer = client_.answer(sender, command);
    if (!answer.notifyFirst.isEmpty()) {
      QDBusConnection bus = connection();
      // Sent on the connection that also carries the reply, so the caller gets the notification
      // ahead of the answer.
      sendNotify(bus, sender, answer.notifyFirst);
    }
    switch (answer.kind) {
      case StandInAnswer::Text: return answer.text;
      case StandInAnswer::Echo: return command;
      // Without the delayed-reply mark Qt would send the returned empty string as the answer. With
      // it the caller hears nothing.
      case StandInAnswer::NoAnswer: setDelayedReply(true); return {};
      case StandInAnswer::NotText:
        setDelayedReply(true);
        connection().send(message().createReply(QVariant(42)));
        return {};
      case StandInAnswer::BusError:
        sendErrorReply(QStringLiteral("org.example.StandIn.Broken"), answer.text);
        return {};
    }
    return {};
  }

 private:
  StandInClient& client_;
};

void sendNotify(QDBusConnection& from, const QString& destination, const QString& notification) {
  QDBusMessage message = QDBusMessage::createMethodCall(destination, QStringLiteral("/com/Skype/Client"),
                                                        QStringLiteral("com.Skype.API.Client"),
                                                        QStringLiteral("Notify"));
  message << notification;
  from.send(message);
}

namespace {
QString nextConnectionName() {
  static std::atomic<int> serial{0};
  return QStringLiteral("standin-client-%1").arg(++serial);
}
}  // namespace

StandInClient::StandInClient(std::map<QString, StandInAnswer> answers)
    : connectionName_(nextConnectionName()),
      connection_(QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                connectionName_)),
      responder_(std::make_unique<StandInResponder>(*this)),
      answers_(std::move(answers)) {
  if (!connection_.isConnected()) throw std::runtime_error("stand-in client: no bus");
  thread_.start();
  // Moved before it is registered, so that Qt runs Invoke on the worker thread even while the
  // test's thread blocks.
  responder_->moveToThread(&thread_);
  // The object goes first: as soon as the name is owned, a caller may invoke it.
  if (!connection_.registerObject(QStringLiteral("/com/Skype"), responder_.get(), QDBusConnection::ExportAllSlots) ||
      !connection_.registerService(QStringLiteral("com.Skype.API")))
    throw std::runtime_error("stand-in client: cannot own com.Skype.API");
}

StandInClient::~StandInClient() {
  // Leave the bus before stopping the thread, and wait for the thread before the members go, as
  // Invoke uses them.
  connection_.unregisterService(QStringLiteral("com.Skype.API"));
  connection_.unregisterObject(QStringLiteral("/com/Skype"));
  QDBusConnection::disconnectFromBus(connectionName_);
  thread_.quit();
  thread_.wait();
}

void StandInClient::notify(const QString& destination, const QString& notification) {
  sendNotify(connection_, destination, notification);
}

StandInAnswer StandInClient::answer(const QString& sender, const QString& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  lastSender_ = sender;
  if (const auto found = answers_.find(command); found != answers_.end()) return found->second;
  const StandInAnswer* best = nullptr;
  // Starts below zero so that the key "*", whose prefix is empty, can match too. With "*" and
  // "CALL *" in the table, "CALL 8" matches lengths 0 and 5 and takes the second.
  qsizetype bestLength = -1;
  for (const auto& [key, answer] : answers_) {
    if (!key.endsWith(u'*')) continue;
    const QStringView prefix = QStringView(key).chopped(1);
    if (command.startsWith(prefix) && prefix.size() > bestLength) {
      best = &answer;
      bestLength = prefix.size();
    }
  }
  return best ? *best : StandInAnswer{StandInAnswer::Text, "ERROR 2 Unknown command", {}};
}

void StandInClient::setAnswer(const QString& command, StandInAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[command] = std::move(answer);
}

std::vector<QString> StandInClient::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

QString StandInClient::lastSender() const {
  std::lock_guard lock(mutex_);
  return lastSender_;
}

#include "standin_client.moc"
