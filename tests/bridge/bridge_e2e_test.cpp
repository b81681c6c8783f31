// The desktop bridge end to end, against a real PulseAudio and a real PipeWire: call applications that
// play and capture through the server, an unrelated player on the same speaker, the bridge, and the
// recorder (the built program in a folder of its own; the window in this process where its log or a
// person's "Record Checked" is the evidence), each test on a private session bus. The evidence is what a
// user can check: the two files of each call and which tones they hold, and what the bridge told the
// recorder.
//
// Tones: the call app plays 700 Hz (what the user hears), the microphone hears 1100 Hz (what the user
// says), the other player plays 2300 Hz on the same speaker; a second app plays 1600 Hz, the second
// microphone hears 500 Hz.

#include "bridge_under_test.h"
#include "recording/call_state.h"
#include "ui/recordings_list.h"
#include "support/audio_analysis.h"
#include "support/call_app.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "program_process.h"
#include "window_harness.h"
#include "support/signal_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <string>

namespace {

constexpr double kAppHz = 700;
constexpr double kMicHz = 1100;
constexpr double kOtherHz = 2300;
constexpr double kSecondAppHz = 1600;
constexpr double kSecondMicHz = 500;
constexpr double kBytesPerSecond = 16000 * 2;
constexpr double kCallSeconds = 2.5;  // how long each call plays

QStringList AppArguments(const char* name, double hz) {
  return {"--name", name, "--play", QString::number(hz), "--capture"};
}

// What a file holds, 0.1 s a character, for failure messages: the letter of the tone that carries most of
// a block ('a' the app's, 'm' the microphone's, 'o' the other player's, 'b' the second app's, 'n' the second
// microphone's), '.' for silence, '?' for anything else.
std::string Timeline(const DecodedAudio& audio) {
  const std::pair<char, double> tones[] = {
      {'a', kAppHz}, {'m', kMicHz}, {'o', kOtherHz}, {'b', kSecondAppHz}, {'n', kSecondMicHz}};
  return ToneTimeline(audio, tones);
}

// One side of a call as the bridge traced it.
struct TracedSide {
  int port = 0;
  long long bytes = -1;  // -1 until it closed
  double seconds() const { return bytes / kBytesPerSecond; }
};

class BridgeFixture : public testing::Test {
 protected:
  // A server of this kind with both microphones fed and the other player on the speaker.
  void StartServer(SoundServerKind kind) {
    ASSERT_TRUE(configDir_.isValid() && recorderDir_.isValid());
    server_ = std::make_unique<SoundServer>(kind);
    StartBackgroundSound();
  }

  void StartBackgroundSound() {
    auto player = [&](const char* name, double hz, const char* sink) {
      QStringList arguments{"--name", name, "--play", QString::number(hz)};
      if (sink) arguments << "--sink" << sink;
      return std::make_unique<CallApp>(*server_, arguments);
    };
    feed_ = player("Mic feed", kMicHz, SoundServer::kMicFeed);
    secondFeed_ = player("Second mic feed", kSecondMicHz, SoundServer::kSecondMicFeed);
    player_ = player("Music player", kOtherHz, nullptr);
  }

  void StartBridge(const QStringList& arguments = {}) {
    bridge_ = std::make_unique<BridgeProcess>(bus_.address(), arguments, BridgeEnvironment());
  }

  QStringList BridgeEnvironment() const {
    return server_->clientEnvironment() << "XDG_CONFIG_HOME=" + configDir_.path();
  }

  // The recorder as a user starts it, attached to the bridge.
  void StartRecorder() {
    const QString program = recorderDir_.filePath("talvanne");
    ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", program));
    recorder_ = std::make_unique<ProgramProcess>(program, QStringList{}, bus_.address());
    bridge_->hand(recorder_->pid());
    WaitForAttach();
  }

  // The recorder's window in this process, attached to the bridge.
  void StartWindow() {
    window_ = &harness_.Start();
    WaitForAttach();
  }

  // Waits for a recorder (another one than before) to attach, and keeps its unique bus name.
  void WaitForAttach() {
    const std::string before = recorderName_;
    const bool attached = pumpUntil([&] {
      for (const std::string& line : bridge_->traceMatching("^reply \\S+ PROTOCOL 7$")) {
        const std::string name = line.substr(6, line.find(' ', 6) - 6);
        if (name == before) continue;
        recorderName_ = name;
        return true;
      }
      return false;
    });
    ASSERT_TRUE(attached) << "the recorder never attached; the bridge said:\n" << bridge_->standardError();
  }

  std::unique_ptr<CallApp> StartApp(const char* name, double hz, QStringList more = {}) {
    return std::make_unique<CallApp>(*server_, AppArguments(name, hz) << more);
  }

  // The bridge, the recorder attached to it, and a softphone in a call: the bridge's call 1.
  std::unique_ptr<CallApp> StartSoftphoneCall() {
    StartBridge();
    StartRecorder();
    return StartApp("Softphone", kAppHz);
  }

  // Waits for the bridge to tell the recorder this status of call `id`; true when it did.
  bool WaitForStatus(int id, const char* word, int timeoutMs = kWaitMs) {
    return !bridge_->waitForTrace("^notify " + RegexEscaped(recorderName_) + " CALL " + std::to_string(id) +
                                      " STATUS " + word + "$",
                                  timeoutMs)
                .empty();
  }

  // Waits until one side of call `id` has been opened and closed again.
  TracedSide WaitForSide(int id, const char* side) {
    TracedSide traced;
    const std::string open = bridge_->waitForTrace("^audio open " + std::to_string(id) + " " + side + " ");
    if (!open.empty()) traced.port = std::stoi(open.substr(open.rfind(' ') + 1));
    const std::string close = bridge_->waitForTrace("^audio close " + std::to_string(id) + " " + side + " ");
    if (!close.empty()) traced.bytes = std::stoll(close.substr(close.rfind(' ') + 1));
    EXPECT_GT(traced.port, 0) << side << " of call " << id << " never opened";
    EXPECT_GE(traced.bytes, 0) << side << " of call " << id << " never closed";
    return traced;
  }

  // The calls the bridge told the recorder about, by id, with the first status of each.
  std::map<int, std::string> NotifiedCalls() {
    std::map<int, std::string> calls;
    const std::regex status("^notify \\S+ CALL ([0-9]+) STATUS (\\S+)$");
    for (const auto& line : bridge_->trace()) {
      std::smatch m;
      if (std::regex_match(line, m, status)) calls.emplace(std::stoi(m[1]), m[2]);
    }
    return calls;
  }

