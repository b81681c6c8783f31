// Floods, in the recorder's own process (offscreen): the call client (a stand-in owning com.Skype.API on
// a private bus, in a process of its own: this program with --client) sends 100,000 lines of 2 kB for the
// person as fast as the bus takes them; printed: the recorder's resident memory before, at its highest and
// after, how long until the window had handled them all, and how long a line sent 1.5 s later takes to show.
// Then a command after the recording that prints without end (`yes`) for 5 s: the process's CPU time
// meanwhile, its memory, and how much the command printed.
//   bench_floods [--lines N]

#include "library/after_command.h"
#include "skype/skype.h"
#include "standin_client.h"
#include "support/phonesim_process.h"  // pumpUntil
#include "support/private_bus.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>

namespace {

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client's side: attached by the recorder, it floods its lines, then sends one more 1.5 s later.
int RunFloodingClient(int lines) {
  StandInClient client({{"NAME Talvanne", {StandInAnswer::Text, "OK", {}}}, {"PROTOCOL 7", {StandInAnswer::Text, "PROTOCOL 7", {}}},
                        {"SEARCH ACTIVECALLS", {StandInAnswer::Text, "CALLS ", {}}}});
  std::printf("ready\n");
  std::fflush(stdout);
  if (!pumpUntil([&] { return client.commands().size() >= 3; }, 20000)) return 1;
  pumpUntil([] { return false; }, 200);
  const QString recorder = client.lastSender();
  const QString filler(2000, u'x');
  for (int k = 0; k < lines; ++k) client.notify(recorder, QStringLiteral("TALVANNE_LOG Flood %1 %2").arg(k).arg(filler));
  client.notify(recorder, QStringLiteral("TALVANNE_LOG The last of the flood"));
  pumpUntil([] { return false; }, 1500);
  client.notify(recorder, QStringLiteral("TALVANNE_LOG After the flood"));
  pumpUntil([] { return false; }, 600000);
  return 0;
}

constexpr long kMostGrowthKb = 16 * 1024;

// Runs the program's own event loop, as the recorder's exec() does (pumpUntil's slices and pauses would
// measure a slower loop than the recorder has), until `done` holds or the time is up; whether it holds.
bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  look.start(20);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

void ClientLineFlood(int lines) {
  PrivateBus bus;
  QTemporaryDir programDir;
  TStartOptions options;
  options.programFile = programDir.filePath("talvanne");
  options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
  options.reportError = [](const QString&, const QString&) {};
  TfmTalvanne window(std::move(options));
  const auto logHas = [&](const QString& line) { return window.meLog->toPlainText().contains(line); };
  QProcess client;
  client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client"), QString::number(lines)});
  if (!pumpUntil([&] { return logHas(QStringLiteral("Attatchment status: Success")); }, 20000)) {
    std::printf("the window never attached\n");
    return;
  }
  const long before = ResidentKb();
  long highest = before;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { highest = std::max(highest, ResidentKb()); });
  sampler.start(10);
  QElapsedTimer clock;
  clock.start();
  // The last line of the flood is shown or counted; the line after it shows.
  RunLoopUntil([&] { return logHas(QStringLiteral("After the flood")); }, 120000);
  const double handledMs = clock.elapsed();
  sampler.stop();
  std::printf("client lines: %d of 2 kB; the line sent 1.5 s after them shown after %.0f ms\n", lines, handledMs);
  std::printf("client lines: resident memory %ld kB before, at most %ld kB, %ld kB after; the log holds %d lines\n", before,
              highest, ResidentKb(), window.meLog->document()->blockCount());
  const bool shown = logHas(QStringLiteral("After the flood"));
  std::printf("- Aim: the line sent 1.5 s after %d client lines of 2 kB shown within 5 s: %s — %s\n", lines,
              shown ? qPrintable(QStringLiteral("%1 ms").arg(handledMs, 0, 'f', 0)) : "never",
              shown && handledMs <= 5000 ? "met" : "missed");
  std::printf("- Aim: the recorder's memory flat under the flood, at most %ld MB above where it began: %+.1f MB — %s\n",
              kMostGrowthKb / 1024, (highest - before) / 1024.0, highest - before <= kMostGrowthKb ? "met" : "missed");
  client.kill();
  client.waitForFinished();
}

void CommandOutputFlood() {
  QTemporaryDir folder;
  const QString card = folder.filePath("call.json");
  QFile(card).open(QIODevice::WriteOnly);
  QString logged;
  AfterCommands commands([&](const QString& line) { logged = line; });
  commands.setTimeLimitMs(5000);
  const long before = ResidentKb();
  long highest = before;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { highest = std::max(highest, ResidentKb()); });
  sampler.start(10);
  const double cpuBefore = CpuSeconds();
  QElapsedTimer clock;
  clock.start();
  commands.run(QStringLiteral("yes"), card);
  pumpUntil([&] { return commands.running() == 0; }, 60000);
  const double seconds = clock.elapsed() / 1000.0, cpu = CpuSeconds() - cpuBefore;
  sampler.stop();
  std::printf("command output: `yes` ran %.1f s; the recorder's CPU meanwhile %.2f s (%.1f %% of a core); resident memory "
              "%ld kB before, at most %ld kB\n", seconds, cpu, 100 * cpu / seconds, before, highest);
  std::printf("command output: logged: %s\n", qPrintable(logged.left(200)));
  std::printf("- Aim: a command after the recording that prints without end costs the recorder at most 5 %% of a core: "
              "%.1f %% — %s\n", 100 * cpu / seconds, 100 * cpu / seconds <= 5 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int lines = 100000;
  for (int k = 1; k + 1 < argc; ++k)
    if (std::string(argv[k]) == "--lines" || std::string(argv[k]) == "--client") lines = std::atoi(argv[k + 1]);
  if (argc > 1 && std::string(argv[1]) == "--client") {
    QCoreApplication client(argc, argv);
    return RunFloodingClient(lines);
  }
  QApplication app(argc, argv);
  ClientLineFlood(lines);
  CommandOutputFlood();
  return 0;
}
