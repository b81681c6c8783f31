// The built recorder with transcripts on, the real transcriber with the tiny model (build/transcriber, as
// tools/install-transcripts.sh --home build/transcriber --model tiny puts it): the simulated client plays
// known sentences said by espeak-ng on each side. The transcript files beside the card hold each side's
// words under its own label and none under the other, the far end heard again in the microphone is not
// written twice, and a transcriber killed, hung or missing in the middle of the call costs the recording
// nothing: both files are whole.

#include "spoken_call.h"

#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "program_process.h"
#include "support/signal_process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

constexpr int kCallId = 41;
constexpr double kBytesPerSecond = 16000 * 2;
constexpr int kLongWaitMs = 120000;
const QString kYourName = QStringLiteral("Ada");
const QString kPartner = QStringLiteral("Bruno Kessler");

// Both files mixed into one (the far end heard again in the microphone).
QString Mixed(const QTemporaryDir& dir, const QString& name, const QString& first, const QString& second) {
  const QString out = dir.filePath(name + ".wav");
  QProcess sox;
  sox.start("sox", {"-V1", "-m", first, second, "-b", "16", out});
  sox.waitForFinished(60000);
  return out;
}

class LiveTranscripts : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RequireSpeechAndEngine());
    ASSERT_TRUE(programDir_.isValid() && config_.isValid() && speech_.isValid());
    ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", programDir_.filePath("talvanne")));
    ASSERT_NO_FATAL_FAILURE(WriteTranscriptsSettings(config_, "yourName=" + kYourName.toUtf8() + "\n"));
  }

  // Starts the recorder and the client; `transcriber`: the program the recorder runs as its transcriber;
  // `cores`: the CPUs the recorder may run on (taskset's list), all where empty.
  void Start(const QString& transcriber = TALVANNE_BIN_DIR "/talvanne-transcriber", const QString& cores = {}) {
    client_ = std::make_unique<PhonesimProcess>(bus_.address());
    const QString program = programDir_.filePath("talvanne");
    recorder_ = std::make_unique<ProgramProcess>(
        cores.isEmpty() ? program : QStringLiteral("taskset"),
        cores.isEmpty() ? QStringList() : QStringList{"-c", cores, program}, bus_.address(),
        QStringList{"XDG_CONFIG_HOME=" + config_.path()} + TranscriberEnvironment(transcriber));
    ASSERT_FALSE(client_->waitForTrace("^command \\S+ PROTOCOL 7$", kLongWaitMs).empty()) << recorder_->output();
  }

  void PlayCall(const QString& micWav, const QString& farWav, double seconds) {
    const std::string id = std::to_string(kCallId);
    client_->send("call " + id + " RINGING " + kPartner.toStdString());
    client_->send("audio " + id + " mic wav " + micWav.toStdString());
    client_->send("audio " + id + " out wav " + farWav.toStdString());
    client_->send("status " + id + " INPROGRESS");
    ASSERT_FALSE(client_->waitForTrace("^audio open " + id + " out ", kLongWaitMs).empty());
    client_->send("wait " + std::to_string(seconds));
    client_->send("status " + id + " FINISHED");
  }

  long long SentBytes(const char* side) {
    const std::string close = client_->waitForTrace("^audio close " + std::to_string(kCallId) + " " + side + " ",
                                                    kLongWaitMs);
    return close.empty() ? -1 : std::stoll(close.substr(close.rfind(' ') + 1));
  }

  QString CallBase() const { return call_.base(); }
  QJsonObject Card() const { return call_.card(); }

  // Both files decode to as much audio as the client sent on each side.
  void CheckFilesWhole() {
    const long long mic = SentBytes("mic"), far = SentBytes("out");
    // The card tells the end once the files are closed.
    ASSERT_TRUE(pumpUntil([&] { return Card()["end"].isString(); }, kLongWaitMs))
        << recorder_->output() << QDir(programDir_.filePath("files")).entryList().join(" ").toStdString() << QJsonDocument(Card()).toJson().toStdString();
    const QString base = CallBase();
    for (const auto& [file, sent] : {std::pair{base + "-mic.ogg", mic}, {base + "-rec.ogg", far}}) {
      std::string error;
      const auto audio = DecodeAudioFile(file.toStdString(), &error);
      ASSERT_TRUE(audio) << file.toStdString() << ": " << error;
      EXPECT_NEAR(audio->seconds(), sent / kBytesPerSecond, 0.3) << file.toStdString();
    }
  }

  std::vector<TranscriptLine> WaitForTranscript(QJsonObject* transcript = nullptr) {
    return call_.waitForTranscript(kYourName, transcript, [&] { return recorder_->output(); }, kLongWaitMs);
  }

  PrivateBus bus_;
  QTemporaryDir programDir_, config_, speech_;
  std::unique_ptr<PhonesimProcess> client_;
  std::unique_ptr<ProgramProcess> recorder_;
  RecordedCall call_{programDir_.filePath("files")};
};

// The far end speaks first, then the microphone: with `leak`, the far end is heard again in the
// microphone at -10 dB while it speaks.
// `cores`: with one, the microphone's transcriber runs live and the received side is done from its file
// after the call.
struct VoicesCase {
  const char* name;
  bool leak;
  const char* cores;
};

class TwoVoices : public LiveTranscripts, public testing::WithParamInterface<VoicesCase> {};