  std::string PartnerOf(int id) {
    const std::string prefix = "CALL " + std::to_string(id) + " PARTNER_DISPNAME ";
    const std::string reply = bridge_->waitForTrace("^reply \\S+ " + prefix);
    return reply.empty() ? "" : reply.substr(reply.find(prefix) + prefix.size());
  }

  std::string FilesDir() const {
    return window_ ? harness_.DataDir() : recorderDir_.filePath("files").toStdString() + "/";
  }

  // Waits until the recorder has finished the files of call `id` and decodes one side of it ("rec" or
  // "mic").
  std::optional<DecodedAudio> File(int id, const char* part) {
    if (recorder_) {
      EXPECT_TRUE(pumpUntil([&] { return ChildProcessCount(recorder_->pid()) == 0; })) << "encoders still running";
    } else if (window_) {
      EXPECT_TRUE(pumpUntil([&] { return !window_->FindCallState(id); })) << "the recording never ended";
    }
    const std::regex name("^[0-9]{14}-" + std::to_string(id) + "-" + part + "\\.ogg$");
    const QStringList names = QDir(QString::fromStdString(FilesDir())).entryList(QDir::Files);
    for (const QString& entry : names) {
      if (!std::regex_match(entry.toStdString(), name)) continue;
      std::string error;
      auto audio = DecodeAudioFile(FilesDir() + entry.toStdString(), &error);
      EXPECT_TRUE(audio) << entry.toStdString() << ": " << error;
      return audio;
    }
    ADD_FAILURE() << "no " << part << " file of call " << id << " among: " << names.join(", ").toStdString();
    return std::nullopt;
  }

  // The received side holds the app's tone and none of the others'; the mic side the microphone's; each as
  // long as the bridge streamed it and the tone through the call.
  void CheckCall(int id, double appHz, double micHz, double callSeconds) {
    const TracedSide out = WaitForSide(id, "out");
    const TracedSide mic = WaitForSide(id, "mic");
    EXPECT_NE(out.port, mic.port);
    EXPECT_NEAR(out.seconds(), mic.seconds(), 0.3) << "both sides stay as long as the call";
    const auto received = File(id, "rec");
    const auto said = File(id, "mic");
    if (!received || !said) return;
    for (const auto& [audio, side, heard] :
         {std::tuple{&*received, &out, appHz}, std::tuple{&*said, &mic, micHz}}) {
      SCOPED_TRACE(std::string("call ") + std::to_string(id) + (side == &out ? " received: " : " mic: ") +
                   Timeline(*audio));
      EXPECT_NEAR(audio->seconds(), side->seconds(), 0.3) << "the file holds what the bridge sent";
      EXPECT_NEAR(audio->seconds(), callSeconds, 0.6) << "the side lasts as long as the call";
      EXPECT_GT(ToneShare(*audio, heard), 0.9);
      EXPECT_GT(ToneSeconds(*audio, heard), callSeconds - 1.0) << "the tone lasts through the call";
      for (double other : {kAppHz, kMicHz, kOtherHz, kSecondAppHz, kSecondMicHz})
        if (other != heard) {
          EXPECT_LT(ToneShare(*audio, other), 0.01) << other << " Hz";
        }
    }
  }

  // Lets the call play, then closes its microphone, which ends it; returns how long it lasted as the
  // recorder saw it, from its INPROGRESS to its FINISHED.
  double PlayAndEnd(int id, CallApp& app, double seconds = kCallSeconds) {
    QElapsedTimer clock;
    clock.start();
    RunEventLoopFor(int(seconds * 1000));
    EXPECT_TRUE(app.command("stop-capture"));
    EXPECT_TRUE(WaitForStatus(id, "FINISHED"));
    return clock.elapsed() / 1000.0;
  }

