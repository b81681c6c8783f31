// What the recorder costs when nothing happens, run as the real program at its real cadence: with no call
// client, with the simulated client and no call, and with the desktop bridge on a headless PulseAudio and
// no call; then one recording, so that its 100 ms tick runs with the bus included: of a call on hold, which
// sends nothing, and of a call that sends silence. Each row runs 30 s (after a settling while) and prints
// per second: the wake-ups of the recorder, of its client and of the bus daemon (voluntary and involuntary
// context switches of all their threads, /proc/<pid>/task/*/status), the recorder's CPU, and the commands
// the client received (from its trace). Offscreen and on an Xvfb of its own. Prints each aim with "met" or
// "missed".
//   bench_idle [--seconds N]

#include "bridge_under_test.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "x_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Context switches of each thread of a process so far, by thread id.
using ThreadWakeUps = std::map<QString, long>;
ThreadWakeUps WakeUps(qint64 pid) {
  ThreadWakeUps threads;
  const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream status(tasks.filePath(task + "/status").toStdString());
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        threads[task] += std::stol(line.substr(line.find(':') + 1));
  }
  return threads;
}

// The wake-ups between two readings: of the threads there at the end (a thread that ended meanwhile, such
// as an idle pool thread that expired, is not counted; one that started is counted from nothing).
long WakeUpsBetween(const ThreadWakeUps& before, const ThreadWakeUps& after) {
  long total = 0;
  for (const auto& [thread, count] : after) {
    const auto earlier = before.find(thread);
    total += count - (earlier == before.end() ? 0 : earlier->second);
  }
  return total;
}

