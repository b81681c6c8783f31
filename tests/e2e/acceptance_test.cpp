// The recorder as a user meets it: the built program, started from a folder of its own beside the
// simulated call client on a private session bus, records a call that goes into progress. The evidence is
// what a user can check: the two files it leaves, what they sound like, and what the client saw.

#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "program_process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int kCallId = 31;
constexpr double kMicHz = 600;   // what the local user says
constexpr double kOutHz = 1500;  // what the local user hears
constexpr double kBytesPerSecond = 16000 * 2;
constexpr int kLongWaitMs = 60000;

struct ModeCase {
  const char* argument;  // the recorder's first argument; empty for none
  const char* extension;
};

std::ostream& operator<<(std::ostream& out, const ModeCase& mode) { return out << mode.extension; }

// One side as the client traced it.
struct TracedSide {
  int redirectedPort = 0;  // from the recorder's ALTER command
  int openedPort = 0;      // the port the client connected to
  long long bytesWritten = -1;
};

class Acceptance : public testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    startedAt_ = QDateTime::currentDateTime().addSecs(-1);
    ASSERT_TRUE(programDir_.isValid());
    program_ = programDir_.filePath("talvanne");
    ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", program_));
    client_ = std::make_unique<PhonesimProcess>(bus_.address());
    QStringList arguments;
    if (*GetParam().argument) arguments << GetParam().argument;
    recorder_ = std::make_unique<ProgramProcess>(program_, arguments, bus_.address());
    ASSERT_TRUE(recorder_->running()) << recorder_->output();
  }

  // Waits for the recorder to attach (NAME, then PROTOCOL) and returns its unique bus name.
  std::string WaitForAttach() {
    const std::string name = client_->waitForTrace("^command \\S+ NAME Talvanne$", kLongWaitMs);
    EXPECT_FALSE(name.empty()) << "the recorder never attached; its output:\n" << recorder_->output();
    if (name.empty()) return {};
    const std::string sender = name.substr(8, name.find(' ', 8) - 8);
    const std::string who = RegexEscaped(sender);
    EXPECT_FALSE(client_->waitForTrace("^reply " + who + " PROTOCOL 7$", kLongWaitMs).empty());
    const auto& trace = client_->trace();
    auto at = [&](const std::string& line) { return std::find(trace.begin(), trace.end(), line) - trace.begin(); };
    EXPECT_LT(at("command " + sender + " NAME Talvanne"), at("command " + sender + " PROTOCOL 7"));
    EXPECT_LT(at("reply " + sender + " OK"), at("command " + sender + " PROTOCOL 7"));
    return sender;
  }

  // A call that rings, goes into progress with a tone on each side and, after `seconds`, ends or not.
  void PlayCall(double seconds, bool finish) {
    client_->send("call " + std::to_string(kCallId) + " RINGING Ada Lovelace | Charles Babbage");
    client_->send("audio " + std::to_string(kCallId) + " mic tone " + std::to_string(int(kMicHz)) + " 0.5");
    client_->send("audio " + std::to_string(kCallId) + " out tone " + std::to_string(int(kOutHz)) + " 0.5");
    client_->send("status " + std::to_string(kCallId) + " INPROGRESS");
    client_->send("wait " + std::to_string(seconds));
    if (finish) client_->send("status " + std::to_string(kCallId) + " FINISHED");
  }

  TracedSide Traced(const std::string& sender, const char* command, const char* side) {
    TracedSide traced;
    const std::string id = std::to_string(kCallId);
    const std::string redirect = client_->waitForTrace(
        "^command " + RegexEscaped(sender) + " ALTER CALL " + id + " " + command + " PORT=\"[0-9]+\"$",
        kLongWaitMs);
    std::smatch m;
    if (std::regex_search(redirect, m, std::regex("PORT=\"([0-9]+)\""))) traced.redirectedPort = std::stoi(m[1]);
    const std::string open = client_->waitForTrace("^audio open " + id + " " + side + " ", kLongWaitMs);
    if (!open.empty()) traced.openedPort = std::stoi(open.substr(open.rfind(' ') + 1));
    const std::string close = client_->waitForTrace("^audio close " + id + " " + side + " ", kLongWaitMs);
    if (!close.empty()) traced.bytesWritten = std::stoll(close.substr(close.rfind(' ') + 1));
    return traced;
  }

  // Waits until the recorder has no encoder left running: every file it wrote is then complete.
  void WaitForEncodersToEnd() {
    EXPECT_TRUE(pumpUntil([&] { return ChildProcessCount(recorder_->pid()) == 0; }, kLongWaitMs))
        << "encoders still running; the recorder's output:\n" << recorder_->output();
  }

  void EndRecorder() {
    ASSERT_TRUE(recorder_->terminate()) << "the recorder did not end on SIGTERM";
    EXPECT_TRUE(recorder_->exitedNormally()) << "SIGTERM should close the window like a user does:\n"
                                             << recorder_->output();
  }

  // Checks the name and mode of the file of one side; returns its path.
  std::string CheckFile(const char* part) {
    const QString dataDir = programDir_.filePath("files");
    const QStringList names = QDir(dataDir).entryList(QDir::Files);
    const std::regex pattern("^([0-9]{14})-" + std::to_string(kCallId) + "-" + part + "\\." +
                             GetParam().extension + "$");
    for (const QString& name : names) {
      std::smatch m;
      const std::string text = name.toStdString();
      if (!std::regex_match(text, m, pattern)) continue;
      const QDateTime start = QDateTime::fromString(QString::fromStdString(m[1]), "yyyyMMddHHmmss");
      EXPECT_TRUE(start.isValid()) << text;
      EXPECT_GE(start, startedAt_.addSecs(-1)) << text;
      EXPECT_LE(start, QDateTime::currentDateTime()) << text;
      const std::string path = (dataDir + "/" + name).toStdString();
      struct stat info {};
      EXPECT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << text << " should be readable by its owner alone";
      return path;
    }
    ADD_FAILURE() << "no " << part << " file among: " << names.join(", ").toStdString();
    return {};
  }

  static void CheckSound(const std::string& path, double hz, const TracedSide& side) {
    if (path.empty()) return;
    std::string error;
    const auto audio = DecodeAudioFile(path, &error);
    ASSERT_TRUE(audio) << path << ": " << error;
    EXPECT_NEAR(DominantFrequency(*audio), hz, 10) << path;
    ASSERT_GT(side.bytesWritten, 0) << path;
    // The encoder may pad the last frame; the last few milliseconds in flight may be cut at the end.
    EXPECT_NEAR(audio->seconds(), side.bytesWritten / kBytesPerSecond, 0.3) << path;
  }

  void CheckNothingRedirectedBack() {
    EXPECT_TRUE(client_->traceMatching("ALTER CALL " + std::to_string(kCallId) + " \\S+ PORT=\"\"").empty());
  }

  PrivateBus bus_;
  QTemporaryDir programDir_;
  QString program_;
  QDateTime startedAt_;
  std::unique_ptr<PhonesimProcess> client_;
  std::unique_ptr<ProgramProcess> recorder_;
};

