// Whether the recorder can record now, as a person meets it: the status icon's tooltip, the window's title
// and the notices of a real notification daemon (dunst), with the recorder's rooms as the program installs
// them, the simulated client on the test's bus, a folder made read-only by a real bind mount, a second
// client of the bus that holds a side of a call, and a client killed in the middle of a call and started
// again.
#include "desktop_peers.h"
#include "desktop_test.h"
#include "x_server.h"

#include "app/rooms.h"
#include "bridge_under_test.h"
#include "readiness/readiness_views.h"
#include "readiness/recording_readiness.h"
#include "support/audio_analysis.h"
#include "support/call_app.h"
#include "support/sound_server.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <functional>

namespace {

// Every state in which a call would be lost shows this soon in the icon and the title.
constexpr int kShownWithinMs = 2000;

// A second client of the bus on the call client's own terms.
class OtherClient {
 public:
  explicit OtherClient(const std::string& address)
      : connection_(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("other client"))) {}
  ~OtherClient() { QDBusConnection::disconnectFromBus(QStringLiteral("other client")); }
  std::string invoke(const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    const QDBusMessage reply = connection_.call(call, QDBus::Block, 5000);
    return reply.arguments().isEmpty() ? "bus error" : reply.arguments().first().toString().toStdString();
  }
  // Attaches and takes the call's microphone side to a port of its own.
  bool takeMicrophone(int callId) {
    if (!port_.isListening() && !port_.listen(QHostAddress::LocalHost)) return false;
    const QString take = QStringLiteral("ALTER CALL %1 SET_CAPTURE_MIC PORT=\"%2\"").arg(callId).arg(port_.serverPort());
    return invoke("NAME Other") == "OK" && invoke(take) == take.toStdString();
  }
  // A notification to the recorder, as only the call client may send it.
  void notifyRecorder(const std::string& recorder, const QString& text) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(recorder), "/com/Skype/Client",
                                                       "com.Skype.API.Client", "Notify");
    call << text;
    connection_.call(call, QDBus::Block, 5000);
  }

 private:
  QDBusConnection connection_;
  QTcpServer port_;
};

// The recorder with every room beside its window, as the program starts it.
class ReadinessTest : public DesktopTest {
 protected:
  // With the simulated client, or with what the test started on the bus before.
  void StartRooms(bool simulatedClient = true) {
    if (simulatedClient) client = std::make_unique<PhonesimProcess>(bus.address());
    settings = std::make_unique<AppSettings>(configDir.filePath("talvanne.conf"), nullptr);
    window = &harness.Start({"mp3"});
    caption = window->windowTitle().toStdString();
    rooms = InstallRooms(*window, *settings);
    desktop = rooms.desktop;
    window->show();
    sinceStart.start();
    AwaitAttached();
  }
  // No notice is given in the recorder's first seconds: a state that the test brings about counts from
  // its start only once they are over.
  void PassTheStartsQuiet() { RunEventLoopFor(int(ReadinessViews::StartQuietMs - sinceStart.elapsed()) + 200); }

  std::string Tooltip() const { return desktop->statusIcon().toolTip().toStdString(); }
  std::string Title() const { return window->windowTitle().toStdString(); }