  PrivateBus bus_;
  std::unique_ptr<SoundServer> server_;
  QTemporaryDir configDir_;
  QTemporaryDir recorderDir_;
  std::unique_ptr<CallApp> feed_, secondFeed_, player_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::unique_ptr<ProgramProcess> recorder_;
  WindowHarness harness_;
  TfmTalvanne* window_ = nullptr;
  std::string recorderName_;
};

class BridgeEndToEnd : public BridgeFixture, public testing::WithParamInterface<SoundServerKind> {
 protected:
  void SetUp() override { StartServer(GetParam()); }
};

TEST_P(BridgeEndToEnd, ACallIsRecordedIntoTwoFilesWithItsOwnSoundOnEachSide) {
  const auto app = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  EXPECT_EQ(PartnerOf(1), "Softphone");
  const double seconds = PlayAndEnd(1, *app);
  CheckCall(1, kAppHz, kMicHz, seconds);
  EXPECT_EQ(NotifiedCalls().size(), 1u) << "the mic feed and the player are no calls";
}

// The bridge writes each side once every 100 ms; the window repaints its meters every 100 ms. Each meter
// is read as a person sees it, from the painted list at every tick once both sides' sound flows: lit
// (a coloured bar, not the black of silence) at 95 % of the ticks at least.
TEST_P(BridgeEndToEnd, BothMetersShowTheCallsSteadyToneAtEveryTick) {
  StartBridge();
  StartWindow();
  window_->show();
  const auto app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  ASSERT_TRUE(pumpUntil([&] {
    const TCallState* record = window_->FindCallState(1);
    return record && record->MicBytes() > 0 && record->RecBytes() > 0;
  })) << "the recording never got sound on both sides";
  RunEventLoopFor(500);
  QTreeView& list = *window_->lvCalls;
  int ticks = 0, micLit = 0, recLit = 0;
  const QMetaObject::Connection reading = QObject::connect(window_->trmListUpdate, &QTimer::timeout, [&] {
    const QImage shown = list.viewport()->grab().toImage();
    const auto lit = [&](int column) {
      const QRect cell = list.visualRect(list.model()->index(0, column));
      return shown.pixelColor(cell.left() + 4, cell.center().y()) != QColor(Qt::black);
    };
    ++ticks;
    micLit += lit(TRecordingsModel::MicMeterColumn);
    recLit += lit(TRecordingsModel::RecMeterColumn);
  });
  RunEventLoopFor(4000);
  QObject::disconnect(reading);
  ASSERT_GE(ticks, 30);
  EXPECT_GE(micLit, ticks * 95 / 100) << "the mic meter was lit at " << micLit << " of " << ticks << " ticks";
  EXPECT_GE(recLit, ticks * 95 / 100) << "the rec meter was lit at " << recLit << " of " << ticks << " ticks";
  EXPECT_TRUE(app->command("stop-capture"));
  EXPECT_TRUE(WaitForStatus(1, "FINISHED"));
}

TEST_P(BridgeEndToEnd, TwoAppsInCallsAtOnceAreTwoCallsEachWithItsOwnSound) {
  const auto first = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  QElapsedTimer firstClock;
  firstClock.start();
  const auto second = StartApp("Meeting", kSecondAppHz);
  ASSERT_TRUE(WaitForStatus(2, "INPROGRESS"));
  EXPECT_EQ(PartnerOf(1), "Softphone");
  EXPECT_EQ(PartnerOf(2), "Meeting");
  const double secondSeconds = PlayAndEnd(2, *second);
  EXPECT_TRUE(first->command("stop-capture"));
  EXPECT_TRUE(WaitForStatus(1, "FINISHED"));
  const double firstSeconds = firstClock.elapsed() / 1000.0;
  CheckCall(1, kAppHz, kMicHz, firstSeconds);
  CheckCall(2, kSecondAppHz, kMicHz, secondSeconds);
}

// A browser plays and captures through two clients of one process ("Chromium", "Chromium input"), and a
// second tab starts to play in the middle of the call: one call, named after the playing client, whose
// received side holds both tabs, mixed, and still nothing of the other player.
TEST_P(BridgeEndToEnd, ABrowserIsOneCallAndAStreamItOpensLaterIsMixedIn) {
  StartBridge();
  StartRecorder();
  const auto browser = StartApp("Chromium", kAppHz, {"--capture-name", "Chromium input"});
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  EXPECT_EQ(PartnerOf(1), "Chromium");
  RunEventLoopFor(1000);
  ASSERT_TRUE(browser->command("play " + std::to_string(int(kSecondAppHz))));
  PlayAndEnd(1, *browser, 2.0);
  EXPECT_EQ(NotifiedCalls().size(), 1u);
  WaitForSide(1, "out");
  const auto received = File(1, "rec");
  ASSERT_TRUE(received);
  SCOPED_TRACE("received: " + Timeline(*received));
  EXPECT_GT(ToneShare(*received, kAppHz), 0.4);
  EXPECT_GT(ToneShare(*received, kSecondAppHz), 0.15) << "the second tab is missing";
  EXPECT_GT(ToneShare(*received, kAppHz) + ToneShare(*received, kSecondAppHz), 0.9);
  EXPECT_LT(ToneShare(*received, kOtherHz), 0.01);
}

// The call app crashes in the middle: its streams vanish with it, the call is FINISHED after the grace,
// and its files are complete with what it sent.
TEST_P(BridgeEndToEnd, ACallAppThatCrashesMidCallEndsItsCallWithCompleteFiles) {
  auto app = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  QElapsedTimer clock;
  clock.start();
  RunEventLoopFor(int(kCallSeconds * 1000));
  app->kill();
  ASSERT_TRUE(WaitForStatus(1, "FINISHED"));
  CheckCall(1, kAppHz, kMicHz, clock.elapsed() / 1000.0);
}

// A microphone that flickers (closed and opened again ten times within the grace) stays one call; one
// closed for longer than the grace ends it, and opening it again is a new call with the next id. Every
// call is reported INPROGRESS once and FINISHED once, however many change events the server sends.
TEST_P(BridgeEndToEnd, AFlickeringMicrophoneIsOneCallAndEachReopenAfterTheGraceANewOne) {
  const auto app = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  for (int flicker = 0; flicker < 10; ++flicker) {
    ASSERT_TRUE(app->command("stop-capture"));
    RunEventLoopFor(50);
    ASSERT_TRUE(app->command("start-capture"));
    RunEventLoopFor(50);
  }
  EXPECT_EQ(NotifiedCalls().size(), 1u);
  for (int call = 1; call <= 3; ++call) {
    ASSERT_TRUE(app->command("stop-capture"));
    ASSERT_TRUE(WaitForStatus(call, "FINISHED"));
    ASSERT_TRUE(app->command("start-capture"));
    ASSERT_TRUE(WaitForStatus(call + 1, "INPROGRESS"));
  }
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(WaitForStatus(4, "FINISHED"));
  RunEventLoopFor(500);
  for (int call = 1; call <= 4; ++call) {
    const std::string id = std::to_string(call);
    EXPECT_EQ(bridge_->traceMatching("^notify \\S+ CALL " + id + " STATUS INPROGRESS$").size(), 1u) << id;
    EXPECT_EQ(bridge_->traceMatching("^notify \\S+ CALL " + id + " STATUS FINISHED$").size(), 1u) << id;
  }
  EXPECT_EQ(NotifiedCalls().size(), 4u);
  EXPECT_TRUE(File(4, "rec")) << "the last call is recorded too";
}

// A person holds the call: it is ONHOLD while all its streams are paused and INPROGRESS again after, and
// nothing of the microphone goes into the file while it is held.
TEST_P(BridgeEndToEnd, AHeldCallIsOnHoldAndRecordsNothingOfTheMicrophoneMeanwhile) {
  const auto app = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  QElapsedTimer clock;
  clock.start();
  RunEventLoopFor(1000);
  ASSERT_TRUE(app->command("cork"));
  ASSERT_TRUE(WaitForStatus(1, "ONHOLD"));
  RunEventLoopFor(1500);
  ASSERT_TRUE(app->command("uncork"));
  pumpUntil([&] { return bridge_->traceMatching("^notify \\S+ CALL 1 STATUS INPROGRESS$").size() == 2; });
  EXPECT_EQ(bridge_->traceMatching("^notify \\S+ CALL 1 STATUS INPROGRESS$").size(), 2u)
      << "INPROGRESS again after the hold";
  RunEventLoopFor(1000);
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(WaitForStatus(1, "FINISHED"));
  const double seconds = clock.elapsed() / 1000.0;
  WaitForSide(1, "out");
  WaitForSide(1, "mic");
  const auto received = File(1, "rec");
  const auto said = File(1, "mic");
  ASSERT_TRUE(received && said);
  SCOPED_TRACE("received: " + Timeline(*received) + "\nmic: " + Timeline(*said));
  EXPECT_GT(ToneSeconds(*said, kMicHz), 1.2) << "before and after the hold";
  EXPECT_LT(ToneSeconds(*said, kMicHz), seconds - 1.2) << "the held microphone was recorded";
  EXPECT_GT(ToneSeconds(*received, kAppHz), 1.2);
  EXPECT_LT(ToneShare(*received, kOtherHz), 0.01);
  EXPECT_EQ(bridge_->traceMatching("^notify \\S+ CALL 1 STATUS FINISHED$").size(), 1u);
}

// A person switches to the headset in the middle: the speaker and the microphone move, and the app reopens
// its microphone as browsers do. It stays one call, the received side keeps the app's sound only, and the
// mic side follows to the new microphone.
TEST_P(BridgeEndToEnd, ADeviceSwitchInTheMiddleKeepsOneCallAndFollowsTheDevices) {
  const auto app = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  QElapsedTimer clock;
  clock.start();
  RunEventLoopFor(1500);
  ASSERT_TRUE(app->command("move-sink " + std::string(SoundServer::kSecondSpeaker)));
  ASSERT_TRUE(app->command("move-source " + std::string(SoundServer::kSecondMicrophone)));
  RunEventLoopFor(1000);
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(app->command("start-capture"));  // a reopen within the grace
  RunEventLoopFor(1000);
  EXPECT_EQ(NotifiedCalls().size(), 1u) << "the switch split the call";
  EXPECT_TRUE(bridge_->traceMatching("^notify \\S+ CALL 1 STATUS FINISHED$").empty())
      << "the reopen within the grace ended it";
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(WaitForStatus(1, "FINISHED"));
  const double seconds = clock.elapsed() / 1000.0;

  const TracedSide out = WaitForSide(1, "out");
  const TracedSide mic = WaitForSide(1, "mic");
  EXPECT_NEAR(out.seconds(), mic.seconds(), 0.3);
  const auto received = File(1, "rec");
  const auto said = File(1, "mic");
  ASSERT_TRUE(received && said);
  SCOPED_TRACE("received: " + Timeline(*received) + "\nmic: " + Timeline(*said));
  EXPECT_NEAR(received->seconds(), seconds, 0.6);
  EXPECT_GT(ToneShare(*received, kAppHz), 0.9);
  EXPECT_LT(ToneShare(*received, kOtherHz), 0.01) << "the other player stays out after the move";
  EXPECT_GT(ToneSeconds(*received, kAppHz), seconds - 1.0) << "a gap of the move stays short";
  EXPECT_NEAR(said->seconds(), seconds, 0.6);
  EXPECT_GT(ToneSeconds(*said, kMicHz), 1.0) << "before the switch";
  EXPECT_GT(ToneSeconds(*said, kSecondMicHz), 1.5) << "after the switch";
  EXPECT_LT(ToneShare(*said, kAppHz), 0.01);
}

// The sound server goes away in the middle of a call (PipeWire restarts with the session): the call is
// FINISHED, its files are complete, and the bridge finds the server again and records the next call.
TEST_P(BridgeEndToEnd, ASoundServerKilledMidCallFinishesItAndTheNextCallIsRecorded) {
  auto app = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  const auto told = [&](const char* state) {
    return int(bridge_->traceMatching("^notify " + RegexEscaped(recorderName_) + " TALVANNE_STATE " + state + "$").size());
  };
  EXPECT_EQ(told("READY"), 1) << "told as it attached";
  RunEventLoopFor(1500);
  server_->kill();
  ASSERT_TRUE(WaitForStatus(1, "FINISHED")) << bridge_->standardError();
  EXPECT_TRUE(pumpUntil([&] { return told("NO_SOUND_SERVER") == 1; })) << "told when the server went";
  const TracedSide out = WaitForSide(1, "out");
  const TracedSide mic = WaitForSide(1, "mic");
  for (const auto& [part, side] : {std::pair{"rec", &out}, std::pair{"mic", &mic}}) {
    const auto audio = File(1, part);
    ASSERT_TRUE(audio) << part;
    EXPECT_NEAR(audio->seconds(), side->seconds(), 0.3) << part << ": the file holds what the bridge sent";
    EXPECT_GT(audio->seconds(), 1.0) << part;
  }
  EXPECT_TRUE(pumpUntil([&] { return !bridge_->standardError().empty(); }))
      << "the bridge should say that the server went away";

  server_->start();
  StartBackgroundSound();
  app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(WaitForStatus(2, "INPROGRESS")) << "no call after the server came back:\n"
                                              << bridge_->standardError();
  EXPECT_EQ(told("READY"), 2) << "told when the server came back";
  EXPECT_EQ(told("NO_SOUND_SERVER"), 1);
  const double seconds = PlayAndEnd(2, *app);
  CheckCall(2, kAppHz, kMicHz, seconds);
  EXPECT_FALSE(bridge_->waitForExit(0)) << "the bridge ended";
}

// The bridge dies in the middle of a call: the recorder reports the client Not Available, and the files
// keep what they got.
TEST_P(BridgeEndToEnd, ABridgeKilledMidCallLeavesTheRecorderNotAvailableAndTheFilesWithWhatTheyGot) {
  StartBridge();
  StartWindow();
  const auto app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  ASSERT_TRUE(pumpUntil([&] {
    const TCallState* call = window_->FindCallState(1);
    return call && call->MicBytes() > 0 && call->RecBytes() > 0;
  })) << harness_.LastLogLine();
  RunEventLoopFor(1500);
  const std::string micPath = window_->FindCallState(1)->Mic.file->Path();
  const std::string outPath = window_->FindCallState(1)->Rec.file->Path();
  auto notAvailable = [&] {
    int count = 0;
    for (const auto& line : harness_.LogLines()) count += line == "Attatchment status: Not Available";
    return count;
  };
  const int before = notAvailable();
  bridge_->kill();
  ASSERT_TRUE(pumpUntil([&] { return notAvailable() == before + 1; })) << harness_.LastLogLine();
  ASSERT_NE(window_->FindCallState(1), nullptr) << "the recording stays until the window closes";
  const std::int64_t micKept = window_->FindCallState(1)->MicBytes();
  harness_.window.reset();  // closing ends the recording the bridge could not finish
  window_ = nullptr;
  for (const std::string& path : {micPath, outPath}) {
    std::string error;
    const auto audio = DecodeAudioFile(path, &error);
    ASSERT_TRUE(audio) << path << ": " << error;
    EXPECT_GT(audio->seconds(), 0.9) << path;
    EXPECT_GT(ToneShare(*audio, path == micPath ? kMicHz : kAppHz), 0.9) << path;
  }
  EXPECT_GE(FileSize(micPath), micKept) << "what was written stays";
}

// A call that is going on when the bridge starts is reported at once; the recorder lists it among the
// active calls, and a person's "Record Checked" records it.
TEST_P(BridgeEndToEnd, ACallAlreadyRunningWhenTheBridgeStartsIsReportedAndRecorded) {
  const auto app = StartApp("Softphone", kAppHz);
  StartBridge();
  StartWindow();
  ICallPtr found;
  ASSERT_TRUE(pumpUntil([&] {
    const ICallCollectionPtr calls = window_->Skype()->ActiveCalls();
    for (int i = 1; i <= calls->Count() && !found; ++i)
      if (calls->Item(i)->Id() == 1) found = calls->Item(i);
    return found != nullptr;
  })) << "the bridge did not report the running call:\n" << bridge_->standardError();
  EXPECT_EQ(found->PartnerDisplayName().toStdString(), "Softphone");
  if (!window_->FindCallState(1)) window_->StartRecording(found);
  ASSERT_FALSE(bridge_->waitForTrace("^audio open 1 out ").empty());
  const double seconds = PlayAndEnd(1, *app);
  CheckCall(1, kAppHz, kMicHz, seconds);
  EXPECT_EQ(NotifiedCalls().count(2), 0u);
}

// How many calls the tests below make; TALVANNE_RIVAL_CALLS=10 for a measured run.
int RivalCalls() { return qEnvironmentVariableIntValue("TALVANNE_RIVAL_CALLS") > 0 ? qEnvironmentVariableIntValue("TALVANNE_RIVAL_CALLS") : 3; }

// A program that polls the active calls and redirects every call's sides as fast as the bus answers
// (about 4 ms faster than the recorder, which asks for a new call's names first) is not attached: every
// command of it is refused, it gets no notification and no audio, and the recorder records every call.
TEST_P(BridgeEndToEnd, AProgramThatPollsAndRedirectsAsFastAsItCanIsRefusedAndTheRecorderRecordsEveryCall) {
  StartBridge();
  StartRecorder();
  RivalProcess rival(bus_.address(), {"--race"});
  ASSERT_FALSE(rival.waitFor("^NAME Rival => ERROR 68 Access denied$").empty());
  const int calls = RivalCalls();
  for (int id = 1; id <= calls; ++id) {
    SCOPED_TRACE("call " + std::to_string(id));
    const auto app = StartApp("Softphone", kAppHz);
    ASSERT_TRUE(WaitForStatus(id, "INPROGRESS"));
    const double seconds = PlayAndEnd(id, *app, 1.5);
    CheckCall(id, kAppHz, kMicHz, seconds);
  }
  const long polls = rival.stop();
  std::printf("%d of %d calls recorded with a program beside that asked the active calls %ld times\n",
              calls - testing::Test::HasFailure(), calls, polls);
  EXPECT_GT(polls, 100) << "it polled all along";
  EXPECT_FALSE(rival.waitFor("^ALTER CALL 1 SET_OUTPUT ", 0).empty()) << "it tried to take the calls";
  // Nothing but refusals: no notification, no audio connection, no other reply.
  const std::regex refused("^(NAME Rival|SEARCH ACTIVECALLS|ALTER CALL [0-9]+ SET_\\S+ PORT=\"[0-9]+\") => ERROR 68 Access denied$");
  for (const std::string& line : rival.lines()) {
    if (line.rfind("polls ", 0) != 0) {
      EXPECT_TRUE(std::regex_match(line, refused)) << line;
    }
  }
}

// The launcher and what it started, as a person runs it: the programs copied into a folder of their own
// (the recordings go beside them), the bridge's trace in the run folder.
class Launcher : public BridgeFixture, public testing::WithParamInterface<SoundServerKind> {
 protected:
  void SetUp() override {
    StartServer(GetParam());
    for (const char* program : {"talvanne", "talvanne-bridge"})
      ASSERT_TRUE(QFile::copy(QStringLiteral(TALVANNE_BIN_DIR "/") + program, recorderDir_.filePath(program)));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TALVANNE_SOURCE_DIR "/tools/talvanne-start.sh"),
                            recorderDir_.filePath("talvanne-start")));
    launcher_ = std::make_unique<ProgramProcess>(
        recorderDir_.filePath("talvanne-start"), QStringList{}, bus_.address(),
        server_->clientEnvironment() << "XDG_CONFIG_HOME=" + configDir_.path()
                                     << "TALVANNE_RUN_DIR=" + recorderDir_.filePath("run"));
    ASSERT_EQ(Attaches(), 1) << launcher_->output();
  }

  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    QFile file(recorderDir_.filePath("run/bridge-trace.txt"));
    if (file.open(QIODevice::ReadOnly))
      for (const QByteArray& line : file.readAll().split('\n')) lines.push_back(line.toStdString());
    return lines;
  }
  std::string TraceEnd() const {
    const auto lines = Trace();
    std::string end = "\nthe bridge's trace ends:\n";
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) end += lines[i] + "\n";
    return end;
  }
  int Count(const std::string& regex) const {
    const std::regex pattern(regex);
    const auto lines = Trace();
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, pattern); }));
  }
  // Waits until the recorder has attached this many times in all, and returns how often it has.
  int Attaches(int count = 1) {
    pumpUntil([&] { return Count("^reply \\S+ PROTOCOL 7$") >= count; });
    return Count("^reply \\S+ PROTOCOL 7$");
  }
  qint64 BridgePid() {
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "launcher-test");
    const QDBusReply<uint> pid = bus.interface()->servicePid("com.Skype.API");
    return pid.isValid() ? pid.value() : 0;
  }
  // Kills the bridge with SIGKILL; true when another one owns the name within 5 s and the recorder has
  // attached to it within 5 s more.
  bool KillBridgeAndSeeItBack() {
    const qint64 killed = BridgePid();
    const int attached = Attaches();
    if (!SignalProcess(killed, SIGKILL)) return false;
    QElapsedTimer clock;
    clock.start();
    const bool back = pumpUntil([&] { const qint64 pid = BridgePid(); return pid > 0 && pid != killed; }, 5000);
    std::printf("the bridge was back %.2f s after its kill\n", clock.elapsed() / 1000.0);
    clock.restart();
    const bool reattached = back && Attaches(attached + 1) == attached + 1 && clock.elapsed() <= 5000;
    std::printf("the recorder attached again %.2f s later\n", clock.elapsed() / 1000.0);
    return reattached;
  }
  // The newest file of this side.
  std::optional<DecodedAudio> Newest(const char* part) {
    EXPECT_TRUE(pumpUntil([&] { return ChildProcessCount(RecorderPid()) == 0; })) << "encoders still running";
    const QFileInfoList files = QDir(recorderDir_.filePath("files"))
                                    .entryInfoList({QStringLiteral("*-%1.ogg").arg(part)}, QDir::Files, QDir::Time);
    if (files.isEmpty()) return std::nullopt;
    return DecodeAudioFile(files.first().filePath().toStdString());
  }
  qint64 RecorderPid() {
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "launcher-test");
    const QDBusReply<uint> pid = bus.interface()->servicePid("org.talvanne.Recorder");
    return pid.isValid() ? pid.value() : 0;
  }

  std::unique_ptr<ProgramProcess> launcher_;
};

