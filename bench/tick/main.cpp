// Times one tick of the list timer after the client component told of changed calls: the recordings list
// invalidated and the active-call picker rebuilt, each rebuild asking the client component (its copy) for
// every active call and its label; and a tick with nothing changed, which rebuilds nothing. The simulated client runs
// on a private bus; its calls each have a partner and two further participants. Prints the median and the
// 95th percentile per tick for 0, 1, 10, 50 and 500 active calls, then for 50 with one 60,000-character
// name (the longest that a scenario line of the simulated client carries), and the commands the client
// received per tick, from its trace: the lists of calls (sent without waiting) and all others.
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

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int WaitMs = 20000;

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

struct CommandCount {
  long lists = 0, others = 0;
};

// The commands in the client's trace so far: each "command" line, and each "repeated <sender> <n> <command>"
// line (a query that got the same reply again) by its number.
CommandCount CountCommands(const QString& tracePath) {
  QFile trace(tracePath);
  CommandCount count;
  if (!trace.open(QIODevice::ReadOnly)) return count;
  while (!trace.atEnd()) {
    const QByteArray line = trace.readLine().trimmed();
    long times = 0;
    if (line.startsWith("command ")) {
      times = 1;
    } else if (line.startsWith("repeated ")) {
      const QList<QByteArray> words = line.split(' ');
      times = words.size() > 3 ? words[2].toLong() : 0;
    }
    (line.endsWith(" SEARCH ACTIVECALLS") ? count.lists : count.others) += times;
  }
  return count;
}

// Times `repetitions` ticks; the events that a tick leaves (the list's layout and paint, the client's
// answers) run between the timed ticks, as they do between real ones. A tick after the client component
// told of changed calls rebuilds the picker; one with nothing changed only invalidates the list.
struct TickFigures {
  double medianMs = 0, othersPerTick = 0;
};
TickFigures TimeTicks(TfmTalvanne& window, const QString& tracePath, const char* what, int activeCalls, int repetitions,
               bool callsChanged) {
  const auto tick = [&] {
    if (callsChanged) {
      window.SkypeCallsChanged(window.Skype());
      window.trmListUpdate->stop();  // ticks are run by hand
    }
    window.trmListUpdateTimer();
  };
  for (int warmUp = 0; warmUp < 5; ++warmUp) {
    tick();
    QCoreApplication::processEvents();
  }
  pumpUntil([] { return false; }, 200);  // answers still under way come in
  const CommandCount before = CountCommands(tracePath);
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(repetitions));
  for (int i = 0; i < repetitions; ++i) {
    if (callsChanged) {
      window.SkypeCallsChanged(window.Skype());
      window.trmListUpdate->stop();
    }
    QElapsedTimer timer;
    timer.start();
    window.trmListUpdateTimer();
    ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    QCoreApplication::processEvents();
  }
  pumpUntil([] { return false; }, 200);
  const CommandCount after = CountCommands(tracePath);
  if (window.clbActiveCalls->count() != activeCalls)
    std::fprintf(stderr, "warning: %d rows, expected %d\n", window.clbActiveCalls->count(), activeCalls);
  std::printf("%-42s %3d calls  %4d ticks  median %8.3f ms  p95 %8.3f ms  client commands per tick: %.2f lists, %.2f others\n",
              what, activeCalls, repetitions, Percentile(ms, 0.5), Percentile(ms, 0.95),
              static_cast<double>(after.lists - before.lists) / repetitions,
              static_cast<double>(after.others - before.others) / repetitions);
  std::fflush(stdout);
  return {Percentile(ms, 0.5), static_cast<double>(after.others - before.others) / repetitions};
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

int Run() {
  PrivateBus bus;
  QTemporaryDir programDir;
  QProcess client;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
  client.setProcessEnvironment(environment);
  const QString tracePath = programDir.filePath("client-trace.txt");
  client.setStandardOutputFile(tracePath);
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
  std::map<int, TickFigures> changed;
  double worstOthers = 0;
  for (const auto& [calls, repetitions] :
       {std::pair{0, 500}, std::pair{1, 500}, std::pair{10, 200}, std::pair{50, 100}}) {
    if (!haveActiveCalls(calls)) {
      std::fprintf(stderr, "the simulated client did not reach %d active calls\n", calls);
      return 1;
    }
    changed[calls] = TimeTicks(window, tracePath, "tick", calls, repetitions, true);
    const TickFigures unchanged = TimeTicks(window, tracePath, "tick, nothing changed", calls, repetitions, false);
    worstOthers = std::max({worstOthers, changed[calls].othersPerTick, unchanged.othersPerTick});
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
  TimeTicks(window, tracePath, "tick, one name of 60,000 characters", 50, 100, true);

  for (int id = 52; id <= 501; ++id)  // 49 calls and call 51 are active
    send("call " + std::to_string(id) + " RINGING Caller " + std::to_string(id) + " | Participant A | Participant B");
  if (!pumpUntil([&] { return window.Skype()->ActiveCalls()->Count() == 500; }, WaitMs)) {
    std::fprintf(stderr, "the simulated client did not reach 500 active calls\n");
    return 1;
  }
  TimeTicks(window, tracePath, "tick", 500, 50, true);

  std::printf("\n- Aim: one tick (the picker rebuilt) under 2 ms with 50 calls: median %.3f ms — %s\n",
              changed[50].medianMs, Verdict(changed[50].medianMs < 2.0));
  std::printf("- Aim: one tick under 1 ms with no call: median %.3f ms — %s\n", changed[0].medianMs,
              Verdict(changed[0].medianMs < 1.0));
  std::printf("- Aim: no round trip to the client on a tick but the list of calls, sent without waiting: at most "
              "%.2f other commands per tick — %s\n", worstOthers, Verdict(worstOthers == 0));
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
