// Recording calls of the simulated client end to end: listeners, redirection, encoders, files, release.

#include "window_harness.h"

#include "process_probe.h"

#include "support/loopback.h"
#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "recording/call_state.h"
#include "recording/server_socket.h"

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int Generous = 20000;  // ms: waits on a loaded machine
constexpr double PcmBytesPerSecond = 16000 * 2;

// While it lives, files of this process cannot grow beyond the limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &FSaved);
    FSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, FSaved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FSaved);
    std::signal(SIGXFSZ, FSavedHandler);
  }

 private:
  rlimit FSaved{};
  void (*FSavedHandler)(int) = nullptr;
};

// A call of the real client whose device settings are also noted, with what the record held at that
// moment.
class WatchedCall final : public ICall {
 public:
  WatchedCall(ICallPtr call, std::function<void(const std::string&)> note) : FCall(std::move(call)), FNote(std::move(note)) {}
  std::int32_t Id() override { return FCall->Id(); }
  TCallStatus Status() override { return FCall->Status(); }
  QString PartnerDisplayName() override { return FCall->PartnerDisplayName(); }
  IParticipantCollectionPtr Participants() override { return FCall->Participants(); }
  void SetCaptureMicDevice(TCallIoDeviceType type, const QString& value) override {
    FNote("mic=" + value.toStdString());
    FCall->SetCaptureMicDevice(type, value);
  }
  void SetOutputDevice(TCallIoDeviceType type, const QString& value) override {
    FNote("out=" + value.toStdString());
    FCall->SetOutputDevice(type, value);
  }

 private:
  ICallPtr FCall;
  std::function<void(const std::string&)> FNote;
};

class RecordingTest : public testing::Test {
 protected:
  // The simulated client with the scenario's calls, then the window attached to it. The calls exist
  // before the window attaches, and the window's own reaction to call-status events is switched off, so
  // that each test alone decides when recordings start and stop.
  void StartWith(const std::vector<std::string>& scenario, const QStringList& arguments = {"mp3"},
                 const QStringList& phonesimArguments = {}) {
    phonesim = std::make_unique<PhonesimProcess>(bus.address(), phonesimArguments);
    for (const auto& line : scenario) phonesim->send(line);
    window = &harness.Start(arguments);
    ASSERT_NE(window->Skype(), nullptr) << harness.LastLogLine();
    window->Skype()->OnCallStatus = nullptr;
    ASSERT_FALSE(phonesim->waitForTrace(R"(^reply \S+ PROTOCOL 7)", Generous).empty()) << phonesim->standardError();
  }

  // The scenario's lines reach the client on its standard input while it already serves the bus.
  ICallPtr ActiveCall(int item) {
    EXPECT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() >= item; }, Generous));
    return window->Skype()->ActiveCalls()->Item(item);
  }

  // Starts recording the call; returns the two ports of its "Recording Call" line.
  std::pair<int, int> Record(const ICallPtr& call) {
    window->StartRecording(call);
    std::smatch match;
    const std::string line = harness.LastLogLine();
    const std::regex pattern("^Recording Call " + std::to_string(call->Id()) + R"( via (\d+)\+(\d+)$)");
    if (!std::regex_match(line, match, pattern)) {
      ADD_FAILURE() << "last log line: " << line;
      return {0, 0};
    }
    return {std::stoi(match[1]), std::stoi(match[2])};
  }

  // Ends the call in the client and waits until every byte it sent has been taken in.
  std::pair<std::int64_t, std::int64_t> FinishCall(int callId, TCallState* record) {
    const std::string id = std::to_string(callId);
    phonesim->send("status " + id + " FINISHED");
    const std::string mic = phonesim->waitForTrace("^audio close " + id + R"( mic \d+ \d+$)", Generous);
    const std::string out = phonesim->waitForTrace("^audio close " + id + R"( out \d+ \d+$)", Generous);
    EXPECT_FALSE(mic.empty() || out.empty());
    EXPECT_TRUE(pumpUntil(
        [&] { return record->MicListener->ConnectionCount() == 0 && record->RecListener->ConnectionCount() == 0; },
        Generous));
    auto lastNumber = [](const std::string& line) { return std::stoll(line.substr(line.rfind(' ') + 1)); };
    return {mic.empty() ? 0 : lastNumber(mic), out.empty() ? 0 : lastNumber(out)};
  }

  std::vector<std::string> DataFiles() {
    std::vector<std::string> names;
    for (const QString& name : QDir(QString::fromStdString(harness.DataDir())).entryList(QDir::Files, QDir::Name))
      names.push_back(name.toStdString());
    return names;
  }

  int RowCount() { return window->lvCalls->model()->rowCount(); }

  std::vector<std::string> TraceOf(const std::string& regex) { return phonesim->traceMatching(regex); }

  PrivateBus bus;
  std::unique_ptr<PhonesimProcess> phonesim;
  WindowHarness harness;
  TfmTalvanne* window = nullptr;
};