// The bridge killed in the middle of a call and between calls is started again by the launcher at once
// (the second time after its first pause, 2 s), the recorder attaches to it again, and the next call is
// recorded with its own sound on each side.
TEST_P(Launcher, StartsABridgeKilledDuringAndBetweenCallsAgainAndTheNextCallIsRecorded) {
  auto app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(pumpUntil([&] { return Count("^audio open 1 mic ") == 1; })) << launcher_->output();
  RunEventLoopFor(1000);
  const int reported = Count("^notify \\S+ CALL 1 STATUS INPROGRESS$");
  EXPECT_TRUE(KillBridgeAndSeeItBack()) << launcher_->output();
  // The call going on is reported by the new bridge, and its end too, which ends the recorder's recording
  // of it. (A recorder that hears of no end of a call cut by the bridge's death keeps "recording" it, and
  // a next call of the same id, as the new bridge's ids start at 1 again, would not be recorded.)
  EXPECT_TRUE(pumpUntil([&] { return Count("^notify \\S+ CALL 1 STATUS INPROGRESS$") > reported; })) << TraceEnd();
  app.reset();
  EXPECT_TRUE(pumpUntil([&] { return Count("^notify \\S+ CALL 1 STATUS FINISHED$") == 1; })) << TraceEnd();
  EXPECT_TRUE(KillBridgeAndSeeItBack()) << launcher_->output();
  const std::string output = launcher_->output();
  EXPECT_NE(output.find("talvanne: the desktop bridge ended; it is started again now."), std::string::npos) << output;
  EXPECT_NE(output.find("talvanne: the desktop bridge ended; it is started again in 2 s."), std::string::npos) << output;

  const int opened = Count("^audio open 1 mic ");
  app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(pumpUntil([&] { return Count("^audio open 1 mic ") == opened + 1; })) << launcher_->output() << TraceEnd();
  RunEventLoopFor(2500);
  ASSERT_TRUE(app->command("stop-capture"));
  for (const auto& [part, hz] : {std::pair{"rec", kAppHz}, std::pair{"mic", kMicHz}}) {
    const auto audio = Newest(part);
    ASSERT_TRUE(audio) << part;
    SCOPED_TRACE(std::string(part) + ": " + Timeline(*audio));
    EXPECT_GT(audio->seconds(), 2.0);
    EXPECT_GT(ToneShare(*audio, hz), 0.9);
  }
  EXPECT_TRUE(launcher_->running());
}