  // The card of a recording whose mic file is at this path.
  static QJsonObject CardBeside(const std::string& micPath) {
    QString path = QString::fromStdString(micPath);
    path = path.left(path.lastIndexOf(QLatin1String("-mic."))) + QStringLiteral(".json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }

  // The recording of the call runs with the received side; the held microphone side is a log line and a
  // notice, no box. Returns the path of its mic file.
  std::string AwaitTheReceivedSideAndTheWordOnTheHeldOne(int callId, const std::string& partner, NoticeMonitor& monitor) {
    EXPECT_TRUE(pumpUntil([&] { return window->FindCallState(callId) && window->FindCallState(callId)->RecBytes() > 0; }))
        << harness.LastLogLine();
    EXPECT_EQ(harness.LogLinesContaining("The microphone side of call " + std::to_string(callId) +
                                         " is held by another client"),
              1);
    EXPECT_TRUE(pumpUntil([&] { return !NoticesOf(monitor, "Another program holds your side of " + partner).empty(); }))
        << monitor.text();
    RunEventLoopFor(2000);
    EXPECT_TRUE(harness.reports.empty()) << harness.reports[0].message.toStdString();
    const TCallState* record = window->FindCallState(callId);
    return record ? record->Mic.file->Path() : std::string();
  }

  // The other client lets the microphone side of the call go: the recorder has it within the 5 s re-check.
  void FreeTheHeldMicrophone(OtherClient& other, int callId) {
    const QString release = QStringLiteral("ALTER CALL %1 SET_CAPTURE_MIC PORT=\"\"").arg(callId);
    ASSERT_EQ(other.invoke(release), release.toStdString());
    QElapsedTimer freed;
    freed.start();
    ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(callId)->MicBytes() > 0; }, 8000)) << harness.LastLogLine();
    EXPECT_LE(freed.elapsed(), 5500) << "the side is had again at the 5 s re-check at the latest";
    std::printf("the freed side was recorded %lld ms after it was let go\n", static_cast<long long>(freed.elapsed()));
  }

  // The microphone side, had late, began after the received side; its file is silent up to then and
  // as long as the other.
  void CheckTheLateMicrophone(const std::string& micPath, double micHz) {
    const QJsonObject card = CardBeside(micPath);
    const QJsonObject began = card.value("began").toObject();
    ASSERT_TRUE(began.value("mic").isDouble() && began.value("rec").isDouble()) << QJsonDocument(card).toJson().toStdString();
    EXPECT_LT(began.value("rec").toDouble(), 1000);
    EXPECT_GT(began.value("mic").toDouble(), 1500) << "the mic side began when it was had";
    std::string recPath = micPath;
    recPath.replace(recPath.rfind("-mic."), 5, "-rec.");
    const auto mic = DecodeAudioFile(micPath);
    const auto rec = DecodeAudioFile(recPath);
    ASSERT_TRUE(mic && rec);
    const std::pair<char, double> tones[] = {{'m', micHz}};
    const std::string timeline = ToneTimeline(*mic, tones);
    EXPECT_NEAR(mic->seconds(), rec->seconds(), 0.4) << "the files stay aligned";
    EXPECT_GT(ToneSeconds(*mic, micHz), 1.5) << timeline;
    EXPECT_EQ(timeline.substr(0, 15), std::string(15, '.')) << "silence while the other client held it";
    const std::size_t firstTone = timeline.find('m');
    ASSERT_NE(firstTone, std::string::npos) << timeline;
    EXPECT_NEAR(firstTone / 10.0, began.value("mic").toDouble() / 1000.0, 0.4) << timeline;
  }

  std::string caption;
  Rooms rooms{};
  QElapsedTimer sinceStart;
};

// A read-only bind mount of a folder over itself, for the life of the object (the tests run as root,
// whom file modes do not stop).
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::string& folder) : folder_(folder) {
    mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    readOnly_ = mounted_ &&
                ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyMount() { lift(); }
  bool ok() const { return readOnly_; }
  void lift() {
    if (std::exchange(mounted_, false)) ::umount2(folder_.c_str(), MNT_DETACH);
  }

 private:
  std::string folder_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

enum class Cause { NoSoundServer, ClientKilled, ReadOnlyFolder };
struct StateCase {
  const char* what;
  Cause cause;
  const char* problem;  // as the tooltip and the title give it, after "cannot record: "
};
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.what; }

class LastingState : public ReadinessTest, public testing::WithParamInterface<StateCase> {
 protected:
  void BringAbout(Cause cause) {
    switch (cause) {
      case Cause::NoSoundServer: client->send("notify TALVANNE_STATE NO_SOUND_SERVER"); break;
      case Cause::ClientKilled: client->kill(); break;
      case Cause::ReadOnlyFolder:
        mount = std::make_unique<ReadOnlyMount>(harness.DataDir());
        ASSERT_TRUE(mount->ok()) << "a read-only bind mount: " << std::strerror(errno);
        break;
    }
  }
  void Undo(Cause cause) {
    switch (cause) {
      case Cause::NoSoundServer: client->send("notify TALVANNE_STATE READY"); break;
      case Cause::ClientKilled: StartClient(); break;
      case Cause::ReadOnlyFolder: mount->lift(); break;
    }
  }
  std::unique_ptr<ReadOnlyMount> mount;
};

