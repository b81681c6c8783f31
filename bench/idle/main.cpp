// What the recorder costs when nothing happens, run as the real program at its real cadence: with no call
// client, with the simulated client and no call, and with the desktop bridge on a headless PulseAudio and
// no call; then one recording, so that its 100 ms tick runs with the bus included: of a call on hold, which
// sends nothing, and of a call that sends silence. Each row runs 30 s (after a settling while) and prints
// per second: the wake-ups of the recorder, of its client and of the bus daemon (voluntary and involuntary
// context switches of all their threads, /proc/<pid>/task/*/status), the recorder's CPU, and the commands
// the client received (from its trace). Offscreen and on an Xvfb of its own. Prints each aim with "met" or
// "missed".
//   bench_idle [--quick | --seconds N]   (--quick: 10 s a row)

#include "bridge_under_test.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "x_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Context switches (voluntary and involuntary) of each thread of a process so far, by thread id, with the
// thread's name.
struct ThreadCount {
  QString name;
  long count = 0;
};
using ThreadWakeUps = std::map<QString, ThreadCount>;
ThreadWakeUps WakeUps(qint64 pid) {
  ThreadWakeUps threads;
  const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream status(tasks.filePath(task + "/status").toStdString());
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) threads[task].name = QString::fromStdString(line.substr(5)).trimmed();
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        threads[task].count += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return threads;
}

// The wake-ups of every thread of a process over a whole window, read every 100 ms, so that a thread that
// starts and ends within the window (a pool thread that expires) is counted up to its last reading.
class ThreadWatch {
 public:
  void start(qint64 pid) {
    pid_ = pid;
    first_ = WakeUps(pid);
    last_ = first_;
  }
  void read() {
    if (pid_ <= 0) return;
    for (auto& [thread, now] : WakeUps(pid_)) last_[thread] = now;
  }
  // Wake-ups in the window by thread name (threads of one name added up).
  std::map<QString, long> byName() const {
    std::map<QString, long> names;
    for (const auto& [thread, now] : last_) {
      const auto earlier = first_.find(thread);
      names[now.name] += now.count - (earlier == first_.end() ? 0 : earlier->second.count);
    }
    return names;
  }
  long total() const {
    long sum = 0;
    for (const auto& [name, count] : byName()) sum += count;
    return sum;
  }

 private:
  qint64 pid_ = -1;
  ThreadWakeUps first_, last_;
};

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

// The protocol's traffic as the bus carries it: dbus-monitor on the row's bus, each Invoke (a command to the
// client, with its text) and each Notify (a notification to the recorder) as a line.
class BusTraffic {
 public:
  explicit BusTraffic(const std::string& busAddress) {
    monitor_.setProcessChannelMode(QProcess::MergedChannels);
    monitor_.start(QStringLiteral("stdbuf"),
                   {"-oL", "dbus-monitor", "--address", QString::fromStdString(busAddress),
                    "type='method_call',interface='com.Skype.API',member='Invoke'",
                    "type='method_call',interface='com.Skype.API.Client',member='Notify'"});
    if (!monitor_.waitForStarted(5000)) throw std::runtime_error("dbus-monitor did not start (package dbus-bin)");
    // dbus-monitor says nothing until it is a monitor; the first message it prints is its own NameAcquired.
    pumpUntil([&] { return monitor_.bytesAvailable() > 0; }, 5000);
  }
  ~BusTraffic() {
    monitor_.kill();
    monitor_.waitForFinished(5000);
  }
  struct Counts {
    long commands = 0, searches = 0, notifications = 0;
  };
  Counts counts() {
    while (monitor_.canReadLine()) {
      const QString line = QString::fromUtf8(monitor_.readLine()).trimmed();
      if (line.startsWith(u"method call ")) {
        member_ = line.endsWith(u"member=Invoke") ? Member::Invoke : line.endsWith(u"member=Notify") ? Member::Notify : Member::None;
      } else if (line.startsWith(u"string \"") && member_ != Member::None) {
        if (member_ == Member::Invoke) {
          ++counts_.commands;
          if (line == u"string \"SEARCH ACTIVECALLS\"") ++counts_.searches;
        } else {
          ++counts_.notifications;
        }
        member_ = Member::None;
      }
    }
    return counts_;
  }

 private:
  enum class Member { None, Invoke, Notify };
  QProcess monitor_;
  Member member_ = Member::None;
  Counts counts_;
};

