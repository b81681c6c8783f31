// Where a bridged call's sound lands in its two sides, on both sound servers: nothing of the microphone
// after the hang-up, a microphone reopened within the grace recorded again, the far end's first sound in
// the file although the recorder connects late, and the two sides aligned (a call app that answers a click
// in its microphone with a click on its speaker: the clicks stand at the same place in both files). The
// recorder here is this test itself on the bus; what its ports receive is what the files would hold.

#include "bridge_under_test.h"
#include "support/call_app.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr double kAppHz = 700;
constexpr double kMicHz = 1100;
constexpr int kClickLevel = 4000;           // a sample this loud is a click in a file
constexpr int kClickQuiet = kRate * 2 / 10;  // and this much quiet before it

// A loopback port that takes one connection and keeps what it carries.
struct Port {
  Port() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [this] { bytes += socket->readAll(); });
      QObject::connect(socket, &QTcpSocket::disconnected, [this] { ended = true; });
    });
  }
  quint16 number() const { return server.serverPort(); }
  DecodedAudio audio() const {
    DecodedAudio decoded{kRate, 1, std::vector<std::int16_t>(std::size_t(bytes.size()) / 2)};
    std::memcpy(decoded.samples.data(), bytes.constData(), decoded.samples.size() * 2);
    return decoded;
  }
  QTcpServer server;
  QTcpSocket* socket = nullptr;
  QByteArray bytes;
  bool ended = false;
};

DecodedAudio Part(const DecodedAudio& audio, double fromSeconds, double toSeconds) {
  DecodedAudio part{audio.sampleRate, 1, {}};
  const auto from = std::size_t(std::max(0.0, fromSeconds) * audio.sampleRate);
  const auto to = std::min(audio.samples.size(), std::size_t(std::max(0.0, toSeconds) * audio.sampleRate));
  if (from < to) part.samples.assign(audio.samples.begin() + std::ptrdiff_t(from), audio.samples.begin() + std::ptrdiff_t(to));
  return part;
}

// Where the clicks start, in seconds from the file's start.
std::vector<double> Clicks(const DecodedAudio& audio) {
  std::vector<double> clicks;
  int quiet = kClickQuiet;
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    if (std::abs(int(audio.samples[i])) < kClickLevel) {
      ++quiet;
      continue;
    }
    if (quiet >= kClickQuiet) clicks.push_back(double(i) / kRate);
    quiet = 0;
  }
  return clicks;
}

std::string List(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += std::to_string(v).substr(0, 5) + " ";
  return text;
}

class BridgeTimeline : public testing::TestWithParam<SoundServerKind> {
 protected:
  virtual SoundServer::Sinks Sinks() const { return SoundServer::Sinks::KeptWarm; }

  void SetUp() override {
    server_ = std::make_unique<SoundServer>(GetParam(), Sinks());
    bridge_ = StartBridge(bus_, *server_);
    recorder_ = std::make_unique<BusClient>(bus_.address(), "bridge-timeline-test");
    ASSERT_EQ(Invoke("NAME Talvanne"), "OK");
    ASSERT_EQ(Invoke("PROTOCOL 7"), "PROTOCOL 7");
    me_ = recorder_->uniqueName();
  }

  std::string Invoke(const std::string& command) { return recorder_->invoke(command); }

  bool WaitForStatus(const char* word, int call = 0) {
    return !bridge_->waitForTrace("^notify " + me_ + " CALL " + std::to_string(call ? call : call_) + " STATUS " + word + "$")
                .empty();
  }

  // As the recorder does once the call is in progress (`lateMs` later: a recorder that starts its
  // encoders first), both sides to the test's ports, the second `apartMs` after the first.
  void RecordBothSides(int lateMs = 0, int apartMs = 0) {
    ASSERT_TRUE(WaitForStatus("INPROGRESS")) << bridge_->standardError();
    if (lateMs > 0) RunEventLoopFor(lateMs);
    for (const auto& [side, port] : {std::pair{"SET_CAPTURE_MIC", &mic_}, std::pair{"SET_OUTPUT", &out_}}) {
      const std::string command =
          "ALTER CALL " + std::to_string(call_) + " " + side + " PORT=\"" + std::to_string(port->number()) + "\"";
      ASSERT_EQ(Invoke(command), command);
      if (port == &mic_ && apartMs > 0) RunEventLoopFor(apartMs);
    }
  }

