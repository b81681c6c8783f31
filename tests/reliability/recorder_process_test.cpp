// The built recorder as a process of its own, run from a private folder beside the simulated client on a
// private bus (or beside a stand-in client in this process, for one that fails on purpose): killed
// mid-call, flooded, soaked, probed from outside for what it listens on, what it starts and whom it obeys.
// The figures it prints are the ones RELIABILITY.md quotes.

#include "process_probe.h"
#include "standin_client.h"

#include "program_process.h"
#include "support/loopback.h"
#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/signal_process.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>

namespace {

constexpr int Long = 60000;  // ms: waits on a loaded machine
constexpr double PcmBytesPerSecond = 16000 * 2;
constexpr std::size_t WaveHeaderBytes = 44;

int EnvironmentNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

class RecorderProcessTest : public testing::Test {
 protected:
  // The client, then the recorder from its own folder. `encoderDirectory`, when given, comes first on
  // the recorder's PATH (a stand-in encoder).
  void Start(const QStringList& recorderArguments, const QStringList& phonesimArguments = {},
             const std::string& encoderDirectory = {}) {
    ASSERT_TRUE(programDir.isValid());
    program = programDir.filePath("talvanne");
    ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", program));
    client = std::make_unique<PhonesimProcess>(bus.address(), phonesimArguments);
    QStringList environment;
    if (!encoderDirectory.empty())
      environment << QString::fromStdString("PATH=" + encoderDirectory + ":" + qgetenv("PATH").toStdString());
    recorder = std::make_unique<ProgramProcess>(program, recorderArguments, bus.address(), environment);
    ASSERT_TRUE(recorder->running()) << recorder->output();
    const std::string name = client->waitForTrace("^command \\S+ NAME Talvanne$", Long);
    ASSERT_FALSE(name.empty()) << recorder->output();
    recorderBusName = name.substr(8, name.find(' ', 8) - 8);
    ASSERT_FALSE(client->waitForTrace("^reply " + RegexEscaped(recorderBusName) + " PROTOCOL 7$", Long).empty());
  }

  // A call that rings and goes into progress, which the recorder then records.
  void PlaceCall(int id, const std::string& partner, const std::string& micSource, const std::string& outSource) {
    const std::string call = std::to_string(id);
    client->send("call " + call + " RINGING " + partner);
    client->send("audio " + call + " mic " + micSource);
    client->send("audio " + call + " out " + outSource);
    client->send("status " + call + " INPROGRESS");
  }

  // The port the client opened for one side of a call.
  int OpenedPort(int id, const char* side) {
    const std::string open = client->waitForTrace("^audio open " + std::to_string(id) + " " + side + " ", Long);
    EXPECT_FALSE(open.empty()) << recorder->output();
    return open.empty() ? 0 : std::stoi(open.substr(open.rfind(' ') + 1));
  }

  // Bytes the client's connection for one side carried, from its close line.
  std::int64_t BytesSent(int id, const char* side) {
    const std::string close = client->waitForTrace("^audio close " + std::to_string(id) + " " + side + " ", Long);
    EXPECT_FALSE(close.empty());
    return close.empty() ? -1 : std::stoll(close.substr(close.rfind(' ') + 1));
  }

  // The encoders have ended and each call's card says how its call ended; the card is written a moment
  // after the encoders end, through a temporary file beside it.
  bool RecordingsEnded() {
    return pumpUntil([&] {
      if (ChildProcessCount(recorder->pid()) != 0) return false;
      const QDir folder(QString::fromStdString(DataDir()));
      if (!folder.entryList({"*.json.new-*"}, QDir::Files | QDir::Hidden).isEmpty()) return false;
      for (const QString& name : folder.entryList({"*.json"}, QDir::Files | QDir::Hidden)) {
        QFile card(folder.filePath(name));
        if (!card.open(QIODevice::ReadOnly) || !QJsonDocument::fromJson(card.readAll())["ended"].isString()) return false;
      }
      return true;
    }, Long);
  }

  std::string DataDir() const { return programDir.filePath("files").toStdString() + "/"; }