enum class Client { None, Simulated, BridgePulseAudio, BridgePipeWire };
const char* ClientName(Client client) {
  switch (client) {
    case Client::None: return "no client";
    case Client::Simulated: return "phonesim";
    case Client::BridgePulseAudio: return "bridge (PulseAudio)";
    case Client::BridgePipeWire: return "bridge (PipeWire)";
  }
  return "";
}
bool IsBridge(Client client) { return client == Client::BridgePulseAudio || client == Client::BridgePipeWire; }

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// The re-check of the calls, every 5 s while attached and no call goes on: what the bus must carry in a
// window of this many seconds, give or take the one at each edge; with no client, nothing.
std::string CommandVerdict(const BusTraffic::Counts& counts, bool attached, double seconds) {
  const long expectedLow = attached ? static_cast<long>(seconds / 5.0) - 1 : 0;
  const long expectedHigh = attached ? static_cast<long>(seconds / 5.0) + 1 : 0;
  char text[200];
  if (attached && counts.commands == 0) {
    std::snprintf(text, sizeof text, "no command on the bus, where the re-check sends %ld to %ld: impossible, not measured",
                  expectedLow, expectedHigh);
    return text;
  }
  const bool onlyRecheck = counts.commands == counts.searches;
  const bool cadence = counts.searches >= expectedLow && counts.searches <= expectedHigh;
  std::snprintf(text, sizeof text, "no command but the re-check (%ld to %ld) %s", expectedLow, expectedHigh,
                Verdict(onlyRecheck && cadence));
  return text;
}

// One recording: of a call on hold, which sends nothing, so that only the tick runs, or of a call that
// sends silence.
enum class Recording { None, OnHold, Silence };

// The bridge's threads' wake-ups of the rows with the bridge, printed after the table.
std::vector<std::string> bridgeThreads;

// The aims over all rows with no call, printed at the end: the worst figure of each, and where it was.
struct Worst {
  double value = -1;
  std::string where;
  void take(double v, const std::string& row) {
    if (v > value) value = v, where = row;
  }
};
Worst recorderIdle, bridgeIdle;
std::vector<std::string> commandFaults;  // rows whose bus traffic was not the re-check alone
long fewestChecks = -1, mostChecks = -1;

