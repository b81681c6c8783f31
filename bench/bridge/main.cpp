// bench_bridge: the desktop bridge under load, on a headless PulseAudio and then PipeWire, each with a
// session bus of its own, with this program as the recorder (it attaches, names two loopback ports per call
// and reads them) and real call applications (talvanne-test-callapp processes). It prints a Markdown
// section with a part per server, and its aims as "- Aim: ..." lines:
//   - the bridge's CPU (share of one core) and resident memory with 0, 1, 10 and 50 calls;
//   - the delay from a call application's write of a tone (20 ms playback buffer) to its first bytes at
//     the recorder's port, on the received side;
//   - how soon a call is reported after the application opens its microphone;
//   - how often the bridge is woken, with no call and per call;
//   - where the sound lands: the far end's first sound in the file, and a click that the app answers on
//     its speaker at the moment it enters its microphone (the two clicks' distance in the two sides), also
//     against the truth on one clock (20 calls; with --rig [N], this alone, N calls);
//   - the bridge with the recorder (and with socat into an encoder per side) beside what a user would
//     script instead, `parec --monitor-stream | oggenc` and `parec <mic> | oggenc` per call with parec's
//     default latency (and on PipeWire also with 100 ms), with the sound server's own CPU and each part's
//     (bridge, recorder, encoders; parecs, oggencs); the recorder's and the scripts' in turns, a few rounds.
//   bench_bridge [--quick] [--rig [N] [--firefox] | --lands] [--pipewire]
// Everything it starts is stopped when it ends; it talks to 127.0.0.1 only and ends by itself.

#include "proc_stats.h"
#include "recorder_pid_pipe.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QString BinDir() { return QCoreApplication::applicationDirPath(); }

void Fail(const QString& what) {
  std::fprintf(stderr, "bench_bridge: %s\n", what.toLocal8Bit().constData());
  std::exit(1);
}

