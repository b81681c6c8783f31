// talvanne-bridge: the call client on the session bus on behalf of the user's sound server. Every
// application in a call (it captures from a microphone and plays sound) is one call; its two sides are
// recorded from the server and sent to the recorder's ports. See README.md, "Your calls: the desktop
// bridge".

#include "bridge_calls.h"
#include "bridge_config.h"
#include "bus_service.h"
#include "client_admission.h"
#include "program.h"
#include "say.h"
#include "protocol.h"
#include "recorder_pid.h"
#include "sound_server.h"
#include "trace.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <utility>

namespace {

constexpr const char* kUsage =
    "usage: talvanne-bridge [--only NAME,...] [--ignore NAME,...] [--trace FILE] [--recorder-pid-fd N]\n"
    "  --only NAME,...      record only these applications\n"
    "  --ignore NAME,...    never record these applications\n"
    "  --trace FILE         the trace into FILE (at most 1 MiB, then FILE.1) instead of standard output\n"
    "  --recorder-pid-fd N  read the pid of the recorder to attach without asking from this inherited pipe\n"
    "Names are application names or program names, in any letter case. The same keys (only = ..., ignore =\n"
    "...) may be written in $XDG_CONFIG_HOME/talvanne/bridge.conf (~/.config/talvanne/bridge.conf).\n";
constexpr qint64 kMaxConfigBytes = 1024 * 1024;

// The configuration file, when there is one; what is wrong in it is said and left out.
BridgeConfigFile ReadConfigFile() {
  const QString path = BridgeConfigPath();
  QFile file(path);
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) {
    Say(QStringLiteral("cannot read %1 (%2); it is left out").arg(path, file.errorString()));
    return {};
  }
  const QByteArray bytes = file.read(kMaxConfigBytes + 1);
  if (bytes.size() > kMaxConfigBytes) {
    Say(QStringLiteral("%1 is larger than 1 MiB; it is left out").arg(path));
    return {};
  }
  QStringList problems;
  BridgeConfigFile config = ParseBridgeConfig(QString::fromUtf8(bytes), path, &problems);
  for (const QString& problem : problems) Say(problem);
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  // libpulse runs on the GLib main context, which is Qt's event loop only with Qt's GLib dispatcher.
  qunsetenv("QT_NO_GLIB");
  QCoreApplication app(argc, argv);
  if (!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib")) {
    Say(QStringLiteral("this Qt runs no GLib event loop, which the sound server's connection needs"));
    return 1;
  }

  QString error;
  const auto options = ParseBridgeArguments(app.arguments().mid(1), &error);
  if (!options) {
    Say(error);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!options->traceFile.isEmpty() && !trace::toFile(options->traceFile, &error)) {
    Say(error);
    return 1;
  }
  const AppFilter filter = MakeFilter(ReadConfigFile(), *options);
  RecorderPid recorderPid(options->recorderPidFd);

  const QDBusConnection connection = ConnectToSessionBus(QStringLiteral("talvanne-bridge"));
  if (!connection.isConnected()) {
    Say(QStringLiteral("cannot connect to the session bus: %1").arg(connection.lastError().message()));
    return 1;
  }

  // The sides go out as the server's fragments come; silence, when none comes, at least this often.
  AudioPacer pacer(AudioPacer::FollowProducers{100});
  SoundServer server;
  BridgeCalls calls(server, filter, pacer);
  ProtocolHandler protocol(calls);
  BusService bus(connection, protocol);
  if (!bus.start(&error)) {
    Say(error + QStringLiteral(" (another call client or bridge is running); nothing to do"));
    return 1;
  }
  DesktopNotices notices;
  ClientAdmission admission(connection, recorderPid, notices, ProgramDecisionsPath());
  bus.setAttachGate([&admission](const QString& sender, std::function<void(bool)> decided) {
    admission.decide(sender, std::move(decided));
  });
  QObject::connect(&admission, &ClientAdmission::revoked, &app, [&protocol](const QString& sender) { protocol.forget(sender); });
  calls.setNotify([&bus](const QString& notification) { bus.notifyAttached(notification); });
  // What it says goes into the recorders' logs too: started from a menu, it has no terminal. A recorder
  // that attaches while no server is there is told that it waits, after the reply to its NAME.
  SayListener() = [&bus](const QString& line) { bus.notifyAttached(LogNotification(line)); };
  // Whether calls can be delivered now, told to each recorder as it attaches and to all when it changes.
  const auto state = [&server] { return server.context() ? QStringLiteral("READY") : QStringLiteral("NO_SOUND_SERVER"); };
  QString toldState = state();
  const auto tellStateChange = [&] {
    if (state() != toldState) bus.notifyAttached(StateNotification(toldState = state()));
  };
  QObject::connect(&server, &SoundServer::streamsChanged, &app, tellStateChange);
  QObject::connect(&server, &SoundServer::lost, &app, tellStateChange);
  QObject::connect(
      &bus, &BusService::recorderAttached, &app,
      [&](const QString& sender) {
        bus.notify(sender, StateNotification(toldState));
        if (server.context()) return;
        bus.notify(sender, LogNotification(QStringLiteral("Waiting for the sound server\u2026")));
        server.sayWhenConnected();
      },
      Qt::QueuedConnection);

  bool quitting = false;
  const auto quit = [&] {
    if (std::exchange(quitting, true)) return;
    bus.releaseName();
    calls.closeAllAudio();
    trace::line(QStringLiteral("quit"));
    app.exit(0);
  };
  QuitOnTerminationSignals(&app, quit);
  QObject::connect(&bus, &BusService::busLost, &app, [&] {
    Say(QStringLiteral("the connection to the session bus was lost"));
    calls.closeAllAudio();
    app.exit(1);
  });

  trace::line(QStringLiteral("ready %1").arg(bus.uniqueName()));
  server.start();
  return app.exec();
}
