// A call through the desktop bridge on a real sound server, transcribed: the built recorder with
// transcripts on and the real transcriber with the tiny model, attached to the real talvanne-bridge on a
// real PulseAudio and a real PipeWire. The test call app says one sentence said by espeak-ng as the far
// end, paplay says another into the microphone's feed; after the hang-up, the transcript beside the call's
// files has each under its own label (the microphone's under "You", the far end's under the name the
// bridge gave the call) and no word of one under the other, and the card says it is done.

#include "spoken_call.h"

#include "bridge_under_test.h"
#include "program_process.h"
#include "support/call_app.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr int kLongWaitMs = 120000;
const QString kMicLabel = QStringLiteral("You");  // no name of the person set

class BridgedCallTranscript : public testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RequireSpeechAndEngine());
    if (QStandardPaths::findExecutable("paplay").isEmpty())
      FAIL() << "paplay is missing: install the Debian package pulseaudio-utils";
    ASSERT_TRUE(programDir_.isValid() && config_.isValid() && bridgeConfig_.isValid() && speech_.isValid());
    ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", programDir_.filePath("talvanne")));
    ASSERT_NO_FATAL_FAILURE(WriteTranscriptsSettings(config_));
  }

  // The bridge on the server, and the recorder attached to it; the recorder's name on the bus.
  std::string StartBridgeAndRecorder(const SoundServer& server) {
    bridge_ = std::make_unique<BridgeProcess>(bus_.address(), QStringList{},
                                              server.clientEnvironment() << "XDG_CONFIG_HOME=" + bridgeConfig_.path());
    recorder_ = std::make_unique<ProgramProcess>(programDir_.filePath("talvanne"), QStringList{}, bus_.address(),
                                                 QStringList{"XDG_CONFIG_HOME=" + config_.path()} +
                                                     TranscriberEnvironment());
    bridge_->hand(recorder_->pid());
    const std::string attached = bridge_->waitForTrace("^reply \\S+ PROTOCOL 7$", kLongWaitMs);
    EXPECT_FALSE(attached.empty()) << "the recorder never attached: " << bridge_->standardError()
                                   << recorder_->output();
    return attached.empty() ? "" : attached.substr(6, attached.find(' ', 6) - 6);
  }

  bool WaitForStatus(const std::string& recorder, const char* word) {
    return !bridge_->waitForTrace("^notify " + RegexEscaped(recorder) + " CALL 1 STATUS " + word + "$", kLongWaitMs)
                .empty();
  }

  // What the bridge named the call for the recorder.
  std::string PartnerOfTheCall() {
    const std::string prefix = "CALL 1 PARTNER_DISPNAME ";
    const std::string reply = bridge_->waitForTrace("^reply \\S+ " + prefix);
    return reply.empty() ? "" : reply.substr(reply.find(prefix) + prefix.size());
  }

  // Plays the WAV file into the microphone's feed, to its end.
  void SayIntoTheMicrophone(const SoundServer& server, const QString& wav) {
    QProcess paplay;
    paplay.setProcessEnvironment(server.processEnvironment());
    paplay.setProcessChannelMode(QProcess::MergedChannels);
    paplay.start("paplay", {QStringLiteral("--device=") + SoundServer::kMicFeed, wav});
    ASSERT_TRUE(pumpUntil([&] { return paplay.state() == QProcess::NotRunning; }, kLongWaitMs));
    ASSERT_EQ(paplay.exitCode(), 0) << paplay.readAll().toStdString();
  }

  PrivateBus bus_;
  QTemporaryDir programDir_, config_, bridgeConfig_, speech_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<ProgramProcess> recorder_;
  RecordedCall call_{programDir_.filePath("files")};
};

// The far end speaks first, the microphone once it is done.
TEST_P(BridgedCallTranscript, HasEachSidesWordsUnderItsOwnLabelOnlyAndIsDone) {
  const QString far = Speak(speech_, "far", kFarSentences, 1, 0), mic = Speak(speech_, "mic", kMicSentences, 0.3, 1);
  SoundServer server(GetParam());
  const std::string recorder = StartBridgeAndRecorder(server);
  ASSERT_FALSE(recorder.empty());
  // The app plays the far end's sentences once, then silence.
  CallApp app(server, {"--name", "Softphone", "--play-wav", far, "--capture"});
  ASSERT_TRUE(WaitForStatus(recorder, "INPROGRESS")) << bridge_->standardError();
  ASSERT_FALSE(bridge_->waitForTrace("^audio open 1 out ").empty()) << bridge_->standardError();
  const QString partner = QString::fromStdString(PartnerOfTheCall());
  ASSERT_FALSE(partner.isEmpty());
  ASSERT_NE(partner, kMicLabel) << "the two sides' labels cannot be told apart";
  RunEventLoopFor(int(SecondsOf(far) * 1000) + 1000);
  ASSERT_NO_FATAL_FAILURE(SayIntoTheMicrophone(server, mic));
  // Each side's transcriber still takes the bridge's blocks as they come, up to the hang-up.
  EXPECT_EQ(Transcribers(recorder_->pid()).size(), 2u);
  ASSERT_TRUE(app.command("stop-capture"));
  ASSERT_TRUE(WaitForStatus(recorder, "FINISHED")) << bridge_->standardError();

  QJsonObject entry;
  const std::vector<TranscriptLine> lines =
      call_.waitForTranscript(kMicLabel, &entry, [&] { return recorder_->output(); }, kLongWaitMs);
  EXPECT_EQ(entry["status"].toString(), "done") << recorder_->output();
  ExpectEachSidesWordsUnderItsOwnLabelOnly(lines, kMicLabel, kMicSentences, partner, kFarSentences);
}

INSTANTIATE_TEST_SUITE_P(Servers, BridgedCallTranscript,
                         testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

}  // namespace