// User and system CPU time of a process so far, in seconds.
double CpuSeconds(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) utime = std::stol(field);
    if (k == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long Commands(PhonesimProcess* client) {
  return client ? static_cast<long>(client->traceMatching("^command ").size()) : 0;
}
long Searches(PhonesimProcess* client) {
  return client ? static_cast<long>(client->traceMatching("^command \\S+ SEARCH ACTIVECALLS$").size()) : 0;
}

enum class Client { None, Simulated, Bridge };
const char* ClientName(Client client) {
  return client == Client::None ? "no client" : client == Client::Simulated ? "phonesim" : "bridge (PulseAudio)";
}

struct Sample {
  ThreadWakeUps recorder, client, bus;
  long commands = 0, searches = 0;
  double cpu = 0;
};

Sample Take(qint64 recorder, PhonesimProcess* client, pid_t bus) {
  return {WakeUps(recorder), client ? WakeUps(client->pid()) : ThreadWakeUps{}, WakeUps(bus), Commands(client),
          Searches(client), CpuSeconds(recorder)};
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// One recording: of a call on hold, which sends nothing, so that only the tick runs, or of a call that
// sends silence.
enum class Recording { None, OnHold, Silence };

void Row(const char* platform, Client kind, Recording scene, int seconds, const QByteArray& display) {
  const bool recording = scene != Recording::None;
  PrivateBus bus;
  std::optional<SoundServer> sound;
  std::unique_ptr<PhonesimProcess> simulated;
  std::unique_ptr<BridgeProcess> bridge;
  if (kind == Client::Simulated) simulated = std::make_unique<PhonesimProcess>(bus.address());
  if (kind == Client::Bridge) {
    sound.emplace(SoundServerKind::PulseAudio);
    bridge = std::make_unique<BridgeProcess>(bus.address(), QStringList{}, sound->clientEnvironment());
  }
  PhonesimProcess* client = bridge ? bridge.get() : simulated.get();
  if (recording) {
    client->send("call 7 INPROGRESS Anna");
    client->send("audio 7 mic silence");
    client->send("audio 7 out silence");
  }
  QTemporaryDir programDir;
  QProcess recorder;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
  environment.insert("QT_QPA_PLATFORM", display.isEmpty() ? "offscreen" : "xcb");
  if (!display.isEmpty()) environment.insert("DISPLAY", QString::fromLatin1(display));
  recorder.setProcessEnvironment(environment);
  recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  recorder.setStandardOutputFile(QProcess::nullDevice());
  // A copy of the program beside its own data folder, so that its recordings go there.
  QFile::copy(QStringLiteral(TALVANNE_BIN_DIR "/talvanne"), programDir.filePath("talvanne-copy"));
  recorder.start(programDir.filePath("talvanne-copy"), {"mp3"});
  if (!recorder.waitForStarted(10000)) {
    std::printf("| %s | %s | the recorder did not start |\n", platform, ClientName(kind));
    return;
  }
  if (bridge) bridge->hand(recorder.processId());
  if (client) pumpUntil([&] { return !client->traceMatching("^command \\S+ PROTOCOL").empty(); }, 20000);
  if (recording) {
    // The call in progress before the attach: ticked and recorded as a person does it is not possible
    // from outside, so the client's status notification starts the recording.
    client->send("status 7 ONHOLD");
    client->send("status 7 INPROGRESS");
    pumpUntil([&] { return !client->traceMatching("^audio open 7 out").empty(); }, 20000);
    if (scene == Recording::OnHold) client->send("status 7 ONHOLD");
  }
  RunEventLoopFor(3000);  // start-up is over: the first ticks, the attach, the priming
  const Sample before = Take(recorder.processId(), client, bus.pid());
  QElapsedTimer elapsed;
  elapsed.start();
  RunEventLoopFor(seconds * 1000);
  const Sample after = Take(recorder.processId(), client, bus.pid());
  const double s = static_cast<double>(elapsed.elapsed()) / 1000.0;
  const double recorderRate = static_cast<double>(WakeUpsBetween(before.recorder, after.recorder)) / s;
  const double clientRate = static_cast<double>(WakeUpsBetween(before.client, after.client)) / s;
  const double busRate = static_cast<double>(WakeUpsBetween(before.bus, after.bus)) / s;
  const long commands = after.commands - before.commands, searches = after.searches - before.searches;
  std::printf("| %s | %s%s | %.1f | %.2f | %s | %.1f | %ld (%ld lists) |", platform, ClientName(kind),
              scene == Recording::OnHold    ? ", one recording of a call on hold (the tick alone)"
              : scene == Recording::Silence ? ", one recording of a call sending silence"
                                            : "", recorderRate, 100.0 * (after.cpu - before.cpu) / s,
              client ? QByteArray::number(clientRate, 'f', 1).constData() : "-", busRate, commands, searches);
  if (recording)
    std::printf(" %.3f ms CPU per 100 ms tick%s |\n", 1000.0 * (after.cpu - before.cpu) / (s * 10.0),
                scene == Recording::Silence ? ", the call's audio included" : "");
  else
    // With no call: at most one wake-up a second, and nothing on the bus but the re-check of the calls.
    std::printf(" recorder <= 1/s %s; no command but the re-check %s%s |\n", Verdict(recorderRate <= 1.0),
                Verdict(commands == searches),
                kind == Client::Bridge
                    ? (std::string("; bridge <= 1/s ") + Verdict(clientRate <= 1.0)).c_str()
                    : "");
  std::fflush(stdout);
  recorder.terminate();
  if (!recorder.waitForFinished(10000)) recorder.kill();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 30;
  for (int k = 1; k + 1 < argc; ++k)
    if (std::string(argv[k]) == "--seconds") seconds = std::stoi(argv[k + 1]);
  std::printf("Over %d s each, after 3 s of settling; wake-ups and CPU per second.\n\n", seconds);
  std::printf("| display | client | recorder wake-ups/s | recorder CPU %% | client wake-ups/s | bus daemon wake-ups/s |"
              " commands in the run | aims |\n|---|---|---|---|---|---|---|---|\n");
  const std::unique_ptr<XServer> x = std::make_unique<XServer>();
  for (const bool onX : {false, true}) {
    const char* platform = onX ? "Xvfb" : "offscreen";
    const QByteArray display = onX ? x->display() : QByteArray();
    for (const Client kind : {Client::None, Client::Simulated, Client::Bridge}) {
      try {
        Row(platform, kind, Recording::None, seconds, display);
      } catch (const std::exception& error) {
        std::printf("| %s | %s | not measured: %s |\n", platform, ClientName(kind), error.what());
      }
    }
    Row(platform, Client::Simulated, Recording::OnHold, seconds, display);
    Row(platform, Client::Simulated, Recording::Silence, seconds, display);
  }
  return 0;
}