  // Everything in the data directory but the calls' cards ("<name>.json" beside each call's files).
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    for (const QString& name : QDir(QString::fromStdString(DataDir())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
      if (!std::regex_match(name.toStdString(), std::regex(R"(^\d{14}-\d+(-\d+)?\.json$)"))) names.push_back(name.toStdString());
    return names;
  }

  std::string DataFile(int id, const char* side) const {
    const std::regex pattern("^\\d{14}-" + std::to_string(id) + "-" + side + "\\.(mp3|ogg)$");
    for (const std::string& name : DataFiles())
      if (std::regex_match(name, pattern)) return DataDir() + name;
    ADD_FAILURE() << "no " << side << " file of call " << id;
    return {};
  }

  pid_t Pid() const { return static_cast<pid_t>(recorder->pid()); }

  PrivateBus bus;
  QTemporaryDir programDir;
  QString program;
  std::unique_ptr<PhonesimProcess> client;
  std::unique_ptr<ProgramProcess> recorder;
  std::string recorderBusName;
};

// ---- The recorder killed mid-call ----

// What one side of a killed call carried.
struct KilledCallCase {
  const char* mode;
  const char* content;  // speech_like: noise in syllable-long bursts with pauses; quiet: a tone at -40 dBFS
  double micHz, recHz;  // the tone on each side, 0 for none
  // The most audio the encoder may still hold at the kill: one MP3 frame, or the Ogg page it is filling,
  // which holds about a second of any content but a loud steady tone (it makes about 1.2 KiB a second of
  // a 4 KiB page).
  double encoderHoldsSeconds;
};
void PrintTo(const KilledCallCase& c, std::ostream* out) { *out << c.mode << "_" << c.content; }

// Noise in bursts of a syllable's length, 2.5 a second, with pauses of digital silence between them.
void WriteSpeechLikeWave(const std::string& path, double seconds, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 0.15 * 32767);
  const auto samples = static_cast<std::size_t>(seconds * 16000);
  std::string pcm(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const double envelope = std::max(0.0, std::sin(2 * M_PI * 2.5 * static_cast<double>(i) / 16000));
    const auto sample = static_cast<std::int16_t>(std::clamp(noise(random) * envelope * envelope, -32767.0, 32767.0));
    pcm[2 * i] = static_cast<char>(sample & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((sample >> 8) & 0xFF);
  }
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::ofstream(path, std::ios::binary) << "RIFF" << le(36 + size, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2)
                                        << le(16000, 4) << le(32000, 4) << le(2, 2) << le(16, 2) << "data" << le(size, 4)
                                        << pcm;
}

class KilledRecorderTest : public RecorderProcessTest, public testing::WithParamInterface<KilledCallCase> {};

TEST_P(KilledRecorderTest, BothFilesDecodeUpToAboutASecondBeforeTheKill) {
  const KilledCallCase& c = GetParam();
  Start({c.mode});
  // An earlier recording in the data directory, which nothing may touch.
  const std::string earlier = DataDir() + "20000101000000-1-mic." + c.mode;
  std::ofstream(earlier) << "earlier recording";
  const std::string content = c.content;
  std::string micSource, outSource;
  if (content == "speech_like") {
    WriteSpeechLikeWave(programDir.filePath("mic.wav").toStdString(), 7.3, 1);
    WriteSpeechLikeWave(programDir.filePath("out.wav").toStdString(), 9.1, 2);
    micSource = "wav " + programDir.filePath("mic.wav").toStdString();
    outSource = "wav " + programDir.filePath("out.wav").toStdString();
  } else if (content == "silence") {
    micSource = outSource = "silence";
  } else {
    micSource = "tone " + std::to_string(c.micHz) + (content == "quiet_tone" ? " 0.01" : "");
    outSource = "tone " + std::to_string(c.recHz) + (content == "quiet_tone" ? " 0.01" : "");
  }
  PlaceCall(31, "Anna", micSource, outSource);
  OpenedPort(31, "mic");
  OpenedPort(31, "out");
  QElapsedTimer sending;
  sending.start();
  // Long enough for pages of digital silence as the Ogg encoder makes them (8.2 s each) to show, and the
  // kill comes in the middle of the second one.
  RunEventLoopFor(14000);
  ASSERT_TRUE(SignalProcess(Pid(), SIGKILL));
  const double sentSeconds = sending.elapsed() / 1000.0;
  ASSERT_TRUE(recorder->waitForExit(Long));
  RunEventLoopFor(1000);  // the encoders see the end of their input and go

  EXPECT_EQ(ReadFileBytes(earlier), "earlier recording");
  for (const auto& [side, hz] : {std::pair{"mic", c.micHz}, std::pair{"rec", c.recHz}}) {
    SCOPED_TRACE(side);
    std::string error;
    const auto audio = DecodeAudioFile(DataFile(31, side), &error);
    ASSERT_TRUE(audio) << error << " (" << FileSize(DataFile(31, side)) << " bytes)";
    if (hz > 0) {
      EXPECT_NEAR(DominantFrequency(*audio), hz, 10);
    }
    const double gap = sentSeconds - audio->seconds();
    std::cout << "[ figure ] " << c.mode << " " << c.content << " " << side << ": sent about " << sentSeconds
              << " s until the kill, the file (" << FileSize(DataFile(31, side)) << " bytes) decodes to "
              << audio->seconds() << " s, gap " << gap << " s\n";
    // What is missing is what the encoder itself still held, and what had not reached or been read by the
    // recorder at the kill, which a loaded machine makes longer.
    EXPECT_LT(gap, c.encoderHoldsSeconds + 1.0) << "more is missing than the encoder held and a late read";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, KilledRecorderTest,
    testing::Values(KilledCallCase{"mp3", "loud_tone", 600, 1500, 1.0}, KilledCallCase{"ogg", "loud_tone", 600, 1500, 3.4},
                    KilledCallCase{"mp3", "speech_like", 0, 0, 1.0}, KilledCallCase{"ogg", "speech_like", 0, 0, 1.0},
                    KilledCallCase{"mp3", "quiet_tone", 600, 1500, 1.0}, KilledCallCase{"ogg", "quiet_tone", 600, 1500, 1.0},
                    KilledCallCase{"mp3", "silence", 0, 0, 1.0}, KilledCallCase{"ogg", "silence", 0, 0, 1.0}),
    [](const auto& info) { return std::string(info.param.mode) + "_" + info.param.content; });

// ---- Listeners accept only on 127.0.0.1 ----

// Whether a TCP connection to the address and port is accepted.
int ConnectResult(const sockaddr* address, socklen_t length) {
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int result = connect(fd, address, length) == 0 ? 0 : errno;
  close(fd);
  return result;
}

TEST_F(RecorderProcessTest, ListenersAcceptOnlyOnTheLoopbackAddress) {
  Start({"mp3"});
  PlaceCall(17, "Anna", "tone 440", "tone 880");
  const int ports[] = {OpenedPort(17, "mic"), OpenedPort(17, "out")};
  const std::map<int, std::string> listening = probe::ListeningSockets(Pid());
  for (const int port : ports) {
    SCOPED_TRACE(port);
    ASSERT_TRUE(listening.count(port));
    EXPECT_EQ(listening.at(port), "0100007F") << "bound to 127.0.0.1 alone";

    std::vector<std::string> tried;
    auto expectRefused = [&](sockaddr* address, socklen_t length, const std::string& text, bool accepted) {
      tried.push_back(text);
      const int result = ConnectResult(address, length);
      if (accepted)
        EXPECT_EQ(result, 0) << text;
      else
        EXPECT_EQ(result, ECONNREFUSED) << text << ": " << std::strerror(result);
    };
    for (const char* text : {"127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      inet_pton(AF_INET, text, &address.sin_addr);
      expectRefused(reinterpret_cast<sockaddr*>(&address), sizeof address, text, std::string(text) == "127.0.0.1");
    }
    // Every other address of this machine's interfaces, IPv4 and IPv6.
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(getifaddrs(&interfaces), 0);
    for (ifaddrs* at = interfaces; at; at = at->ifa_next) {
      if (!at->ifa_addr || !(at->ifa_flags & IFF_UP)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (at->ifa_addr->sa_family == AF_INET) {
        sockaddr_in address = *reinterpret_cast<sockaddr_in*>(at->ifa_addr);
        if (address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
        address.sin_port = htons(port);
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        expectRefused(reinterpret_cast<sockaddr*>(&address), sizeof address, std::string(at->ifa_name) + " " + text, false);
      } else if (at->ifa_addr->sa_family == AF_INET6) {
        sockaddr_in6 address = *reinterpret_cast<sockaddr_in6*>(at->ifa_addr);
        address.sin6_port = htons(port);
        inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
        expectRefused(reinterpret_cast<sockaddr*>(&address), sizeof address, std::string(at->ifa_name) + " " + text, false);
      }
    }
    freeifaddrs(interfaces);
    std::string list;
    for (const auto& text : tried) list += (list.empty() ? "" : ", ") + text;
    std::cout << "[ figure ] port " << port << " tried on: " << list << "\n";
  }
}

// ---- Display names never reach a command line or a path ----

TEST_F(RecorderProcessTest, HostileNamesRecordNormallyAndCreateNothingElse) {
  QTemporaryDir markers;
  const std::string m = markers.path().toStdString();
  const std::string partner = "$(touch " + m + "/a); rm -rf " + m + " `touch " + m + "/b` ; touch " + m + "/c";
  const std::string participant = "../../../" + m + "/d && touch " + m + "/e > " + m + "/f";
  Start({"mp3"});
  // The recorder creates its data directory for its owner alone.
  struct stat directory {};
  ASSERT_EQ(stat(DataDir().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);

  PlaceCall(17, partner + " | " + participant, "tone 440", "tone 880");
  OpenedPort(17, "out");
  // While it records, the encoders run the fixed command line, not through a shell.
  ASSERT_TRUE(pumpUntil([&] { return ChildProcessCount(recorder->pid()) == 2; }, Long));
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    if (line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() != recorder->pid()) continue;
    QFile commandLine("/proc/" + entry + "/cmdline");
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly));
    EXPECT_EQ(commandLine.readAll(), QByteArray("lame\0-h\0-\0-\0", 12));
    EXPECT_EQ(QFile::symLinkTarget("/proc/" + entry + "/exe"), QFile::symLinkTarget("/usr/bin/lame").isEmpty()
                                                                     ? QString("/usr/bin/lame")
                                                                     : QFile::symLinkTarget("/usr/bin/lame"));
  }
  RunEventLoopFor(1000);
  client->send("status 17 FINISHED");
  ASSERT_TRUE(RecordingsEnded());

  const std::vector<std::string> files = DataFiles();
  ASSERT_EQ(files.size(), 2u);
  // Beside them, the call's card, for its owner alone.
  const QStringList cards = QDir(QString::fromStdString(DataDir())).entryList({"*.json"}, QDir::Files | QDir::Hidden);
  ASSERT_EQ(cards.size(), 1);
  EXPECT_TRUE(std::regex_match(cards[0].toStdString(), std::regex(R"(^\d{14}-17\.json$)")));
  struct stat cardFile {};
  ASSERT_EQ(stat((DataDir() + cards[0].toStdString()).c_str(), &cardFile), 0);
  EXPECT_EQ(cardFile.st_mode & 0777, 0600u);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(^\d{14}-17-(mic|rec)\.mp3$)")));
    struct stat file {};
    ASSERT_EQ(stat((DataDir() + name).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    const auto audio = DecodeAudioFile(DataDir() + name);
    ASSERT_TRUE(audio);
    EXPECT_GT(audio->seconds(), 0.5);
  }
  EXPECT_TRUE(QDir(markers.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
  EXPECT_EQ(QDir(programDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{"files", "talvanne"}));
}

// ---- Another process on the bus cannot start or stop a recording ----

TEST_F(RecorderProcessTest, NotifyFromAnotherBusClientStartsAndStopsNothing) {
  Start({"mp3"});
  client->send("call 17 RINGING Anna");
  PlaceCall(18, "Bert", "tone 440", "tone 880");
  OpenedPort(18, "out");

  QDBusConnection intruder = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "intruder");
  ASSERT_TRUE(intruder.isConnected());
  for (const char* text : {"CALL 17 STATUS INPROGRESS", "CALL 18 STATUS FINISHED"}) {
    QDBusMessage notify = QDBusMessage::createMethodCall(QString::fromStdString(recorderBusName), "/com/Skype/Client",
                                                         "com.Skype.API.Client", "Notify");
    notify << QString(text);
    ASSERT_TRUE(intruder.send(notify));
  }
  // A call that the client itself puts into progress afterwards: once it is recorded, the intruder's
  // notifications, sent earlier, have been handled.
  PlaceCall(19, "Carl", "tone 440", "tone 880");
  OpenedPort(19, "out");
  RunEventLoopFor(500);
  QDBusConnection::disconnectFromBus("intruder");

  EXPECT_TRUE(client->traceMatching(R"(^command \S+ ALTER CALL 17 )").empty()) << "call 17 was not recorded";
  EXPECT_TRUE(client->traceMatching(R"(^command \S+ ALTER CALL 18 \S+ PORT=""$)").empty()) << "call 18 was not stopped";
  EXPECT_TRUE(client->traceMatching(R"(^audio close 18 )").empty());
  std::vector<std::string> calls;
  for (const std::string& name : DataFiles()) calls.push_back(name.substr(15, 2));
  EXPECT_EQ(calls, (std::vector<std::string>{"18", "18", "19", "19"}));
}

// ---- Another process on the bus cannot take a call's audio away ----

// It attaches and asks for the far end on its own port, or cuts the microphone side (PORT="9"): the client
// refuses, and the recorder's files go on growing. Once the recorder has left the bus (killed), the sides
// are free again.
TEST_F(RecorderProcessTest, AnotherBusClientCanNeitherTakeNorCutASideTheRecorderRedirected) {
  Start({"mp3"});
  PlaceCall(18, "Bert", "tone 440", "tone 880");
  OpenedPort(18, "mic");
  OpenedPort(18, "out");

  QDBusConnection thief = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "thief");
  const auto invoke = [&](const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    const QDBusMessage reply = thief.call(call, QDBus::Block, Long);
    return reply.arguments().isEmpty() ? reply.errorMessage() : reply.arguments().first().toString();
  };
  ASSERT_EQ(invoke("NAME x"), "OK");
  QTcpServer stolen;
  ASSERT_TRUE(stolen.listen(QHostAddress::LocalHost));
  const QString takeOut = QStringLiteral("ALTER CALL 18 SET_OUTPUT PORT=\"%1\"").arg(stolen.serverPort());
  EXPECT_EQ(invoke(takeOut), "ERROR 72 Side of call 18 is redirected by another client");
  EXPECT_EQ(invoke("ALTER CALL 18 SET_CAPTURE_MIC PORT=\"9\""), "ERROR 72 Side of call 18 is redirected by another client");
  const std::int64_t micBefore = FileSize(DataFile(18, "mic")), recBefore = FileSize(DataFile(18, "rec"));
  RunEventLoopFor(2000);
  std::printf("[ figure ] in the 2 s after the attempts: -mic +%lld bytes, -rec +%lld bytes\n",
              static_cast<long long>(FileSize(DataFile(18, "mic")) - micBefore),
              static_cast<long long>(FileSize(DataFile(18, "rec")) - recBefore));
  EXPECT_GT(FileSize(DataFile(18, "mic")), micBefore) << "the mic side was cut";
  EXPECT_GT(FileSize(DataFile(18, "rec")), recBefore) << "the far end was taken";
  EXPECT_FALSE(stolen.hasPendingConnections());
  EXPECT_TRUE(client->traceMatching("^audio open 18 out " + std::to_string(stolen.serverPort()) + "$").empty());

  ASSERT_GT(Pid(), 0);
  SignalProcess(Pid(), SIGKILL);
  ASSERT_TRUE(recorder->waitForExit());
  ASSERT_TRUE(pumpUntil([&] { return invoke(takeOut) == takeOut; }, Long)) << "the recorder's sides stay taken";
  EXPECT_FALSE(client->waitForTrace("^audio open 18 out " + std::to_string(stolen.serverPort()) + "$", Long).empty());
  QDBusConnection::disconnectFromBus("thief");
}

// ---- One recorder per session ----

TEST_F(RecorderProcessTest, ASecondRecorderOnTheSessionSaysSoAndEndsWithoutAttaching) {
  Start({"mp3"});
  QTemporaryDir secondDir;
  const QString second = secondDir.filePath("talvanne");
  ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", second));
  ProgramProcess later(second, {"mp3"}, bus.address());
  ASSERT_TRUE(pumpUntil([&] { return later.output().find("already running") != std::string::npos; }, Long))
      << later.output();
  EXPECT_NE(later.output().find("Talvanne is already running in this session"), std::string::npos) << later.output();
  // It ends by itself: on a platform that shows no windows there is no box to wait for a person.
  ASSERT_TRUE(later.waitForExit(Long)) << later.output();
  EXPECT_EQ(later.exitCode(), 1) << later.output();
  EXPECT_FALSE(QDir(secondDir.filePath("files")).exists()) << "start-up never ran";

  // The first recorder alone is attached, and records.
  PlaceCall(17, "Anna", "tone 440", "tone 880");
  EXPECT_GT(OpenedPort(17, "mic"), 0);
  client->send("wait 0.5");
  client->send("status 17 FINISHED");
  EXPECT_GT(BytesSent(17, "mic"), 0);
  ASSERT_TRUE(RecordingsEnded());
  EXPECT_EQ(client->traceMatching(R"(^command \S+ NAME Talvanne$)").size(), 1u);
  EXPECT_EQ(client->traceMatching(R"(^command \S+ ALTER CALL 17 SET_CAPTURE_MIC PORT="\d+"$)").size(), 1u);
  EXPECT_GT(FileSize(DataFile(17, "mic")), 0);
  EXPECT_GT(FileSize(DataFile(17, "rec")), 0);
}

// ---- Installed in a folder whose name is not UTF-8 ----

TEST_F(RecorderProcessTest, AFolderNameThatIsNotUtf8HoldsTheRecordings) {
  ASSERT_TRUE(programDir.isValid());
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(programDir.path().toStdString()) / "caf\xe9" / "bin";
  fs::create_directories(folder);
  // Qt's own clean-up cannot spell the name: the folder is removed here, however the test ends.
  struct RemoveFolder {
    fs::path root;
    ~RemoveFolder() { fs::remove_all(root); }
  } removeFolder{folder.parent_path()};
  fs::copy_file(TALVANNE_BIN_DIR "/talvanne", folder / "talvanne");
  // Started through a link of a plain name: the program's own path (/proc/self/exe) is the real one.
  const fs::path link = fs::path(programDir.path().toStdString()) / "talvanne-link";
  fs::create_symlink(folder / "talvanne", link);
  client = std::make_unique<PhonesimProcess>(bus.address());
  recorder = std::make_unique<ProgramProcess>(QString::fromStdString(link.string()), QStringList{"mp3"}, bus.address());
  ASSERT_FALSE(client->waitForTrace(R"(^reply \S+ PROTOCOL 7$)", Long).empty()) << recorder->output();

  PlaceCall(17, "Anna", "tone 440", "tone 880");
  EXPECT_GT(OpenedPort(17, "out"), 0);
  client->send("wait 0.5");
  client->send("status 17 FINISHED");
  EXPECT_GT(BytesSent(17, "out"), 0);
  ASSERT_TRUE(RecordingsEnded());
  ASSERT_TRUE(recorder->terminate());

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder / "files")) {
    names.push_back(entry.path().filename().string());
    EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{14}-17-mic\.mp3)"))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(\d{14}-17-rec\.mp3)"))) << names[1];
  // Nothing went into a folder of the name as Qt would spell it.
  EXPECT_FALSE(fs::exists(fs::path(programDir.path().toStdString()) / "caf\xef\xbf\xbd"));
}