  // Both sides' clicks; each click in the microphone side that has an answer in the far end's must be
  // within 50 ms of it, and at least two must have one.
  void ExpectClicksAligned() {
    const std::vector<double> said = Clicks(mic_.audio()), answered = Clicks(out_.audio());
    std::printf("[ figures  ] %s: clicks in the microphone side at %s, in the far end's at %s\n",
                SoundServerName(GetParam()), List(said).c_str(), List(answered).c_str());
    ASSERT_GE(said.size(), 2u);
    int paired = 0;
    for (const double click : said) {
      const auto answer =
          std::find_if(answered.begin(), answered.end(), [&](double a) { return std::abs(a - click) < 0.4; });
      if (answer == answered.end()) continue;  // a click at the very end, answered after the hang-up
      ++paired;
      std::printf("[ figures  ] %s: answer %+.1f ms from the click\n", SoundServerName(GetParam()),
                  (*answer - click) * 1000);
      EXPECT_LE(std::abs(*answer - click), 0.05) << "at " << click << " s";
    }
    EXPECT_GE(paired, 2) << "the answers are in the far end's side";
  }

  // `count` calls that stream with both sides recorded to ports of their own, before the one under test,
  // which becomes the next call.
  void StartOtherCalls(int count) {
    for (int call = 1; call <= count; ++call) {
      others_.push_back(std::make_unique<CallApp>(
          *server_, QStringList{"--name", QStringLiteral("Other %1").arg(call), "--play", "500", "--capture"}));
      ASSERT_TRUE(WaitForStatus("INPROGRESS", call)) << bridge_->standardError();
      for (const char* side : {"SET_CAPTURE_MIC", "SET_OUTPUT"}) {
        otherPorts_.push_back(std::make_unique<Port>());
        const std::string command = "ALTER CALL " + std::to_string(call) + " " + side + " PORT=\"" +
                                    std::to_string(otherPorts_.back()->number()) + "\"";
        ASSERT_EQ(Invoke(command), command);
      }
    }
    call_ = count + 1;
  }

  void ExpectOtherCallsWentOn() {
    for (const auto& port : otherPorts_) EXPECT_GT(port->bytes.size(), 2 * kRate * 2) << "the other calls went on";
  }

  // The app hangs up (its microphone closes); the bridge ends the call after the grace and closes both.
  void HangUp(CallApp& app) {
    ASSERT_TRUE(app.command("stop-capture"));
    ASSERT_TRUE(WaitForStatus("FINISHED"));
    ASSERT_TRUE(pumpUntil([&] { return mic_.ended && out_.ended; }));
    EXPECT_NEAR(double(mic_.bytes.size()), double(out_.bytes.size()), 2.0 * 640)
        << "both sides end at the same place";
  }

  PrivateBus bus_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<BusClient> recorder_;
  std::string me_;
  int call_ = 1;  // the call whose sides go to mic_ and out_
  Port mic_, out_;
  std::vector<std::unique_ptr<CallApp>> others_;
  std::vector<std::unique_ptr<Port>> otherPorts_;
};

// The grace after the hang-up (the last capture stream closed) keeps the call, not the microphone.
TEST_P(BridgeTimeline, TheMicrophoneAfterTheHangUpIsSilence) {
  CallApp feed(*server_, {"--name", "Mic feed", "--play", QString::number(kMicHz), "--sink", SoundServer::kMicFeed});
  CallApp app(*server_, {"--name", "Softphone", "--play", QString::number(kAppHz), "--capture"});
  RecordBothSides();
  RunEventLoopFor(1500);
  HangUp(app);
  const DecodedAudio mic = mic_.audio(), out = out_.audio();
  const double seconds = mic.seconds();
  std::printf("[ figures  ] %s: call %.2f s, microphone in the last 0.4 s %.2f s, far end %.2f s\n",
              SoundServerName(GetParam()), seconds, ToneSeconds(Part(mic, seconds - 0.4, seconds), kMicHz),
              ToneSeconds(Part(out, seconds - 0.4, seconds), kAppHz));
  EXPECT_GE(ToneSeconds(mic, kMicHz), 1.0) << "the microphone during the call";
  // The grace is 0.5 s; the bridge learns of the close some milliseconds after it.
  EXPECT_LE(ToneSeconds(Part(mic, seconds - 0.4, seconds), kMicHz), 0.05) << "the microphone after the hang-up";
  EXPECT_GE(ToneSeconds(Part(out, seconds - 0.4, seconds), kAppHz), 0.25) << "the far end plays on in the grace";
}

