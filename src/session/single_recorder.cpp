#include "session/single_recorder.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <cstdio>
#include <utility>
#include <unistd.h>

namespace {
// A live recorder answers at once: its window's thread never blocks. The wait only bounds how long a
// program that holds the name and answers nothing delays this start.
constexpr int kRaiseTimeoutMs = 2000;
}  // namespace

RecorderNameClaim ClaimRecorderName(bool showItsWindow) {
  const QString name = QString::fromLatin1(kRecorderBusName);
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusConnectionInterface* daemon = bus.interface();
  if (!daemon) return {};
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      daemon->registerService(name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceNotRegistered) return {};

  const QDBusReply<uint> uid = daemon->serviceUid(name);
  const QDBusReply<uint> pid = daemon->servicePid(name);
  if (uid.isValid() && uid.value() == ::getuid()) {
    const QString path = QString::fromLatin1(kRecorderObjectPath);
    QDBusMessage ask = showItsWindow ? QDBusMessage::createMethodCall(name, path, name, QStringLiteral("Raise"))
                                     : QDBusMessage::createMethodCall(name, path, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                                      QStringLiteral("Introspect"));
    ask.setAutoStartService(false);
    const QDBusMessage reply = bus.call(ask, QDBus::Block, kRaiseTimeoutMs);
    const bool recorder = reply.type() == QDBusMessage::ReplyMessage &&
                          (showItsWindow || reply.arguments().value(0).toString().contains(
                                                QStringLiteral("<interface name=\"%1\">").arg(name)));
    if (recorder) return {RecorderNameClaim::Outcome::HeldByRecorder, {}};
  }
  // Queued: once the other program lets the name go, this recorder holds it and a later start finds it.
  daemon->registerService(name, QDBusConnectionInterface::QueueService, QDBusConnectionInterface::DontAllowReplacement);
  const QString process = pid.isValid() ? QString::number(pid.value()) : QStringLiteral("?");
  const QString user = uid.isValid() ? QString::number(uid.value()) : QStringLiteral("?");
  return {RecorderNameClaim::Outcome::HeldByAnother,
          QCoreApplication::translate("SingleRecorder", "process %1 of user %2").arg(process, user)};
}

QString NameHeldByAnotherText(const QString& holder) {
  return QCoreApplication::translate("SingleRecorder",
                                     "The bus name %1 is held by another program (%2), not by a recorder that "
                                     "answers: this recorder starts all the same, and takes the name once that "
                                     "program lets it go.")
      .arg(QString::fromLatin1(kRecorderBusName), holder);
}

RecorderService::RecorderService(QObject* parent) : QObject(parent) {
  QDBusConnection::sessionBus().registerObject(QString::fromLatin1(kRecorderObjectPath), this,
                                               QDBusConnection::ExportScriptableSlots);
}

RecorderService::~RecorderService() {
  QDBusConnection::sessionBus().unregisterObject(QString::fromLatin1(kRecorderObjectPath));
}

void RecorderService::setWindow(QWidget* window) {
  window_ = window;
  if (std::exchange(raiseOnceMade_, false)) Raise();
}

void RecorderService::Raise() {
  if (!window_) {
    raiseOnceMade_ = true;
    return;
  }
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

int EndSecondStart(bool itsWindowShown) {
  const QString message =
      itsWindowShown ? QCoreApplication::translate(
                           "SingleRecorder", "Talvanne is already running in this session: its window is shown, and this start ends.")
                     : QCoreApplication::translate("SingleRecorder",
                                                   "Talvanne is already running in this session, and this start ends.");
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  return 1;
}