void Row(const char* platform, Client kind, Recording scene, int seconds, const QByteArray& display) {
  const bool recording = scene != Recording::None;
  PrivateBus bus;
  BusTraffic traffic(bus.address());
  std::optional<SoundServer> sound;
  std::unique_ptr<PhonesimProcess> client;
  BridgeProcess* bridge = nullptr;  // the client, where it is the desktop bridge
  if (kind == Client::Simulated) client = std::make_unique<PhonesimProcess>(bus.address());
  if (IsBridge(kind)) {
    sound.emplace(kind == Client::BridgePipeWire ? SoundServerKind::PipeWire : SoundServerKind::PulseAudio);
    auto started = std::make_unique<BridgeProcess>(bus.address(), QStringList{}, sound->clientEnvironment());
    bridge = started.get();
    client = std::move(started);
  }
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
  ThreadWatch recorderThreads, clientThreads, busThreads;
  recorderThreads.start(recorder.processId());
  if (client) clientThreads.start(client->pid());
  busThreads.start(bus.pid());
  const BusTraffic::Counts trafficBefore = traffic.counts();
  const double cpuBefore = CpuSeconds(recorder.processId());
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer reading;
  reading.setInterval(100);
  QObject::connect(&reading, &QTimer::timeout, [&] {
    recorderThreads.read();
    clientThreads.read();
    busThreads.read();
  });
  reading.start();
  RunEventLoopFor(seconds * 1000);
  reading.stop();
  recorderThreads.read();
  clientThreads.read();
  busThreads.read();
  const double cpu = CpuSeconds(recorder.processId()) - cpuBefore;
  const double s = static_cast<double>(elapsed.elapsed()) / 1000.0;
  RunEventLoopFor(200);  // what the bus carried up to the window's end reaches the monitor's output
  BusTraffic::Counts counts = traffic.counts();
  counts.commands -= trafficBefore.commands;
  counts.searches -= trafficBefore.searches;
  counts.notifications -= trafficBefore.notifications;
  const double recorderRate = static_cast<double>(recorderThreads.total()) / s;
  const double clientRate = static_cast<double>(clientThreads.total()) / s;
  const double busRate = static_cast<double>(busThreads.total()) / s;
  std::printf("| %s | %s%s | %.1f | %.2f | %s | %.1f | %ld (%ld lists), %ld notifications |", platform, ClientName(kind),
              scene == Recording::OnHold    ? ", one recording of a call on hold (the tick alone)"
              : scene == Recording::Silence ? ", one recording of a call sending silence"
                                            : "", recorderRate, 100.0 * cpu / s,
              client ? QByteArray::number(clientRate, 'f', 1).constData() : "-", busRate, counts.commands,
              counts.searches, counts.notifications);
  if (recording) {
    std::printf(" %.3f ms CPU per 100 ms tick%s |\n", 1000.0 * cpu / (s * 10.0),
                scene == Recording::Silence ? ", the call's audio included" : "");
  } else {
    // With no call: at most one wake-up a second, and nothing on the bus but the re-check of the calls.
    std::printf(" recorder <= 1/s %s; %s%s |\n", Verdict(recorderRate <= 1.0),
                CommandVerdict(counts, client != nullptr, s).c_str(),
                IsBridge(kind) ? (std::string("; bridge <= 1/s ") + Verdict(clientRate <= 1.0)).c_str() : "");
  }
  if (!recording) {
    const std::string where = std::string(platform) + ", " + ClientName(kind);
    recorderIdle.take(recorderRate, where);
    if (IsBridge(kind)) bridgeIdle.take(clientRate, where);
    const std::string verdict = CommandVerdict(counts, client != nullptr, s);
    if (verdict.find(" met") == std::string::npos) commandFaults.push_back(where + ": " + verdict);
    if (client) {
      fewestChecks = fewestChecks < 0 ? counts.searches : std::min(fewestChecks, counts.searches);
      mostChecks = std::max(mostChecks, counts.searches);
    }
  }
  if (IsBridge(kind) && !recording) {
    std::string threads = std::string(platform) + ", " + ClientName(kind) + ":";
    for (const auto& [name, count] : clientThreads.byName())
      threads += " " + name.toStdString() + " " + QByteArray::number(static_cast<double>(count) / s, 'f', 2).toStdString();
    bridgeThreads.push_back(threads);
  }
  std::fflush(stdout);
  recorder.terminate();
  if (!recorder.waitForFinished(10000)) recorder.kill();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 30;
  for (int k = 1; k < argc; ++k) {
    if (std::string(argv[k]) == "--quick") seconds = 10;
    if (std::string(argv[k]) == "--seconds" && k + 1 < argc) seconds = std::stoi(argv[k + 1]);
  }
  std::printf("Over %d s each, after 3 s of settling; wake-ups and CPU per second.\n\n", seconds);
  std::printf("| display | client | recorder wake-ups/s | recorder CPU %% | client wake-ups/s | bus daemon wake-ups/s |"
              " commands in the run | aims |\n|---|---|---|---|---|---|---|---|\n");
  const std::unique_ptr<XServer> x = std::make_unique<XServer>();
  for (const bool onX : {false, true}) {
    const char* platform = onX ? "Xvfb" : "offscreen";
    const QByteArray display = onX ? x->display() : QByteArray();
    for (const Client kind : {Client::None, Client::Simulated, Client::BridgePulseAudio, Client::BridgePipeWire}) {
      try {
        Row(platform, kind, Recording::None, seconds, display);
      } catch (const std::exception& error) {
        std::printf("| %s | %s | not measured: %s |\n", platform, ClientName(kind), error.what());
      }
    }
    Row(platform, Client::Simulated, Recording::OnHold, seconds, display);
    Row(platform, Client::Simulated, Recording::Silence, seconds, display);
  }
  std::printf("\nThe bridge's wake-ups a second by thread, with the recorder attached and no call:\n\n");
  for (const std::string& line : bridgeThreads) std::printf("- %s\n", line.c_str());
  std::printf("\n- Aim: the recorder with no call at most 1 wake-up a second: worst %.1f (%s) — %s\n",
              recorderIdle.value, recorderIdle.where.c_str(), Verdict(recorderIdle.value <= 1.0));
  const bool impossible = std::any_of(commandFaults.begin(), commandFaults.end(),
                                      [](const std::string& fault) { return fault.find("impossible") != std::string::npos; });
  std::printf("- Aim: with no call nothing on the bus but the re-check, %d to %d lists in %d s while attached: %ld to %ld "
              "— %s%s%s%s\n", seconds / 5 - 1, seconds / 5 + 1, seconds, fewestChecks, mostChecks,
              commandFaults.empty() ? "met" : impossible ? "impossible" : "missed", commandFaults.empty() ? "" : " (",
              commandFaults.empty() ? "" : commandFaults.front().c_str(), commandFaults.empty() ? "" : ")");
  std::printf("- Aim: the bridge with the real recorder attached and no call at most 1 wake-up a second: worst %.1f (%s) — %s\n",
              bridgeIdle.value, bridgeIdle.where.c_str(), Verdict(bridgeIdle.value <= 1.0));
  return 0;
}
