// Program entry: the application, the one window with the real client component, the event loop.

#include "app/rooms.h"
#include "session/command_line.h"
#include "session/display_check.h"
#include "session/single_recorder.h"
#include "session/window_fit.h"
#include "settings/personal_folder.h"
#include "settings/settings.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <optional>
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

}  // namespace

int main(int argc, char** argv) {
  if (const auto answer = InformationOnlyAnswer(argc, argv)) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }
  RaiseDescriptorLimit();
  std::optional<DisplayCheck> displayCheck(std::in_place);
  QApplication app(argc, argv);
  displayCheck.reset();
  CloseOnEndRequests(app);

  if (AnotherRecorderRuns()) return EndSecondStart();

  AppSettings settings;  // outlives the window, whose last recordings may end as it goes
  TStartOptions options;
  options.arguments = QCoreApplication::arguments().mid(1);
  options.dataDir = settings.value(settings::recordingsFolder);
  options.defaultMode = settings.value(settings::defaultMode);
  if (TALVANNE_PACKAGED)
    options.defaultDataDir = PersonalRecordingsFolder(QDir::homePath(), qEnvironmentVariable("XDG_CONFIG_HOME"));
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  // The start script says so when the calls are its simulated demo's.
  options.demo = qEnvironmentVariable("TALVANNE_DEMO") == QLatin1String("1");

  TfmTalvanne fmTalvanne(std::move(options));
  new RecorderService(&fmTalvanne);
  KeepOnScreenAtFirstShow(&fmTalvanne);
  InstallRooms(fmTalvanne, settings);
  fmTalvanne.show();
  return app.exec();
}