// ---- 1,000 connections at once to one listener ----

TEST_F(RecorderProcessTest, AThousandConnectionsOfEveryKindLeaveNoDescriptorBehind) {
  constexpr int Connections = 1000;
  // This process holds its ends of the connections beside what it holds anyway: it raises its limit of
  // open files up to the hard one, which must leave room for them.
  constexpr rlim_t DescriptorsNeeded = Connections + 100;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < DescriptorsNeeded)
    GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max << ", this test needs "
                 << DescriptorsNeeded << " (raise it with ulimit -Hn as root)";
  Start({"mp3"});
  PlaceCall(17, "Anna", "tone 440", "tone 880");
  const int port = OpenedPort(17, "mic");
  OpenedPort(17, "out");
  RunEventLoopFor(1000);
  const int before = probe::OpenDescriptors(Pid());
  const std::string figuresBefore = probe::Figures(Pid());

  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  std::mt19937 random(9);
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < Connections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    sockets.push_back(fd);
  }
  int peak = 0;
  pumpUntil([&] {
    peak = std::max(peak, probe::OpenDescriptors(Pid()));
    return peak >= before + Connections;
  }, Long);
  std::cout << "[ figure ] recorder descriptors: " << before << " before, " << peak << " with " << Connections
            << " connections open\n";
  EXPECT_GE(peak, before + Connections) << "every connection was accepted";

  // A quarter closes at once, a quarter sends nothing, a quarter sends random bytes in odd sizes, a
  // quarter sends and then half-closes.
  std::string bytes(4099, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  for (int i = 0; i < Connections; ++i) {
    const int kind = i % 4;
    if (kind == 0) {
      close(sockets[i]);
      sockets[i] = -1;
    } else if (kind >= 2) {
      for (int round = 0; round < 3; ++round) {
        const std::size_t size = 1 + 2 * (random() % 2049);  // odd sizes up to 4,097
        ASSERT_GT(send(sockets[i], bytes.data(), size, MSG_NOSIGNAL), 0);
      }
      if (kind == 3) shutdown(sockets[i], SHUT_WR);
    }
  }
  RunEventLoopFor(1000);
  ASSERT_TRUE(recorder->running()) << recorder->output();
  for (int fd : sockets)
    if (fd >= 0) close(fd);

  int after = 0;
  EXPECT_TRUE(pumpUntil([&] { return (after = probe::OpenDescriptors(Pid())) == before; }, Long))
      << "descriptors before " << before << ", after " << after;
  std::cout << "[ figure ] before the flood: " << figuresBefore << "; after all closed: " << probe::Figures(Pid())
            << "\n";

  // The recording itself went on and ends as usual.
  client->send("status 17 FINISHED");
  ASSERT_TRUE(RecordingsEnded());
  EXPECT_TRUE(recorder->running());
  const auto audio = DecodeAudioFile(DataFile(17, "rec"));
  ASSERT_TRUE(audio);
  EXPECT_NEAR(DominantFrequency(*audio), 880, 10);
}

