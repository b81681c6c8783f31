// A call between two real SIP softphones (baresip from Debian's archive) over loopback, recorded through
// the real bridge by the real recorder, on both sound servers. The "local" softphone is the user's: it
// plays and captures through ALSA's pulse plugin, so its streams reach the server as those of any real
// application. The "remote" one is the far end: it answers by itself and sends a known sound from a file
// (a 500 Hz "greeting" for its first second, then 700 Hz), and never touches the server. The microphone
// hears 1100 Hz; a music player plays 2300 Hz on the same speaker. No registrar: the local one dials
// sip:remote@127.0.0.1:<port> directly.
//
// What a person must be able to trust, checked in the files: the far end from its first sound, nothing of
// the microphone after the hang-up, both sides ending together (aligned), INPROGRESS then FINISHED and
// nothing between, and another bus client can neither take nor cut a side.

#include "bridge_under_test.h"
#include "support/audio_analysis.h"
#include "support/call_app.h"
#include "support/installed_program.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "program_process.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/prctl.h>

namespace {

constexpr double kGreetingHz = 500;   // the far end's first second
constexpr double kGreetingSeconds = 1.0;
constexpr double kFarHz = 700;        // the far end after it
constexpr double kMicHz = 1100;
constexpr double kMusicHz = 2300;
constexpr double kCallSeconds = 4.0;  // from the answer to the hang-up
constexpr double kAlignedSeconds = 0.05;

// A loopback port that nothing listens on now, whose next port is free too (baresip opens its TLS
// transport there), for UDP and TCP alike.
quint16 FreeSipPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) continue;
    const quint16 port = probe.serverPort();
    QTcpServer next;
    QUdpSocket udp;
    if (port < 65535 && next.listen(QHostAddress::LocalHost, port + 1) && udp.bind(QHostAddress::LocalHost, port))
      return port;
  }
  throw std::runtime_error("no free loopback port");
}

quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

// One baresip with a configuration folder of its own, bound to 127.0.0.1 only, controlled through its
// ctrl_tcp module (JSON in netstrings: commands with a token, answered by a response, and events).
class Softphone {
 public:
  Softphone(const char* user, const QProcessEnvironment& environment, const QString& audio,
            const QString& accountExtras)
      : user_(user), sipPort_(FreeSipPort()), controlPort_(FreePort()) {
    if (!dir_.isValid()) throw std::runtime_error("no folder for baresip");
    WriteFile("config", QStringLiteral("poll_method epoll\n"
                                       "net_interface 127.0.0.1\n"
                                       "sip_listen 127.0.0.1:%1\n"
                                       "%2"
                                       "module_path /usr/lib/baresip/modules\n"
                                       "module g711.so\nmodule alsa.so\nmodule aufile.so\n"
                                       "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                                       "ctrl_tcp_listen 127.0.0.1:%3\n")
                            .arg(sipPort_)
                            .arg(audio)
                            .arg(controlPort_));
    WriteFile("accounts",
              QStringLiteral("<sip:%1@127.0.0.1:%2>;regint=0%3\n").arg(user).arg(sipPort_).arg(accountExtras));
    process_.setProcessEnvironment(environment);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(dir_.filePath("log.txt"));
    process_.setStandardErrorFile(dir_.filePath("log.txt"), QIODevice::Append);
    // A test that dies leaves no softphone behind.
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    RequireProgram("baresip");
    process_.start("baresip", {"-f", dir_.path()});
    const bool connected = pumpUntil([&] {
      if (process_.state() == QProcess::NotRunning) return true;
      control_.abort();
      control_.connectToHost(QHostAddress::LocalHost, controlPort_);
      return control_.waitForConnected(200);
    });
    if (!connected || control_.state() != QAbstractSocket::ConnectedState)
      throw std::runtime_error(std::string("baresip (") + user + ") did not open its control port: " + log());
    QObject::connect(&control_, &QTcpSocket::readyRead, [this] { read(); });
  }

  ~Softphone() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(3000);
  }
  Softphone(const Softphone&) = delete;
  Softphone& operator=(const Softphone&) = delete;

  std::string uri() const { return "sip:" + user_ + "@127.0.0.1:" + std::to_string(sipPort_); }