// A bridge that ends while another program has taken com.Skype.API is not started again, and the launcher
// says so.
TEST_P(Launcher, DoesNotStartTheBridgeAgainWhenAnotherProgramOwnsTheName) {
  const qint64 bridge = BridgePid();
  ASSERT_GT(bridge, 0);
  // The other program queues for the name and gets it as the bridge ends.
  QDBusConnection other = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "squatter");
  other.interface()->registerService("com.Skype.API", QDBusConnectionInterface::QueueService);
  ASSERT_TRUE(SignalProcess(bridge, SIGKILL));
  ASSERT_TRUE(pumpUntil([&] {
    return launcher_->output().find("another program owns com.Skype.API now, so the desktop bridge is not started "
                                    "again") != std::string::npos;
  })) << launcher_->output();
  RunEventLoopFor(3000);
  EXPECT_EQ(launcher_->output().find("is started again ("), std::string::npos) << launcher_->output();
  EXPECT_TRUE(launcher_->running());
  QDBusConnection::disconnectFromBus("squatter");
}

INSTANTIATE_TEST_SUITE_P(Servers, Launcher, testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

// Faults of the start that do not depend on the server's kind.
class BridgeStart : public BridgeFixture {
 protected:
  void SetUp() override { StartServer(SoundServerKind::PipeWire); }
};

// Without the launcher's pipe, or with a descriptor that is not open, no client is the recorder: each is
// refused and asked about, the test itself too.
TEST_F(BridgeStart, WithoutTheRecordersPidNoClientAttachesWithoutAsking) {
  // A descriptor that is closed in this process, and so in the bridge it starts (a low one such as 9 may be
  // open here, inherited from whatever started the tests).
  int closed = 500;
  while (::fcntl(closed, F_GETFD) != -1) ++closed;
  const QString fd = QString::number(closed);
  for (const QStringList& arguments : {QStringList{}, QStringList{"--recorder-pid-fd", fd}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    PhonesimProcess bridge(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-bridge"), bus_.address(), arguments,
                           BridgeEnvironment());
    BusClient client(bus_.address(), QStringLiteral("unknown-recorder"));
    EXPECT_EQ(client.invoke("NAME Talvanne"), "ERROR 68 Access denied");
    EXPECT_EQ(client.invoke("SEARCH ACTIVECALLS"), "ERROR 68 Access denied");
    if (!arguments.isEmpty()) {
      // Its standard error is read as it comes: under load the line may not have been read yet.
      const std::string said = "the recorder's pid cannot be read from descriptor " + fd.toStdString();
      EXPECT_TRUE(pumpUntil([&] { return bridge.standardError().find(said) != std::string::npos; }))
          << bridge.standardError();
    }
    EXPECT_FALSE(bridge.waitForTrace("^decision asked ").empty()) << "the person is asked";
  }
}

TEST_F(BridgeStart, ASecondBridgeOnTheSameBusSaysTheNameIsTakenAndExitsWithOne) {
  StartBridge();
  QProcess second;
  QProcessEnvironment env = server_->processEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_.address()));
  second.setProcessEnvironment(env);
  second.start(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-bridge"), QStringList{});
  ASSERT_TRUE(second.waitForFinished(kWaitMs));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.readAllStandardError().toStdString().find("com.Skype.API"), std::string::npos)
      << "the message should name the bus name that is taken";
  RunEventLoopFor(200);
  EXPECT_TRUE(bridge_->waitForTrace("^ready ", 0).size()) << "the first bridge goes on";
  EXPECT_FALSE(bridge_->waitForExit(0));
}