// ---- 100 times real time into one recording, with a passthrough encoder ----

TEST_F(RecorderProcessTest, AHundredTimesRealTimeKeepsMemoryBoundedAndEveryByteInOrder) {
  const int seconds = EnvironmentNumber("TALVANNE_FLOOD_SECONDS", 15);
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");
  // Noise with an odd length, looped by the client: any byte lost, doubled or moved shows.
  const std::string micPcm = WriteNoiseWave(tools.filePath("mic.wav").toStdString(), 16001, 1);
  const std::string outPcm = WriteNoiseWave(tools.filePath("out.wav").toStdString(), 15999, 2);
  Start({"mp3"}, {"--speed", "100"}, tools.path().toStdString());
  PlaceCall(17, "Anna", "wav " + tools.filePath("mic.wav").toStdString(), "wav " + tools.filePath("out.wav").toStdString());
  const int micPort = OpenedPort(17, "mic");
  const int outPort = OpenedPort(17, "out");
  RunEventLoopFor(1000);
  const std::int64_t startKiB = probe::ResidentKiB(Pid());
  std::int64_t peakKiB = startKiB;
  QElapsedTimer flooding;
  flooding.start();
  while (flooding.elapsed() < seconds * 1000) {
    RunEventLoopFor(250);
    peakKiB = std::max(peakKiB, probe::ResidentKiB(Pid()));
  }
  client->send("status 17 ONHOLD");  // the client stops sending and keeps its connections
  ASSERT_FALSE(client->waitForTrace(R"(^notify \S+ CALL 17 STATUS ONHOLD$)", Long).empty());
  const std::string micPath = DataFile(17, "mic");
  const std::string recPath = DataFile(17, "rec");
  // Drained: nothing waits in the sockets and the files have stopped growing.
  std::int64_t sizes = -1;
  ASSERT_TRUE(pumpUntil([&] {
    RunEventLoopFor(500);
    const std::int64_t now = FileSize(micPath) + FileSize(recPath);
    const bool settled = now == sizes && probe::QueuedBytesOnPort(micPort) == 0 && probe::QueuedBytesOnPort(outPort) == 0;
    sizes = now;
    return settled;
  }, Long));
  ASSERT_TRUE(recorder->terminate());
  client->send("quit");
  const std::int64_t micSent = BytesSent(17, "mic");
  const std::int64_t outSent = BytesSent(17, "out");
  std::cout << "[ figure ] " << seconds << " s at 100x real time: sent " << micSent + outSent << " bytes ("
            << micSent / PcmBytesPerSecond / seconds << "x real time on the mic side); recorder VmRSS "
            << startKiB << " KiB at the start, " << peakKiB << " KiB at the peak\n";
  EXPECT_GT(micSent, PcmBytesPerSecond * seconds * 2) << "the client sent faster than real time";
  EXPECT_LT(peakKiB - startKiB, 64 * 1024) << "memory stays bounded";

  for (const auto& [path, pcm, sent] : {std::tuple{micPath, micPcm, micSent}, std::tuple{recPath, outPcm, outSent}}) {
    SCOPED_TRACE(path);
    const std::string file = ReadFileBytes(path);
    ASSERT_EQ(static_cast<std::int64_t>(file.size()), static_cast<std::int64_t>(WaveHeaderBytes) + sent);
    EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
    std::size_t firstDifference = std::string::npos;
    for (std::size_t i = WaveHeaderBytes; i < file.size() && firstDifference == std::string::npos; ++i)
      if (file[i] != pcm[(i - WaveHeaderBytes) % pcm.size()]) firstDifference = i;
    EXPECT_EQ(firstDifference, std::string::npos) << "the bytes differ from offset " << firstDifference;
  }
}