struct EncodingCase {
  const char* argument;
  const char* extension;
};
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.argument; }

class RecordingEndToEndTest : public RecordingTest, public testing::WithParamInterface<EncodingCase> {};

TEST_P(RecordingEndToEndTest, BothSidesReachTheirFilesAsSent) {
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440 0.5", "audio 17 out tone 880 0.5"},
            {GetParam().argument});
  const auto [micPort, recPort] = Record(ActiveCall(1));
  EXPECT_NE(micPort, recPort);
  EXPECT_GT(micPort, 0);
  EXPECT_GT(recPort, 0);
  TCallState* record = window->FindCallState(17);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->MicListener->Port(), micPort);
  EXPECT_EQ(record->RecListener->Port(), recPort);
  EXPECT_EQ(RowCount(), 1);

  // The client was told the mic port first, then the other.
  const std::string micCommand = "ALTER CALL 17 SET_CAPTURE_MIC PORT=\"" + std::to_string(micPort) + "\"";
  const std::string outCommand = "ALTER CALL 17 SET_OUTPUT PORT=\"" + std::to_string(recPort) + "\"";
  ASSERT_FALSE(phonesim->waitForTrace(R"(^command \S+ ALTER CALL 17 SET_OUTPUT)", Generous).empty());
  const auto commands = TraceOf(R"(^command \S+ ALTER CALL 17 SET_)");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_NE(commands[0].find(micCommand), std::string::npos) << commands[0];
  EXPECT_NE(commands[1].find(outCommand), std::string::npos) << commands[1];
  ASSERT_FALSE(phonesim->waitForTrace("^audio open 17 mic " + std::to_string(micPort) + "$", Generous).empty());
  ASSERT_FALSE(phonesim->waitForTrace("^audio open 17 out " + std::to_string(recPort) + "$", Generous).empty());

  RunEventLoopFor(1500);  // let the tones play
  const auto [micSent, recSent] = FinishCall(17, record);
  ASSERT_GT(micSent, PcmBytesPerSecond);
  ASSERT_GT(recSent, PcmBytesPerSecond);

  // While it runs, each count follows exactly what reached its file (an encoder may still hold back
  // its output until its input ends).
  const std::string micPath = record->Mic.file->Path();
  const std::string recPath = record->Rec.file->Path();
  EXPECT_TRUE(pumpUntil([&] { return FileSize(micPath) == record->MicBytes(); }, Generous));
  EXPECT_TRUE(pumpUntil([&] { return FileSize(recPath) == record->RecBytes(); }, Generous));

  window->StopRecording(record);
  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_EQ(RowCount(), 0);
  EXPECT_TRUE(TraceOf(R"(PORT=""$)").empty()) << "a finished call's devices are left alone";

  const std::vector<std::string> files = DataFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::regex name(std::string(R"(^(\d{14})-17-(mic|rec)\.)") + GetParam().extension + "$");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(files[0], first, name)) << files[0];
  ASSERT_TRUE(std::regex_match(files[1], second, name)) << files[1];
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(harness.DataDir() + files[0], micPath);
  EXPECT_EQ(harness.DataDir() + files[1], recPath);

  struct Expected {
    std::string path;
    double hz;
    std::int64_t sent;
  };
  for (const Expected& side : {Expected{micPath, 440, micSent}, Expected{recPath, 880, recSent}}) {
    SCOPED_TRACE(side.path);
    struct stat status {};
    ASSERT_EQ(stat(side.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string error;
    const auto audio = DecodeAudioFile(side.path, &error);
    ASSERT_TRUE(audio) << error;
    EXPECT_NEAR(DominantFrequency(*audio), side.hz, 10);
    // Encoders may pad a few hundredths of a second at either end.
    EXPECT_NEAR(audio->seconds(), side.sent / PcmBytesPerSecond, 0.15);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecordingEndToEndTest,
                         testing::Values(EncodingCase{"mp3", "mp3"}, EncodingCase{"ogg", "ogg"}),
                         [](const auto& info) { return std::string(info.param.extension); });

TEST_F(RecordingTest, SecondStartOfARecordedCallOnlyLogs) {
  StartWith({"call 17 INPROGRESS Anna"});
  const ICallPtr call = ActiveCall(1);
  Record(call);
  const std::size_t lines = harness.LogLines().size();
  window->StartRecording(ActiveCall(1));  // another object for the same call
  EXPECT_EQ(harness.LogLines().size(), lines + 1);
  EXPECT_EQ(harness.LastLogLine(), "Call 17 already recording.");
  EXPECT_EQ(window->Calls().Count(), 1);
  EXPECT_EQ(RowCount(), 1);
  EXPECT_EQ(DataFiles().size(), 2u);
  ASSERT_FALSE(phonesim->waitForTrace(R"(^command \S+ ALTER CALL 17 SET_OUTPUT)", Generous).empty());
  RunEventLoopFor(300);
  EXPECT_EQ(TraceOf(R"(^command \S+ ALTER CALL 17 SET_)").size(), 2u);
}

TEST_F(RecordingTest, TwoCallsAtOnceAndStoppingTheFirst) {
  StartWith({"call 17 INPROGRESS Anna", "call 18 INPROGRESS Bert", "audio 17 mic tone 440", "audio 18 mic tone 660"});
  const auto first = Record(ActiveCall(1));
  const auto second = Record(ActiveCall(2));
  const std::set<int> ports{first.first, first.second, second.first, second.second};
  EXPECT_EQ(ports.size(), 4u);
  ASSERT_EQ(window->Calls().Count(), 2);
  EXPECT_EQ(window->Calls()[0]->Call->Id(), 17);
  EXPECT_EQ(window->Calls()[1]->Call->Id(), 18);
  EXPECT_EQ(RowCount(), 2);
  EXPECT_EQ(DataFiles().size(), 4u);
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio open 18 out )", Generous).empty());

  // While the stop runs, the list shows one row less than the registry holds.
  std::vector<std::pair<int, int>> rowsAndRecords;
  QObject::connect(window->lvCalls->model(), &QAbstractItemModel::rowsRemoved, window,
                   [&] { rowsAndRecords.push_back({RowCount(), window->Calls().Count()}); });
  window->StopRecording(window->Calls()[0]);
  EXPECT_EQ(rowsAndRecords, (std::vector<std::pair<int, int>>{{1, 2}}));
  ASSERT_EQ(window->Calls().Count(), 1);
  EXPECT_EQ(window->Calls()[0]->Call->Id(), 18);
  EXPECT_EQ(RowCount(), 1);
  // Call 17 went on unrecorded; call 18 still streams.
  EXPECT_FALSE(phonesim->waitForTrace(R"(^audio close 17 mic )", Generous).empty());
  const std::int64_t before = window->Calls()[0]->MicBytes();
  EXPECT_TRUE(pumpUntil([&] { return window->Calls()[0]->MicBytes() > before; }, Generous));
}

TEST_F(RecordingTest, StoppingACallInProgressSetsDevicesBackBeforeReleasingAndItCanBeRecordedAgain) {
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440", "audio 17 out tone 880"});
  std::vector<std::string> notes;
  TCallState* record = nullptr;
  auto call = std::make_shared<WatchedCall>(ActiveCall(1), [&](const std::string& note) {
    std::string held;
    if (record)
      held = std::string(record->MicListener && record->RecListener ? " listeners" : "") +
             (record->MicListener && record->MicListener->ConnectionCount() == 1 ? " connected" : "") +
             (record->MicStream && record->RecStream ? " streams" : "") +
             (record->Mic.file && record->Rec.file ? " files" : "") +
             (window->Calls().IndexOf(record) >= 0 ? " registered" : "");
    notes.push_back(note + held);
  });
  const auto [micPort, recPort] = Record(call);
  record = window->FindCallState(17);
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio open 17 out )", Generous).empty());
  ASSERT_TRUE(pumpUntil([&] { return record->MicListener->ConnectionCount() == 1; }, Generous));
  notes.clear();

  window->StopRecording(record);
  const std::string everything = " listeners connected streams files registered";
  EXPECT_EQ(notes, (std::vector<std::string>{"mic=" + everything, "out=" + everything}));
  ASSERT_FALSE(phonesim->waitForTrace(R"(^command \S+ ALTER CALL 17 SET_OUTPUT PORT=""$)", Generous).empty());
  EXPECT_EQ(TraceOf(R"(^command \S+ ALTER CALL 17 SET_\w+ PORT=""$)").size(), 2u);
  EXPECT_FALSE(phonesim->waitForTrace("^audio close 17 mic " + std::to_string(micPort) + " ", Generous).empty());

  // The same call again, within the same second or not: new files, the earlier ones kept.
  record = nullptr;
  window->StartRecording(call);
  ASSERT_NE(window->FindCallState(17), nullptr);
  window->StopRecording(window->FindCallState(17));
  EXPECT_EQ(DataFiles().size(), 4u);
}

