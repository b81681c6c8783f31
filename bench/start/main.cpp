// How long the window's thread is held while recordings start, offscreen in this process: a stand-in call
// client (on a private bus, its own thread) tells of calls going into progress one after another, 200 ms
// apart, and answers every question about who a call is with late or never, as named per row; the
// redirects it answers at once. A 1 ms timer on the window's thread measures each stretch the thread
// was held (the longest gap between its timeouts, less 1 ms) around each start. Prints, per row, the
// starts, the median and the longest hold. Aim: never above 20 ms.
//   bench_start [--calls N]

#include "recording/call_state.h"
#include "standin_client.h"
#include "support/phonesim_process.h"  // pumpUntil
#include "support/private_bus.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

StandInAnswer Text(const QString& reply) { return {StandInAnswer::Text, reply, {}}; }

struct Row {
  const char* what;
  bool answered;  // at once, else never
};

// The longest hold of the row, or -1 where it could not run.
qint64 Run(const Row& row, int calls) {
  PrivateBus bus;
  QTemporaryDir programDir;
  StandInClient client({{"NAME Talvanne", Text("OK")}, {"PROTOCOL 7", Text("PROTOCOL 7")}, {"SEARCH ACTIVECALLS", Text("CALLS")},
                        {"ALTER CALL *", {StandInAnswer::Echo, {}, {}}}, {"GET CALL *", {StandInAnswer::NoAnswer, {}, {}}}});
  for (int id = 1; id <= calls; ++id) {
    client.setAnswer(QStringLiteral("GET CALL %1 STATUS").arg(id), Text(QStringLiteral("CALL %1 STATUS INPROGRESS").arg(id)));
    if (!row.answered) continue;
    client.setAnswer(QStringLiteral("GET CALL %1 PARTNER_DISPNAME").arg(id), Text(QStringLiteral("CALL %1 PARTNER_DISPNAME Anna").arg(id)));
    client.setAnswer(QStringLiteral("GET CALL %1 CONF_PARTICIPANTS_COUNT").arg(id),
                     Text(QStringLiteral("CALL %1 CONF_PARTICIPANTS_COUNT 0").arg(id)));
  }
  TStartOptions options;
  options.programFile = programDir.filePath("talvanne");
  options.arguments = {QStringLiteral("mp3")};
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  options.reportError = [](const QString&, const QString&) {};
  TfmTalvanne window(std::move(options));
  if (!pumpUntil([&] { return window.pnMain->isEnabled(); }, 20000)) {
    std::printf("%s: the window never attached\n", row.what);
    return -1;
  }
  const QString recorder = client.lastSender();
  QElapsedTimer sinceLast;
  qint64 longest = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    longest = std::max(longest, sinceLast.restart() - 1);
  });
  std::vector<qint64> holds;
  for (int id = 1; id <= calls; ++id) {
    pumpUntil([] { return false; }, 50);
    longest = 0;
    sinceLast.start();
    probe.start(1);
    client.notify(recorder, QStringLiteral("CALL %1 STATUS INPROGRESS").arg(id));
    pumpUntil([&] { return window.Calls().Count() == id; }, 20000);
    pumpUntil([] { return false; }, 150);
    probe.stop();
    holds.push_back(longest);
  }
  std::sort(holds.begin(), holds.end());
  std::printf("%-52s %3d starts (%d recording), held median %3lld ms, longest %4lld ms: aim (20 ms) %s\n", row.what, calls,
              window.Calls().Count(), holds[holds.size() / 2], holds.back(), holds.back() <= 20 ? "met" : "missed");
  return window.Calls().Count() == calls ? holds.back() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int calls = 20;
  for (int k = 1; k + 1 < argc; ++k)
    if (std::string(argv[k]) == "--calls") calls = std::atoi(argv[k + 1]);
  qint64 worst = 0;
  for (const Row& row : {Row{"labels answered at once", true}, Row{"labels never answered", false}}) {
    const qint64 longest = Run(row, calls);
    worst = longest < 0 || worst < 0 ? -1 : std::max(worst, longest);
  }
  if (worst < 0)
    std::printf("- Aim: the window's thread held at most 20 ms around a recording's start: not every call was "
                "recorded — missed\n");
  else
    std::printf("- Aim: the window's thread held at most 20 ms around a recording's start: longest %lld ms — %s\n",
                static_cast<long long>(worst), worst <= 20 ? "met" : "missed");
  return 0;
}
