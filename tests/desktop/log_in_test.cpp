// The recorder always on, as a log-in meets it: the autostart entry the recorder wrote, run by a real
// runner of autostart entries (dex) on the test's X server with a tray host that comes late, starts it
// --hidden, and a call is recorded with no window ever shown; a start from the menu then shows the hidden
// window; the end of the session (SIGTERM, the display gone) stops the recordings with their files whole.
// And the whole log-in with the installed recorder, the desktop bridge and a real sound server.
#include "desktop_peers.h"
#include "x_server.h"

#include "program_process.h"
#include "support/audio_analysis.h"
#include "support/call_app.h"
#include "support/installed_program.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "support/signal_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <tuple>
#include <vector>

namespace {

constexpr double kBytesPerSecond = 16000 * 2;
constexpr int kCallId = 41;

// The recorder's own window (its title the caption ending in " - R1", then why it cannot record if it
// cannot), not its icon's: the ids of those on screen.
QString ShownRecorderWindows(const QByteArray& display) {
  QProcess search;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromLatin1(display));
  search.setProcessEnvironment(env);
  search.start("xdotool", {"search", "--onlyvisible", "--name", " - R1( |$)"});
  search.waitForFinished(kWaitMs);
  return QString::fromLatin1(search.readAllStandardOutput()).trimmed();
}

std::string ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// A person's session: a home with "Start at log-in" on in the recorder's settings, the session's bus,
// and what the session runs.
class LogInSession : public testing::Test {
 protected:
  LogInSession() {
    QDir().mkpath(home_.filePath("config/talvanne"));
    QDir().mkpath(home_.filePath("xdg"));
    QFile conf(home_.filePath("config/talvanne/talvanne.conf"));
    conf.open(QIODevice::WriteOnly);
    conf.write("[desktop]\nstartAtLogin=true\n[recordings]\nfolder=" + calls().toUtf8() + "\n");
    conf.close();
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_.address()));
    environment_.insert("XDG_CONFIG_HOME", home_.filePath("config"));
    environment_.insert("XDG_CONFIG_DIRS", home_.filePath("xdg"));  // no entries of the system's
    environment_.insert("QT_QPA_PLATFORM", "xcb");
    environment_.remove("TALVANNE_LAUNCHER");
    connection_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "log-in-test"));
  }
  ~LogInSession() override {
    SignalProcess(recorderPid(), SIGKILL);
    connection_.reset();
    QDBusConnection::disconnectFromBus("log-in-test");
  }

  QString calls() const { return home_.filePath("calls"); }
  QString entryFile() const { return home_.filePath("config/autostart/talvanne.desktop"); }

  // Runs a program of the session to its end (the first start by hand, dex, a second start); its output.
  // That goes to a file, as a session's does (a journal, ~/.xsession-errors): what the program started
  // goes on writing there after it ended.
  struct Ended {
    bool ended = false;
    int exitCode = -1;
    std::string output;
  };
  Ended Run(const QString& program, const QStringList& arguments, int timeoutMs,
            const std::function<void()>& meanwhile = {}) {
    const QString log = home_.filePath(QStringLiteral("session-%1.log").arg(++runs_));
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.setStandardOutputFile(log);
    process.setStandardErrorFile(log, QIODevice::Append);
    process.start(program, arguments);
    Ended run;
    run.ended = process.waitForStarted(kWaitMs) && pumpUntil([&] {
      if (meanwhile) meanwhile();
      return process.state() == QProcess::NotRunning;
    }, timeoutMs);
    if (!run.ended) {
      process.kill();
      process.waitForFinished();
    }
    if (process.exitStatus() == QProcess::NormalExit) run.exitCode = process.exitCode();
    run.output = ReadAll(log);
    return run;
  }

  // The recorder that holds its bus name; 0: none.
  qint64 recorderPid() const {
    if (!connection_) return 0;
    const QDBusReply<uint> pid = connection_->interface()->servicePid("org.talvanne.Recorder");
    return pid.isValid() ? pid.value() : 0;
  }

  NoNotificationActivation noActivation_;  // before the bus, which reads it as it starts
  PrivateBus bus_;
  QTemporaryDir home_;
  QString bin_;  // where the launcher is
  QProcessEnvironment environment_;
  std::unique_ptr<QDBusConnection> connection_;
  int runs_ = 0;
};