// Each state in which a call would be lost shows at once in the icon and the title, and as a notice once
// it has lasted 3 s; the notice that it records again takes that notice's place.
TEST_P(LastingState, ShowsInTheIconTheTitleAndOneNoticeAndSaysWhenItRecordsAgain) {
  const StateCase& c = GetParam();
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRooms();
  EXPECT_EQ(Tooltip(), "Talvanne: attached, not recording");
  PassTheStartsQuiet();
  EXPECT_TRUE(monitor.notifyCalls().empty()) << monitor.text();

  BringAbout(c.cause);
  QElapsedTimer since;
  since.start();
  const std::string problem = c.problem;
  ASSERT_TRUE(pumpUntil([&] { return Tooltip().find("Talvanne: cannot record: " + problem) == 0; },
                        kShownWithinMs))
      << Tooltip();
  const qint64 shownAfter = since.elapsed();
  since.restart();
  const std::string suffix = " \u2014 not recording: " + problem;
  EXPECT_EQ(Title().substr(0, caption.size() + suffix.size()), caption + suffix) << "the designed caption, then why";
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Talvanne is not recording").size() == 1; }, 8000))
      << monitor.text();
  const qint64 noticeAfter = since.elapsed();
  EXPECT_GE(noticeAfter, ReadinessViews::LastingMs - 300) << "only a state that lasted";
  EXPECT_LE(noticeAfter, ReadinessViews::LastingMs + 2000) << "within 2 s of lasting";
  const NotifyCall cannot = NoticesOf(monitor, "Talvanne is not recording")[0];
  EXPECT_NE(cannot.body.find(problem), std::string::npos) << cannot.body;
  std::printf("%s: shown in the icon after %lld ms, its notice %lld ms later\n", c.what,
              static_cast<long long>(shownAfter), static_cast<long long>(noticeAfter));

  RunEventLoopFor(3000);
  EXPECT_EQ(NoticesOf(monitor, "Talvanne is not recording").size(), 1u) << "once per change";

  Undo(c.cause);
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Talvanne records again").size() == 1; },
                        kShownWithinMs + 8000))
      << monitor.text();
  EXPECT_EQ(NoticesOf(monitor, "Talvanne records again")[0].replacesId, std::uint32_t(cannot.answeredId));
  EXPECT_EQ(Tooltip(), "Talvanne: attached, not recording");
  EXPECT_EQ(Title(), caption);

  // And it records.
  StartCall(7, "Anna");
  EXPECT_EQ(AwaitBytesInBothFiles(7).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Readiness, LastingState,
    testing::Values(StateCase{"the client has no sound server", Cause::NoSoundServer, "no sound server"},
                    StateCase{"the client is killed", Cause::ClientKilled, "the call client went away"},
                    StateCase{"the folder is made read-only", Cause::ReadOnlyFolder, "the recordings folder"}),
    [](const auto& info) {
      switch (info.param.cause) {
        case Cause::NoSoundServer: return std::string("NoSoundServer");
        case Cause::ClientKilled: return std::string("ClientKilled");
        case Cause::ReadOnlyFolder: break;
      }
      return std::string("ReadOnlyFolder");
    });

