/*
 * Starts the processes of a sound server in a temporary folder, gives both kinds the same devices
 * and runs pactl and parec against it. The constructor prepares folder, environment and script
 * once; start() launches from them and can run again after kill(), which empties processes_. That
 * list is kept in start order and decides both whether start() does anything and the order in
 * which kill() ends things. Failures on the way up go through fail(), which throws with the
 * collected log.
 */
#include "sound_server.h"

#include "installed_program.h"
#include "phonesim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/prctl.h>

namespace {

constexpr int kStartMs = 15000;

// The devices, as module arguments for both servers.
const char* const kDeviceModules[] = {
    "module-null-sink sink_name=speaker",
    "module-null-sink sink_name=speaker2",
    "module-null-sink sink_name=micfeed",
    "module-null-sink sink_name=micfeed2",
    "module-remap-source source_name=microphone master=micfeed.monitor",
    "module-remap-source source_name=microphone2 master=micfeed2.monitor",
};

const char* const kMonitors[] = {"speaker.monitor", "speaker2.monitor", "micfeed.monitor", "micfeed2.monitor"};

// Matches the sample format that record() unpacks: one channel of 16-bit samples at 16000 a
// second, so 32000 bytes a second.
QStringList RecordArguments(const std::string& source) {
  return {"--device=" + QString::fromStdString(source), "--raw", "--format=s16le", "--rate=16000",
          "--channels=1", "--latency-msec=20"};
}

}  // namespace

const char* SoundServerName(SoundServerKind kind) {
  return kind == SoundServerKind::PulseAudio ? "PulseAudio" : "PipeWire";
}

SoundServer::SoundServer(SoundServerKind kind, Sinks sinks) : kind_(kind), sinks_(sinks) {
  if (!dir_.isValid()) throw std::runtime_error("no temporary folder for the sound server");
  for (const char* sub : {"runtime", "home"}) QDir(dir_.path()).mkpath(sub);
  QFile::setPermissions(dir_.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // A client that finds no server must not start one of its own somewhere else.
  QFile clientConf(dir_.filePath("client.conf"));
  clientConf.open(QIODevice::WriteOnly);
  clientConf.write("autospawn = no\n");
  clientConf.close();

  serverEnvironment_ = QProcessEnvironment::systemEnvironment();
  // Settings inherited from the desktop could lead the processes to another server, other
  // configuration or the user's display.
  for (const char* name : {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PIPEWIRE_REMOTE",
                           "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
    serverEnvironment_.remove(name);
  serverEnvironment_.insert("XDG_RUNTIME_DIR", dir_.filePath("runtime"));
  serverEnvironment_.insert("HOME", dir_.filePath("home"));
  if (kind_ == SoundServerKind::PipeWire) {
    bus_ = std::make_unique<PrivateBus>(PrivateBus::Export::No);
    serverEnvironment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_->address()));
  } else {
    serverEnvironment_.remove("DBUS_SESSION_BUS_ADDRESS");
    QFile script(dir_.filePath("server.pa"));
    script.open(QIODevice::WriteOnly);
    script.write("load-module module-native-protocol-unix\n");
    // The order of the array counts: the two feeds load before the microphones that name their
    // monitors as master.
    for (const char* module : kDeviceModules) script.write(QByteArray("load-module ") + module + "\n");
    script.write("set-default-sink speaker\nset-default-source microphone\n");
  }
  // The script file was closed, and so flushed, at the end of the block above. If start() throws,
  // the destructor does not run, but the members are destroyed in reverse order, so the processes
  // end before the bus and the folder go.
  start();
}

SoundServer::~SoundServer() { kill(); }

QStringList SoundServer::clientEnvironment() const {
  return {"XDG_RUNTIME_DIR=" + dir_.filePath("runtime"), "HOME=" + dir_.filePath("home"),
          "PULSE_SERVER=unix:" + dir_.filePath("runtime/pulse/native"),
          "PULSE_CLIENTCONFIG=" + dir_.filePath("client.conf")};
}

QProcessEnvironment SoundServer::processEnvironment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& entry : clientEnvironment()) {
    const qsizetype eq = entry.indexOf('=');
    env.insert(entry.left(eq), entry.mid(eq + 1));
  }
  return env;
}

void SoundServer::launch(const QString& program, const QStringList& arguments) {
  RequireProgram(program.toStdString());
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(serverEnvironment_);
  process->setStandardOutputFile(dir_.filePath("server.log"), QIODevice::Append);
  process->setStandardErrorFile(dir_.filePath("server.log"), QIODevice::Append);
  process->setStandardInputFile(QProcess::nullDevice());
  // A test that dies leaves no server behind.
  process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  process->start(program, arguments);
  if (!process->waitForStarted(kStartMs)) fail(program.toStdString() + " did not start");
  processes_.push_back(std::move(process));
}

