#include "bus_service.h"

#include "trace.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTimer>

BusService::BusService(const QDBusConnection& connection, ProtocolHandler& protocol)
    : connection_(connection),
      protocol_(protocol),
      departures_(QString(), connection, QDBusServiceWatcher::WatchForUnregistration) {
  connect(&departures_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& name) {
    protocol_.forget(name);
    departures_.removeWatchedService(name);
  });
}

bool BusService::start(QString* error) {
  if (!connection_.registerObject(QStringLiteral("/com/Skype"), this, QDBusConnection::ExportScriptableSlots)) {
    *error = QStringLiteral("cannot export /com/Skype: %1").arg(connection_.lastError().message());
    return false;
  }
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      connection_.interface()->registerService(QString::fromLatin1(kServiceName),
                                               QDBusConnectionInterface::DontQueueService,
                                               QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) {
    *error = QStringLiteral("cannot take the name %1: %2").arg(kServiceName, reply.error().message());
    return false;
  }
  if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    *error = QStringLiteral("the name %1 is already owned by another process").arg(kServiceName);
    return false;
  }
  // Without a bus the program has nothing left to do (it would outlive a test's bus). Qt tells of the lost
  // connection by the bus library's local signal, so nothing wakes to look for it.
  connection_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"), QStringLiteral("org.freedesktop.DBus.Local"),
                      QStringLiteral("Disconnected"), this, SIGNAL(busLost()));
  return true;
}

void BusService::releaseName() {
  connection_.interface()->unregisterService(QString::fromLatin1(kServiceName));
  connection_.unregisterObject(QStringLiteral("/com/Skype"));
}

QString BusService::Invoke(const QString& command) {
  const QString sender = message().service();
  trace::command(sender, command);
  if (gate_ && ProtocolHandler::isName(command) && !ProtocolHandler::tooLong(command)) {
    setDelayedReply(true);
    gate_(sender, [this, call = message(), command](bool mayAttach) { replyToName(call, command, mayAttach); });
    return {};
  }
  const QString reply = protocol_.answer(sender, command);
  trace::reply(sender, command, reply);
  afterAnswer(sender, command);
  if (replyDelayMs_ > 0) {
    setDelayedReply(true);
    QTimer::singleShot(replyDelayMs_, this, [this, answer = message().createReply(reply)] { connection_.send(answer); });
  }
  return reply;
}

void BusService::replyToName(const QDBusMessage& call, const QString& command, bool mayAttach) {
  const QString sender = call.service();
  const QString reply = protocol_.answer(sender, command, mayAttach);
  trace::reply(sender, command, reply);
  connection_.send(call.createReply(reply));
  afterAnswer(sender, command);
}

void BusService::afterAnswer(const QString& sender, const QString& command) {
  if (protocol_.isAttached(sender) && watch(sender) && ProtocolHandler::isName(command)) emit recorderAttached(sender);
}

bool BusService::watch(const QString& sender) {
  if (departures_.watchedServices().contains(sender)) return true;
  departures_.addWatchedService(sender);
  // It may have left before the watch was in place.
  if (connection_.interface()->isServiceRegistered(sender).value()) return true;
  protocol_.forget(sender);
  departures_.removeWatchedService(sender);
  return false;
}

void BusService::notifyAttached(const QString& notification) {
  for (const QString& destination : protocol_.attached()) notify(destination, notification);
}

void BusService::notify(const QString& destination, const QString& notification) {
  QDBusMessage call = QDBusMessage::createMethodCall(destination, QStringLiteral("/com/Skype/Client"),
                                                     QStringLiteral("com.Skype.API.Client"),
                                                     QStringLiteral("Notify"));
  call << notification;
  call.setAutoStartService(false);
  connection_.send(call);  // a method call sent this way expects no reply
  trace::line(QStringLiteral("notify %1 %2").arg(destination, notification));
}