// A state that passes within 3 s (a bridge started again at once, the sound server's first moments) shows
// in the icon while it lasts and gives no notice.
TEST_F(ReadinessTest, AStateThatPassesWithinThreeSecondsGivesNoNotice) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRooms();
  PassTheStartsQuiet();
  client->send("notify TALVANNE_STATE NO_SOUND_SERVER");
  ASSERT_TRUE(pumpUntil([&] { return Tooltip() == "Talvanne: cannot record: no sound server"; })) << Tooltip();
  RunEventLoopFor(1500);
  client->send("notify TALVANNE_STATE READY");
  ASSERT_TRUE(pumpUntil([&] { return Tooltip() == "Talvanne: attached, not recording"; })) << Tooltip();
  RunEventLoopFor(ReadinessViews::LastingMs + 1000);
  EXPECT_TRUE(monitor.notifyCalls().empty()) << monitor.text();
  // A malformed state word changes nothing, nor does the word of another program than the client.
  client->send("notify TALVANNE_STATE no sound\tserver");
  const std::string reply = client->waitForTrace("^reply \\S+ PROTOCOL 7$");
  OtherClient other(bus.address());
  other.notifyRecorder(reply.substr(6, reply.find(' ', 6) - 6), QStringLiteral("TALVANNE_STATE NO_SOUND_SERVER"));
  RunEventLoopFor(300);
  EXPECT_EQ(Tooltip(), "Talvanne: attached, not recording");
}

// Paused, a call that goes into progress is listed and not recorded, "Record Checked" records it; switched
// back, the next call is recorded by itself.
TEST_F(ReadinessTest, PausedACallIsListedNotRecordedAndRecordCheckedStillRecordsIt) {
  NoticeDaemon daemon(bus.address());
  StartRooms();
  desktop->pauseEntry().trigger();
  EXPECT_TRUE(desktop->pauseEntry().isChecked());
  EXPECT_EQ(Tooltip(), "Talvanne: paused, calls are not recorded by themselves");
  EXPECT_EQ(Title(), caption + " \u2014 paused: calls are not recorded by themselves");

  StartCall(7, "Anna");
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Call 7 in progress, not recorded: recording is paused") == 1; }))
      << harness.LastLogLine();
  RunEventLoopFor(500);
  EXPECT_EQ(window->FindCallState(7), nullptr);
  ASSERT_EQ(window->clbActiveCalls->count(), 1);
  window->clbActiveCalls->item(0)->setCheckState(Qt::Checked);
  QTest::mouseClick(window->btnRecordSelected, Qt::LeftButton);
  EXPECT_NE(window->FindCallState(7), nullptr) << "Record Checked records while paused";
  EXPECT_EQ(AwaitBytesInBothFiles(7).size(), 2u);

  desktop->pauseEntry().trigger();
  EXPECT_EQ(Title(), caption);
  StartCall(8, "Bruno");
  EXPECT_TRUE(pumpUntil([&] { return window->FindCallState(8) != nullptr; })) << harness.LastLogLine();
  EXPECT_TRUE(harness.reports.empty());
}

// A call the recording path could not record (no file name worked) is a notice and a mark on the icon
// until the next recording starts.
TEST_F(ReadinessTest, ACallThatCouldNotBeRecordedIsANoticeAndShowsInTheIconUntilTheNextRecording) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRooms();
  emit window->Events().recordingNotStarted(7, QStringLiteral("Anna"), QStringLiteral("Cannot create file x: Not a directory"));
  EXPECT_EQ(Tooltip(), "Talvanne: the call with Anna could not be recorded: Cannot create file x: Not a directory");
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Not recorded: Anna").size() == 1; })) << monitor.text();
  EXPECT_EQ(NoticesOf(monitor, "Not recorded: Anna")[0].body, "Call 7 could not be recorded: Cannot create file x: Not a directory");
  StartCall(8, "Bruno");
  ASSERT_TRUE(pumpUntil([&] { return Tooltip() == "Talvanne: recording 1 call"; })) << Tooltip();
}

// Another program holds the microphone side when the call goes into progress: the recorder still takes
// the received side, says so in the log and a notice (no box), and once that program lets the side go it
// has it within the 5 s re-check; the mic file begins with silence up to then, as long as the other, and
// the card says when each side began.
// The client's answer to the recorder asking for the freed side again, at once or after the side's
// sound has begun to come (a slow client): the silence before it is there either way.
struct HeldSideCase {
  const char* name;
  const char* replyDelay;  // the simulated client's reply-delay, in seconds
};
void PrintTo(const HeldSideCase& c, std::ostream* out) { *out << c.name; }
class HeldSide : public ReadinessTest, public testing::WithParamInterface<HeldSideCase> {};