// ---- The client killed mid-call, with the window on screen ----

TEST_F(RecorderProcessTest, AKilledClientCrashesNothingAndAClientStartedAgainIsRecorded) {
  Start({"mp3"});
  PlaceCall(17, "Anna", "tone 440", "tone 880");
  OpenedPort(17, "out");
  RunEventLoopFor(1000);
  client->kill();
  RunEventLoopFor(3000);  // list repaints and picker rebuilds with no client there
  ASSERT_TRUE(recorder->running()) << recorder->output();

  client = std::make_unique<PhonesimProcess>(bus.address());
  ASSERT_FALSE(client->waitForTrace(R"(^reply \S+ PROTOCOL 7$)", Long).empty()) << recorder->output();
  PlaceCall(18, "Bert", "tone 440", "tone 880");
  OpenedPort(18, "out");
  RunEventLoopFor(1000);
  client->send("status 18 FINISHED");
  EXPECT_GT(BytesSent(18, "mic"), 0);
  ASSERT_TRUE(pumpUntil([&] { return ChildProcessCount(recorder->pid()) == 2; }, Long))
      << "only the encoders of the forgotten call 17 are left";
  ASSERT_TRUE(recorder->running()) << recorder->output();
  const auto audio = DecodeAudioFile(DataFile(18, "rec"));
  ASSERT_TRUE(audio);
  EXPECT_NEAR(DominantFrequency(*audio), 880, 10);
  EXPECT_TRUE(recorder->terminate());
  EXPECT_TRUE(DecodeAudioFile(DataFile(17, "mic")));
}