TEST_F(RecordingTest, ExistingFilesAreNeverReplaced) {
  StartWith({"call 17 INPROGRESS Anna"});
  // An earlier recording's mic file for each of the next seconds (its rec file is gone).
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(harness.DataDir())));
  const QDateTime now = QDateTime::currentDateTime();
  for (int s = 0; s < 30; ++s)
    std::ofstream(harness.DataDir() + now.addSecs(s).toString("yyyyMMddHHmmss").toStdString() + "-17-mic.mp3")
        << "earlier";
  window->StartRecording(ActiveCall(1));
  TCallState* record = window->FindCallState(17);
  ASSERT_NE(record, nullptr);
  const std::string micPath = record->Mic.file->Path();
  const std::string recPath = record->Rec.file->Path();
  EXPECT_TRUE(std::regex_match(micPath, std::regex(R"(.*/\d{14}-17-2-mic\.mp3$)"))) << micPath;
  EXPECT_EQ(recPath.substr(0, recPath.size() - 8), micPath.substr(0, micPath.size() - 8));
  window->StopRecording(record);

  for (const std::string& name : DataFiles()) {
    if (name.find("-17-mic.") != std::string::npos) {
      EXPECT_EQ(ReadFileBytes(harness.DataDir() + name), "earlier");
    }
    EXPECT_EQ(name.find("-17-rec."), std::string::npos) << "no file beside the taken name is left: " << name;
  }
  EXPECT_EQ(DataFiles().size(), 32u);
}