TEST_P(HeldSide, ASideHeldByAnotherClientIsAskedAgainAndRecordedFromWhenItIsFree) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRooms();
  OtherClient other(bus.address());
  client->send("call 7 RINGING Anna");
  client->send("audio 7 mic tone 440");
  client->send("audio 7 out tone 880");
  ASSERT_TRUE(pumpUntil([&] { return window->clbActiveCalls->count() == 1; }));
  ASSERT_TRUE(other.takeMicrophone(7));
  client->send("status 7 INPROGRESS");

  const std::string micPath = AwaitTheReceivedSideAndTheWordOnTheHeldOne(7, "Anna", monitor);
  ASSERT_FALSE(micPath.empty());

  client->send(std::string("reply-delay ") + GetParam().replyDelay);
  FreeTheHeldMicrophone(other, 7);
  RunEventLoopFor(2000);
  client->send("status 7 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(7) == nullptr; }));
  EXPECT_TRUE(harness.reports.empty());
  CheckTheLateMicrophone(micPath, 440);
}

INSTANTIATE_TEST_SUITE_P(Readiness, HeldSide,
                         testing::Values(HeldSideCase{"RepliedAtOnce", "0"}, HeldSideCase{"RepliedLate", "0.5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client is killed in the middle of a call and started again with the call still going on: the call
// is recorded on, as a new recording whose card names the one that was cut.
TEST_F(ReadinessTest, ACallStillGoingOnWhenTheClientIsBackIsRecordedAsARecordingThatFollowsTheCutOne) {
  StartRooms();
  StartCall(7, "Anna");
  ASSERT_EQ(AwaitBytesInBothFiles(7).size(), 2u);
  const std::string firstMic = window->FindCallState(7)->Mic.file->Path();
  client->kill();
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Attatchment status: Not Available") == 1; }));
  RunEventLoopFor(1100);  // a new name of the recording's files

  client = std::make_unique<PhonesimProcess>(bus.address(), QStringList{});
  client->send("call 7 INPROGRESS Anna");
  client->send("audio 7 mic tone 440");
  client->send("audio 7 out tone 880");
  ASSERT_TRUE(pumpUntil([&] {
    const TCallState* record = window->FindCallState(7);
    return record && record->Mic.file->Path() != firstMic && record->MicBytes() > 0;
  })) << harness.LastLogLine();
  const std::string secondMic = window->FindCallState(7)->Mic.file->Path();
  EXPECT_EQ(window->Calls().Count(), 1);
  client->send("status 7 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(7) == nullptr; }));

  QString firstBase = QFileInfo(QString::fromStdString(firstMic)).fileName();
  firstBase = firstBase.left(firstBase.lastIndexOf(QLatin1String("-mic.")));
  ASSERT_TRUE(pumpUntil([&] { return CardBeside(firstMic).value("ended").toString() == "client lost"; }))
      << QJsonDocument(CardBeside(firstMic)).toJson().toStdString();
  ASSERT_TRUE(pumpUntil([&] { return CardBeside(secondMic).value("ended").toString() == "finished"; }));
  EXPECT_EQ(CardBeside(secondMic).value("follows").toString(), firstBase);
  EXPECT_FALSE(CardBeside(firstMic).contains("follows"));
  EXPECT_TRUE(harness.reports.empty());
}

// The desktop bridge on a real sound server, with a softphone whose microphone hears 1100 Hz and which
// plays 700 Hz.
class WithTheBridge : public ReadinessTest, public testing::WithParamInterface<SoundServerKind> {
 protected:
  void SetUp() override {
    server = std::make_unique<SoundServer>(GetParam());
    feed = std::make_unique<CallApp>(*server, QStringList{"--name", "Mic feed", "--play", "1100", "--sink",
                                                          SoundServer::kMicFeed});
    StartBridge();
  }
  void StartBridge() {
    // As the launcher starts it: this test process is the recorder it attaches without asking.
    client = std::make_unique<BridgeProcess>(bus.address(), QStringList{}, server->clientEnvironment());
  }
  std::unique_ptr<SoundServer> server;
  std::unique_ptr<CallApp> feed;
};

// Killed with SIGKILL between calls, the icon, the title and a notice say so; killed in the middle of a
// call and started again at once (as the launcher does), the call that goes on is recorded on as a new
// recording that follows the cut one, and the moment without a bridge gives no notice.
TEST_P(WithTheBridge, KilledBetweenCallsItShowsAndMidCallTheCallIsRecordedOnAfterTheRestart) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRooms(false);
  PassTheStartsQuiet();

  client->kill();
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(pumpUntil([&] { return Tooltip() == "Talvanne: cannot record: the call client went away"; }, 2000))
      << Tooltip();
  EXPECT_EQ(Title(), caption + " \u2014 not recording: the call client went away");
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Talvanne is not recording").size() == 1; }, 6000))
      << monitor.text();
  EXPECT_LE(since.elapsed(), ReadinessViews::LastingMs + 2000);
  StartBridge();
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Talvanne records again").size() == 1; })) << monitor.text();
  EXPECT_EQ(Title(), caption);

  auto app = std::make_unique<CallApp>(*server, QStringList{"--name", "Softphone", "--play", "700", "--capture"});
  ASSERT_TRUE(pumpUntil([&] {
    const TCallState* record = window->FindCallState(1);
    return record && record->MicBytes() > 0 && record->RecBytes() > 0;
  })) << harness.LastLogLine();
  RunEventLoopFor(1500);
  const std::string firstMic = window->FindCallState(1)->Mic.file->Path();
  client->kill();
  RunEventLoopFor(300);
  StartBridge();
  ASSERT_TRUE(pumpUntil([&] {
    const TCallState* record = window->FindCallState(1);
    return record && record->Mic.file->Path() != firstMic && record->MicBytes() > 0 && record->RecBytes() > 0;
  })) << harness.LastLogLine();
  const std::string secondMic = window->FindCallState(1)->Mic.file->Path();
  RunEventLoopFor(2500);
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(1) == nullptr; })) << harness.LastLogLine();

  QString firstBase = QFileInfo(QString::fromStdString(firstMic)).fileName();
  firstBase = firstBase.left(firstBase.lastIndexOf(QLatin1String("-mic.")));
  ASSERT_TRUE(pumpUntil([&] { return CardBeside(secondMic).value("ended").toString() == "finished"; }));
  EXPECT_EQ(CardBeside(secondMic).value("follows").toString(), firstBase);
  EXPECT_EQ(CardBeside(firstMic).value("ended").toString(), "client lost");
  std::string secondRec = secondMic;
  secondRec.replace(secondRec.rfind("-mic."), 5, "-rec.");
  for (const auto& [path, hz] : {std::pair{secondMic, 1100.0}, std::pair{secondRec, 700.0}}) {
    const auto audio = DecodeAudioFile(path);
    ASSERT_TRUE(audio) << path;
    EXPECT_GT(ToneSeconds(*audio, hz), 1.5) << path;
  }
  EXPECT_EQ(NoticesOf(monitor, "Talvanne is not recording").size(), 1u) << "the restart at once made none";
  EXPECT_TRUE(harness.reports.empty());
}