// ---- Asked to end while error reports wait ----

// One side of a call as a client sends it: a tone at real time to a recorder's port, from the event loop,
// until the recorder closes the connection or this ends.
class ToneSender {
 public:
  ToneSender(int port, double hz) {
    const std::vector<std::int16_t> second = SineTone(hz, 1.0, 0.5);  // whole periods: it loops seamlessly
    for (const std::int16_t sample : second) {
      pcm_ += static_cast<char>(sample & 0xFF);
      pcm_ += static_cast<char>((sample >> 8) & 0xFF);
    }
    fd_ = ConnectToLoopback(port).release();
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot connect to port " << port << ": " << std::strerror(errno);
      return;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    clock_.start();
    timer_.callOnTimeout([this] { SendDue(); });
    timer_.start(20);
  }
  ~ToneSender() {
    if (fd_ >= 0) close(fd_);
  }
  ToneSender(const ToneSender&) = delete;
  ToneSender& operator=(const ToneSender&) = delete;

  std::int64_t BytesSent() const { return sent_; }

 private:
  void SendDue() {
    const std::int64_t due = clock_.elapsed() * static_cast<std::int64_t>(PcmBytesPerSecond) / 1000;
    while (sent_ < due) {
      const auto offset = static_cast<std::size_t>(sent_ % static_cast<std::int64_t>(pcm_.size()));
      const std::size_t length = std::min<std::size_t>(pcm_.size() - offset, static_cast<std::size_t>(due - sent_));
      const ssize_t n = send(fd_, pcm_.data() + offset, length, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) timer_.stop();  // the recorder closed the connection
        return;
      }
      sent_ += n;
    }
  }

  std::string pcm_;
  int fd_ = -1;
  QTimer timer_;
  QElapsedTimer clock_;
  std::int64_t sent_ = 0;
};