// With the simulated client on the session's bus.
class LogInTest : public LogInSession {
 protected:
  LogInTest() {
    // An installed recorder as a package lays it out, the launcher apart from the programs it starts
    // (TALVANNE_BIN_DIR), in a folder whose name a desktop entry must quote.
    bin_ = home_.filePath("my programs/bin");
    programs_ = home_.filePath("my programs/libexec");
    QDir().mkpath(bin_);
    QDir().mkpath(programs_);
    QFile::copy(TALVANNE_BIN_DIR "/talvanne", programs_ + "/talvanne");
    QFile::copy(TALVANNE_SOURCE_DIR "/tools/talvanne-start.sh", bin_ + "/talvanne-start");
    environment_.insert("TALVANNE_BIN_DIR", programs_);
  }

  // A call in progress with a tone on each side, until both of its connections are open.
  void StartCall() {
    const std::string id = std::to_string(kCallId);
    client_.send("call " + id + " RINGING Ada");
    client_.send("audio " + id + " mic tone 600");
    client_.send("audio " + id + " out tone 1500");
    client_.send("status " + id + " INPROGRESS");
    ASSERT_FALSE(client_.waitForTrace("^audio open " + id + " mic ").empty());
    ASSERT_FALSE(client_.waitForTrace("^audio open " + id + " out ").empty());
  }

  // Once the recorder has ended with the call running: each file decodes to its side's tone for as long
  // as that side was sent, to its end.
  void ExpectWholeFiles() {
    const std::string id = std::to_string(kCallId);
    for (const auto& [side, file, hz] : {std::tuple{"mic", "mic", 600.0}, std::tuple{"out", "rec", 1500.0}}) {
      const std::string close = client_.waitForTrace(std::string("^audio close ") + id + " " + side + " ");
      ASSERT_FALSE(close.empty()) << side << " was not closed";
      const double sent = std::stod(close.substr(close.rfind(' ') + 1)) / kBytesPerSecond;
      const QStringList names = QDir(calls()).entryList({QStringLiteral("*-%1-%2.ogg").arg(kCallId).arg(file)}, QDir::Files);
      ASSERT_EQ(names.size(), 1) << QDir(calls()).entryList().join(", ").toStdString();
      std::string error;
      const auto audio = DecodeAudioFile(QDir(calls()).filePath(names.first()).toStdString(), &error);
      ASSERT_TRUE(audio) << error;
      EXPECT_NEAR(DominantFrequency(*audio), hz, 10) << file;
      EXPECT_NEAR(audio->seconds(), sent, 0.3) << file << ": not whole to its end";
    }
    QFile card(QDir(calls()).filePath(QDir(calls()).entryList({QStringLiteral("*-%1.json").arg(kCallId)}).value(0)));
    ASSERT_TRUE(card.open(QIODevice::ReadOnly));
    EXPECT_NE(card.readAll().indexOf("\"ended\": \"recorder ended\""), -1);
  }

  QString programs_;
  PhonesimProcess client_{bus_.address()};
};