// Paused, a call is left to the person; another program takes its microphone side first; "Record
// Checked" records the received side at once with no box, and the microphone side from the moment that
// program lets it go, its file silent up to there and as long as the other.
TEST_P(WithTheBridge, ASideAnotherProgramHoldsIsRecordedOnceItIsFreeWithSilenceBefore) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRooms(false);
  desktop->pauseEntry().trigger();
  OtherClient other(bus.address());
  const auto app = std::make_unique<CallApp>(*server, QStringList{"--name", "Softphone", "--play", "700", "--capture"});
  ASSERT_TRUE(pumpUntil([&] { return window->clbActiveCalls->count() == 1; })) << harness.LastLogLine();
  ASSERT_TRUE(other.takeMicrophone(1));
  window->clbActiveCalls->item(0)->setCheckState(Qt::Checked);
  QTest::mouseClick(window->btnRecordSelected, Qt::LeftButton);
  const std::string micPath = AwaitTheReceivedSideAndTheWordOnTheHeldOne(1, "Softphone", monitor);
  ASSERT_FALSE(micPath.empty());

  FreeTheHeldMicrophone(other, 1);
  RunEventLoopFor(2500);
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(1) == nullptr; })) << harness.LastLogLine();
  EXPECT_TRUE(harness.reports.empty()) << harness.reports[0].message.toStdString();
  CheckTheLateMicrophone(micPath, 1100);
}