TEST_F(RecordingTest, AFileThatCannotBeCreatedIsReportedAndNothingIsLeftOpen) {
  StartWith({"call 17 INPROGRESS Anna"});
  // The data directory's name is taken by a plain file.
  ASSERT_TRUE(QDir(harness.DataDir().c_str()).removeRecursively());
  std::ofstream(harness.programDir + "/files") << "in the way";
  const ICallPtr call = ActiveCall(1);
  RunEventLoopFor(200);
  const int before = probe::OwnDescriptors(getpid());

  window->Guard([&] { window->StartRecording(call); });
  QCoreApplication::processEvents();  // the report shows from the event loop
  ASSERT_EQ(harness.reports.size(), 1u);
  const std::string message = harness.reports[0].message.toStdString();
  EXPECT_EQ(message.rfind("Cannot create file " + harness.DataDir(), 0), 0u) << message;
  EXPECT_NE(message.find("-17-mic.mp3: Not a directory"), std::string::npos) << message;
  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_EQ(RowCount(), 0);
  EXPECT_EQ(harness.LastLogLine().find("Recording Call"), std::string::npos);
  EXPECT_TRUE(pumpUntil([&] { return probe::OwnDescriptors(getpid()) == before; }, Generous))
      << "open descriptors: " << probe::OwnDescriptors(getpid()) << " instead of " << before << "\n"
      << probe::Inventory(getpid());
  EXPECT_TRUE(TraceOf(R"(^command \S+ ALTER CALL)").empty());
}