TEST_P(BridgeTimeline, AMicrophoneReopenedWithinTheGraceIsRecordedAgain) {
  CallApp feed(*server_, {"--name", "Mic feed", "--play", QString::number(kMicHz), "--sink", SoundServer::kMicFeed});
  CallApp app(*server_, {"--name", "Softphone", "--play", QString::number(kAppHz), "--capture"});
  RecordBothSides();
  RunEventLoopFor(1000);
  ASSERT_TRUE(app.command("stop-capture"));
  RunEventLoopFor(250);
  ASSERT_TRUE(app.command("start-capture"));
  RunEventLoopFor(1200);
  const DecodedAudio before = mic_.audio();
  HangUp(app);
  EXPECT_TRUE(bridge_->traceMatching("CALL 2 ").empty()) << "one call";
  // The microphone's sound from the reopening on: the last 1.2 s before the hang-up, less a margin for
  // the reopening itself.
  const double reopened = before.seconds() - 1.2;
  const DecodedAudio mic = mic_.audio();
  std::printf("[ figures  ] %s: microphone %.2f s before the close, %.2f s after the reopening\n",
              SoundServerName(GetParam()), ToneSeconds(Part(mic, 0, reopened - 0.25), kMicHz),
              ToneSeconds(Part(mic, reopened, reopened + 1.2), kMicHz));
  EXPECT_GE(ToneSeconds(Part(mic, reopened + 0.2, reopened + 1.2), kMicHz), 0.8) << "recorded again";
}

// The recorder connects half a second after the call began: the app's first click, 0.3 s into the call,
// is in the file all the same, and so is every one after it.
TEST_P(BridgeTimeline, TheFarEndsFirstSoundIsInTheFileThoughTheRecorderConnectsLate) {
  CallApp app(*server_, {"--name", "Softphone", "--click-every", "0.6", "--capture"});
  RecordBothSides(500);
  RunEventLoopFor(2000);
  HangUp(app);
  const DecodedAudio out = out_.audio();
  const std::vector<double> clicks = Clicks(out);
  std::printf("[ figures  ] %s: far end's clicks at %s(of %.2f s)\n", SoundServerName(GetParam()),
              List(clicks).c_str(), out.seconds());
  ASSERT_FALSE(clicks.empty());
  EXPECT_LE(clicks.front(), 0.45) << "the first click, 0.3 s after the app's playback began";
  EXPECT_GE(double(clicks.size()), (out.seconds() - 0.6) / 0.6) << "none left out";
}

// A click enters the microphone; the app answers it on its speaker at once. In the files both clicks
// stand at one place, within 50 ms.
TEST_P(BridgeTimeline, AClickAndItsAnswerStandAtOnePlaceInBothSides) {
  CallApp feed(*server_, {"--name", "Mic feed", "--click-every", "1", "--sink", SoundServer::kMicFeed});
  CallApp app(*server_, {"--name", "Softphone", "--echo-clicks", "--capture"});
  RecordBothSides();
  RunEventLoopFor(3500);
  HangUp(app);
  ExpectClicksAligned();
}

// A recorder that takes the sides of a call long going on (it attached late), the second side a moment
// after the first: both start at one place, and hold the call's sound from their first second on, with
// no silence for the time before the recorder came.
TEST_P(BridgeTimeline, SidesTakenApartLongAfterTheCallBeganStayAligned) {
  CallApp feed(*server_, {"--name", "Mic feed", "--click-every", "1", "--sink", SoundServer::kMicFeed});
  CallApp app(*server_, {"--name", "Softphone", "--echo-clicks", "--capture"});
  RecordBothSides(4000, 600);
  RunEventLoopFor(3000);
  HangUp(app);
  ExpectClicksAligned();
  for (const auto& [name, side] : {std::pair{"microphone", &mic_}, std::pair{"far end", &out_}}) {
    const std::vector<double> clicks = Clicks(side->audio());
    ASSERT_FALSE(clicks.empty()) << name;
    EXPECT_LT(clicks.front(), 1.0) << name << ": the first second has its click";
    for (std::size_t i = 1; i < clicks.size(); ++i)
      EXPECT_NEAR(clicks[i] - clicks[i - 1], 1.0, 0.05) << name << ": a click every second, at " << clicks[i] << " s";
  }
}

