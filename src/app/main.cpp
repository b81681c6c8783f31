// Program entry: the application, the one window with the real client component, the event loop.

#include "library/recordings_window.h"
#include "settings/settings.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// Every recording holds two listeners, their connections, two files and two encoder processes with their
// pipes: hundreds of recordings need thousands of descriptors, more than the usual soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A request to end (logout, `kill`, Ctrl+C) closes the windows as the user would, so that the recordings
// still running are released in order and their files are complete. The handler only writes to a pipe;
// the event loop does the rest.
int signalPipe[2] = {-1, -1};

void OnEndRequest(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

void CloseOnEndRequests(QObject& owner) {
  if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &owner);
  QObject::connect(notifier, &QSocketNotifier::activated, &owner, [] {
    char bytes[16];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    QApplication::closeAllWindows();
  });
  struct sigaction action {};
  action.sa_handler = OnEndRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// One recorder per session: the client takes one redirect per call, so a second recorder would leave the
// first one's files empty. The first to start owns this name for its life; a later start is not queued
// for it. Without a session bus nothing can be told apart, and the window reports the missing bus itself.
constexpr char RecorderBusName[] = "org.talvanne.Recorder";

bool AnotherRecorderRuns() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  if (!bus) return false;
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
      QString::fromLatin1(RecorderBusName), QDBusConnectionInterface::DontQueueService,
      QDBusConnectionInterface::DontAllowReplacement);
  return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceNotRegistered;
}
}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  QApplication app(argc, argv);
  CloseOnEndRequests(app);

  if (AnotherRecorderRuns()) {
    const char message[] = "Talvanne is already running in this session: this start ends without recording.";
    std::fprintf(stderr, "%s\n", message);
    QMessageBox::warning(nullptr, QStringLiteral("Talvanne"), QString::fromLatin1(message));
    return 1;
  }

  AppSettings settings;
  TStartOptions options;
  options.arguments = QCoreApplication::arguments().mid(1);
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };

  TfmTalvanne fmTalvanne(std::move(options));
  InstallRecordingsWindow(fmTalvanne, settings);
  fmTalvanne.show();
  return app.exec();
}