TEST_F(RecordingTest, ClosingTheWindowReleasesRecordingsWithoutTouchingTheClient) {
  StartWith({"call 17 INPROGRESS Anna", "call 18 INPROGRESS Bert", "audio 17 mic tone 440", "audio 18 out tone 880"});
  Record(ActiveCall(1));
  Record(ActiveCall(2));
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio open 18 out )", Generous).empty());
  RunEventLoopFor(1000);
  const std::vector<std::string> files = DataFiles();
  ASSERT_EQ(files.size(), 4u);

  harness.window.reset();
  EXPECT_FALSE(phonesim->waitForTrace(R"(^audio (close|error) 18 out )", Generous).empty());
  EXPECT_TRUE(TraceOf(R"(PORT=""$)").empty());
  for (const std::string& name : files) {
    if (name.find("-17-mic.") == std::string::npos && name.find("-18-rec.") == std::string::npos) continue;
    SCOPED_TRACE(name);
    const auto audio = DecodeAudioFile(harness.DataDir() + name);
    ASSERT_TRUE(audio);
    EXPECT_NEAR(DominantFrequency(*audio), name.find("-17-") != std::string::npos ? 440 : 880, 10);
    EXPECT_GT(audio->seconds(), 0.5);
  }
}

// With a passthrough standing in for the encoder, each file must hold the WAVE header and then every
// byte the client sent, also when the client sends far faster than real time: with `cat`, and with a
// passthrough slower than the client, which makes reading pause until the stream drains.
struct PassthroughCase {
  const char* name;
  const char* script;
  bool mustPause;
};
void PrintTo(const PassthroughCase& c, std::ostream* out) { *out << c.name; }

class PassthroughTest : public RecordingTest, public testing::WithParamInterface<PassthroughCase> {};

