// Program entry: the application, the one window with the real client component, the event loop.

#include "app/rooms.h"
#include "desktop/always_on.h"
#include "session/command_line.h"
#include "session/display_check.h"
#include "session/single_recorder.h"
#include "session/window_fit.h"
#include "settings/personal_folder.h"
#include "settings/settings.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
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

// A request to end (logout, `kill`, Ctrl+C) ends the recorder for good, also one that keeps running with
// its window closed, so that the recordings still running are released in order and their files are
// complete. The handler only writes to a pipe; the event loop does the rest.
int signalPipe[2] = {-1, -1};

void OnEndRequest(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

void EndOnEndRequests(QObject& owner, std::function<void()> end) {
  if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &owner);
  QObject::connect(notifier, &QSocketNotifier::activated, &owner, [end = std::move(end)] {
    char bytes[16];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    end();
  });
  struct sigaction action {};
  action.sa_handler = OnEndRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// The start script says so when the calls are its simulated demo's.
bool PlaysTheDemo() { return qEnvironmentVariable("TALVANNE_DEMO") == QLatin1String("1"); }

// The folder of this start's recordings as chosen: the settings' (empty: the designed one); the demo's
// simulated calls never mix with real ones: $XDG_DATA_HOME/talvanne/demo (~/.local/share/... where that
// is not set).
QString ChosenFolder(const AppSettings& settings) {
  return PlaysTheDemo()
             ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/talvanne/demo")
             : settings.value(settings::recordingsFolder);
}

// The start script asks where the recordings of this run go (TALVANNE_FOLDER_NOTE: a file), so that it
// lists them at the end: the folder as the window decided it, with the fallbacks it took.
void NoteRecordingsFolder(const std::string& folder) {
  const QString note = qEnvironmentVariable("TALVANNE_FOLDER_NOTE");
  if (note.isEmpty()) return;
  QFile file(note);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(QByteArray::fromStdString(folder) + '\n');
}

// The display went away (the desktop session ended, the X server died): Qt's X and Wayland platforms say
// so and end the process at once, from inside the event loop. The window is ended here first, as at every
// end, so that its recordings stop in order and their files are whole.
std::function<void()> endOnLostDisplay;
QtMessageHandler qtMessageHandler = nullptr;

void WatchForLostDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  qtMessageHandler(type, context, message);
  const bool lost = message.startsWith(QLatin1String("The X11 connection broke (")) ||
                    message.startsWith(QLatin1String("The Wayland connection "));
  if (lost && endOnLostDisplay) std::exchange(endOnLostDisplay, nullptr)();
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
  AlwaysOn* alwaysOn = nullptr;
  EndOnEndRequests(app, [&alwaysOn] {
    if (alwaysOn) alwaysOn->end();
  });

  TStartOptions options;
  options.arguments = QCoreApplication::arguments().mid(1);
  AlwaysOn::Start start;
  start.hidden = options.arguments.removeAll(QStringLiteral("--hidden")) > 0;
  start.startedAgainAfter = qEnvironmentVariable("TALVANNE_STARTED_AGAIN");
  qunsetenv("TALVANNE_STARTED_AGAIN");  // said once, by this recorder: not by what it starts
  auto* service = new RecorderService(&app);
  // A start --hidden (at log-in) leaves a running recorder's window as it is.
  const RecorderNameClaim name = ClaimRecorderName(!start.hidden);
  if (name.outcome == RecorderNameClaim::Outcome::HeldByRecorder) return EndSecondStart(!start.hidden);

  AppSettings settings;  // outlives the window, whose last recordings may end as it goes
  // The installed launcher, which the log-in entry starts: the one that started this recorder says where it
  // is (empty: none, a build's); else the one beside the program.
  start.launcher = qEnvironmentVariableIsSet("TALVANNE_LAUNCHER")
                       ? qEnvironmentVariable("TALVANNE_LAUNCHER")
                       : QCoreApplication::applicationDirPath() + QStringLiteral("/talvanne-start");
  options.dataDir = ChosenFolder(settings);
  options.defaultMode = settings.value(settings::defaultMode);
  if (TALVANNE_PACKAGED)
    options.defaultDataDir = PersonalRecordingsFolder(QDir::homePath(), qEnvironmentVariable("XDG_CONFIG_HOME"));
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  options.demo = PlaysTheDemo();

  auto fmTalvanne = std::make_unique<TfmTalvanne>(std::move(options));
  if (name.outcome == RecorderNameClaim::Outcome::HeldByAnother) {
    const QString held = NameHeldByAnotherText(name.holder);
    std::fprintf(stderr, "%s\n", held.toLocal8Bit().constData());
    fmTalvanne->LogAppend(held.toStdString());
  }
  service->setWindow(fmTalvanne.get());
  NoteRecordingsFolder(fmTalvanne->DataDir());
  KeepOnScreenAtFirstShow(fmTalvanne.get());
  const Rooms rooms = InstallRooms(*fmTalvanne, settings);
  alwaysOn = InstallAlwaysOn(*fmTalvanne, *rooms.desktop, settings, start);
  endOnLostDisplay = [&fmTalvanne, &alwaysOn] {
    alwaysOn = nullptr;
    fmTalvanne.reset();
  };
  qtMessageHandler = qInstallMessageHandler(WatchForLostDisplay);
  if (!start.hidden) fmTalvanne->show();
  const int status = app.exec();
  endOnLostDisplay = nullptr;
  fmTalvanne.reset();
  return status;
}