// A bridge started while no sound server answers says so, waits, and records once the server is there.
TEST_F(BridgeStart, WithoutASoundServerItWaitsAndRecordsOnceTheServerIsThere) {
  server_->kill();
  StartBridge();
  StartRecorder();
  ASSERT_TRUE(pumpUntil([&] { return !bridge_->standardError().empty(); })) << "no word about the missing server";
  server_->start();
  StartBackgroundSound();
  const auto app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS")) << bridge_->standardError();
  const double seconds = PlayAndEnd(1, *app);
  CheckCall(1, kAppHz, kMicHz, seconds);
}

// Started from a menu the bridge has no terminal: the window's log says that it waits for the sound
// server, and what it says when the server comes and goes.
TEST_F(BridgeStart, TheWindowsLogSaysItWaitsForTheSoundServerAndWhenTheServerComesAndGoes) {
  server_->kill();
  StartBridge();
  StartWindow();
  const auto logged = [&](const char* line) {
    return pumpUntil([&] { return harness_.LogLinesContaining(line) == 1; });
  };
  ASSERT_TRUE(logged("Waiting for the sound server\u2026")) << harness_.LastLogLine();
  server_->start();
  ASSERT_TRUE(logged("talvanne-bridge: connected to the sound server")) << harness_.LastLogLine();
  server_->kill();
  ASSERT_TRUE(logged("talvanne-bridge: the sound server went away")) << harness_.LastLogLine();
  EXPECT_EQ(harness_.LogLinesContaining("Waiting for the sound server"), 1) << "said once, on the attach";
}