TEST_F(LogInTest, TheLogInEntryStartsItHiddenItRecordsWithNoWindowAndAStartByHandShowsTheWindow) {
  RequireProgram("dex");
  // A first start by hand, with "Start at log-in" on: the recorder writes the entry.
  const Ended first = Run(bin_ + "/talvanne-start", {}, kWaitMs, [&] {
    if (QFileInfo::exists(entryFile())) SignalProcess(recorderPid(), SIGTERM);
  });
  ASSERT_TRUE(first.ended) << first.output;
  ASSERT_TRUE(QFileInfo::exists(entryFile())) << first.output;
  EXPECT_NE(ReadAll(entryFile()).find("\nTryExec=" + bin_.toStdString() + "/talvanne-start\n"), std::string::npos)
      << ReadAll(entryFile());
  ASSERT_TRUE(pumpUntil([&] { return recorderPid() == 0; }));

  // The log-in: dex runs the session's autostart entries; the panel with its tray comes a second later.
  QElapsedTimer sinceLogIn;
  sinceLogIn.start();
  const Ended dex = Run("dex", {"--autostart", "--environment", "Test"}, kWaitMs);
  ASSERT_TRUE(dex.ended && dex.exitCode == 0) << dex.output;
  RunEventLoopFor(1000);
  TrayHost tray;
  ASSERT_TRUE(pumpUntil([&] { return recorderPid() > 0; })) << ReadAll(home_.filePath("session-2.log"));
  ASSERT_FALSE(client_.waitForTrace("^command \\S+ NAME Talvanne$").empty()) << "the recorder did not attach";
  StartCall();
  // Past the time the recorder waits for a tray before it shows its window minimized.
  RunEventLoopFor(std::max<qint64>(0, 7000 - sinceLogIn.elapsed()));
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "a window was shown";
  ASSERT_EQ(QDir(calls()).entryList({QStringLiteral("*-%1-mic.ogg").arg(kCallId)}, QDir::Files).size(), 1);

  // Another log-in's start meanwhile ends and leaves the window hidden; a start from the menu shows the
  // window, and ends at once, with no box.
  const qint64 hidden = recorderPid();
  const Ended again = Run(bin_ + "/talvanne-start", {"--hidden"}, 4000);
  ASSERT_TRUE(again.ended) << "the second start did not end by itself";
  EXPECT_EQ(again.exitCode, 1) << again.output;
  EXPECT_NE(again.output.find("Talvanne is already running in this session, and this start ends."), std::string::npos)
      << again.output;
  RunEventLoopFor(500);
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "a hidden start showed the window";
  const Ended second = Run(bin_ + "/talvanne-start", {}, 4000);
  ASSERT_TRUE(second.ended) << "the second start did not end by itself";
  EXPECT_EQ(second.exitCode, 1) << second.output;
  EXPECT_NE(second.output.find("Talvanne is already running in this session: its window is shown"), std::string::npos)
      << second.output;
  EXPECT_TRUE(pumpUntil([&] { return !ShownRecorderWindows(qgetenv("DISPLAY")).isEmpty(); })) << "the window did not show";
  EXPECT_EQ(recorderPid(), hidden);

  // The session ends: SIGTERM mid-recording, though it keeps running with its window closed.
  ASSERT_GT(hidden, 0);
  ASSERT_TRUE(SignalProcess(hidden, SIGTERM));
  EXPECT_TRUE(pumpUntil([&] { return recorderPid() == 0; })) << "SIGTERM did not end it";
  ExpectWholeFiles();
}

// Started --hidden where no tray comes: the window is shown minimized after a few seconds, so that the
// recorder never runs with no way back to it.
TEST_F(LogInTest, WithNoTrayTheHiddenStartShowsItsWindowMinimized) {
  QProcess recorder;
  recorder.setProcessEnvironment(environment_);
  recorder.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  recorder.start(programs_ + "/talvanne", {"--hidden"});
  ASSERT_TRUE(pumpUntil([&] { return recorderPid() > 0; }));
  RunEventLoopFor(2000);
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "shown before the tray had its time";
  QString window;
  ASSERT_TRUE(pumpUntil([&] { return !(window = ShownRecorderWindows(qgetenv("DISPLAY"))).isEmpty(); }, 10000));
  QProcess xprop;
  xprop.start("xprop", {"-id", window, "WM_HINTS"});
  xprop.waitForFinished(kWaitMs);
  EXPECT_NE(xprop.readAllStandardOutput().indexOf("Initial state is Iconic"), -1) << "not minimized";
  recorder.terminate();
  EXPECT_TRUE(recorder.waitForFinished(kWaitMs));
}

// The display goes away mid-recording (the X server ends with the session): the recorder ends, its
// recordings stopped as at every end, their files whole and their cards complete.
TEST_F(LogInTest, ALostDisplayEndsTheRecorderWithItsFilesWhole) {
  auto display = std::make_unique<XServer>();
  environment_.insert("DISPLAY", QString::fromLatin1(display->display()));
  QProcess recorder;
  recorder.setProcessEnvironment(environment_);
  recorder.setProcessChannelMode(QProcess::MergedChannels);
  recorder.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  recorder.start(programs_ + "/talvanne", {});
  ASSERT_FALSE(client_.waitForTrace("^command \\S+ NAME Talvanne$").empty()) << "the recorder did not attach";
  StartCall();
  RunEventLoopFor(1500);
  display.reset();
  ASSERT_TRUE(pumpUntil([&] { return recorder.state() == QProcess::NotRunning; })) << "it did not end";
  ExpectWholeFiles();
}