// Three calls stream (their sides recorded) when a fourth begins: the bridge reads the server at the pace
// that the streams set, and the new call's first sounds must still be there and in place: the far end's
// first click 0.3 s after its playback began, the microphone's sound from the call's start.
TEST_P(BridgeTimeline, ACallThatBeginsWhileOthersStreamHasItsSoundFromItsStart) {
  CallApp feed(*server_, {"--name", "Mic feed", "--play", QString::number(kMicHz), "--sink", SoundServer::kMicFeed});
  StartOtherCalls(3);
  RunEventLoopFor(1000);
  CallApp app(*server_, {"--name", "Softphone", "--click-every", "0.6", "--capture"});
  RecordBothSides();
  RunEventLoopFor(2000);
  HangUp(app);
  const DecodedAudio out = out_.audio(), mic = mic_.audio();
  const std::vector<double> clicks = Clicks(out);
  std::printf("[ figures  ] %s: far end's clicks at %s(of %.2f s); microphone %.2f s of its first second\n",
              SoundServerName(GetParam()), List(clicks).c_str(), out.seconds(), ToneSeconds(Part(mic, 0, 1), kMicHz));
  ASSERT_FALSE(clicks.empty());
  EXPECT_LE(clicks.front(), 0.45) << "the first click, 0.3 s after the app's playback began";
  EXPECT_GE(double(clicks.size()), (out.seconds() - 0.6) / 0.6) << "none left out";
  EXPECT_GE(ToneSeconds(Part(mic, 0, 1), kMicHz), 0.85) << "the microphone from the call's start";
  ExpectOtherCallsWentOn();
}

// While calls stream, the recorder floods the bridge with questions: each is answered, and the recorded
// call's sides go on whole meanwhile.
TEST_P(BridgeTimeline, AFloodOfCommandsWhileCallsStreamIsAnsweredAndLosesNoSound) {
  CallApp feed(*server_, {"--name", "Mic feed", "--play", QString::number(kMicHz), "--sink", SoundServer::kMicFeed});
  StartOtherCalls(9);
  CallApp app(*server_, {"--name", "Softphone", "--play", QString::number(kAppHz), "--capture"});
  RecordBothSides();
  constexpr int kQuestions = 2000;
  std::vector<QDBusPendingCall> pending;
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < kQuestions; ++i) {
    pending.push_back(recorder_->invokeAsync(QStringLiteral("GET CALL %1 STATUS").arg(1 + i % 10), 20000));
    if (i % 100 == 99) RunEventLoopFor(100);
  }
  ASSERT_TRUE(pumpUntil([&] { return std::all_of(pending.begin(), pending.end(), [](const auto& p) { return p.isFinished(); }); },
                        30000));
  int answered = 0;
  for (int i = 0; i < kQuestions; ++i) {
    const QDBusMessage reply = pending[std::size_t(i)].reply();
    answered += !reply.arguments().isEmpty() &&
                reply.arguments().first().toString() == QStringLiteral("CALL %1 STATUS INPROGRESS").arg(1 + i % 10);
  }
  std::printf("[ figures  ] %s: %d questions over 10 streaming calls answered in %.2f s\n", SoundServerName(GetParam()),
              answered, clock.elapsed() / 1000.0);
  EXPECT_EQ(answered, kQuestions);
  RunEventLoopFor(500);
  HangUp(app);
  const DecodedAudio out = out_.audio(), mic = mic_.audio();
  std::printf("[ figures  ] %s: far end %.2f s and microphone %.2f s of sound in %.2f s\n", SoundServerName(GetParam()),
              ToneSeconds(out, kAppHz), ToneSeconds(mic, kMicHz), out.seconds());
  // All but the call's first and last moments: the grace after the hang-up has no microphone.
  EXPECT_GE(ToneSeconds(out, kAppHz), out.seconds() - 0.3) << "the far end";
  EXPECT_GE(ToneSeconds(mic, kMicHz), mic.seconds() - 0.8) << "the microphone";
  ExpectOtherCallsWentOn();
}

// Sinks that nothing else plays to or records from, as on a desktop: PulseAudio hands out the
// microphone's first sound late and at once, before it has a timing for it.
class BridgeTimelineOnIdleSinks : public BridgeTimeline {
 protected:
  SoundServer::Sinks Sinks() const override { return SoundServer::Sinks::Idle; }
};

// The clicks and their answers stand at one place within 50 ms there too (the microphone's side stood
// 90 ms late on PulseAudio, placed by its first pieces' arrival).
TEST_P(BridgeTimelineOnIdleSinks, AClickAndItsAnswerStandAtOnePlaceInBothSides) {
  CallApp feed(*server_, {"--name", "Mic feed", "--click-every", "1", "--sink", SoundServer::kMicFeed});
  CallApp app(*server_, {"--name", "Softphone", "--echo-clicks", "--capture"});
  RecordBothSides();
  RunEventLoopFor(5500);  // an idle PulseAudio sink plays the first two seconds of each side late
  HangUp(app);
  ExpectClicksAligned();
}

const auto kServerName = [](const testing::TestParamInfo<SoundServerKind>& info) {
  return std::string(SoundServerName(info.param));
};
INSTANTIATE_TEST_SUITE_P(Servers, BridgeTimeline,
                         testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire), kServerName);
INSTANTIATE_TEST_SUITE_P(Servers, BridgeTimelineOnIdleSinks,
                         testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire), kServerName);

}  // namespace