  // Sends a command ("dial", "hangup") and waits for its response; true when baresip took it.
  bool command(const std::string& name, const std::string& params = "") {
    const QString token = QString::number(++lastToken_);
    const QByteArray json = QJsonDocument(QJsonObject{{"command", QString::fromStdString(name)},
                                                      {"params", QString::fromStdString(params)},
                                                      {"token", token}})
                                .toJson(QJsonDocument::Compact);
    control_.write(QByteArray::number(json.size()) + ':' + json + ',');
    bool ok = false;
    pumpUntil([&] {
      for (const QJsonObject& response : responses_)
        if (response.value("token").toString() == token) {
          ok = response.value("ok").toBool();
          return true;
        }
      return false;
    });
    return ok;
  }

  // How many events of this type ("CALL_ESTABLISHED", "CALL_CLOSED") have come.
  int eventCount(const std::string& type) const { return int(std::count(events_.begin(), events_.end(), type)); }

  std::string log() const {
    QFile file(dir_.filePath("log.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().right(4000).toStdString() : std::string();
  }

 private:
  void WriteFile(const char* name, const QString& text) {
    QFile file(dir_.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
      throw std::runtime_error(std::string("cannot write baresip's ") + name);
  }

  // Netstrings: "<length>:<json>,".
  void read() {
    pending_ += control_.readAll();
    for (;;) {
      const qsizetype colon = pending_.indexOf(':');
      if (colon < 0) return;
      const qsizetype length = pending_.left(colon).toLongLong();
      if (pending_.size() < colon + 1 + length + 1) return;
      const QJsonObject message = QJsonDocument::fromJson(pending_.mid(colon + 1, length)).object();
      pending_.remove(0, colon + 1 + length + 1);
      if (message.value("response").toBool()) responses_.push_back(message);
      if (message.value("event").toBool()) events_.push_back(message.value("type").toString().toStdString());
    }
  }

  std::string user_;
  QTemporaryDir dir_;
  quint16 sipPort_;
  quint16 controlPort_;
  QProcess process_;
  QTcpSocket control_;
  QByteArray pending_;
  int lastToken_ = 0;
  std::vector<QJsonObject> responses_;
  std::vector<std::string> events_;
};

// When the sound server says streams come and go (`pactl subscribe`), on the test's own clock: what the
// application itself did, to compare the files with.
class StreamEvents {
 public:
  struct Event {
    qint64 ms;
    std::string what;  // "new" or "remove"
    std::string kind;  // "sink-input" or "source-output"
    int index;
  };

  explicit StreamEvents(const SoundServer& server) {
    clock_.start();
    process_.setProcessEnvironment(server.processEnvironment());
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
    process_.start("pactl", {"subscribe"});
    if (!process_.waitForStarted(kWaitMs)) throw std::runtime_error("pactl subscribe did not start");
    RunEventLoopFor(300);  // until it has subscribed
  }
  ~StreamEvents() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  StreamEvents(const StreamEvents&) = delete;
  StreamEvents& operator=(const StreamEvents&) = delete;

  qint64 now() const { return clock_.elapsed(); }
  // The first event of this kind at or after `sinceMs` (of any stream where index is -1).
  std::optional<Event> first(const char* what, const char* kind, qint64 sinceMs, int index = -1) {
    read();
    for (const Event& event : events_)
      if (event.ms >= sinceMs && event.what == what && event.kind == kind && (index < 0 || event.index == index))
        return event;
    return std::nullopt;
  }

 private:
  void read() {
    static const std::regex line("^Event '(new|remove)' on (sink-input|source-output) #([0-9]+)$");
    pending_ += process_.readAllStandardOutput().toStdString();
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::smatch m;
      const std::string text = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (std::regex_match(text, m, line)) events_.push_back({clock_.elapsed(), m[1], m[2], std::stoi(m[3])});
    }
  }

  QElapsedTimer clock_;
  QProcess process_;
  std::string pending_;
  std::vector<Event> events_;
};

// Where a file is audible, in seconds, found in 20 ms blocks above -40 dBFS: the first and the last
// audible block, of any sound or (hz > 0) of blocks that this tone dominates; nullopt when there is none.
struct Audible {
  double from = 0, to = 0;
};
std::optional<Audible> AudibleSpan(const DecodedAudio& audio, double hz = 0) {
  constexpr double kBlockSeconds = 0.02;
  constexpr double kAudibleRms = 32768 * 0.01;
  const std::size_t block = std::size_t(audio.sampleRate * kBlockSeconds);
  std::optional<Audible> span;
  for (std::size_t start = 0; block && start + block <= audio.samples.size(); start += block) {
    // The block's energy, and the tone's by Goertzel's recurrence.
    const double coefficient = 2 * std::cos(2 * M_PI * hz / audio.sampleRate);
    double energy = 0, previous = 0, beforePrevious = 0;
    for (std::size_t i = start; i < start + block; ++i) {
      energy += double(audio.samples[i]) * audio.samples[i];
      const double next = audio.samples[i] + coefficient * previous - beforePrevious;
      beforePrevious = previous;
      previous = next;
    }
    const double tone =
        (previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious) * 2 /
        double(block);
    if (std::sqrt(energy / double(block)) < kAudibleRms || (hz > 0 && tone < 0.5 * energy)) continue;
    const double at = double(start) / audio.sampleRate;
    if (!span) span = Audible{at, at};
    span->to = at + kBlockSeconds;
  }
  return span;
}

// What a file holds, 0.1 s a character, for failure messages: 'g' the greeting, 'f' the far end after it,
// 'm' the microphone, 'p' the music player, '.' silence, '?' anything else.
std::string Timeline(const DecodedAudio& audio) {
  const std::pair<char, double> tones[] = {{'g', kGreetingHz}, {'f', kFarHz}, {'m', kMicHz}, {'p', kMusicHz}};
  return ToneTimeline(audio, tones);
}

enum class HangsUp { Local, Remote };

struct SoftphoneCase {
  SoundServerKind server;
  HangsUp who;
};

class SoftphoneCall : public testing::TestWithParam<SoftphoneCase> {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("baresip").isEmpty()) GTEST_SKIP() << "baresip is not installed";
    ASSERT_TRUE(dir_.isValid());
    server_ = std::make_unique<SoundServer>(GetParam().server);
    feed_ = std::make_unique<CallApp>(*server_, QStringList{"--name", "Mic feed", "--play", QString::number(kMicHz),
                                                            "--sink", SoundServer::kMicFeed});
    music_ =
        std::make_unique<CallApp>(*server_, QStringList{"--name", "Music player", "--play", QString::number(kMusicHz)});
    bridge_ = std::make_unique<BridgeProcess>(bus_.address(), QStringList{},
                                              server_->clientEnvironment() << "XDG_CONFIG_HOME=" + dir_.filePath("config"));
    const QString program = dir_.filePath("recorder/talvanne");
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("recorder")) && QFile::copy(TALVANNE_BIN_DIR "/talvanne", program));
    recorder_ = std::make_unique<ProgramProcess>(program, QStringList{}, bus_.address());
    bridge_->hand(recorder_->pid());
    ASSERT_FALSE(bridge_->waitForTrace("^reply \\S+ PROTOCOL 7$").empty())
        << "the recorder never attached: " << recorder_->output();
    StartSoftphones();
  }

  void StartSoftphones() {
    // The far end: a sound file as its microphone, nothing to play on, and no sound server at all.
    QProcessEnvironment far = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS"})
      far.remove(name);
    far.insert("HOME", dir_.path());
    const QString greeting = dir_.filePath("far.wav");
    ASSERT_EQ(QProcess::execute("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", greeting, "synth",
                                        QString::number(kGreetingSeconds), "sine", QString::number(kGreetingHz), ":",
                                        "synth", "30", "sine", QString::number(kFarHz)}),
              0);
    remote_ = std::make_unique<Softphone>(
        "remote", far, "audio_player alsa,null\naudio_alert alsa,null\naudio_source aufile," + greeting + "\n",
        ";answermode=auto");

    // The user's softphone: ALSA's default device is the sound server, through the pulse plugin.
    QFile alsa(dir_.filePath("asound.conf"));
    ASSERT_TRUE(alsa.open(QIODevice::WriteOnly));
    alsa.write("</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n");
    alsa.close();
    QProcessEnvironment user = server_->processEnvironment();
    user.remove("DBUS_SESSION_BUS_ADDRESS");  // the test's private bus is for the recorder's end
    user.insert("ALSA_CONFIG_PATH", alsa.fileName());
    local_ = std::make_unique<Softphone>(
        "local", user, "audio_player alsa,default\naudio_source alsa,default\naudio_alert alsa,default\n", "");
  }

  std::vector<std::string> StatusesOf(int id) {
    std::vector<std::string> words;
    for (const std::string& line : bridge_->traceMatching("^notify \\S+ CALL " + std::to_string(id) + " STATUS "))
      words.push_back(line.substr(line.rfind(' ') + 1));
    return words;
  }

  // Another program of the user on the bus: it attaches and tries to take the far end to a port of its
  // own and to cut the mic side.
  void AttackTheSides(int id) {
    QDBusConnection hostile =
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "softphone-hostile");
    auto invoke = [&](const QString& command) {
      QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
      call << command;
      const QDBusMessage reply = hostile.call(call, QDBus::Block, 10000);
      return reply.arguments().isEmpty() ? reply.errorMessage().toStdString()
                                         : reply.arguments().first().toString().toStdString();
    };
    QTcpServer stolen;
    stolen.listen(QHostAddress::LocalHost);
    EXPECT_EQ(invoke("NAME x"), "OK");
    const std::string refused = "ERROR 72 Side of call " + std::to_string(id) + " is redirected by another client";
    EXPECT_EQ(invoke(QStringLiteral("ALTER CALL %1 SET_OUTPUT PORT=\"%2\"").arg(id).arg(stolen.serverPort())), refused);
    EXPECT_EQ(invoke(QStringLiteral("ALTER CALL %1 SET_CAPTURE_MIC PORT=\"9\"").arg(id)), refused);
    RunEventLoopFor(200);
    EXPECT_FALSE(stolen.hasPendingConnections()) << "the far end went to another client";
    QDBusConnection::disconnectFromBus("softphone-hostile");
  }

  // Waits until the recorder has closed call `id`'s files and decodes one side ("rec" or "mic").
  std::optional<DecodedAudio> File(int id, const char* part) {
    EXPECT_TRUE(pumpUntil([&] { return ChildProcessCount(recorder_->pid()) == 0; })) << "encoders still running";
    const QString files = dir_.filePath("recorder/files");
    const std::regex name("^[0-9]{14}-" + std::to_string(id) + "-" + part + "\\.ogg$");
    for (const QString& entry : QDir(files).entryList(QDir::Files)) {
      if (!std::regex_match(entry.toStdString(), name)) continue;
      std::string error;
      auto audio = DecodeAudioFile((files + "/" + entry).toStdString(), &error);
      EXPECT_TRUE(audio) << entry.toStdString() << ": " << error;
      return audio;
    }
    ADD_FAILURE() << "no " << part << " file among: " << QDir(files).entryList(QDir::Files).join(", ").toStdString();
    return std::nullopt;
  }

  // The local softphone dials the far end, which answers by itself; the call plays for kCallSeconds, with
  // `meanwhile` done at its start, and `who` hangs up. Checks what the recorder made of it as the bridge's
  // call `id`.
  void MakeCall(int id, HangsUp who, const std::function<void()>& meanwhile = {}) {
    const char* server = SoundServerName(GetParam().server);
    const std::string call = "CALL " + std::to_string(id);
    StreamEvents streams(*server_);
    QElapsedTimer sinceDial;
    sinceDial.start();
    const qint64 dialAt = streams.now();
    const int answersBefore = local_->eventCount("CALL_ESTABLISHED");
    const int closesBefore = local_->eventCount("CALL_CLOSED");
    ASSERT_TRUE(local_->command("dial", remote_->uri())) << local_->log();
    // The softphone opens its streams around the answer, so both are watched at once.
    qint64 answeredMs = -1, detectedMs = -1;
    pumpUntil([&] {
      if (answeredMs < 0 && local_->eventCount("CALL_ESTABLISHED") > answersBefore) answeredMs = sinceDial.elapsed();
      if (detectedMs < 0 && !bridge_->traceMatching("^notify \\S+ " + call + " STATUS INPROGRESS$").empty())
        detectedMs = sinceDial.elapsed();
      return answeredMs >= 0 && detectedMs >= 0;
    });
    ASSERT_GE(answeredMs, 0) << "never answered: " << local_->log() << remote_->log();
    ASSERT_GE(detectedMs, 0) << "never detected: " << bridge_->standardError() << local_->log();
    std::printf("[ figure ] %s: answered %lld ms after the dial, INPROGRESS %lld ms after the dial\n", server,
                static_cast<long long>(answeredMs), static_cast<long long>(detectedMs));
    ASSERT_FALSE(bridge_->waitForTrace("^audio open " + std::to_string(id) + " out ").empty()) << recorder_->output();
    ASSERT_FALSE(bridge_->waitForTrace("^audio open " + std::to_string(id) + " mic ").empty());
    AttackTheSides(id);
    // ALSA's pulse plugin names its client "ALSA plug-in [<program>]".
    const std::string partner = bridge_->waitForTrace("^reply \\S+ " + call + " PARTNER_DISPNAME ");
    EXPECT_TRUE(QString::fromStdString(partner).contains("baresip", Qt::CaseInsensitive)) << partner;
    std::printf("[ figure ] %s: the recorder was told %s\n", server,
                partner.empty() ? "no name" : partner.substr(partner.find(call)).c_str());

    if (meanwhile) meanwhile();
    RunEventLoopFor(int(answeredMs + kCallSeconds * 1000 - sinceDial.elapsed()));
    const double callSeconds = (sinceDial.elapsed() - answeredMs) / 1000.0;
    Softphone& hangsUp = who == HangsUp::Local ? *local_ : *remote_;
    const qint64 hangUpAt = streams.now();
    ASSERT_TRUE(hangsUp.command("hangup"));
    ASSERT_TRUE(pumpUntil([&] { return local_->eventCount("CALL_CLOSED") > closesBefore; }));
    ASSERT_FALSE(bridge_->waitForTrace("^notify \\S+ " + call + " STATUS FINISHED$").empty());
    EXPECT_EQ(StatusesOf(id), (std::vector<std::string>{"INPROGRESS", "FINISHED"})) << "no hold, no flicker";
    EXPECT_FALSE(bridge_->waitForTrace("^audio close " + std::to_string(id) + " out ").empty());
    EXPECT_FALSE(bridge_->waitForTrace("^audio close " + std::to_string(id) + " mic ").empty());

    // The softphone's own streams: at the dial its first playback (the ringback) and its capture open
    // within a few ms (ALSA's probes among them); at the hang-up it closes the capture first, before
    // anything of the bridge's closes, and the playback once drained.
    const auto captureClosed = streams.first("remove", "source-output", hangUpAt);
    const auto playbackClosed = streams.first("remove", "sink-input", hangUpAt);
    ASSERT_TRUE(captureClosed && playbackClosed) << "the server told no close of the softphone's streams";
    const auto captureOpened = streams.first("new", "source-output", dialAt, captureClosed->index);
    const auto playbackOpened = streams.first("new", "sink-input", dialAt);
    ASSERT_TRUE(captureOpened && playbackOpened) << "the server told no streams of the softphone";
    const double captured = (captureClosed->ms - captureOpened->ms) / 1000.0;
    const double playbackLead = (captureOpened->ms - playbackOpened->ms) / 1000.0;

    const auto received = File(id, "rec");
    const auto said = File(id, "mic");
    ASSERT_TRUE(received && said);
    SCOPED_TRACE("received: " + Timeline(*received) + "\nmic:      " + Timeline(*said));
    const auto far = AudibleSpan(*received);
    const auto mic = AudibleSpan(*said);
    const auto greeting = AudibleSpan(*received, kGreetingHz);
    ASSERT_TRUE(far && mic) << "a side is silent";
    std::printf(
        "[ figure ] %s, call %d, %s hangs up after %.2f s: rec %.2f s long, far end audible %.2f-%.2f s; "
        "mic %.2f s long, audible %.2f-%.2f s\n",
        server, id, who == HangsUp::Local ? "local" : "remote", callSeconds, received->seconds(), far->from, far->to,
        said->seconds(), mic->from, mic->to);
    const double micTail = (mic->to - mic->from) - captured;
    const double closeGap = (playbackClosed->ms - captureClosed->ms) / 1000.0;
    const double endSkew = (far->to - mic->to) - closeGap;
    const double startSkew = (mic->from - far->from) - playbackLead;
    // Before the answer the received side holds what the softphone played meanwhile (its ringback).
    std::printf(
        "[ figure ] %s: the far end's first sound at %.2f s of the received file, %.2f s after the mic's first, "
        "answered %.2f s after the call was detected; greeting %.2f of %.2f s in the file\n",
        server, greeting ? greeting->from : -1.0, greeting ? greeting->from - mic->from : -1.0,
        (answeredMs - detectedMs) / 1000.0, greeting ? greeting->to - greeting->from : 0.0, kGreetingSeconds);
    std::printf(
        "[ figure ] %s: the softphone captured %.2f s and closed its playback %.3f s after its capture; the mic "
        "file holds %.2f s of sound: %+.3f s after the hang-up; the sides' ends %+.3f s and starts %+.3f s off the "
        "softphone's own\n",
        server, captured, closeGap, mic->to - mic->from, micTail, endSkew, startSkew);

    // Each side holds its own sound and nothing of the other or of the music player.
    EXPECT_GT(ToneShare(*received, kGreetingHz) + ToneShare(*received, kFarHz), 0.9);
    EXPECT_GT(ToneShare(*said, kMicHz), 0.9);
    for (double other : {kMicHz, kMusicHz}) EXPECT_LT(ToneShare(*received, other), 0.01) << other << " Hz";
    for (double other : {kGreetingHz, kFarHz, kMusicHz}) EXPECT_LT(ToneShare(*said, other), 0.01) << other << " Hz";
    EXPECT_NEAR(received->seconds(), said->seconds(), 0.3) << "both files as long as the call";

    // Expectations that hold once the bridge places both sides on one timeline and ends the mic side with
    // the last capture stream (the timeline work on the bridge's side mix and its record streams):
    // The far end's first words are in the file: its greeting whole, but for a block at each edge and
    // what the softphone's jitter buffer drops as it starts (up to 0.1 s measured).
    ASSERT_TRUE(greeting) << "the far end's first second is lost";
    EXPECT_GE(greeting->to - greeting->from, kGreetingSeconds - 0.25) << "the far end's first sound is lost";
    // Nothing of the microphone after the hang-up: the mic side's sound lasts as long as the softphone
    // captured, from the opening of its capture stream to its close.
    EXPECT_LE(micTail, kAlignedSeconds) << "the microphone was recorded after the hang-up";
    // Aligned: what the softphone played until it closed its playback (the server drops what it had not
    // played yet, so no playback latency is in this) ends in the received file as long after the mic side's
    // end as the softphone closed its playback after its capture. The starts (printed above) are no measure
    // of this: the ringback written at the opening is heard after the playback's buffer, on PipeWire
    // about 0.1 s.
    EXPECT_LE(std::abs(endSkew), kAlignedSeconds) << "the sides are not aligned";
  }

  QTemporaryDir dir_;
  PrivateBus bus_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<CallApp> feed_, music_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<ProgramProcess> recorder_;
  std::unique_ptr<Softphone> remote_, local_;
};