TEST_P(TwoVoices, EachSidesWordsAreUnderItsOwnLabelOnly) {
  const QString far = Speak(speech_, "far", kFarSentences, 0.5, 12);
  const double farSeconds = SecondsOf(Speak(speech_, "far-alone", kFarSentences, 0.5, 0));
  QString mic = Speak(speech_, "mic", kMicSentences, farSeconds + 1, 3);
  if (GetParam().leak)
    mic = Mixed(speech_, "mic-leak", mic, Speak(speech_, "far-quiet", kFarSentences, 0.5, 12, 0.316));
  Start(TALVANNE_BIN_DIR "/talvanne-transcriber", GetParam().cores);
  PlayCall(mic, far, SecondsOf(mic));
  if (*GetParam().cores) {
    std::size_t most = 0;
    for (int step = 0; step < 10; ++step, RunEventLoopFor(500)) most = std::max(most, Transcribers(recorder_->pid()).size());
    EXPECT_EQ(most, 1u);
  }
  CheckFilesWhole();
  QJsonObject entry;
  const std::vector<TranscriptLine> lines = WaitForTranscript(&entry);
  EXPECT_EQ(entry["status"].toString(), "done");
  EXPECT_EQ(entry["model"].toString(), "tiny");
  EXPECT_GT(entry["speech_seconds"].toDouble(), 0);

  ExpectEachSidesWordsUnderItsOwnLabelOnly(lines, kYourName, kMicSentences, kPartner, kFarSentences);
}

INSTANTIATE_TEST_SUITE_P(Calls, TwoVoices,
                         testing::Values(VoicesCase{"HeadsetOn", false, ""}, VoicesCase{"FarEndInTheMicrophone", true, ""},
                                         VoicesCase{"OneCore", false, "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call whose partner is known only once it goes on, with a name pattern by partner: the library renames its
// files at the end, and the transcript and its note on the card follow them to their names then.
TEST_F(LiveTranscripts, ACallRenamedAtItsEndHasItsTranscriptBesideItsFilesAsTheyAreThen) {
  {
    QFile settings(config_.filePath("talvanne/talvanne.conf"));
    ASSERT_TRUE(settings.open(QIODevice::Append));
    settings.write("[recordings]\nnamePattern={partner} {id}-{side}\n");
  }
  const QString far = Speak(speech_, "far", kFarSentences, 0.5, 0);
  const QString mic = Speak(speech_, "mic", kMicSentences, SecondsOf(far) + 0.5, 0);
  Start();
  const std::string id = std::to_string(kCallId);
  client_->send("call " + id + " INPROGRESS Unknown");
  client_->send("audio " + id + " mic wav " + mic.toStdString());
  client_->send("audio " + id + " out wav " + far.toStdString());
  ASSERT_FALSE(client_->waitForTrace("^audio open " + id + " out ", kLongWaitMs).empty());
  client_->send("partner " + id + " " + kPartner.toStdString());
  client_->send("wait " + std::to_string(SecondsOf(mic)));
  client_->send("status " + id + " FINISHED");
  CheckFilesWhole();
  ASSERT_TRUE(CallBase().endsWith("/" + kPartner + " " + QString::number(kCallId))) << CallBase().toStdString();
  QJsonObject entry;
  const std::vector<TranscriptLine> lines = WaitForTranscript(&entry);
  EXPECT_EQ(entry["status"].toString(), "done");
  EXPECT_FALSE(lines.empty());
  const QStringList left = QDir(programDir_.filePath("files")).entryList({"Unknown*"}, QDir::Files);
  EXPECT_TRUE(left.isEmpty()) << "under the name at the start: " << left.join(' ').toStdString();
}

// What becomes of the transcribers mid-call.
enum class Fault { Killed, Hung, Missing };
struct FaultCase {
  const char* name;
  Fault fault;
};

class TranscriberFault : public LiveTranscripts, public testing::WithParamInterface<FaultCase> {};

TEST_P(TranscriberFault, CostsTheRecordingNothing) {
  const QString mic = Speak(speech_, "mic", kMicSentences, 0.5, 1), far = Speak(speech_, "far", kFarSentences, 0.5, 1);
  const Fault fault = GetParam().fault;
  Start(fault == Fault::Missing ? programDir_.filePath("no-such-transcriber") : TALVANNE_BIN_DIR "/talvanne-transcriber");
  PlayCall(mic, far, 8);
  if (fault != Fault::Missing) {
    ASSERT_TRUE(pumpUntil([&] { return Transcribers(recorder_->pid()).size() == 2; })) << recorder_->output();
    RunEventLoopFor(2000);
    for (const pid_t pid : Transcribers(recorder_->pid())) SignalProcess(pid, fault == Fault::Killed ? SIGKILL : SIGSTOP);
  }
  CheckFilesWhole();
  if (fault == Fault::Killed) {
    // Both sides are done again from their files after the call.
    QJsonObject entry;
    const std::vector<TranscriptLine> lines = WaitForTranscript(&entry);
    EXPECT_EQ(entry["status"].toString(), "done") << recorder_->output();
    EXPECT_FALSE(lines.empty());
  }
  if (fault == Fault::Missing) {
    // The card says why the call has no transcript; no file is made.
    ASSERT_TRUE(pumpUntil([&] { return Card()["transcript"].isObject(); })) << recorder_->output();
    const QJsonObject entry = Card()["transcript"].toObject();
    EXPECT_EQ(entry["status"].toString(), "failed");
    EXPECT_TRUE(entry["error"].toString().contains("could not be started")) << entry["error"].toString().toStdString();
    EXPECT_FALSE(QFile::exists(CallBase() + "-transcript.txt"));
  }
  ASSERT_TRUE(recorder_->terminate());
  EXPECT_TRUE(Transcribers(recorder_->pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, TranscriberFault,
                         testing::Values(FaultCase{"Killed", Fault::Killed}, FaultCase{"Hung", Fault::Hung},
                                         FaultCase{"Missing", Fault::Missing}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
