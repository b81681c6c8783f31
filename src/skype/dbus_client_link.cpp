#include "skype/dbus_client_link.h"

#include "skype/skype.h"

#include <QDBusError>
#include <QDBusMessage>

#include <atomic>

namespace {

QString uniqueConnectionName() {
  static std::atomic<int> serial{0};
  return QStringLiteral("talvanne-client-link-%1").arg(++serial);
}

// libdbus caches the session bus address per process, so the explicit address is used whenever there is
// one: each component then reaches the bus that the environment names now.
QDBusConnection connectToSessionBus(const QString& name) {
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  QDBusConnection connection = address.isEmpty()
                                   ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                                   : QDBusConnection::connectToBus(QString::fromUtf8(address), name);
  if (!connection.isConnected()) {
    const QString message = connection.lastError().message();
    QDBusConnection::disconnectFromBus(name);
    throw EOleSysError(message.isEmpty() ? "There is no session bus to connect to" : message.toStdString());
  }
  return connection;
}

QDBusMessage commandMessage(const QString& command) {
  QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(clientbus::ServiceName),
                                                        QStringLiteral("/com/Skype"),
                                                        QString::fromLatin1(clientbus::ServiceName),
                                                        QStringLiteral("Invoke"));
  message << command;
  return message;
}

}  // namespace

DBusClientLink::DBusClientLink() : name_(uniqueConnectionName()), connection_(connectToSessionBus(name_)) {}

DBusClientLink::~DBusClientLink() { QDBusConnection::disconnectFromBus(name_); }

QString DBusClientLink::clientOwner() {
  QDBusMessage query = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
  query << QString::fromLatin1(clientbus::ServiceName);
  const QDBusMessage reply = connection_.call(query, QDBus::Block, clientbus::ReplyTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1)
    return reply.arguments().front().toString();
  if (reply.errorName() == u"org.freedesktop.DBus.Error.NameHasNoOwner") return {};
  throw EOleSysError(("The session bus did not tell the owner of com.Skype.API: " + reply.errorMessage())
                         .toStdString());
}

QString DBusClientLink::invoke(const QString& command, int timeLimitMs) {
  return replyText(command, connection_.call(commandMessage(command), QDBus::Block, timeLimitMs));
}

QDBusPendingCall DBusClientLink::invokeAsync(const QString& command) {
  return connection_.asyncCall(commandMessage(command), clientbus::ReplyTimeoutMs);
}

QString DBusClientLink::replyText(const QString& command, const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const QDBusError error(reply);
    const bool noAnswer = error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
                          error.type() == QDBusError::TimedOut;
    const QString message =
        noAnswer ? QStringLiteral("No answer from the call client to \"%1\": %2").arg(command, error.message())
                 : QStringLiteral("The call client could not be asked \"%1\": %2: %3")
                       .arg(command, error.name(), error.message());
    throw EOleException(message.toStdString());
  }
  const QList<QVariant> arguments = reply.arguments();
  if (reply.type() != QDBusMessage::ReplyMessage || arguments.size() != 1 ||
      arguments.front().metaType().id() != QMetaType::QString)
    throw EOleException(QStringLiteral("The call client's reply to \"%1\" is malformed (not one text but D-Bus "
                                       "signature \"%2\")")
                            .arg(command, reply.signature())
                            .toStdString());
  return arguments.front().toString();
}

QString invokeVia(const std::weak_ptr<DBusClientLink>& link, const QString& command) {
  const std::shared_ptr<DBusClientLink> live = link.lock();
  if (!live)
    throw EOleException(
        QStringLiteral("The call client component no longer exists: \"%1\" was not sent").arg(command).toStdString());
  return live->invoke(command);
}
