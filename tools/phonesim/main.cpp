// talvanne-phonesim: a simulated call client on the session bus, driven by a scenario. See docs/phonesim.md.

#include "audio_sender.h"
#include "bus_service.h"
#include "phone.h"
#include "program.h"
#include "protocol.h"
#include "scenario_runner.h"
#include "trace.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QRegularExpression>

#include <cstdio>
#include <optional>
#include <utility>

namespace {

struct Options {
  std::optional<double> speed = 1.0;  // none: as fast as the connections take it
  QString scenarioFile;
  QString traceFile;  // empty: the trace goes to standard output
};

constexpr const char* kUsage = "usage: talvanne-phonesim [--speed X|max] [--trace FILE] [scenario-file]\n";

void Fail(const QString& message) {
  std::fprintf(stderr, "talvanne-phonesim: %s\n", message.toLocal8Bit().constData());
}

std::optional<Options> ParseArguments(const QStringList& arguments, QString* error) {
  Options options;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == u"--speed") {
      if (++i == arguments.size()) {
        *error = QStringLiteral("--speed needs a value: a number above 0, or max");
        return std::nullopt;
      }
      const QString value = arguments[i];
      static const QRegularExpression decimal(QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
      if (value == u"max") {
        options.speed.reset();
      } else if (decimal.match(value).hasMatch() && value.toDouble() > 0.0) {
        options.speed = value.toDouble();
      } else {
        *error = QStringLiteral("--speed takes a number above 0, or max, not \"%1\"").arg(value);
        return std::nullopt;
      }
    } else if (argument == u"--trace") {
      if (++i == arguments.size() || arguments[i].isEmpty()) {
        *error = QStringLiteral("--trace needs a file name");
        return std::nullopt;
      }
      options.traceFile = arguments[i];
    } else if (argument.startsWith(u'-') && argument != u"-") {
      *error = QStringLiteral("unknown option \"%1\"").arg(argument);
      return std::nullopt;
    } else if (!options.scenarioFile.isEmpty()) {
      *error = QStringLiteral("only one scenario file can be given");
      return std::nullopt;
    } else {
      options.scenarioFile = argument;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt's own event dispatcher watches hundreds of sockets at a fraction of the GLib one's cost (which
  // walks a list of all of them whenever one starts or stops being watched).
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);

  QString error;
  const auto options = ParseArguments(app.arguments(), &error);
  if (!options) {
    Fail(error);
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (!options->traceFile.isEmpty() && !trace::toFile(options->traceFile, &error)) {
    Fail(error);
    return 1;
  }
  AudioPacer pacer(options->speed);
  Phone phone(pacer);
  ProtocolHandler protocol(phone);
  const QDBusConnection connection = ConnectToSessionBus(QStringLiteral("talvanne-phonesim"));
  if (!connection.isConnected()) {
    Fail(QStringLiteral("cannot connect to the session bus: %1").arg(connection.lastError().message()));
    return 1;
  }
  BusService bus(connection, protocol);
  ScenarioRunner runner(phone, protocol, bus);
  if (!options->scenarioFile.isEmpty() && !runner.loadFile(options->scenarioFile, &error)) {
    Fail(error);
    return 1;
  }
  if (!bus.start(&error)) {
    Fail(error);
    return 1;
  }

  bool quitting = false;
  const auto quit = [&] {
    if (std::exchange(quitting, true)) return;
    runner.stop();
    bus.releaseName();
    phone.closeAllAudio();
    trace::line(QStringLiteral("quit"));
    app.exit(0);
  };
  // Queued: a `quit` in the scenario file runs before the event loop, which must be running to be left.
  QObject::connect(&runner, &ScenarioRunner::quitRequested, &app, quit, Qt::QueuedConnection);
  QObject::connect(&bus, &BusService::busLost, &app, [&] {
    Fail(QStringLiteral("the connection to the session bus was lost"));
    runner.stop();
    phone.closeAllAudio();
    app.exit(1);
  });

  // SIGINT and SIGTERM end the program as `quit` does.
  QuitOnTerminationSignals(&app, quit);

  trace::line(QStringLiteral("ready %1").arg(bus.uniqueName()));
  runner.start();
  return app.exec();
}
