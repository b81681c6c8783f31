#include "session/single_recorder.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

namespace {
constexpr int kRaiseTimeoutMs = 3000;
constexpr int kBoxShownMs = 5000;

// Platforms that show nothing to a person: a box there would only keep the process alive.
bool DisplayShowsWindows() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
}  // namespace

bool AnotherRecorderRuns() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  if (!bus) return false;
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
      QString::fromLatin1(kRecorderBusName), QDBusConnectionInterface::DontQueueService,
      QDBusConnectionInterface::DontAllowReplacement);
  return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceNotRegistered;
}

RecorderService::RecorderService(QWidget* window) : QObject(window), window_(window) {
  QDBusConnection::sessionBus().registerObject(QString::fromLatin1(kRecorderObjectPath), this,
                                               QDBusConnection::ExportScriptableSlots);
}

RecorderService::~RecorderService() {
  QDBusConnection::sessionBus().unregisterObject(QString::fromLatin1(kRecorderObjectPath));
}

void RecorderService::Raise() {
  if (!window_) return;
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

int EndSecondStart() {
  const QString message = QCoreApplication::translate(
      "SingleRecorder", "Talvanne is already running in this session: its window is raised, and this start "
                        "ends without recording.");
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);

  int waiting = 1;
  const auto oneDone = [&waiting] {
    if (--waiting == 0) QCoreApplication::exit(1);
  };
  QDBusMessage raise = QDBusMessage::createMethodCall(QString::fromLatin1(kRecorderBusName),
                                                      QString::fromLatin1(kRecorderObjectPath),
                                                      QString::fromLatin1(kRecorderBusName), QStringLiteral("Raise"));
  raise.setAutoStartService(false);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(raise, kRaiseTimeoutMs),
                                              QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [oneDone](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    oneDone();
  });

  if (DisplayShowsWindows()) {
    ++waiting;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Talvanne"), message, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, oneDone);
    QTimer::singleShot(kBoxShownMs, box, &QWidget::close);
    box->show();
  }
  QCoreApplication::exec();
  return 1;
}