TEST_P(SoftphoneCall, IsRecordedFromTheFarEndsFirstSoundWithNothingOfTheMicrophoneAfterTheHangUp) {
  MakeCall(1, GetParam().who);
}

// The softphone closes its ALSA devices between calls and opens them again for the next: a new call,
// recorded as the first was, from its own first sound.
TEST_P(SoftphoneCall, ASecondCallOfTheSameSoftphoneIsANewRecordingFromItsFirstSound) {
  MakeCall(1, GetParam().who);
  if (HasFatalFailure()) return;
  MakeCall(2, GetParam().who == HangsUp::Local ? HangsUp::Remote : HangsUp::Local);
  EXPECT_EQ(bridge_->traceMatching("^notify \\S+ CALL [0-9]+ STATUS INPROGRESS$").size(), 2u);
}

// A person holds the call in the softphone and resumes it: baresip keeps its devices open and sends
// silence meanwhile, so the call goes on as one (the bridge sees no hold there, a limit the README states),
// never split into two by the hold.
TEST_P(SoftphoneCall, AHoldInTheSoftphoneKeepsItOneCall) {
  MakeCall(1, GetParam().who, [&] {
    RunEventLoopFor(1200);  // after the far end's greeting
    EXPECT_TRUE(local_->command("hold")) << local_->log();
    RunEventLoopFor(1200);
    EXPECT_TRUE(local_->command("resume")) << local_->log();
  });
  EXPECT_EQ(bridge_->traceMatching("^notify \\S+ CALL [0-9]+ STATUS ").size(), 2u) << "split or flickered";
}

INSTANTIATE_TEST_SUITE_P(Calls, SoftphoneCall,
                         testing::Values(SoftphoneCase{SoundServerKind::PulseAudio, HangsUp::Local},
                                         SoftphoneCase{SoundServerKind::PulseAudio, HangsUp::Remote},
                                         SoftphoneCase{SoundServerKind::PipeWire, HangsUp::Local},
                                         SoftphoneCase{SoundServerKind::PipeWire, HangsUp::Remote}),
                         [](const auto& info) {
                           return std::string(SoundServerName(info.param.server)) +
                                  (info.param.who == HangsUp::Local ? "LocalHangsUp" : "RemoteHangsUp");
                         });

}  // namespace