// A recorder of its own kind, on the bus from this test: it asks for one side on a port where nobody
// listens, and for the other on a port that takes the connection and never reads. The refused side
// stops with an error; the stuck side fills its socket and is then ended on request; meanwhile the
// other side streams at real time and the bus answers at once: one bad connection stalls nothing else.
TEST_F(BridgeStart, ARefusedOrStuckAudioPortStopsThatSideAloneAndTheBridgeGoesOn) {
  StartBridge();
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "hostile recorder");
  ASSERT_TRUE(bus.isConnected());
  QDBusInterface client("com.Skype.API", "/com/Skype", "com.Skype.API", bus);
  QElapsedTimer slowest;
  qint64 slowestMs = 0;
  auto invoke = [&](const QString& command) {
    slowest.start();
    const QDBusReply<QString> reply = client.call("Invoke", command);
    slowestMs = std::max(slowestMs, slowest.elapsed());
    return reply.isValid() ? reply.value().toStdString() : "D-Bus error: " + reply.error().message().toStdString();
  };
  ASSERT_EQ(invoke("NAME Talvanne"), "OK");
  ASSERT_EQ(invoke("PROTOCOL 7"), "PROTOCOL 7");
  const auto app = StartApp("Softphone", kAppHz);
  ASSERT_TRUE(pumpUntil([&] { return invoke("SEARCH ACTIVECALLS") == "CALLS 1"; }));

  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const QString refusedPort = QString::number(closed.serverPort());
  closed.close();
  const QString refuse = "ALTER CALL 1 SET_CAPTURE_MIC PORT=\"" + refusedPort + "\"";
  EXPECT_EQ(invoke(refuse), refuse.toStdString());
  EXPECT_FALSE(bridge_->waitForTrace("^audio error 1 mic " + refusedPort.toStdString() + " ").empty());

  // A listener with a tiny receive buffer whose connection is never accepted: the kernel takes the
  // connection, and the bridge's writes soon find the socket full.
  const int stuck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int tiny = 2048;
  setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(stuck, 1), 0);
  socklen_t length = sizeof address;
  getsockname(stuck, reinterpret_cast<sockaddr*>(&address), &length);
  const QString stuckPort = QString::number(ntohs(address.sin_port));
  const QString toStuck = "ALTER CALL 1 SET_OUTPUT PORT=\"" + stuckPort + "\"";
  EXPECT_EQ(invoke(toStuck), toStuck.toStdString());

  QTcpServer reader;
  ASSERT_TRUE(reader.listen(QHostAddress::LocalHost));
  qint64 received = 0;
  std::unique_ptr<QTcpSocket> connection;
  QObject::connect(&reader, &QTcpServer::newConnection, [&] {
    connection.reset(reader.nextPendingConnection());
    QObject::connect(connection.get(), &QTcpSocket::readyRead, [&] { received += connection->readAll().size(); });
  });
  const QString toReader = "ALTER CALL 1 SET_CAPTURE_MIC PORT=\"" + QString::number(reader.serverPort()) + "\"";
  EXPECT_EQ(invoke(toReader), toReader.toStdString());
  ASSERT_TRUE(pumpUntil([&] { return received > 0; }));
  const qint64 start = received;
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 3000) {
    EXPECT_EQ(invoke("GET CALL 1 STATUS"), "CALL 1 STATUS INPROGRESS");
    RunEventLoopFor(100);
  }
  const double streamed = (received - start) / kBytesPerSecond;
  EXPECT_NEAR(streamed, clock.elapsed() / 1000.0, 0.5) << "the mic side streams at real time beside the stuck side";
  EXPECT_LT(slowestMs, 500) << "a stuck side slows the bus";

  // The reader hangs up: that side ends; asked again on a new port, it streams again.
  const std::string readerPort = QString::number(reader.serverPort()).toStdString();
  connection->abort();
  EXPECT_FALSE(bridge_->waitForTrace("^audio close 1 mic " + readerPort + " ").empty());
  reader.close();
  ASSERT_TRUE(reader.listen(QHostAddress::LocalHost));
  received = 0;
  const QString again = "ALTER CALL 1 SET_CAPTURE_MIC PORT=\"" + QString::number(reader.serverPort()) + "\"";
  EXPECT_EQ(invoke(again), again.toStdString());
  EXPECT_TRUE(pumpUntil([&] { return received > kBytesPerSecond / 2; })) << "no data on the new port";

  const QString endStuck = "ALTER CALL 1 SET_OUTPUT PORT=\"\"";
  EXPECT_EQ(invoke(endStuck), endStuck.toStdString());
  EXPECT_FALSE(bridge_->waitForTrace("^audio close 1 out " + stuckPort.toStdString() + " ").empty());
  close(stuck);
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(pumpUntil([&] { return invoke("SEARCH ACTIVECALLS") == "CALLS"; }));
  EXPECT_FALSE(bridge_->waitForTrace("^audio close 1 mic " + QString::number(reader.serverPort()).toStdString() + " ")
                   .empty());
  EXPECT_EQ(invoke("GET CALL 1 STATUS"), "CALL 1 STATUS FINISHED");
  EXPECT_FALSE(bridge_->waitForExit(0));
}