TEST_P(PassthroughTest, FilesHoldEveryByteSent) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", GetParam().script);
  PathPrefix path(tools.path().toStdString());
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440", "audio 17 out tone 880"}, {"mp3"},
            {"--speed", "max"});
  Record(ActiveCall(1));
  TCallState* record = window->FindCallState(17);
  bool paused = false;
  ASSERT_TRUE(pumpUntil(
      [&] {
        paused = paused || record->MicListener->ReadingPaused() || record->RecListener->ReadingPaused();
        return record->MicBytes() > 8'000'000;
      },
      90000));
  if (GetParam().mustPause) {
    EXPECT_TRUE(paused);
  }
  const auto [micSent, recSent] = FinishCall(17, record);
  const std::string micPath = record->Mic.file->Path();
  const std::string recPath = record->Rec.file->Path();
  EXPECT_TRUE(pumpUntil([&] { return FileSize(micPath) == record->MicBytes(); }, Generous));
  window->StopRecording(record);

  struct Expected {
    std::string path;
    double hz;
    std::int64_t sent;
  };
  for (const Expected& side : {Expected{micPath, 440, micSent}, Expected{recPath, 880, recSent}}) {
    SCOPED_TRACE(side.path);
    const std::string bytes = ReadFileBytes(side.path);
    const std::size_t data = bytes.find("data");
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size() - (data + 8)), side.sent);
    const auto audio = ReadWave(side.path);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 16000);
    EXPECT_NEAR(DominantFrequency(*audio), side.hz, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, PassthroughTest,
    testing::Values(PassthroughCase{"cat", "exec cat", false},
                    PassthroughCase{"slow", "exec perl -e 'binmode STDIN; binmode STDOUT; $| = 1; "
                                            "while (read(STDIN, $b, 65536)) { print $b; select(undef, undef, undef, 0.02) }'",
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// With hundreds of calls a pass of the event loop can last longer than a read of 2050 bytes lasts at
// real time (64 ms): reading must still keep pace with the client instead of falling behind for good.
TEST_F(RecordingTest, ReadingKeepsPaceWhenEveryPassOfTheEventLoopIsSlow) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");
  PathPrefix path(tools.path().toStdString());
  // At full speed the client always has more waiting than a pass of the loop can take.
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440", "audio 17 out tone 880"}, {"mp3"},
            {"--speed", "max"});
  Record(ActiveCall(1));
  TCallState* record = window->FindCallState(17);
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio open 17 mic )", Generous).empty());
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio open 17 out )", Generous).empty());

  // Every pass of the loop now lasts at least 150 ms, as a long list refresh would make it.
  int slowPasses = 0;
  QTimer slowPass;
  QObject::connect(&slowPass, &QTimer::timeout, [&] {
    ++slowPasses;
    QThread::msleep(150);
  });
  const std::int64_t micBefore = record->MicBytes();
  const std::int64_t recBefore = record->RecBytes();
  slowPass.start(0);
  ASSERT_TRUE(pumpUntil([&] { return slowPasses >= 20; }, Generous));
  slowPass.stop();

  // A single 2050-byte read per pass and connection could never take in three times that much.
  const std::int64_t oneReadPerPass = 3 * 2050 * static_cast<std::int64_t>(slowPasses);
  EXPECT_GT(record->MicBytes() - micBefore, oneReadPerPass) << "in " << slowPasses << " passes";
  EXPECT_GT(record->RecBytes() - recBefore, oneReadPerPass) << "in " << slowPasses << " passes";
  window->StopRecording(record);
}

// The client ends the call while it is far ahead of the recorder (reading paused behind a slow
// encoder): what it had sent but the recorder had not read yet still reaches both files, when the
// window's own handler stops the recording on the "finished" event.
TEST_F(RecordingTest, TheEndOfACallReachesTheFilesWhenReadingIsBehind) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame",
              "exec perl -e 'binmode STDIN; binmode STDOUT; $| = 1; "
              "while (read(STDIN, $b, 16384)) { print $b; select(undef, undef, undef, 0.02) }'");
  PathPrefix path(tools.path().toStdString());
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440", "audio 17 out tone 880"}, {"mp3"},
            {"--speed", "max"});
  window->Skype()->OnCallStatus = [this](ISkype* sender, const ICallPtr& call, TCallStatus status) {
    window->Guard([&] { window->SkypeCallStatus(sender, call, status); });
  };
  Record(ActiveCall(1));
  TCallState* record = window->FindCallState(17);
  const std::string micPath = record->Mic.file->Path();
  const std::string recPath = record->Rec.file->Path();
  ASSERT_TRUE(pumpUntil(
      [&] { return record->MicListener->ReadingPaused() && record->RecListener->ReadingPaused(); }, Generous));

  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 0; }, 90000));
  const std::string mic = phonesim->waitForTrace(R"(^audio close 17 mic \d+ \d+$)", Generous);
  const std::string out = phonesim->waitForTrace(R"(^audio close 17 out \d+ \d+$)", Generous);
  ASSERT_FALSE(mic.empty() || out.empty());
  EXPECT_TRUE(harness.reports.empty());
  auto sent = [](const std::string& line) { return std::stoll(line.substr(line.rfind(' ') + 1)); };
  for (const auto& [filePath, bytesSent] : {std::pair{micPath, sent(mic)}, std::pair{recPath, sent(out)}}) {
    SCOPED_TRACE(filePath);
    EXPECT_GT(bytesSent, BASS_STREAM_BACKLOG_LIMIT);
    EXPECT_EQ(ReadFileBytes(filePath).compare(36, 4, "data"), 0);
    EXPECT_EQ(FileSize(filePath), 44 + bytesSent);
  }
}