// Nobody closes the reports of a recorder on a display nobody looks at. Here the client refuses the
// redirects of two calls, each for a reason of its own: the first report shows, the second waits, while
// a third call is recorded. A request to end still ends the recorder, with that recording's files
// complete, and the report still waiting goes to the standard error output. The client is a stand-in in
// this process, which sends the audio of the recorded call itself to the ports the redirects name.
TEST_F(RecorderProcessTest, AnEndRequestWithAReportOpenAndMoreWaitingEndsItWithTheFilesComplete) {
  ASSERT_TRUE(programDir.isValid());
  program = programDir.filePath("talvanne");
  ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", program));
  const StandInAnswer echo{StandInAnswer::Echo, {}, {}};
  auto text = [](const QString& reply) { return StandInAnswer{StandInAnswer::Text, reply, {}}; };
  std::map<QString, StandInAnswer> answers = {{"NAME Talvanne", text("OK")},
                                              {"PROTOCOL 7", text("PROTOCOL 7")},
                                              {"SEARCH ACTIVECALLS", text("CALLS")},
                                              {"ALTER CALL 17 *", echo},
                                              {"ALTER CALL 18 *", text("ERROR 11 Invalid call id")},
                                              {"ALTER CALL 19 SET_CAPTURE_MIC *", echo},
                                              {"ALTER CALL 19 SET_OUTPUT *", text("ERROR 71 Invalid value")}};
  for (const auto& [id, partner] : {std::pair{17, "Anna"}, std::pair{18, "Bert"}, std::pair{19, "Cleo"}}) {
    answers[QStringLiteral("GET CALL %1 PARTNER_DISPNAME").arg(id)] =
        text(QStringLiteral("CALL %1 PARTNER_DISPNAME %2").arg(id).arg(partner));
    answers[QStringLiteral("GET CALL %1 CONF_PARTICIPANTS_COUNT").arg(id)] =
        text(QStringLiteral("CALL %1 CONF_PARTICIPANTS_COUNT 0").arg(id));
  }
  StandInClient standIn(answers);
  recorder = std::make_unique<ProgramProcess>(program, QStringList{"mp3"}, bus.address());
  auto waitForCommand = [&](const std::string& pattern) {
    const std::regex expression(pattern);
    std::string found;
    pumpUntil([&] {
      for (const QString& command : standIn.commands())
        if (std::regex_match(command.toStdString(), expression)) found = command.toStdString();
      return !found.empty();
    }, Long);
    EXPECT_FALSE(found.empty()) << "no command " << pattern << "\n" << recorder->output();
    return found;
  };
  ASSERT_FALSE(waitForCommand("^PROTOCOL 7$").empty());
  const QString recorderName = standIn.lastSender();
  auto inProgress = [&](int id, const QString& activeCalls) {
    standIn.setAnswer("SEARCH ACTIVECALLS", text(activeCalls));
    standIn.notify(recorderName, QStringLiteral("CALL %1 STATUS INPROGRESS").arg(id));
  };
  auto port = [](const std::string& command) { return std::stoi(command.substr(command.rfind("PORT=\"") + 6)); };

  inProgress(17, "CALLS 17");
  const std::string micCommand = waitForCommand(R"(^ALTER CALL 17 SET_CAPTURE_MIC PORT="\d+"$)");
  const std::string outCommand = waitForCommand(R"(^ALTER CALL 17 SET_OUTPUT PORT="\d+"$)");
  ASSERT_FALSE(micCommand.empty() || outCommand.empty());
  ToneSender mic(port(micCommand), 440);
  ToneSender out(port(outCommand), 880);
  RunEventLoopFor(1500);

  inProgress(18, "CALLS 17, 18");
  ASSERT_FALSE(waitForCommand(R"(^ALTER CALL 18 SET_CAPTURE_MIC PORT="\d+"$)").empty());
  RunEventLoopFor(500);  // its report shows
  inProgress(19, "CALLS 17, 18, 19");
  // The mic side set back after the output's redirect failed: the error is raised right after.
  ASSERT_FALSE(waitForCommand(R"(^ALTER CALL 19 SET_CAPTURE_MIC PORT=""$)").empty());
  RunEventLoopFor(1000);
  ASSERT_TRUE(recorder->running()) << recorder->output();
  EXPECT_EQ(recorder->output().find("error not shown"), std::string::npos) << recorder->output();

  QElapsedTimer ending;
  ending.start();
  ASSERT_TRUE(recorder->terminate()) << recorder->output();
  std::cout << "[ figure ] ended " << ending.elapsed() << " ms after the request to end\n";
  EXPECT_TRUE(recorder->exitedNormally()) << recorder->output();
  EXPECT_NE(recorder->output().find("Talvanne: error not shown, the window has closed: Invalid value"),
            std::string::npos)
      << recorder->output();
  EXPECT_EQ(recorder->output().find("Invalid call id"), std::string::npos)
      << "the report that showed closes with the window\n" << recorder->output();

  EXPECT_EQ(DataFiles().size(), 2u) << "the calls not recorded left no file";
  for (const auto& [side, hz, sender] : {std::tuple{"mic", 440, &mic}, std::tuple{"rec", 880, &out}}) {
    SCOPED_TRACE(side);
    const auto audio = DecodeAudioFile(DataFile(17, side));
    ASSERT_TRUE(audio) << "the file is complete";
    EXPECT_NEAR(DominantFrequency(*audio), hz, 10);
    std::cout << "[ figure ] " << side << ": sent " << sender->BytesSent() / PcmBytesPerSecond
              << " s, the file decodes to " << audio->seconds() << " s\n";
    // Still recorded at the end: every byte it was sent is in its file.
    EXPECT_NEAR(audio->seconds(), sender->BytesSent() / PcmBytesPerSecond, 0.3);
  }
}

