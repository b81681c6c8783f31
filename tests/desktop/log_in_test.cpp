// The recorder always on, as a log-in meets it: the autostart entry the recorder wrote, run by a real
// runner of autostart entries (dex) on the test's X server with a tray host that comes late, starts it
// --hidden, and a call is recorded with no window ever shown; a start from the menu then shows the hidden
// window; the end of the session (SIGTERM, the display gone) stops the recordings with their files whole.
#include "desktop_peers.h"
#include "x_server.h"

#include "support/audio_analysis.h"
#include "support/installed_program.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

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
#include <string>
#include <sys/prctl.h>
#include <tuple>

namespace {

constexpr double kBytesPerSecond = 16000 * 2;
constexpr int kCallId = 41;

// The recorder's own window (its title ends in " - R1"), not its icon's: the ids of those on screen.
QString ShownRecorderWindows(const QByteArray& display) {
  QProcess search;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromLatin1(display));
  search.setProcessEnvironment(env);
  search.start("xdotool", {"search", "--onlyvisible", "--name", " - R1$"});
  search.waitForFinished(kWaitMs);
  return QString::fromLatin1(search.readAllStandardOutput()).trimmed();
}

std::string ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

class LogInTest : public testing::Test {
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
    environment_.insert("TALVANNE_BIN_DIR", programs_);
    environment_.remove("TALVANNE_LAUNCHER");
    connection_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "log-in-test"));
  }
  ~LogInTest() override {
    if (const qint64 pid = recorderPid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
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

  NoNotificationActivation noActivation_;  // before the bus, which reads it as it starts
  PrivateBus bus_;
  QTemporaryDir home_;
  QString bin_;
  QString programs_;
  QProcessEnvironment environment_;
  std::unique_ptr<QDBusConnection> connection_;
  PhonesimProcess client_{bus_.address()};
  int runs_ = 0;
};

TEST_F(LogInTest, TheLogInEntryStartsItHiddenItRecordsWithNoWindowAndAStartByHandShowsTheWindow) {
  RequireProgram("dex");
  // A first start by hand, with "Start at log-in" on: the recorder writes the entry.
  const Ended first = Run(bin_ + "/talvanne-start", {}, kWaitMs, [&] {
    if (QFileInfo::exists(entryFile()) && recorderPid() > 0) ::kill(static_cast<pid_t>(recorderPid()), SIGTERM);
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
  ASSERT_EQ(::kill(static_cast<pid_t>(hidden), SIGTERM), 0);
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

}  // namespace