// A log-in on a desktop with a real sound server: the recorder as tools/install.sh installs it, openbox
// managing the screen, the tray a second late; the launcher that the log-in entry names starts the desktop
// bridge beside the hidden recorder. A call app's calls are recorded with no window ever shown, and the
// bridge killed between calls is back within 5 s with the next call recorded.
class LogInWithTheBridge : public LogInSession, public testing::WithParamInterface<SoundServerKind> {
 protected:
  static constexpr double kAppHz = 700;  // what the call app plays: the received side
  static constexpr double kMicHz = 1100;  // what its microphone hears

  void SetUp() override {
    RequireProgram("dex");
    RequireProgram("openbox");
    server_ = std::make_unique<SoundServer>(GetParam());
    StartTheMicFeed();
    for (const QString& entry : server_->clientEnvironment())
      environment_.insert(entry.section('=', 0, 0), entry.section('=', 1));
    environment_.insert("HOME", home_.path());
    std::string output;
    ASSERT_EQ(RunInstall(home_.path(), home_.filePath("my programs/talvanne"), &output), 0) << output;
    bin_ = home_.filePath("my programs/talvanne/bin");
    QProcess::execute("xprop", {"-root", "-remove", "_NET_WORKAREA"});  // a window manager before left it
    windowManager_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    windowManager_.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(windowManager_.waitForStarted(kWaitMs) &&
                pumpUntil([&] { return HasWorkArea() || windowManager_.state() == QProcess::NotRunning; }) &&
                windowManager_.state() == QProcess::Running)
        << "openbox did not start";
  }
  ~LogInWithTheBridge() override {
    // What dex started is no child of the test's: the recorder's end ends the launcher and its bridge.
    SignalProcess(recorderPid(), SIGTERM);
    pumpUntil([&] { return bridgePid() == 0; }, 10000);
    SignalProcess(bridgePid(), SIGKILL);
    windowManager_.terminate();
    windowManager_.waitForFinished(5000);
  }

  // A first start by hand, with "Start at log-in" on: the recorder writes its log-in entry, then that
  // session ends.
  void WriteTheLogInEntry() {
    const Ended first = Run(bin_ + "/talvanne-start", {}, kWaitMs, [&] {
      if (QFileInfo::exists(entryFile())) SignalProcess(recorderPid(), SIGTERM);
    });
    ASSERT_TRUE(first.ended) << first.output;
    ASSERT_TRUE(pumpUntil([&] { return recorderPid() == 0 && bridgePid() == 0; })) << first.output;
    QFile::remove(bin_ + "/../run/bridge-trace.txt");  // the next start's trace counts the attaches from its own
  }
  // The log-in, from `sinceLogIn` on: dex runs the session's autostart entries, the tray comes a second
  // later. How long after the log-in the recorder attached to the bridge; -1: it did not.
  qint64 LogIn(QElapsedTimer& sinceLogIn) {
    sinceLogIn.start();
    const Ended dex = Run("dex", {"--autostart", "--environment", "Test"}, kWaitMs);
    EXPECT_TRUE(dex.ended && dex.exitCode == 0) << dex.output;
    qint64 attachedAfter = -1;
    const auto attached = [&] {
      if (attachedAfter < 0 && Attaches() == 1) attachedAfter = sinceLogIn.elapsed();
      return attachedAfter >= 0;
    };
    pumpUntil(attached, 1000);
    RunEventLoopFor(int(std::max<qint64>(0, 1000 - sinceLogIn.elapsed())));
    tray_ = std::make_unique<TrayHost>();
    pumpUntil(attached);
    return attachedAfter;
  }