// Runs the event loop until `done` or the time is up.
template <class Done>
bool PumpUntil(Done done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

enum class Kind { PulseAudio, PipeWire };

// A headless sound server with a speaker, a microphone feed and a microphone above it, in a runtime folder
// of its own; this process and its children are pointed at it. PipeWire's WirePlumber uses the session bus
// that this process has when it starts.
class Server {
 public:
  explicit Server(Kind kind) {
    QDir(dir_.path()).mkpath("runtime");
    QFile::setPermissions(dir_.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile clientConf(dir_.filePath("client.conf"));
    clientConf.open(QIODevice::WriteOnly);
    clientConf.write("autospawn = no\n");
    clientConf.close();
    qputenv("XDG_RUNTIME_DIR", dir_.filePath("runtime").toLocal8Bit());
    qputenv("HOME", dir_.path().toLocal8Bit());
    qputenv("PULSE_SERVER", ("unix:" + dir_.filePath("runtime/pulse/native")).toLocal8Bit());
    qputenv("PULSE_CLIENTCONFIG", dir_.filePath("client.conf").toLocal8Bit());
    const QStringList modules{"module-null-sink sink_name=speaker", "module-null-sink sink_name=micfeed",
                              "module-remap-source source_name=microphone master=micfeed.monitor"};
    if (kind == Kind::PulseAudio) {
      QFile config(dir_.filePath("server.pa"));
      config.open(QIODevice::WriteOnly);
      config.write("load-module module-native-protocol-unix\n");
      for (const QString& module : modules) config.write(("load-module " + module + "\n").toUtf8());
      config.write("set-default-sink speaker\nset-default-source microphone\n");
      config.close();
      launch("pulseaudio", {"-n", "-F", dir_.filePath("server.pa"), "--daemonize=no", "--exit-idle-time=-1",
                            "--use-pid-file=no"});
      waitForPactl();
      return;
    }
    launch("pipewire", {});
    if (!PumpUntil([&] { return QFile::exists(dir_.filePath("runtime/pipewire-0")); }, 10000))
      Fail("pipewire did not open its socket");
    launch("wireplumber", {});
    launch("pipewire-pulse", {});
    waitForPactl();
    for (const QString& module : modules)
      if (!pactl(QStringList{"load-module"} << module.split(' '))) Fail("could not load " + module);
    pactl({"set-default-sink", "speaker"});
    pactl({"set-default-source", "microphone"});
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> all;
    for (const auto& process : processes_) all.push_back(pid_t(process->processId()));
    return all;
  }
  ~Server() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
      (*it)->kill();
      (*it)->waitForFinished(3000);
    }
  }
  bool pactl(const QStringList& arguments) {
    QProcess process;
    process.start("pactl", arguments);
    return process.waitForFinished(3000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

 private:
  void launch(const QString& program, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setStandardOutputFile(dir_.filePath("server.log"), QIODevice::Append);
    process->setStandardErrorFile(dir_.filePath("server.log"), QIODevice::Append);
    process->start(program, arguments);
    if (!process->waitForStarted(5000)) Fail(program + " did not start");
    processes_.push_back(std::move(process));
  }
  void waitForPactl() {
    if (!PumpUntil([&] { return pactl({"info"}); }, 10000)) Fail("the sound server did not answer");
  }
  QTemporaryDir dir_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

class Bus {
 public:
  Bus() {
    process_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) Fail("dbus-daemon did not start");
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~Bus() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString address() const { return address_; }

 private:
  QProcess process_;
  QString address_;
};

// A call application: talvanne-test-callapp as a child process, driven through its standard input.
class App {
 public:
  App(const QString& name, const QStringList& more) {
    process_.start(BinDir() + "/talvanne-test-callapp", QStringList{"--name", name} << more);
    if (!process_.waitForStarted(5000)) Fail("talvanne-test-callapp did not start");
    if (!waitFor("ready")) Fail("talvanne-test-callapp did not get ready");
  }
  ~App() {
    process_.write("quit\n");
    if (!process_.waitForFinished(2000)) process_.kill(), process_.waitForFinished(2000);
  }
  void send(const char* command) { process_.write(QByteArray(command) + '\n'); }
  bool waitFor(const QByteArray& line) {
    return PumpUntil(
        [&] {
          output_ += process_.readAllStandardOutput();
          const qsizetype at = output_.indexOf(line);
          if (at < 0) return false;
          output_.remove(0, at + line.size());
          return true;
        },
        10000);
  }

 private:
  QProcess process_;
  QByteArray output_;
};

// The recorder's end: attaches to the bridge, takes both sides of every call into loopback ports and
// counts what arrives. On the received side of the probe call it notes when the tone first arrives.
class Recorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API.Client")

 public:
  Recorder(const QString& address, const QString& connectionName)
      : connection_(QDBusConnection::connectToBus(address, connectionName)) {
    connection_.registerObject("/com/Skype/Client", this, QDBusConnection::ExportScriptableSlots);
    if (invoke("NAME Talvanne") != "OK" || !invoke("PROTOCOL 7").startsWith("PROTOCOL")) Fail("cannot attach");
  }
  ~Recorder() override { QDBusConnection::disconnectFromBus(connection_.name()); }

  QString invoke(const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    const QDBusMessage reply = connection_.call(call, QDBus::Block, 2000);
    return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
  }

  struct Side {
    std::unique_ptr<QTcpServer> server;
    QTcpSocket* socket = nullptr;
    qint64 bytes = 0;
    std::unique_ptr<QProcess> relay, encoder;  // with `encode`: socat into oggenc instead of this program
    QByteArray kept;                           // with `keep`: what it read
  };
  struct Call {
    Clock::time_point reported;
    QString status;
    Side mic, out;
  };
  std::map<int, Call> calls;
  std::function<void(const std::int16_t*, int)> probeOut;  // what the probe call's received side brings
  int probeCall = -1;
  bool encode = false;
  bool keep = false;
  std::vector<pid_t> encoderPids() const {
    std::vector<pid_t> pids;
    for (const auto& [id, call] : calls)
      for (const Side* side : {&call.mic, &call.out})
        for (const QProcess* process : {side->relay.get(), side->encoder.get()})
          if (process && process->state() == QProcess::Running) pids.push_back(pid_t(process->processId()));
    return pids;
  }

 public slots:
  Q_SCRIPTABLE void Notify(const QString& notification) {
    const QStringList words = notification.split(' ');
    if (words.size() != 4 || words[0] != "CALL" || words[2] != "STATUS") return;
    const int id = words[1].toInt();
    Call& call = calls[id];
    if (call.status.isEmpty()) call.reported = Clock::now();
    call.status = words[3];
    if (words[3] == "INPROGRESS" && !call.out.server && !call.out.relay) {
      redirect(id, call.mic, "SET_CAPTURE_MIC", false);
      redirect(id, call.out, "SET_OUTPUT", true);
    }
  }

 private:
  void redirect(int id, Side& side, const char* what, bool out) {
    if (encode) return redirectToEncoder(id, side, what);
    side.server = std::make_unique<QTcpServer>();
    side.server->listen(QHostAddress::LocalHost);
    connect(side.server.get(), &QTcpServer::newConnection, this, [this, &side, id, out] {
      side.socket = side.server->nextPendingConnection();
      connect(side.socket, &QTcpSocket::readyRead, this, [this, &side, id, out] {
        const QByteArray bytes = side.socket->readAll();
        side.bytes += bytes.size();
        if (keep) side.kept += bytes;
        if (out && id == probeCall && probeOut)
          probeOut(reinterpret_cast<const std::int16_t*>(bytes.constData()), int(bytes.size() / 2));
      });
    });
    sendRedirect(id, what, side.server->serverPort(), 0);
  }
  // The recorder's part as the plain pipeline: socat takes the side's connection into an oggenc.
  void redirectToEncoder(int id, Side& side, const char* what) {
    quint16 port;
    {
      QTcpServer probe;
      probe.listen(QHostAddress::LocalHost);
      port = probe.serverPort();
    }
    side.relay = std::make_unique<QProcess>();
    side.encoder = std::make_unique<QProcess>();
    side.relay->setStandardOutputProcess(side.encoder.get());
    side.encoder->setStandardOutputFile(QProcess::nullDevice());
    side.encoder->start("oggenc", {"-Q", "-q10", "-r", "-R", "16000", "-B", "16", "-C", "1", "-o", "/dev/null", "-"});
    side.relay->start("socat", {"-u", QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1").arg(port), "STDOUT"});
    sendRedirect(id, what, port, 300);  // once socat listens
  }
  void sendRedirect(int id, const char* what, quint16 port, int afterMs) {
    // The reply comes from inside the bridge's event loop, while this program's own waits: queued.
    const QString command = QStringLiteral("ALTER CALL %1 %2 PORT=\"%3\"").arg(id).arg(what).arg(port);
    QTimer::singleShot(afterMs, this, [this, command] { invoke(command); });
  }

  QDBusConnection connection_;
};

// The latency probe: a call application inside this program (a playback and a capture stream through
// libpulse), which plays silence and every second a 200 ms tone, and notes when it wrote each tone.
class Probe {
 public:
  Probe() {
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    pa_buffer_attr playing{};
    playing.maxlength = std::uint32_t(-1);
    playing.tlength = 640;  // 20 ms
    playing.prebuf = std::uint32_t(-1);
    playing.minreq = std::uint32_t(-1);
    playing.fragsize = std::uint32_t(-1);
    int error = 0;
    playback_ = pa_simple_new(nullptr, "Latency probe", PA_STREAM_PLAYBACK, nullptr, "call", &format, nullptr, &playing, &error);
    pa_buffer_attr rec{};
    rec.maxlength = std::uint32_t(-1);
    rec.fragsize = 640;
    capture_ = pa_simple_new(nullptr, "Latency probe", PA_STREAM_RECORD, nullptr, "call", &format, nullptr, &rec, &error);
    if (!playback_ || !capture_) Fail("the probe could not open its streams");
    player_ = std::thread([this] { play(); });
    capturer_ = std::thread([this] {
      std::int16_t block[320];
      while (!stop_) pa_simple_read(capture_, block, sizeof block, nullptr);
    });
  }
  ~Probe() {
    stop_ = true;
    player_.join();
    capturer_.join();
    pa_simple_free(playback_);
    pa_simple_free(capture_);
  }
  void startTones() { tones_ = true; }
  std::vector<Clock::time_point> toneTimes() {
    std::lock_guard lock(mutex_);
    return toneTimes_;
  }

 private:
  void play() {
    std::int16_t block[320];
    long n = 0;
    while (!stop_) {
      const long inSecond = n % 50;  // 20 ms blocks
      const bool tone = tones_ && inSecond < 10;
      if (tone && inSecond == 0) {
        std::lock_guard lock(mutex_);
        toneTimes_.push_back(Clock::now());
      }
      for (int i = 0; i < 320; ++i)
        block[i] = tone ? std::int16_t(12000 * std::sin(2 * M_PI * 1000.0 * (n * 320 + i) / 16000.0)) : 0;
      pa_simple_write(playback_, block, sizeof block, nullptr);
      ++n;
    }
  }
  pa_simple* playback_ = nullptr;
  pa_simple* capture_ = nullptr;
  std::atomic<bool> stop_{false}, tones_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> toneTimes_;
  std::thread player_, capturer_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Load {
  int calls;
  double cpuPercent;
  double rssMb;
  double wakeupsPerSecond;
};

// Where the clicks start in 16 kHz PCM, in seconds: a loud sample after 0.2 s of quiet.
std::vector<double> Clicks(const QByteArray& pcm) {
  std::vector<double> clicks;
  const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.constData());
  int quiet = 3200;
  for (qsizetype i = 0; i < pcm.size() / 2; ++i) {
    if (std::abs(int(samples[i])) < 4000) {
      ++quiet;
      continue;
    }
    if (quiet >= 3200) clicks.push_back(double(i) / 16000);
    quiet = 0;
  }
  return clicks;
}

// The sink input index of each application, by its name, from pactl.
std::map<QString, int> SinkInputsByApplication() {
  QProcess pactl;
  pactl.start("pactl", {"list", "sink-inputs"});
  pactl.waitForFinished(5000);
  std::map<QString, int> found;
  int index = -1;
  for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
    if (line.startsWith("Sink Input #")) index = line.mid(12).toInt();
    const QString key = QStringLiteral("application.name = \"");
    if (const qsizetype at = line.indexOf(key); at >= 0 && index >= 0)
      found[line.mid(at + key.size()).chopped(1)] = index;
  }
  return found;
}

std::int64_t RunNsOf(const std::vector<pid_t>& pids) { return schedulerReadingOf(pids).runNs; }

// Every figure on one sound server, printed as a section of its own.
// What a run measures: all (rigCalls 0) or the one-clock alignment alone over rigCalls calls, with the test
// call app or Firefox as the call application.
struct Options {
  bool quick = false;
  int rigCalls = 0;
  bool rigFirefox = false;
  bool landsOnly = false;  // where the sound lands alone: the far end's first click and the clicks' pairs
};

// Where the sound lands in a call's two sides.
struct Lands {
  std::vector<double> firstClicks;  // in the far end's side, s
  double firstSeconds = 0;          // that side's length
  std::vector<double> offsets;      // each answer from its click in the two sides, ms
};

// Its two rows; `aim` notes an aim and says "met" or "missed".
void PrintLandsRows(const Lands& lands, const std::function<const char*(const std::string&, bool)>& aim) {
  std::string clicks;
  for (const double click : lands.firstClicks) clicks += QString::number(click, 'f', 2).toStdString() + " ";
  const bool firstIn = !lands.firstClicks.empty() && lands.firstClicks.front() <= 0.45;
  std::vector<double> magnitudes;
  for (const double offset : lands.offsets) magnitudes.push_back(std::abs(offset));
  const double worst = magnitudes.empty() ? NAN : *std::max_element(magnitudes.begin(), magnitudes.end());
  std::printf("| The far end's clicks in its side (first 0.3 s after the call began, then every 0.6 s), of %.2f s "
              "| %s| the first at 0.3 s (%s) |\n",
              lands.firstSeconds, clicks.c_str(),
              aim("the far end's first click in its side at 0.3 s: " +
                      (lands.firstClicks.empty() ? std::string("none")
                                                 : QString::number(lands.firstClicks.front(), 'f', 2).toStdString() + " s"),
                  firstIn));
  std::printf("| A click into the microphone and its answer on the speaker, apart in the two sides (%zu clicks) "
              "| median %+.1f ms, worst %.1f ms | within 50 ms (%s) |\n",
              lands.offsets.size(), Median(lands.offsets), worst,
              aim(QString::asprintf("a click and its answer within 50 ms in the two sides: worst %.1f ms", worst).toStdString(),
                  worst <= 50));
}

// Firefox (firefox-esr) headless as the rig's call app: a page that answers each click it hears, with a
// profile of its own that lets the page have the microphone and play at once.
class Firefox {
 public:
  Firefox() {
    QFile prefs(profile_.filePath("user.js"));
    if (!prefs.open(QIODevice::WriteOnly)) Fail("cannot write Firefox's profile");
    prefs.write("user_pref(\"media.navigator.permission.disabled\", true);\n"
                "user_pref(\"media.autoplay.default\", 0);\n"
                "user_pref(\"media.autoplay.blocking_policy\", 0);\n"
                "user_pref(\"media.autoplay.block-webaudio\", false);\n"
                "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                "user_pref(\"app.update.auto\", false);\n");
    prefs.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MOZ_HEADLESS", "1");
    process_.setProcessEnvironment(environment);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start("firefox-esr", {"--headless", "--no-remote", "--profile", profile_.path(),
                                   QStringLiteral("file://" BENCH_BRIDGE_PAGE)});
    if (!process_.waitForStarted(10000)) Fail("firefox-esr did not start (package firefox-esr)");
  }
  ~Firefox() {
    process_.kill();
    process_.waitForFinished(5000);
  }

 private:
  QTemporaryDir profile_;
  QProcess process_;
};

void Run(Kind kind, const Options& options) {
  const bool quick = options.quick, rigOnly = options.rigCalls > 0;
  const char* serverName = kind == Kind::PulseAudio ? "PulseAudio 16" : "PipeWire 0.3 with pipewire-pulse";
  const std::vector<int> callCounts = quick ? std::vector<int>{1, 10} : std::vector<int>{1, 10, 50};
  const int measureMs = quick ? 4000 : 10000;

  Bus bus;
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toLocal8Bit());
  Server server(kind);
  // What the microphone hears: a tone into the sink beneath it, there for every measure but the clicks'.
  const auto startFeed = [] { return std::make_unique<App>("Feed", QStringList{"--play", "500", "--sink", "micfeed"}); };
  auto feed = startFeed();

  const QString connectionName = QStringLiteral("bench-%1").arg(int(kind));
  QDBusConnection probeBus = QDBusConnection::connectToBus(bus.address(), connectionName + "-watch");
  // The bridge attaches the recorder of that pid without asking, as the launcher's bridge does its
  // recorder: this benchmark, or the real recorder of a round.
  const auto startBridge = [&](QProcess& process, pid_t recorder) {
    process.setStandardOutputFile(QProcess::nullDevice());
    RecorderPidPipe recorderPid;
    recorderPid.hand(recorder);
    process.setChildProcessModifier([&recorderPid] { recorderPid.inheritInChild(); });
    process.start(BinDir() + "/talvanne-bridge", RecorderPidPipe::arguments());
    if (!process.waitForStarted(5000)) Fail("talvanne-bridge did not start");
    if (!PumpUntil([&] { return probeBus.interface()->isServiceRegistered("com.Skype.API").value(); }, 10000))
      Fail("the bridge did not take com.Skype.API: " + QString::fromLocal8Bit(process.readAllStandardError()));
  };
  QProcess bridge;
  startBridge(bridge, ::getpid());
  const pid_t bridgePid = pid_t(bridge.processId());
  Recorder recorder(bus.address(), connectionName);

  const auto measure = [&](int calls) {
    PumpFor(1000);  // settled
    const ProcessReading before = readProcess(bridgePid);
    const std::int64_t wokenBefore = schedulerReadingOfProcess(bridgePid).timesScheduled;
    const auto start = Clock::now();
    PumpFor(measureMs);
    const ProcessReading after = readProcess(bridgePid);
    const std::int64_t wokenAfter = schedulerReadingOfProcess(bridgePid).timesScheduled;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return Load{calls, 100.0 * double(after.runNs - before.runNs) / 1e9 / seconds, double(after.rssKb) / 1024.0,
                double(wokenAfter - wokenBefore) / seconds};
  };
  const auto inProgress = [&] {
    return int(std::count_if(recorder.calls.begin(), recorder.calls.end(), [](const auto& c) {
      return c.second.status == "INPROGRESS" && (c.second.out.socket || c.second.out.relay) &&
             (c.second.mic.socket || c.second.mic.relay);
    }));
  };
  const auto finished = [&] {
    return std::all_of(recorder.calls.begin(), recorder.calls.end(),
                       [](const auto& c) { return c.second.status == "FINISHED"; });
  };

  const auto soundLands = [&] {
    Lands lands;
    // Where the sound lands. The far end's first sound: the app's first click is 0.3 s after its playback
    // began, the call's start; the recorder connects as soon as the call is reported.
    recorder.keep = true;
    {
      App first("First", {"--click-every", "0.6", "--capture"});
      if (!PumpUntil([&] { return inProgress() == 1; }, 10000)) Fail("the first-sound call did not start");
      PumpFor(2700);
      first.send("stop-capture");
      if (!PumpUntil(finished, 5000)) Fail("the first-sound call did not finish");
      const QByteArray& out = recorder.calls.rbegin()->second.out.kept;
      lands.firstClicks = Clicks(out);
      lands.firstSeconds = double(out.size()) / 32000;
    }
    // Alignment: clicks into the microphone, each answered on the app's speaker as it comes in.
    {
      feed.reset();
      App clicker("Clicker", {"--click-every", "1", "--sink", "micfeed"});
      App echo("Echo", {"--echo-clicks", "--capture"});
      if (!PumpUntil([&] { return inProgress() == 1; }, 10000)) Fail("the click call did not start");
      PumpFor(quick ? 4500 : 10500);
      echo.send("stop-capture");
      if (!PumpUntil(finished, 5000)) Fail("the click call did not finish");
      const auto& call = recorder.calls.rbegin()->second;
      const std::vector<double> said = Clicks(call.mic.kept), answered = Clicks(call.out.kept);
      for (const double click : said)
        for (const double answer : answered)
          if (std::abs(answer - click) < 0.4) lands.offsets.push_back((answer - click) * 1000);
      std::string saidText, answeredText;
      for (const double click : said) saidText += QString::asprintf(" %.3f", click).toStdString();
      for (const double answer : answered) answeredText += QString::asprintf(" %.3f", answer).toStdString();
      std::fprintf(stderr, "clicks, %s: in the microphone side at%s s (of %.2f s), in the far end's at%s s (of %.2f s)\n",
                   kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire", saidText.c_str(), double(call.mic.kept.size()) / 32000,
                   answeredText.c_str(), double(call.out.kept.size()) / 32000);
    }
    return lands;
  };

  // Against the truth on one clock: a stereo null sink whose left channel is the microphone (a clicker
  // plays into it, the call app captures it through a remapped source) and whose right channel is the
  // app's speaker (its answers play there), one parec of its monitor. Each click's answer must stand as far
  // from it in the two sides as in that recording. Per call: the largest error, ms (NaN: the clicks did
  // not pair); each call's figures on standard error.
  const auto oneClock = [&](int calls) {
    std::vector<double> worstOfEach;
    recorder.keep = true;
    for (const QString& module :
         {QStringLiteral("module-null-sink sink_name=rig channels=2 channel_map=front-left,front-right"),
          QStringLiteral("module-remap-source source_name=rigmic master=rig.monitor channels=1 "
                         "master_channel_map=front-left channel_map=mono")})
      if (!server.pactl(QStringList{"load-module"} << module.split(' '))) Fail("could not load " + module);
    // Firefox takes the server's default devices whatever PULSE_SOURCE says: the rig's, while it runs.
    if (options.rigFirefox) server.pactl({"set-default-source", "rigmic"}), server.pactl({"set-default-sink", "rig"});
    // A quiet tone keeps the rig's sink playing: PulseAudio plays a new stream on an idle null sink late.
    App keeper("Rig keeper", {"--play", "100", "--level", "0.005", "--sink", "rig"});
    PumpFor(2000);
    // Each click's answer, ms after it, in a recording of what was said and one of what was answered.
    const auto answers = [](const QByteArray& said, const QByteArray& answered) {
      std::vector<double> ms;
      const std::vector<double> replies = Clicks(answered);
      for (const double click : Clicks(said))
        for (const double reply : replies)
          if (reply >= click - 0.1 && reply - click < 0.3) ms.push_back((reply - click) * 1000);
      return ms;
    };
    const auto joined = [](const std::vector<double>& values) {
      std::string text;
      for (const double v : values) text.append(" ").append(QString::number(v, 'f', 1).toStdString());
      return text;
    };
    for (int round = 0; round < calls; ++round) {
      QProcess truth;
      truth.start("parec", {"-d", "rig.monitor", "--format=s16le", "--rate=16000", "--channels=2", "--raw",
                            "--latency-msec=20"});
      if (!truth.waitForStarted(5000)) Fail("parec did not start");
      std::unique_ptr<App> echo;
      std::unique_ptr<Firefox> browser;
      if (options.rigFirefox)
        browser = std::make_unique<Firefox>();
      else
        echo = std::make_unique<App>("Rig call", QStringList{"--echo-clicks", "--capture", "--source", "rigmic", "--sink",
                                                            "rig", "--play-channel", "front-right"});
      if (!PumpUntil([&] { return inProgress() == 1; }, 60000)) Fail("the rig's call did not start");
      PumpFor(options.rigFirefox ? 1000 : 0);  // the page's answers begin once its audio runs
      {
        App clicker("Rig clicker", {"--click-every", "0.5", "--sink", "rig", "--play-channel", "front-left"});
        PumpFor(2600);
      }
      PumpFor(600);  // the last answer in both
      if (echo) echo->send("stop-capture");
      browser.reset();
      if (!PumpUntil(finished, 5000)) Fail("the rig's call did not finish");
      truth.terminate();
      truth.waitForFinished(3000);
      const QByteArray both = truth.readAllStandardOutput();
      QByteArray left, right;
      for (qsizetype i = 0; i + 3 < both.size(); i += 4) left.append(both.mid(i, 2)), right.append(both.mid(i + 2, 2));
      const auto& call = recorder.calls.rbegin()->second;
      const std::vector<double> truthMs = answers(left, right), sidesMs = answers(call.mic.kept, call.out.kept);
      double worst = sidesMs.empty() || truthMs.size() != sidesMs.size() ? NAN : 0;
      for (std::size_t k = 0; k < sidesMs.size() && k < truthMs.size(); ++k)
        worst = std::max(worst, std::abs(sidesMs[k] - truthMs[k]));
      worstOfEach.push_back(worst);
      std::fprintf(stderr, "one clock, %s, call %d: clicks and answers %zu/%zu in the truth, %zu/%zu in the sides; "
                   "answers after the clicks, truth%s ms; in the sides%s ms\n",
                   kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire", round + 1, Clicks(left).size(),
                   Clicks(right).size(), Clicks(call.mic.kept).size(), Clicks(call.out.kept).size(),
                   joined(truthMs).c_str(), joined(sidesMs).c_str());
    }
    if (options.rigFirefox) server.pactl({"set-default-source", "microphone"}), server.pactl({"set-default-sink", "speaker"});
    return worstOfEach;
  };
  // The one-clock figures: how many calls stayed within ±6 ms of the truth, and each call's worst error.
  struct OneClock {
    std::string figure;
    bool met;
  };
  const auto oneClockFigure = [](const std::vector<double>& worst) {
    const auto within = std::count_if(worst.begin(), worst.end(), [](double ms) { return ms <= 6.0; });
    std::string each;
    for (const double ms : worst) each.append(" ").append(std::isnan(ms) ? "unpaired" : QString::number(ms, 'f', 1).toStdString());
    return OneClock{QString::asprintf("%lld of %zu calls within ±6 ms; each call's worst error (ms):", static_cast<long long>(within),
                                      worst.size()).toStdString() + each,
                    within == std::ssize(worst)};
  };
  const char* oneClockRow = "| A click's answer against the truth on one clock (a stereo null sink: the microphone left, the "
                            "app's speaker right, one parec of its monitor), 3 s calls | %s | every call within ±6 ms (%s) |\n";
  if (options.landsOnly) {
    std::printf("### On %s, where the sound lands alone\n\n| Where the sound lands | Figure | Aim |\n|---|---|---|\n", serverName);
    PrintLandsRows(soundLands(), [](const std::string&, bool met) { return met ? "met" : "missed"; });
    std::printf("\n");
    bridge.terminate();
    bridge.waitForFinished(3000);
    return;
  }
  if (rigOnly) {
    std::printf("### On %s, the one-clock alignment alone, %s as the call app\n\n| Where the sound lands | Figure | Aim |\n"
                "|---|---|---|\n",
                kind == Kind::PulseAudio ? "PulseAudio 16" : "PipeWire 0.3 with pipewire-pulse",
                options.rigFirefox ? "Firefox (headless, a page that answers each click)" : "talvanne-test-callapp");
    const OneClock rig = oneClockFigure(oneClock(options.rigCalls));
    std::printf(oneClockRow, rig.figure.c_str(), rig.met ? "met" : "missed");
    std::printf("\n");
    bridge.terminate();
    bridge.waitForFinished(3000);
    return;
  }

  // Load: the bridge idle, then with 1, 10, 50 calls going on.
  std::vector<Load> loads{measure(0)};
  for (const int n : callCounts) {
    std::vector<std::unique_ptr<App>> apps;
    for (int i = 0; i < n; ++i)
      apps.push_back(std::make_unique<App>(QStringLiteral("Caller %1").arg(i),
                                           QStringList{"--play", QString::number(300 + 10 * i), "--capture"}));
    if (!PumpUntil([&] { return inProgress() == n; }, 20000)) Fail(QStringLiteral("%1 calls did not start").arg(n));
    loads.push_back(measure(n));
    apps.clear();
    if (!PumpUntil(finished, 20000)) Fail("the calls did not finish");
  }

  // Detection: an application that plays opens its microphone; the time until the call is reported.
  std::vector<double> detection;
  {
    App caller("Detected", {"--play", "700"});
    for (int round = 0; round < (quick ? 5 : 20); ++round) {
      const std::size_t known = recorder.calls.size();
      const auto opened = Clock::now();
      caller.send("start-capture");
      if (!PumpUntil([&] { return recorder.calls.size() > known; }, 5000)) Fail("no call was reported");
      detection.push_back(std::chrono::duration<double, std::milli>(recorder.calls.rbegin()->second.reported - opened).count());
      caller.waitFor("done start-capture");
      caller.send("stop-capture");
      if (!PumpUntil(finished, 5000)) Fail("the call did not finish");
    }
  }

  // Delay: the probe's tone, from its write to its first bytes at the port.
  std::vector<double> delays;
  {
    Probe probe;
    if (!PumpUntil([&] { return inProgress() == 1; }, 10000)) Fail("the probe's call did not start");
    recorder.probeCall = recorder.calls.rbegin()->first;
    std::vector<Clock::time_point> arrivals;
    bool loud = false;
    int quietRun = 0;  // samples: a tone ends after 10 ms of quiet, however the bytes come in pieces
    recorder.probeOut = [&](const std::int16_t* samples, int n) {
      for (int i = 0; i < n; ++i) {
        const int level = std::abs(int(samples[i]));
        if (level > 3000 && !loud) arrivals.push_back(Clock::now());
        if (level > 3000) loud = true;
        quietRun = level < 100 ? quietRun + 1 : 0;
        if (quietRun >= 160) loud = false;
      }
    };
    PumpFor(1500);
    probe.startTones();
    PumpFor(quick ? 5000 : 15000);
    recorder.probeOut = nullptr;
    const auto written = probe.toneTimes();
    for (const auto& arrival : arrivals) {
      // The tone written last before it arrived.
      auto it = std::upper_bound(written.begin(), written.end(), arrival);
      if (it == written.begin()) continue;
      const double ms = std::chrono::duration<double, std::milli>(arrival - *std::prev(it)).count();
      if (ms < 500) delays.push_back(ms);
    }
  }

  // What it costs with an encoder per side (this program relays each side's bytes to an oggenc, as the
  // recorder does), with the server's own CPU; the same calls with the script come below.
  const std::vector<int> comparedCounts{1, 10};
  const std::vector<pid_t> serverPids = server.pids();
  // The recorder's and the script's rows are measured in turns, a few rounds each, so that whatever else
  // the machine does weighs on both alike; the medians are compared.
  // One set's figures of every round: its processes' CPU in all and by part, and the server's.
  struct Series {
    std::vector<double> total, server;
    std::map<std::string, std::vector<double>> parts;
  };
  struct Cost {
    double ours = 0, oursServer = 0, scriptWakeups = 0;
    Series recorder;
    std::map<std::string, Series> scripts;  // by parec's latency: "default", and on PipeWire "100 ms"
  };
  const int rounds = quick ? 2 : 5;
  std::map<int, Cost> costs;
  const auto callers = [](int n) {
    std::vector<std::unique_ptr<App>> apps;
    for (int i = 0; i < n; ++i)
      apps.push_back(std::make_unique<App>(QStringLiteral("Caller %1").arg(i),
                                           QStringList{"--play", QString::number(300 + 10 * i), "--capture"}));
    return apps;
  };
  // CPU (share of one core) of each group of processes and of the server over the measured time.
  using Groups = std::vector<std::vector<pid_t>>;
  const auto cpuOf = [&](const std::function<Groups()>& groups, double* serverPercent, double* wakeups) {
    PumpFor(1000);
    const Groups measured = groups();
    std::vector<SchedulerReading> before;
    for (const auto& pids : measured) before.push_back(schedulerReadingOf(pids));
    const std::int64_t serverBefore = RunNsOf(serverPids);
    const auto start = Clock::now();
    PumpFor(measureMs);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *serverPercent = 100.0 * double(RunNsOf(serverPids) - serverBefore) / 1e9 / seconds;
    std::vector<double> percent;
    double woken = 0;
    for (std::size_t k = 0; k < measured.size(); ++k) {
      const SchedulerReading after = schedulerReadingOf(measured[k]);
      percent.push_back(100.0 * double(after.runNs - before[k].runNs) / 1e9 / seconds);
      woken += double(after.timesScheduled - before[k].timesScheduled);
    }
    if (wakeups) *wakeups = woken / seconds;
    return percent;
  };
  // A round's parts, added to the set's series.
  const auto record = [](Series& series, const std::vector<std::string>& names, const std::vector<double>& parts,
                         double server) {
    double total = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      series.parts[names[k]].push_back(parts[k]);
      total += parts[k];
    }
    series.total.push_back(total);
    series.server.push_back(server);
  };
  recorder.encode = true;
  for (const int n : comparedCounts) {
    auto apps = callers(n);
    if (!PumpUntil([&] { return inProgress() == n; }, 20000)) Fail(QStringLiteral("%1 calls did not start").arg(n));
    Cost& cost = costs[n];
    cost.ours = cpuOf(
        [&] {
          std::vector<pid_t> pids = recorder.encoderPids();
          pids.push_back(bridgePid);
          return Groups{pids};
        },
        &cost.oursServer, nullptr)
                    .front();
    apps.clear();
    if (!PumpUntil(finished, 20000)) Fail("the calls did not finish");
  }
  recorder.encode = false;

  const Lands lands = soundLands();
  const std::vector<double> rigWorst = oneClock(quick ? 5 : 20);
  // The script's microphone hears what the bridge's did: a silent one costs the server next to nothing.
  feed = startFeed();
  recorder.keep = false;

  bridge.terminate();
  bridge.waitForFinished(3000);

  // In turns: the same calls recorded by the recorder itself (offscreen, Ogg, its files beside a copy of it
  // in a folder of its own) from a bridge of their own, this program only watching the bus; then the script
  // a user would write instead, per call: the app's playback and the microphone, each through parec into
  // oggenc, with parec's default latency as a user writes it, and on PipeWire also with the bridge's 100 ms.
  QTemporaryDir programDir;
  const QString program = programDir.filePath("talvanne");
  if (!QFile::copy(BinDir() + "/talvanne", program)) Fail("cannot copy the recorder");
  const auto recorderRound = [&](int n) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", programDir.filePath("config"));
    environment.insert("XDG_DATA_HOME", programDir.filePath("data"));
    QProcess talvanne;
    talvanne.setProcessEnvironment(environment);
    talvanne.setStandardOutputFile(QProcess::nullDevice());
    talvanne.setStandardErrorFile(QProcess::nullDevice());
    talvanne.start(program, {"ogg"});
    if (!talvanne.waitForStarted(5000)) Fail("the recorder did not start");
    // Its bridge comes after it, knowing its pid, as the launcher starts a bridge again: the recorder that
    // waits for a call client attaches the moment the bridge owns its name.
    const pid_t talvannePid = pid_t(talvanne.processId());
    QProcess roundBridge;
    startBridge(roundBridge, talvannePid);
    const pid_t roundBridgePid = pid_t(roundBridge.processId());
    // A call already going on when the recorder attaches is not recorded by itself: the calls come once it
    // has attached (its bus name comes first, the attach a moment later).
    if (!PumpUntil([&] { return probeBus.interface()->isServiceRegistered("org.talvanne.Recorder").value(); }, 10000))
      Fail("the recorder did not start");
    PumpFor(2000);
    const auto encoders = [&] { return descendantsOf(talvannePid).size(); };
    auto apps = callers(n);
    if (!PumpUntil([&] { return encoders() >= std::size_t(2 * n); }, 20000))
      Fail(QStringLiteral("the recorder did not record %1 calls").arg(n));
    double server = 0;
    const std::vector<double> parts =
        cpuOf([&] { return Groups{{roundBridgePid}, {talvannePid}, descendantsOf(talvannePid)}; }, &server, nullptr);
    record(costs[n].recorder, {"bridge", "recorder", "encoders"}, parts, server);
    apps.clear();
    if (!PumpUntil([&] { return encoders() == 0; }, 20000)) Fail("the recordings did not end");
    for (QProcess* process : {&talvanne, &roundBridge}) {
      process->terminate();
      if (!process->waitForFinished(5000)) process->kill(), process->waitForFinished(2000);
    }
  };
  // The script with parec's default latency, as a user writes it, or with the latency given (ms).
  const auto scriptRound = [&](int n, int latencyMs) {
    auto apps = callers(n);
    PumpFor(500);
    const std::map<QString, int> inputs = SinkInputsByApplication();
    std::vector<std::unique_ptr<QProcess>> pipeline;
    const auto start = [&](const QStringList& source) {
      auto parec = std::make_unique<QProcess>();
      auto oggenc = std::make_unique<QProcess>();
      parec->setStandardOutputProcess(oggenc.get());
      oggenc->setStandardOutputFile(QProcess::nullDevice());
      QStringList arguments = source;
      arguments << "--format=s16le" << "--rate=16000" << "--channels=1" << "--raw";
      if (latencyMs > 0) arguments << QStringLiteral("--latency-msec=%1").arg(latencyMs);
      oggenc->start("oggenc", {"-Q", "-q10", "-r", "-R", "16000", "-B", "16", "-C", "1", "-o", "/dev/null", "-"});
      parec->start("parec", arguments);
      pipeline.push_back(std::move(parec));
      pipeline.push_back(std::move(oggenc));
    };
    for (int i = 0; i < n; ++i) {
      const auto input = inputs.find(QStringLiteral("Caller %1").arg(i));
      if (input == inputs.end()) Fail("no playback stream of a caller");
      start({QStringLiteral("--monitor-stream=%1").arg(input->second)});
      start({"-d", "microphone"});
    }
    Cost& cost = costs[n];
    double server = 0;
    const std::vector<double> parts = cpuOf(
        [&] {
          Groups groups(2);  // the parecs, the oggencs
          for (std::size_t k = 0; k < pipeline.size(); ++k) groups[k % 2].push_back(pid_t(pipeline[k]->processId()));
          return groups;
        },
        &server, latencyMs > 0 ? nullptr : &cost.scriptWakeups);
    record(cost.scripts[latencyMs > 0 ? QStringLiteral("%1 ms").arg(latencyMs).toStdString() : "default"],
           {"parecs", "oggencs"}, parts, server);
    for (const auto& process : pipeline) process->kill(), process->waitForFinished(2000);
  };
  for (int round = 0; round < rounds; ++round)
    for (const int n : comparedCounts) {
      recorderRound(n);
      scriptRound(n, 0);
      // PipeWire's parec by default wakes seldom and asks the server for large blocks; the tuned script
      // asks for the bridge's 100 ms.
      if (kind == Kind::PipeWire) scriptRound(n, 100);
    }
  QDBusConnection::disconnectFromBus(probeBus.name());

  const double idleCpu = loads.front().cpuPercent, idleRss = loads.front().rssMb;
  const char* serverShort = kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire";
  std::vector<std::string> aims;
  const auto aim = [&](const std::string& what, bool met) {
    aims.push_back(what + " — " + (met ? "met" : "missed"));
    return met ? "met" : "missed";
  };
  std::printf("### On %s\n\n", serverName);
  std::printf("`talvanne-bridge` with this benchmark as the recorder (both sides of every call read from two "
              "loopback ports) and `talvanne-test-callapp` processes as call applications, each playing a tone "
              "and capturing the microphone; %d s per row. CPU is the bridge's own, as a share of one core.\n\n",
              measureMs / 1000);
  std::printf("| Calls | Bridge CPU | CPU per call | Bridge RSS | RSS per call |\n|---|---|---|---|---|\n");
  for (const Load& load : loads) {
    if (load.calls == 0) {
      std::printf("| 0 (idle) | %.2f %% | | %.1f MB | |\n", load.cpuPercent, load.rssMb);
      continue;
    }
    std::printf("| %d | %.2f %% | %.3f %% | %.1f MB | %.0f KB |\n", load.calls, load.cpuPercent,
                (load.cpuPercent - idleCpu) / load.calls, load.rssMb, (load.rssMb - idleRss) * 1024 / load.calls);
  }
  const auto range = [](const std::vector<double>& v) {
    if (v.empty()) return std::pair<double, double>{NAN, NAN};
    return std::pair<double, double>{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
  };
  const auto [dMin, dMax] = range(delays);
  const auto [tMin, tMax] = range(detection);
  std::printf("\n| Measure | Median | Min | Max | Samples |\n|---|---|---|---|---|\n");
  std::printf("| Delay from the app's write of a tone (20 ms playback buffer) to its first bytes at the port | "
              "%.0f ms | %.0f ms | %.0f ms | %zu |\n",
              Median(delays), dMin, dMax, delays.size());
  std::printf("| Detection: the app opens its microphone until the call is reported | %.0f ms | %.0f ms | %.0f ms | "
              "%zu |\n\n",
              Median(detection), tMin, tMax, detection.size());
  std::printf("The delay includes the app's own playback buffer, the server's rendering, the server's 100 ms "
              "fragments and the bridge's 120 ms behind its clock (a fragment and its jitter); the recorder's "
              "encoder adds its own buffering before the bytes reach the file. Aims: at most 250 ms from playback "
              "to the port (%s), detection under 100 ms (%s).\n\n",
              aim(QString::asprintf("the median delay from playback to the port at most 250 ms: %.0f ms", Median(delays)).toStdString(),
                  Median(delays) <= 250),
              aim(QString::asprintf("detection under 100 ms: median %.0f ms", Median(detection)).toStdString(),
                  Median(detection) < 100));

  const auto perCall = [&](int calls) {
    for (const Load& load : loads)
      if (load.calls == calls) return load.wakeupsPerSecond / calls;
    return double(NAN);
  };
  std::printf("| Wake-ups of the bridge | A second | Aim |\n|---|---|---|\n");
  std::printf("| No call, this benchmark attached as the recorder | %.1f | (bench_idle's, with the real recorder) |\n",
              loads.front().wakeupsPerSecond);
  for (const Load& load : loads)
    if (load.calls > 0)
      std::printf("| Per call, %d calls | %.1f | at most 25 (%s) |\n", load.calls, perCall(load.calls),
                  aim(QString::asprintf("the bridge's wake-ups per call at %d calls at most 25 a second: %.1f", load.calls,
                                        perCall(load.calls)).toStdString(),
                      perCall(load.calls) <= 25));
  std::printf("\nThe attached recorder in the rows above is this benchmark, which sends nothing while there is no "
              "call: the real recorder's re-check every 5 s is not in the no-call figure (bench_idle measures the "
              "bridge with the real recorder).\n\n");

  std::printf("| Where the sound lands | Figure | Aim |\n|---|---|---|\n");
  PrintLandsRows(lands, aim);
  const OneClock rig = oneClockFigure(rigWorst);
  std::printf(oneClockRow, rig.figure.c_str(), aim("a click's answer against one clock: " + rig.figure, rig.met));
  std::printf("\n");

  // Beside the script: the whole set (bridge, recorder, its encoders, and the server's CPU for them) against
  // the script a user writes (parec's default latency) with the server's CPU for it; at most 1.0×.
  const auto ratio = [](const Series& ours, const Series& script, std::size_t round) {
    return (ours.total[round] + ours.server[round]) / (script.total[round] + script.server[round]);
  };
  const auto medianRatio = [&](const Series& ours, const Series& script) {
    std::vector<double> ratios;
    for (std::size_t k = 0; k < ours.total.size() && k < script.total.size(); ++k) ratios.push_back(ratio(ours, script, k));
    return Median(ratios);
  };
  std::printf("| Calls | Bridge + recorder + its oggencs | its server | Bridge + socat + oggenc | its server | "
              "`parec \\| oggenc` script | its server | Ratio with the server: recorder, socat | The recorder's in "
              "each round | Aim |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [calls, cost] : costs) {
    const Series& script = cost.scripts.at("default");
    const double recorderTotal = Median(cost.recorder.total), recorderServer = Median(cost.recorder.server);
    const double scriptTotal = Median(script.total), scriptServer = Median(script.server);
    const double withRecorder = medianRatio(cost.recorder, script);
    const double withSocat = (cost.ours + cost.oursServer) / (scriptTotal + scriptServer);
    std::string eachRound;
    for (std::size_t i = 0; i < cost.recorder.total.size(); ++i)
      eachRound += QString::asprintf("%s%.2f×", i ? ", " : "", ratio(cost.recorder, script, i)).toStdString();
    std::printf("| %d | %.2f %% | %.2f %% | %.2f %% | %.2f %% | %.2f %% | %.2f %% | %.2f×, %.2f× | %s | at most 1.0× (%s) |\n",
                calls, recorderTotal, recorderServer, cost.ours, cost.oursServer, scriptTotal, scriptServer,
                withRecorder, withSocat, eachRound.c_str(), withRecorder <= 1.0 ? "met" : "missed");
    aim(QString::asprintf("the whole set at most 1.0× the script a user writes (parec's default latency), server "
                          "included, at %d call%s: %.2f×", calls, calls == 1 ? "" : "s", withRecorder).toStdString(),
        withRecorder <= 1.0);
  }
  std::printf("\nCPU as a share of one core over %d s; every oggenc at the recorder's quality (`-q10`). The "
              "recorder's rows and the script's are medians of %d rounds, taken in turns (the ratio is the median "
              "of the rounds' ratios); the recorder (`talvanne ogg`, offscreen) records the calls from a bridge of "
              "its own as a user's would; in the socat row each side goes from the bridge's connection through "
              "`socat` into an `oggenc`, the plain pipeline that the recorder's own benchmark compares it with. "
              "The script: `parec --monitor-stream=<index> --format=s16le --rate=16000 --channels=1 --raw | oggenc "
              "-q10 -r …` for the app's playback and `parec -d microphone …` for the microphone, per call; its "
              "own wake-ups: %.0f a second per call at 1 call.\n\n",
              measureMs / 1000, rounds, costs.begin()->second.scriptWakeups / costs.begin()->first);

  // Each part's cost, medians of the rounds, and the scripts of each latency.
  std::printf("| Calls | Set | Server | Its processes, by part | Ratio to the default script, server included |\n"
              "|---|---|---|---|---|\n");
  for (const auto& [calls, cost] : costs) {
    const auto partsText = [](const Series& series) {
      std::string text;
      for (const auto& [name, values] : series.parts)
        text += QString::asprintf("%s%s %.2f %%", text.empty() ? "" : ", ", name.c_str(), Median(values)).toStdString();
      return text;
    };
    const Series& script = cost.scripts.at("default");
    std::printf("| %d | bridge + recorder + encoders | %.2f %% | %s | %.2f× |\n", calls, Median(cost.recorder.server),
                partsText(cost.recorder).c_str(), medianRatio(cost.recorder, script));
    for (const auto& [latency, series] : cost.scripts)
      std::printf("| %d | script, parec latency %s | %.2f %% | %s | %.2f× |\n", calls, latency.c_str(),
                  Median(series.server), partsText(series).c_str(), medianRatio(series, script));
  }
  if (kind == Kind::PipeWire) {
    std::printf("\nThe whole set beside the tuned script (`--latency-msec=100`), server included:");
    for (const auto& [calls, cost] : costs)
      if (const auto tuned = cost.scripts.find("100 ms"); tuned != cost.scripts.end())
        std::printf("%s %.2f× at %d call%s", calls == costs.begin()->first ? "" : ",",
                    medianRatio(cost.recorder, tuned->second), calls, calls == 1 ? "" : "s");
    std::printf(".\n");
  }
  std::printf("\n");
  for (const std::string& aim : aims) std::printf("- Aim: %s, %s\n", serverShort, aim.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool quick = app.arguments().contains("--quick");
  std::printf("## The desktop bridge on PulseAudio and PipeWire (bench_bridge)\n\n"
              "Each server headless, with a session bus of its own; everything the benchmark started ends with it.\n\n");
  // --rig [N]: only the alignment against one clock, N calls on each server (20 by default); --firefox:
  // with Firefox as the call app there; --lands: only where the sound lands (the far end's first click,
  // the clicks and their answers in the two sides); --pipewire: on PipeWire only.
  Options options;
  options.quick = quick;
  if (const qsizetype rigAt = app.arguments().indexOf("--rig"); rigAt >= 0) {
    const int n = app.arguments().value(rigAt + 1).toInt();
    options.rigCalls = n > 0 ? n : 20;
  }
  options.rigFirefox = app.arguments().contains("--firefox");
  options.landsOnly = app.arguments().contains("--lands");
  for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire})
    if (kind == Kind::PipeWire || !app.arguments().contains("--pipewire")) Run(kind, options);
  return 0;
}

#include "main.moc"