// The recorder crashes in the middle of a call: the bridge loses both connections and goes on; a recorder
// started again attaches, finds the call still active, and the next call is recorded by itself.
TEST_F(BridgeStart, ARecorderThatCrashesMidCallLeavesTheBridgeServingTheNextOne) {
  const auto first = StartSoftphoneCall();
  ASSERT_TRUE(WaitForStatus(1, "INPROGRESS"));
  ASSERT_FALSE(bridge_->waitForTrace("^audio open 1 out ").empty());
  ASSERT_FALSE(bridge_->waitForTrace("^audio open 1 mic ").empty());
  RunEventLoopFor(1000);
  const std::string crashed = recorderName_;
  recorder_.reset();  // killed, as a crash ends it
  EXPECT_FALSE(bridge_->waitForTrace("^audio close 1 out ").empty()) << "the lost connection stays open";
  EXPECT_FALSE(bridge_->waitForTrace("^audio close 1 mic ").empty()) << "the lost connection stays open";

  recorderDir_.remove();
  ASSERT_TRUE(QDir().mkpath(recorderDir_.path()));
  StartRecorder();
  EXPECT_FALSE(bridge_->waitForTrace("^reply " + RegexEscaped(recorderName_) + " CALLS 1$").empty())
      << "the call still going on is active for the new recorder";
  const auto second = StartApp("Meeting", kSecondAppHz);
  ASSERT_TRUE(WaitForStatus(2, "INPROGRESS"));
  const double seconds = PlayAndEnd(2, *second);
  CheckCall(2, kSecondAppHz, kMicHz, seconds);
  EXPECT_FALSE(bridge_->waitForExit(0));
}

// What counts as a call, and which applications the options and the configuration file leave out: each
// case starts its applications beside the bridge and compares the calls it reports by name.
struct CountCase {
  const char* label;
  QStringList bridgeArguments;
  const char* configuration;  // the text of bridge.conf; nullptr for none
  std::vector<std::pair<const char*, QStringList>> apps;  // name, arguments beyond --name
  std::set<std::string> calls;  // the names reported as calls
};

std::ostream& operator<<(std::ostream& out, const CountCase& c) { return out << c.label; }

const QStringList kTalks{"--play", "700", "--capture"};
const QStringList kTalksToo{"--play", "1600", "--capture"};

class WhatIsRecorded : public BridgeStart, public testing::WithParamInterface<CountCase> {};

TEST_P(WhatIsRecorded, TheBridgeReportsTheCallsOfTheseApplicationsAndNoOthers) {
  const CountCase& c = GetParam();
  if (c.configuration) {
    ASSERT_TRUE(QDir().mkpath(configDir_.filePath("talvanne")));
    QFile file(configDir_.filePath("talvanne/bridge.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.configuration);
  }
  StartBridge(c.bridgeArguments);
  StartRecorder();
  std::vector<std::unique_ptr<CallApp>> apps;
  for (const auto& [name, arguments] : c.apps)
    apps.push_back(std::make_unique<CallApp>(*server_, QStringList{"--name", name} << arguments));
  pumpUntil([&] { return NotifiedCalls().size() >= c.calls.size(); });
  RunEventLoopFor(1000);  // time for a call that should not be there
  std::set<std::string> reported;
  for (const auto& [id, status] : NotifiedCalls()) {
    EXPECT_EQ(status, "INPROGRESS") << "call " << id;
    reported.insert(PartnerOf(id));
  }
  EXPECT_EQ(reported, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatIsRecorded,
    testing::Values(
        CountCase{"PlayAndCaptureOrAPhoneRoleNotAMonitorOrCaptureAlone", {}, nullptr,
                  {{"Softphone", kTalks},
                   {"Intercom", {"--capture", "--role", "phone"}},
                   {"Voice memo", {"--capture"}},
                   {"Level meter", {"--play", "1600", "--capture", "--source", "speaker.monitor"}},
                   {"Radio", {"--play", "1600"}}},
                  {"Softphone", "Intercom"}},
        CountCase{"OnlyMatchesTheNameInAnyCase", {"--only", "softPHONE"}, nullptr,
                  {{"Softphone", kTalks}, {"Meeting", kTalksToo}}, {"Softphone"}},
        CountCase{"OnlyMatchesTheProgramName", {"--only", "Nothing,talvanne-test-callapp"}, nullptr,
                  {{"Softphone", kTalks}, {"Meeting", kTalksToo}}, {"Softphone", "Meeting"}},
        CountCase{"IgnoreLeavesOut", {"--ignore", "meeting"}, nullptr,
                  {{"Softphone", kTalks}, {"Meeting", kTalksToo}}, {"Softphone"}},
        CountCase{"OnlyFromTheConfiguration", {}, "only = Meeting\n",
                  {{"Softphone", kTalks}, {"Meeting", kTalksToo}}, {"Meeting"}},
        CountCase{"IgnoreFromTheConfigurationAndTheOptionAddUp", {"--ignore", "Meeting"}, "ignore = Softphone\n",
                  {{"Softphone", kTalks}, {"Meeting", kTalksToo}, {"Intercom", {"--capture", "--role", "phone"}}},
                  {"Intercom"}}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Servers, BridgeEndToEnd,
                         testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

}  // namespace