TEST_P(Acceptance, RecordsEachSideOfAFinishedCallIntoItsOwnPlayableFile) {
  const std::string recorder = WaitForAttach();
  ASSERT_FALSE(recorder.empty());
  PlayCall(3, /*finish=*/true);
  const TracedSide mic = Traced(recorder, "SET_CAPTURE_MIC", "mic");
  const TracedSide out = Traced(recorder, "SET_OUTPUT", "out");
  EXPECT_NE(mic.redirectedPort, 0);
  EXPECT_NE(mic.redirectedPort, out.redirectedPort);
  EXPECT_EQ(mic.openedPort, mic.redirectedPort);
  EXPECT_EQ(out.openedPort, out.redirectedPort);

  WaitForEncodersToEnd();
  EndRecorder();
  CheckSound(CheckFile("mic"), kMicHz, mic);
  CheckSound(CheckFile("rec"), kOutHz, out);
  CheckNothingRedirectedBack();
}

// Closing the recorder while it records asks nothing and leaves both files complete and playable.
TEST_P(Acceptance, ClosingWhileRecordingLeavesPlayableFiles) {
  const std::string recorder = WaitForAttach();
  ASSERT_FALSE(recorder.empty());
  PlayCall(3, /*finish=*/false);
  ASSERT_FALSE(client_->waitForTrace("^audio open " + std::to_string(kCallId) + " out ", kLongWaitMs).empty());
  // Let the scenario's wait run out, so that a known amount of audio has been sent on each side.
  client_->send("status " + std::to_string(kCallId) + " ONHOLD");
  ASSERT_FALSE(client_->waitForTrace("^notify \\S+ CALL " + std::to_string(kCallId) + " STATUS ONHOLD$",
                                     kLongWaitMs).empty());
  EndRecorder();
  client_->send("quit");  // closes both connections and traces the bytes each carried
  const TracedSide mic = Traced(recorder, "SET_CAPTURE_MIC", "mic");
  const TracedSide out = Traced(recorder, "SET_OUTPUT", "out");
  CheckSound(CheckFile("mic"), kMicHz, mic);
  CheckSound(CheckFile("rec"), kOutHz, out);
  CheckNothingRedirectedBack();
}

INSTANTIATE_TEST_SUITE_P(Modes, Acceptance,
                         testing::Values(ModeCase{"", "ogg"}, ModeCase{"mp3", "mp3"}),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