void SoundServer::start() {
  // A list that is not empty means the server was launched and not killed since, so a second call
  // does nothing.
  if (!processes_.empty()) return;
  if (kind_ == SoundServerKind::PulseAudio) {
    // -n leaves out the default script so that server.pa alone decides the modules, and the idle
    // time of -1 keeps the server up while no client is connected.
    launch("pulseaudio", {"-n", "-F", dir_.filePath("server.pa"), "--daemonize=no", "--exit-idle-time=-1",
                          "--use-pid-file=no"});
    waitForDefaults();
    if (sinks_ == Sinks::KeptWarm) keepMonitorsWarm();
    return;
  }
  // A killed PipeWire leaves its socket behind; waiting for the socket then means waiting for the new one.
  QFile::remove(dir_.filePath("runtime/pipewire-0"));
  launch("pipewire", {});
  if (!pumpUntil([&] { return QFile::exists(dir_.filePath("runtime/pipewire-0")); }, kStartMs))
    fail("pipewire did not open its socket");
  // Both remaining programs are clients of pipewire, hence the wait for its socket first.
  launch("wireplumber", {});
  launch("pipewire-pulse", {});
  bool up = false;
  // pactl fails until pipewire-pulse accepts connections, so its success is the sign of readiness;
  // a single try would race the launch.
  pumpUntil(
      [&] {
        pactl({"info"}, &up);
        return up;
      },
      kStartMs);
  if (!up) fail("pipewire-pulse did not answer");
  for (const char* module : kDeviceModules) {
    bool loaded = false;
    // Turns the entry into separate arguments: load-module, module-null-sink and sink_name=speaker
    // for the first. This works because no value in the table holds a space.
    pactl(QString("load-module ").append(module).split(' '), &loaded);
    if (!loaded) fail(std::string("could not load ") + module);
  }
  pactl({"set-default-sink", kSpeaker});
  pactl({"set-default-source", kMicrophone});
  waitForDefaults();
}

// The line break in the searched text keeps speaker2 from passing for speaker. Both defaults must
// appear in the same answer.
void SoundServer::waitForDefaults() {
  const bool ready = pumpUntil(
      [&] {
        const std::string info = pactl({"info"});
        return info.find(std::string("Default Sink: ") + kSpeaker + "\n") != std::string::npos &&
               info.find(std::string("Default Source: ") + kMicrophone + "\n") != std::string::npos;
      },
      kStartMs);
  if (!ready) fail("the server did not show its default devices");
}

// An idle PulseAudio null sink renders in blocks of about two seconds, so the first data of a stream that
// starts on it comes that late. A reader of low latency on every monitor keeps the sinks rendering in small
// blocks for as long as the server runs; it captures from monitors only, which is no call.
void SoundServer::keepMonitorsWarm() {
  for (const char* monitor : kMonitors) {
    auto reader = std::make_unique<QProcess>();
    reader->setProcessEnvironment(processEnvironment());
    reader->setStandardOutputFile(QProcess::nullDevice());
    reader->setStandardErrorFile(dir_.filePath("server.log"), QIODevice::Append);
    reader->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    reader->start("parec", RecordArguments(monitor));
    if (!reader->waitForStarted(kStartMs)) fail("parec did not start");
    // In the same list as the server, so kill() ends the readers too, and before it.
    processes_.push_back(std::move(reader));
  }
  // A short reading from each monitor, 0.02 s or 320 samples, shows that data flows before a test
  // relies on it.
  for (const char* monitor : kMonitors)
    if (record(monitor, 0.02).samples.empty()) fail(std::string(monitor) + " delivers no data");
}

void SoundServer::kill() {
  // The last started first: a client sees its connection end before the server behind it is gone.
  for (auto process = processes_.rbegin(); process != processes_.rend(); ++process) {
    (*process)->kill();
    (*process)->waitForFinished(kStartMs);
  }
  processes_.clear();
}

std::string SoundServer::pactl(const QStringList& arguments, bool* ok) const {
  QProcess process;
  process.setProcessEnvironment(processEnvironment());
  process.start("pactl", arguments);
  const bool done = process.waitForFinished(kStartMs);
  // All three are needed: a pactl that ran out of time, crashed or reported an error gives the
  // empty string, even if it had printed something.
  const bool succeeded = done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  if (!done) process.kill();
  if (ok) *ok = succeeded;
  return succeeded ? process.readAllStandardOutput().toStdString() : std::string();
}

DecodedAudio SoundServer::record(const std::string& source, double seconds) const {
  DecodedAudio audio;
  audio.sampleRate = 16000;
  audio.channels = 1;
  // Whole samples, then two bytes for each: 0.5 s gives 8000 samples and 16000 bytes.
  const qint64 wanted = qint64(seconds * audio.sampleRate) * 2;
  QProcess reader;
  reader.setProcessEnvironment(processEnvironment());
  reader.start("parec", RecordArguments(source));
  QByteArray bytes;
  QElapsedTimer timer;
  timer.start();
  // Ends early when parec stops or time runs out, so the result can be shorter than asked, or
  // empty; a caller that needs data must check.
  while (bytes.size() < wanted && timer.elapsed() < kStartMs + seconds * 1000 &&
         reader.state() != QProcess::NotRunning) {
    reader.waitForReadyRead(100);
    bytes += reader.readAllStandardOutput();
  }
  reader.kill();
  reader.waitForFinished(kStartMs);
  // Drops what parec sent beyond the wanted length. After a short reading the division below
  // discards an odd last byte, half a sample.
  bytes.truncate(wanted & ~qint64(1));
  audio.samples.resize(std::size_t(bytes.size()) / 2);
  std::memcpy(audio.samples.data(), bytes.constData(), audio.samples.size() * 2);
  return audio;
}

std::string SoundServer::log() const {
  QFile file(dir_.filePath("server.log"));
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

void SoundServer::fail(const std::string& what) const {
  throw std::runtime_error(std::string(SoundServerName(kind_)) + ": " + what + "; its output:\n" + log());
}
