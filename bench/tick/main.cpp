// Times one tick of the list timer: the recordings list invalidated and the active-call picker rebuilt,
// each rebuild asking the simulated client afresh for every active call. The client runs on a private
// bus; its calls each have a partner and two further participants. Prints the median and the 95th
// percentile per tick for 1, 10 and 50 active calls, then for 50 with one 60,000-character name
// (the longest that a scenario line of the simulated client carries).
//
// The client's trace goes to a file: one tick with 50 calls traces more than a pipe holds, and while the
// tick's blocking queries run nobody would read the pipe, so the client would stall on it.

#include "recording/call_state.h"
#include "support/phonesim_process.h"  // pumpUntil
#include "support/private_bus.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int WaitMs = 20000;

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Times `repetitions` ticks; the events that a tick leaves (the list's layout and paint) run between
// the timed ticks, as they do between real ones.
void TimeTicks(TfmTalvanne& window, const char* what, int activeCalls, int repetitions) {
  for (int warmUp = 0; warmUp < 5; ++warmUp) window.trmListUpdateTimer();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(repetitions));
  for (int i = 0; i < repetitions; ++i) {
    QElapsedTimer timer;
    timer.start();
    window.trmListUpdateTimer();
    ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    QCoreApplication::processEvents();
  }
  if (window.clbActiveCalls->count() != activeCalls)
    std::fprintf(stderr, "warning: %d rows, expected %d\n", window.clbActiveCalls->count(), activeCalls);
  std::printf("%-42s %3d calls  %4d ticks  median %8.3f ms  p95 %8.3f ms\n", what, activeCalls, repetitions,
              Percentile(ms, 0.5), Percentile(ms, 0.95));
  std::fflush(stdout);
}

int Run() {
  PrivateBus bus;
  QTemporaryDir programDir;
  QProcess client;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
  client.setProcessEnvironment(environment);
  client.setStandardOutputFile(programDir.filePath("client-trace.txt"));
  client.start(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-phonesim"), {});
  if (!client.waitForStarted(WaitMs)) {
    std::fprintf(stderr, "the simulated client did not start\n");
    return 1;
  }
  auto send = [&client](const std::string& line) {
    client.write(QByteArray::fromStdString(line + "\n"));
    client.waitForBytesWritten(WaitMs);
  };
  TStartOptions options;
  options.programFile = programDir.filePath("talvanne");
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  options.reportError = [](const QString&, const QString& message) {
    std::fprintf(stderr, "error: %s\n", qPrintable(message));
  };
  TfmTalvanne window(std::move(options));
  window.trmListUpdate->stop();  // ticks are run by hand
  window.show();
  if (!pumpUntil([&] { return window.meLog->toPlainText().contains("Attatchment status: Success"); }, WaitMs)) {
    std::fprintf(stderr, "the recorder did not attach:\n%s\n", qPrintable(window.meLog->toPlainText()));
    return 1;
  }

  int created = 0;
  auto haveActiveCalls = [&](int count) {
    for (; created < count; ++created)
      send("call " + std::to_string(created + 1) + " RINGING Caller " + std::to_string(created + 1) +
                  " | Participant A | Participant B");
    return pumpUntil([&] { return window.Skype()->ActiveCalls()->Count() == count; }, WaitMs);
  };
  for (const auto& [calls, repetitions] : {std::pair{1, 500}, std::pair{10, 200}, std::pair{50, 100}}) {
    if (!haveActiveCalls(calls)) {
      std::fprintf(stderr, "the simulated client did not reach %d active calls\n", calls);
      return 1;
    }
    TimeTicks(window, "tick", calls, repetitions);
  }

  send("status 50 MISSED");
  send("call 51 RINGING " + std::string(60000, 'x') + " | Participant A | Participant B");
  if (!pumpUntil([&] {
        const ICallCollectionPtr calls = window.Skype()->ActiveCalls();
        return calls->Count() == 50 && calls->Item(50)->Id() == 51;
      }, WaitMs)) {
    std::fprintf(stderr, "the simulated client did not take the long name\n");
    return 1;
  }
  TimeTicks(window, "tick, one name of 60,000 characters", 50, 100);

  send("quit");
  client.waitForFinished(WaitMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  try {
    return Run();
  } catch (const std::exception& error) {  // a client query that failed: the figures end here
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}