// No sound server at all (none runs, the one named answers nowhere): the bridge's word shows in the icon
// and the title as soon as the recorder attaches, and in one notice once the start's quiet is over; a
// sound server that starts then is "records again", and a call app's call is recorded.
TEST_P(WithTheBridge, WithNoSoundServerAtAllItSaysSoAndRecordsOnceOneStarts) {
  client.reset();
  feed.reset();
  server->kill();
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartBridge();
  QElapsedTimer sinceRecorderStart;  // begins before the recorder's own clock
  sinceRecorderStart.start();
  StartRooms(false);
  QElapsedTimer sinceAttached;
  sinceAttached.start();
  const std::string problem = "no sound server";
  ASSERT_TRUE(pumpUntil([&] { return Tooltip().find("Talvanne: cannot record: " + problem) == 0; }, 2000)) << Tooltip();
  const qint64 shownAfter = sinceAttached.elapsed();
  EXPECT_EQ(Title(), caption + " \u2014 not recording: " + problem);
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Talvanne is not recording").size() == 1; },
                        ReadinessViews::StartQuietMs + 4000))
      << monitor.text();
  const qint64 noticeAfter = sinceRecorderStart.elapsed();
  EXPECT_GE(noticeAfter, ReadinessViews::StartQuietMs) << "none in the start's quiet";
  EXPECT_LE(noticeAfter, ReadinessViews::StartQuietMs + 2000) << "within 2 s once it may be given";
  EXPECT_NE(NoticesOf(monitor, "Talvanne is not recording")[0].body.find(problem), std::string::npos);
  RunEventLoopFor(2000);
  EXPECT_EQ(NoticesOf(monitor, "Talvanne is not recording").size(), 1u) << "once per change";
  EXPECT_EQ(Tooltip().find("Talvanne: cannot record: " + problem), 0u) << Tooltip();

  server->start();
  QElapsedTimer sinceServer;
  sinceServer.start();
  feed = std::make_unique<CallApp>(*server, QStringList{"--name", "Mic feed", "--play", "1100", "--sink",
                                                        SoundServer::kMicFeed});
  ASSERT_TRUE(pumpUntil([&] { return NoticesOf(monitor, "Talvanne records again").size() == 1; })) << monitor.text();
  const qint64 againAfter = sinceServer.elapsed();
  EXPECT_EQ(Tooltip(), "Talvanne: attached, not recording");
  EXPECT_EQ(Title(), caption);
  std::printf("no sound server: shown %lld ms after the attach, its notice %lld ms after the start; "
              "\"records again\" %lld ms after the server started\n",
              static_cast<long long>(shownAfter), static_cast<long long>(noticeAfter),
              static_cast<long long>(againAfter));

  const auto app = std::make_unique<CallApp>(*server, QStringList{"--name", "Softphone", "--play", "700", "--capture"});
  const std::vector<std::string> files = AwaitBytesInBothFiles(1);
  ASSERT_EQ(files.size(), 2u) << harness.LastLogLine();
  RunEventLoopFor(2500);
  ASSERT_TRUE(app->command("stop-capture"));
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(1) == nullptr; })) << harness.LastLogLine();
  for (const std::string& path : files) {
    const auto audio = DecodeAudioFile(path);
    ASSERT_TRUE(audio) << path;
    EXPECT_GT(ToneSeconds(*audio, path.find("-mic.") != std::string::npos ? 1100.0 : 700.0), 2.0) << path;
  }
  EXPECT_TRUE(harness.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Readiness, WithTheBridge, testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

}  // namespace