// The stop takes in what is left on the connections only for a bounded time: a peer that never stops
// sending cannot hold it, and finds its connection closed.
TEST_F(RecordingTest, APeerThatKeepsSendingCannotHoldTheStop) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat >/dev/null");
  PathPrefix path(tools.path().toStdString());
  StartWith({"call 17 INPROGRESS Anna"});
  const int micPort = Record(ActiveCall(1)).first;
  TCallState* record = window->FindCallState(17);
  UniqueFd connection = ConnectToLoopback(micPort);
  ASSERT_TRUE(connection);
  const int peer = connection.get();
  std::atomic<std::int64_t> sent{0};
  std::thread flood([&] {
    const std::string block(65536, '\x11');
    for (ssize_t n; (n = send(peer, block.data(), block.size(), MSG_NOSIGNAL)) > 0;) sent += n;
  });
  EXPECT_TRUE(pumpUntil([&] { return sent > 4'000'000; }, Generous));
  window->StopRecording(record);
  flood.join();  // its send fails once the recorder has closed the connection
  connection.reset();
  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_TRUE(harness.reports.empty());
}

// Bytes that the client has written but that are still on their way when the stop reads (here held in the
// client's socket by TCP_CORK until just after the stop has begun; under load the kernel can defer a
// loopback delivery the same way) are the client's audio all the same and reach the file.
TEST_F(RecordingTest, BytesStillOnTheirWayWhenTheStopReadsReachTheFile) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");
  PathPrefix path(tools.path().toStdString());
  StartWith({"call 17 INPROGRESS Anna"});
  const int micPort = Record(ActiveCall(1)).first;
  TCallState* record = window->FindCallState(17);
  const std::string micPath = record->Mic.file->Path();
  UniqueFd connection = ConnectToLoopback(micPort);
  ASSERT_TRUE(connection);
  const int peer = connection.get();
  const std::string first(640, '\x21'), held(1000, '\x42');
  ASSERT_EQ(send(peer, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  RunEventLoopFor(300);  // accepted and read
  const int on = 1, off = 0;
  ASSERT_EQ(setsockopt(peer, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  ASSERT_EQ(send(peer, held.data(), held.size(), MSG_NOSIGNAL), ssize_t(held.size()));
  // The stop asks the client two things before it reads; the held bytes leave a little after that.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    setsockopt(peer, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  });
  window->StopRecording(record);
  release.join();
  connection.reset();
  EXPECT_TRUE(harness.reports.empty());
  // The simulated client's own connection to the port sends silence, mixed in: what is not silence is ours.
  std::string ours = ReadFileBytes(micPath).substr(44);
  std::erase(ours, '\0');
  EXPECT_EQ(ours.size(), first.size() + held.size());
  EXPECT_TRUE(ours == first + held);
}

TEST_F(RecordingTest, AnEncoderThatCannotStartIsLoggedAndTheRecordingStillRuns) {
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440"});
  QStringList notStarted;
  QObject::connect(&window->Events(), &RecordingEvents::recordingNotStarted, window,
                   [&](std::int32_t callId, const QString&, const QString& reason) {
                     notStarted << QString::number(callId) + u' ' + reason;
                   });
  {
    QTemporaryDir empty;
    const QByteArray nothing = empty.path().toUtf8();
    ScopedEnvironment path("PATH", &nothing);
    Record(ActiveCall(1));
  }

  const auto lines = harness.LogLines();
  ASSERT_GE(lines.size(), 3u);
  const std::string missing = "Encoder \"lame\" could not be started: No such file or directory";
  EXPECT_EQ(lines[lines.size() - 3], missing);
  EXPECT_EQ(lines[lines.size() - 2], missing);
  // Nothing of the call is kept: the others are told so.
  EXPECT_EQ(notStarted, QStringList{QStringLiteral("17 ") + QString::fromStdString(missing)});
  TCallState* record = window->FindCallState(17);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(RowCount(), 1);
  ASSERT_FALSE(phonesim->waitForTrace(R"(^audio open 17 mic )", Generous).empty());
  RunEventLoopFor(500);
  EXPECT_EQ(record->MicBytes(), 0);
  window->StopRecording(record);
  for (const std::string& name : DataFiles()) EXPECT_EQ(FileSize(harness.DataDir() + name), 0) << name;
}

TEST_F(RecordingTest, AnEncoderThatEndsEarlyIsLoggedOnce) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "head -c 20000 >/dev/null; echo 'out of luck' >&2; exit 3");
  PathPrefix path(tools.path().toStdString());
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440", "audio 17 out tone 880"});
  Record(ActiveCall(1));
  TCallState* record = window->FindCallState(17);
  const std::string micPath = record->Mic.file->Path();
  auto endedLines = [&] {
    int count = 0;
    for (const auto& line : harness.LogLines())
      if (line.find("ended unexpectedly") != std::string::npos) ++count;
    return count;
  };
  ASSERT_TRUE(pumpUntil([&] { return endedLines() == 2; }, Generous));
  RunEventLoopFor(500);  // the client keeps sending; the recording keeps running and is not paused forever
  EXPECT_EQ(endedLines(), 2);
  bool namesMicFile = false;
  for (const auto& line : harness.LogLines())
    if (line.rfind("The encoder of file " + micPath + " ended unexpectedly", 0) == 0) namesMicFile = true;
  EXPECT_TRUE(namesMicFile);
  const auto [micSent, recSent] = FinishCall(17, record);
  EXPECT_GT(micSent, 20000);
  window->StopRecording(record);
  EXPECT_EQ(window->Calls().Count(), 0);
}

TEST_F(RecordingTest, AFailedWriteIsLoggedOnceNamingTheFile) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");
  PathPrefix path(tools.path().toStdString());
  StartWith({"call 17 INPROGRESS Anna", "audio 17 mic tone 440", "audio 17 out tone 880"}, {"mp3"},
            {"--speed", "max"});
  // Files of this process may grow to 100,000 bytes only: later writes fail with "File too large".
  FileSizeLimit limit(100000);
  Record(ActiveCall(1));
  TCallState* record = window->FindCallState(17);
  const std::string micPath = record->Mic.file->Path();
  auto failureLines = [&](const std::string& path) {
    int count = 0;
    for (const auto& line : harness.LogLines())
      if (line.rfind("Cannot write file " + path + ": ", 0) == 0) {
        EXPECT_EQ(line.rfind("Cannot write file " + path + ": File too large", 0), 0u) << line;
        ++count;
      }
    return count;
  };
  ASSERT_TRUE(pumpUntil([&] { return failureLines(micPath) == 1; }, Generous)) << harness.LastLogLine();
  RunEventLoopFor(500);
  EXPECT_EQ(failureLines(micPath), 1);
  EXPECT_EQ(record->MicBytes(), 100000);
  EXPECT_EQ(FileSize(micPath), 100000);
  window->StopRecording(record);
  EXPECT_EQ(failureLines(micPath), 1);
}

}  // namespace