  // What the microphone hears, played into its feed.
  void StartTheMicFeed() {
    feed_ = std::make_unique<CallApp>(*server_, QStringList{"--name", "Mic feed", "--play", QString::number(kMicHz),
                                                            "--sink", SoundServer::kMicFeed});
  }
  static bool HasWorkArea() {
    QProcess xprop;
    xprop.start("xprop", {"-root", "_NET_WORKAREA"});
    xprop.waitForFinished(kWaitMs);
    return xprop.readAllStandardOutput().contains("= ");
  }
  qint64 bridgePid() const {
    const QDBusReply<uint> pid = connection_->interface()->servicePid("com.Skype.API");
    return pid.isValid() ? pid.value() : 0;
  }
  // How often a recorder has attached to a bridge the launcher started, from the bridges' trace.
  int Attaches() const {
    QFile trace(bin_ + "/../run/bridge-trace.txt");
    if (!trace.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> lines = trace.readAll().split('\n');
    return int(std::count_if(lines.begin(), lines.end(), [](const QByteArray& line) {
      return line.startsWith("reply ") && line.endsWith(" PROTOCOL 7");
    }));
  }
  // The newest file of a side ("mic" or "rec") of a call of this id, once it holds audio; its path.
  QString NewestFile(int callId, const char* part) const {
    const QFileInfoList files = QDir(calls()).entryInfoList({QStringLiteral("*-%1-%2.ogg").arg(callId).arg(part)},
                                                            QDir::Files, QDir::Time);
    return files.isEmpty() || files.first().size() == 0 ? QString() : files.first().filePath();
  }

  // A call of the call app, played for a while and ended; true when both its files hold audio within 5 s
  // of the call's start, then each its own tone for about as long as the call. How long the files took.
  std::optional<qint64> RecordACall(const QString& previousMic) {
    QElapsedTimer sinceCall;
    sinceCall.start();
    CallApp app(*server_, {"--name", "Softphone", "--play", QString::number(kAppHz), "--capture"});
    const bool recorded = pumpUntil([&] {
      const QString mic = NewestFile(1, "mic");
      return !mic.isEmpty() && mic != previousMic && !NewestFile(1, "rec").isEmpty();
    }, 5000);
    const qint64 recordedAfter = sinceCall.elapsed();
    EXPECT_TRUE(recorded) << "the call was not recorded within 5 s: "
                          << QDir(calls()).entryList().join(", ").toStdString();
    if (!recorded) return std::nullopt;
    RunEventLoopFor(2500);
    EXPECT_TRUE(app.command("stop-capture"));
    EXPECT_TRUE(pumpUntil([&] { return ChildProcessCount(recorderPid()) == 0; })) << "its encoders still run";
    for (const auto& [part, hz] : {std::pair{"mic", kMicHz}, std::pair{"rec", kAppHz}}) {
      std::string error;
      const auto audio = DecodeAudioFile(NewestFile(1, part).toStdString(), &error);
      EXPECT_TRUE(audio) << part << ": " << error;
      if (!audio) continue;
      EXPECT_GT(ToneShare(*audio, hz), 0.9) << part;
      EXPECT_GT(ToneSeconds(*audio, hz), 2.0) << part;
    }
    return recordedAfter;
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<CallApp> feed_;
  QProcess windowManager_;
  std::unique_ptr<TrayHost> tray_;
};

TEST_P(LogInWithTheBridge, EveryCallIsRecordedWithNoWindowAndTheBridgeKilledIsBackForTheNextCall) {
  WriteTheLogInEntry();
  QElapsedTimer sinceLogIn;
  const qint64 readyAfter = LogIn(sinceLogIn);
  ASSERT_GE(readyAfter, 0) << ReadAll(home_.filePath("session-2.log"));
  const std::optional<qint64> firstCall = RecordACall({});
  ASSERT_TRUE(firstCall);
  std::printf("the recorder attached to the bridge %.2f s after the log-in; the first call's files held audio "
              "%.2f s after the call app started\n",
              readyAfter / 1000.0, *firstCall / 1000.0);
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "a window was shown";

  // Mid-day, between calls, the bridge is killed.
  const QString firstMic = NewestFile(1, "mic");
  const qint64 killed = bridgePid();
  // 0 (no owner) would be a kill of the test's whole process group, ctest and the run with it.
  ASSERT_GT(killed, 0) << "no bridge owns com.Skype.API";
  ASSERT_TRUE(SignalProcess(killed, SIGKILL));
  QElapsedTimer sinceKill;
  sinceKill.start();
  EXPECT_TRUE(pumpUntil([&] { return Attaches() == 2 && bridgePid() != killed; }, 5000))
      << "the bridge was not back with the recorder attached within 5 s:\n" << ReadAll(home_.filePath("session-2.log"));
  std::printf("the bridge killed was back with the recorder attached %.2f s after the kill\n",
              sinceKill.elapsed() / 1000.0);
  ASSERT_TRUE(RecordACall(firstMic)) << ReadAll(home_.filePath("session-2.log"));
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "a window was shown";
}

// The sound server comes two seconds after the log-in, as one that the session starts beside the
// recorder: the bridge waits for it, those first seconds give no notice, and the first call is recorded.
TEST_P(LogInWithTheBridge, ASoundServerThatComesAfterTheLogInGivesNoNoticeAndTheFirstCallIsRecorded) {
  feed_.reset();
  server_->kill();
  WriteTheLogInEntry();
  NoticeDaemon daemon(bus_.address());
  NoticeMonitor monitor(bus_.address());
  QElapsedTimer sinceLogIn;
  ASSERT_GE(LogIn(sinceLogIn), 0) << ReadAll(home_.filePath("session-2.log"));
  RunEventLoopFor(int(std::max<qint64>(0, 2000 - sinceLogIn.elapsed())));
  server_->start();
  StartTheMicFeed();
  ASSERT_TRUE(RecordACall({})) << ReadAll(home_.filePath("session-2.log"));
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "a window was shown";
  EXPECT_TRUE(NoticesOf(monitor, "Talvanne is not recording").empty()) << monitor.text();
}

// The recorder crashes mid-day: the launcher starts it again, hidden as it was, with a bridge that knows the
// new recorder (nobody is asked to allow it); a notice says calls were lost meanwhile, the next is recorded.
TEST_P(LogInWithTheBridge, ARecorderThatCrashesIsStartedAgainAndTheNextCallIsRecorded) {
  WriteTheLogInEntry();
  NoticeDaemon daemon(bus_.address());
  NoticeMonitor monitor(bus_.address());
  QElapsedTimer sinceLogIn;
  ASSERT_GE(LogIn(sinceLogIn), 0) << ReadAll(home_.filePath("session-2.log"));
  const qint64 crashed = recorderPid();
  ASSERT_TRUE(SignalProcess(crashed, SIGSEGV));
  QElapsedTimer sinceCrash;
  sinceCrash.start();
  ASSERT_TRUE(pumpUntil([&] {
    const qint64 now = recorderPid();
    return now > 0 && now != crashed && Attaches() == 2;
  }, 5000)) << "no recorder back and attached within 5 s:\n" << ReadAll(home_.filePath("session-2.log"));
  std::printf("the recorder that crashed was back, attached to a new bridge, %.2f s after the crash\n",
              sinceCrash.elapsed() / 1000.0);
  ASSERT_TRUE(pumpUntil([&] { return !NoticesOf(monitor, "Talvanne was started again").empty(); })) << monitor.text();
  EXPECT_NE(NoticesOf(monitor, "Talvanne was started again")[0].body.find("(SIGSEGV)"), std::string::npos)
      << monitor.text();
  ASSERT_TRUE(RecordACall({})) << ReadAll(home_.filePath("session-2.log"));
  EXPECT_EQ(ShownRecorderWindows(qgetenv("DISPLAY")), QString()) << "a window was shown";
  const std::vector<NotifyCall> notices = monitor.notifyCalls();
  EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                          [](const NotifyCall& notice) { return notice.summary.rfind("Allow ", 0) == 0; }),
            0)
      << "the new recorder was a stranger to the bridge: " << monitor.text();
}

INSTANTIATE_TEST_SUITE_P(Servers, LogInWithTheBridge,
                         testing::Values(SoundServerKind::PulseAudio, SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(SoundServerName(info.param)); });

}  // namespace