// ---- A soak: calls started and finished in sequence ----

TEST_F(RecorderProcessTest, SoakOfCallsInSequenceLeavesDescriptorsThreadsAndMemoryAsTheyWere) {
  const int calls = EnvironmentNumber("TALVANNE_SOAK_CALLS", 50);
  constexpr int Warmup = 5;
  Start({"mp3"}, {"--speed", "50"});
  std::string warm, warmInventory;
  int warmOwnDescriptors = 0, warmThreads = 0, warmPooled = 0;
  std::int64_t warmKiB = 0;
  QElapsedTimer soaking;
  soaking.start();
  for (int id = 1; id <= calls; ++id) {
    const std::string call = std::to_string(id);
    PlaceCall(id, "Soak " + call, "tone 440", "tone 880");
    client->send("wait 0.1");  // 5 s of audio at this speed
    client->send("status " + call + " FINISHED");
    ASSERT_GT(BytesSent(id, "mic"), 0) << "call " << id;
    ASSERT_GT(BytesSent(id, "out"), 0);
    ASSERT_TRUE(RecordingsEnded()) << "call " << id;
    if (id == Warmup) {
      RunEventLoopFor(500);
      warm = probe::Figures(Pid());
      warmInventory = probe::Inventory(Pid());
      warmOwnDescriptors = probe::OwnDescriptors(Pid());
      warmThreads = probe::Threads(Pid());
      warmPooled = probe::PooledThreads(Pid());
      warmKiB = probe::ResidentKiB(Pid());
    }
  }
  // Qt's global thread pool starts and ends its threads as it likes: they are counted apart.
  EXPECT_TRUE(pumpUntil([&] { return probe::OwnDescriptors(Pid()) == warmOwnDescriptors; }, Long));
  std::cout << "[ figure ] " << calls << " calls in " << soaking.elapsed() / 1000.0 << " s; after " << Warmup
            << " calls: " << warm << "; after all: " << probe::Figures(Pid()) << "\n";
  EXPECT_EQ(probe::OwnDescriptors(Pid()), warmOwnDescriptors);
  EXPECT_EQ(probe::Threads(Pid()) - probe::PooledThreads(Pid()), warmThreads - warmPooled);
  EXPECT_LE(probe::PooledThreads(Pid()), QThread::idealThreadCount());
  if (HasFailure()) std::cout << "after " << Warmup << " calls: " << warmInventory << "\nafter all: " << probe::Inventory(Pid()) << "\n";
#ifndef __SANITIZE_ADDRESS__  // the address sanitizer keeps freed memory in quarantine on purpose
  EXPECT_LT(probe::ResidentKiB(Pid()) - warmKiB, 8 * 1024) << "memory does not grow with the calls";
#endif
  EXPECT_EQ(DataFiles().size(), static_cast<std::size_t>(2 * calls));
  EXPECT_TRUE(recorder->running());
}

}  // namespace
