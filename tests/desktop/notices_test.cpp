// The notices of real recordings (the simulated client, real encoders) as a real notification daemon
// (dunst, on the test's bus and X server) receives them, and the recorder where there is no daemon, where
// the daemon never answers and where the person turned notices off.
#include "desktop_peers.h"
#include "desktop_test.h"
#include "x_server.h"

#include "app/rooms.h"
#include "desktop/always_on.h"
#include "support/audio_analysis.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTreeView>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST_F(DesktopTest, ARealRecordingIsAnnouncedWhenItStartsAndWhenItEndsAndItsNoticeOpensItsFolder) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  OpenedPaths opened;
  StartRecorder();

  StartCall(7, "Anna");
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 1 && monitor.notifyCalls()[0].answeredId > 0; }))
      << monitor.text();
  const NotifyCall started = monitor.notifyCalls()[0];
  EXPECT_EQ(started.summary, "Recording Anna");
  EXPECT_EQ(started.body, "Anna · call 7");
  EXPECT_EQ(started.replacesId, 0u);
  EXPECT_EQ(started.desktopEntry, "org.talvanne.Talvanne") << "not the desktop entry that is installed";

  const auto files = AwaitBytesInBothFiles(7);
  ASSERT_EQ(files.size(), 2u);
  client->send("status 7 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 2 && monitor.notifyCalls()[1].answeredId > 0; }))
      << monitor.text();
  const NotifyCall ended = monitor.notifyCalls()[1];
  EXPECT_EQ(ended.summary, "Recorded Anna");
  EXPECT_EQ(ended.replacesId, started.answeredId) << "the end's notice takes the place of the start's";
  const std::string folder = QFileInfo(QString::fromStdString(files[0])).absolutePath().toStdString();
  EXPECT_TRUE(std::regex_match(ended.body, std::regex(R"(Anna · call 7 · 0:\d\d\nFiles in (.*): (.*), (.*))")))
      << ended.body;
  EXPECT_NE(ended.body.find("Files in " + folder + ": " + QFileInfo(QString::fromStdString(files[0])).fileName().toStdString() +
                            ", " + QFileInfo(QString::fromStdString(files[1])).fileName().toStdString()),
            std::string::npos)
      << ended.body;
  EXPECT_EQ(ended.actions, (std::vector<std::string>{"open-folder", "Open folder"})) << "dunst shows actions";
  for (const std::string& path : files) {
    std::string error;
    const auto audio = DecodeAudioFile(path, &error);
    ASSERT_TRUE(audio) << path << ": " << error;
    EXPECT_GT(audio->seconds(), 0.0) << path;
  }

  // Another client on the bus says that the person chose the action: the recorder takes it from the daemon only.
  QProcess spoof;
  spoof.start("dbus-send", {QString::fromStdString("--bus=" + bus.address()), "--type=signal",
                            "/org/freedesktop/Notifications", "org.freedesktop.Notifications.ActionInvoked",
                            QStringLiteral("uint32:%1").arg(ended.answeredId), "string:open-folder"});
  ASSERT_TRUE(spoof.waitForFinished(kWaitMs) && spoof.exitCode() == 0);

  // A person's middle click on the notice on screen: dunst invokes its one action.
  QString notice;
  ASSERT_TRUE(pumpUntil([&] { return !(notice = daemon.noticeWindow()).isEmpty(); })) << "dunst shows no notice";
  ASSERT_TRUE(RunXdotool({"mousemove", "--window", notice, "30", "10", "sleep", "0.3", "mousedown", "2", "sleep",
                          "0.12", "mouseup", "2"}));
  ASSERT_TRUE(pumpUntil([&] { return !opened.paths().empty(); })) << monitor.text();
  RunEventLoopFor(300);  // a second opening would show by now
  EXPECT_EQ(opened.paths(), std::vector<std::string>{"file://" + folder});
}

// A call the client names only once it is recorded, with a pattern by who it is with: the library renames
// its files at the end, and the end's notice and its "Open folder" name them as they are then.
TEST_F(DesktopTest, TheEndsNoticeNamesTheFilesAsTheyAreAfterTheEndsRename) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  OpenedPaths opened;
  StartRecorder(true, Client::Running, QStringLiteral("{partner}/{partner} {id}-{side}"));
  client->send("call 7 INPROGRESS ");
  client->send("audio 7 mic tone 440");
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 1; }));
  client->send("partner 7 Anna");
  RunEventLoopFor(1000);
  client->send("status 7 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 2 && monitor.notifyCalls()[1].answeredId > 0; }))
      << monitor.text();
  const std::string folder = harness.DataDir() + "Anna";
  ASSERT_TRUE(QFile::exists(QString::fromStdString(folder + "/Anna 7-mic.mp3")));
  const NotifyCall ended = monitor.notifyCalls()[1];
  EXPECT_NE(ended.body.find("Files in " + folder + ": Anna 7-mic.mp3, Anna 7-rec.mp3"), std::string::npos) << ended.body;

  QString notice;
  ASSERT_TRUE(pumpUntil([&] { return !(notice = daemon.noticeWindow()).isEmpty(); })) << "dunst shows no notice";
  ASSERT_TRUE(RunXdotool({"mousemove", "--window", notice, "30", "10", "sleep", "0.3", "mousedown", "2", "sleep",
                          "0.12", "mouseup", "2"}));
  ASSERT_TRUE(pumpUntil([&] { return !opened.paths().empty(); })) << monitor.text();
  EXPECT_EQ(opened.paths(), std::vector<std::string>{"file://" + folder});
}

// The first start of an install offers "Start at log-in" once, without waiting for an answer: a line in the
// log and a notice whose button (dunst: a middle click) turns it on, which writes the log-in entry. A later
// start offers nothing.
TEST_F(DesktopTest, AFirstStartOffersStartAtLogInOnceAndItsNoticeTurnsItOn) {
  QTemporaryDir home;
  const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
  const QString launcher = home.filePath("talvanne-start");
  {
    QFile script(launcher);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
  }
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRecorder();
  AlwaysOn::Start start;
  start.launcher = launcher;
  InstallAlwaysOn(*window, *desktop, *settings, start);
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 1 && monitor.notifyCalls()[0].answeredId > 0; }))
      << monitor.text();
  const NotifyCall offer = monitor.notifyCalls()[0];
  EXPECT_EQ(offer.summary, "Start Talvanne at every log-in?");
  EXPECT_EQ(offer.actions, (std::vector<std::string>{"start-at-login", "Start at log-in"}));
  EXPECT_EQ(harness.LogLinesContaining("Start at log-in is off"), 1);
  EXPECT_FALSE(settings->value(settings::startAtLogin));

  QString notice;
  ASSERT_TRUE(pumpUntil([&] { return !(notice = daemon.noticeWindow()).isEmpty(); })) << "dunst shows no notice";
  ASSERT_TRUE(RunXdotool({"mousemove", "--window", notice, "30", "10", "sleep", "0.3", "mousedown", "2", "sleep",
                          "0.12", "mouseup", "2"}));
  ASSERT_TRUE(pumpUntil([&] { return settings->value(settings::startAtLogin); })) << monitor.text();
  EXPECT_TRUE(pumpUntil([&] { return QFileInfo::exists(home.filePath("config/autostart/talvanne.desktop")); }));

  settings->setValue(settings::startAtLogin, false);  // turned off again, it is not offered again
  InstallAlwaysOn(*window, *desktop, *settings, start);
  RunEventLoopFor(1000);
  EXPECT_EQ(monitor.notifyCalls().size(), 1u) << monitor.text();
  EXPECT_EQ(harness.LogLinesContaining("Start at log-in is off"), 1);
  qputenv("XDG_CONFIG_HOME", previousConfig);
}

// A transcript that is ready is announced by its file, never by what was said, and its notice opens it;
// the icon's tooltip counts the calls being transcribed.
TEST_F(DesktopTest, ATranscriptReadyIsAnnouncedAndItsNoticeOpensIt) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  OpenedPaths opened;
  StartRecorder();
  desktop->setTranscribing(2);
  EXPECT_NE(desktop->statusIcon().toolTip().indexOf("transcribing 2"), -1) << desktop->statusIcon().toolTip().toStdString();
  const QString folder = QString::fromStdString(harness.DataDir());
  const QString transcript = folder + "20270103101500-7-transcript.txt";
  desktop->transcriptReady(folder + "20270103101500-7.json", "Anna", transcript);
  desktop->setTranscribing(0);
  EXPECT_EQ(desktop->statusIcon().toolTip().indexOf("transcribing"), -1);
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 1 && monitor.notifyCalls()[0].answeredId > 0; }))
      << monitor.text();
  const NotifyCall ready = monitor.notifyCalls()[0];
  EXPECT_EQ(ready.summary, "Transcript of Anna");
  EXPECT_EQ(ready.body, transcript.toStdString());
  EXPECT_EQ(ready.actions, (std::vector<std::string>{"open-transcript", "Open transcript"}));
  QString notice;
  ASSERT_TRUE(pumpUntil([&] { return !(notice = daemon.noticeWindow()).isEmpty(); })) << "dunst shows no notice";
  ASSERT_TRUE(RunXdotool({"mousemove", "--window", notice, "30", "10", "sleep", "0.3", "mousedown", "2", "sleep",
                          "0.12", "mouseup", "2"}));
  ASSERT_TRUE(pumpUntil([&] { return !opened.paths().empty(); })) << monitor.text();
  EXPECT_EQ(opened.paths(), std::vector<std::string>{"file://" + transcript.toStdString()});
}

enum class Ending { CallFinishes, DoubleClickOnTheRecording, RecorderEnds };
struct EndCase {
  const char* what;
  Ending ending;
  const char* line;  // the end notice's line that says how, "" for none
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.what; }

class EndNotice : public DesktopTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EndNotice, SaysHowTheRecordingEnded) {
  const EndCase& c = GetParam();
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRecorder();
  StartCall(7, "Anna");
  AwaitBytesInBothFiles(7);
  switch (c.ending) {
    case Ending::CallFinishes: client->send("status 7 FINISHED"); break;
    case Ending::DoubleClickOnTheRecording: {
      // A person's double click on the recording's row in the list.
      const QRect row = window->lvCalls->visualRect(window->lvCalls->model()->index(0, 1));
      const QPoint at = window->lvCalls->viewport()->mapToGlobal(row.center());
      ASSERT_TRUE(RunXdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "sleep", "0.3", "click",
                              "--repeat", "2", "--delay", "120", "1"}));
      break;
    }
    case Ending::RecorderEnds:
      // As the program ends once its window closed: the window goes, its recordings with it.
      window->close();
      harness.window.reset();
      window = nullptr;
      desktop = nullptr;
      break;
  }
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 2; })) << monitor.text();
  const NotifyCall ended = monitor.notifyCalls()[1];
  EXPECT_EQ(ended.summary, "Recorded Anna");
  const std::string firstLines = ended.body.substr(0, ended.body.find("\nFiles in "));
  EXPECT_TRUE(std::regex_match(firstLines, std::regex(std::string(R"(Anna · call 7 · 0:\d\d)") +
                                                      (*c.line ? std::string("\n") + c.line : std::string()))))
      << ended.body;
}

INSTANTIATE_TEST_SUITE_P(
    Notices, EndNotice,
    testing::Values(EndCase{"the call finishes", Ending::CallFinishes, ""},
                    EndCase{"a double click on the recording", Ending::DoubleClickOnTheRecording, "Stopped by hand\\."},
                    EndCase{"the recorder ends", Ending::RecorderEnds, "Ended as the recorder closed\\."}),
    [](const auto& info) {
      switch (info.param.ending) {
        case Ending::CallFinishes: return std::string("CallFinishes");
        case Ending::DoubleClickOnTheRecording: return std::string("DoubleClick");
        case Ending::RecorderEnds: break;
      }
      return std::string("RecorderEnds");
    });

// The recording of a call answered as it comes in starts as the client first tells of it: its notice
// names who the call is with all the same (the recorder asks before it names the files).
TEST_F(DesktopTest, ACallAnsweredAtOnceIsAnnouncedByItsName) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRecorder();
  client->send("call 9 INPROGRESS Chen");
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 1; })) << monitor.text();
  EXPECT_EQ(monitor.notifyCalls()[0].summary, "Recording Chen");
  EXPECT_EQ(monitor.notifyCalls()[0].body, "Chen · call 9");
}

struct MarkupCase {
  const char* what;
  NoticeDaemon::Program daemon;
  const char* body;  // as the daemon is sent it
};
void PrintTo(const MarkupCase& c, std::ostream* out) { *out << c.what; }

class NoticeText : public DesktopTest, public testing::WithParamInterface<MarkupCase> {};

// A name is text, never markup: where the daemon reads markup in the body, a name with "&" or "<" would
// be taken for markup, shown broken or not at all.
TEST_P(NoticeText, ANameWithMarkupCharactersIsSentAsTheDaemonShowsItLiterally) {
  NoticeDaemon daemon(bus.address(), GetParam().daemon);
  NoticeMonitor monitor(bus.address());
  StartRecorder();
  StartCall(7, "Ana & <Bo>");
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 1 && monitor.notifyCalls()[0].answeredId > 0; }))
      << monitor.text();
  EXPECT_EQ(monitor.notifyCalls()[0].summary, "Recording Ana & <Bo>") << "a summary is plain text for every daemon";
  EXPECT_EQ(monitor.notifyCalls()[0].body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, NoticeText,
    testing::Values(MarkupCase{"dunst, plain text", NoticeDaemon::Program::Dunst, "Ana & <Bo> · call 7"},
                    MarkupCase{"notification-daemon, markup", NoticeDaemon::Program::NotificationDaemon,
                               "Ana &amp; &lt;Bo&gt; · call 7"}),
    [](const auto& info) {
      return std::string(info.param.daemon == NoticeDaemon::Program::Dunst ? "Dunst" : "NotificationDaemon");
    });

// A name's direction controls (an override that shows "Eve\u202Egpj.exe" as "Eveexe.jpg") never reach a
// notice: they show as the replacement character, as in the window's lists.
TEST_F(DesktopTest, DirectionControlsInANameNeverReachTheNotice) {
  NoticeDaemon daemon(bus.address());
  NoticeMonitor monitor(bus.address());
  StartRecorder();
  client->send("call 8 RINGING Eve\u202Egpj.exe \u2067x\u2069");
  ASSERT_TRUE(pumpUntil([&] {
    return window->clbActiveCalls->count() == 1 && window->clbActiveCalls->item(0)->text().contains(QLatin1String("gpj"));
  }));
  client->send("status 8 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return monitor.notifyCalls().size() == 1; })) << monitor.text();
  EXPECT_EQ(monitor.notifyCalls()[0].summary, "Recording Eve\uFFFDgpj.exe \uFFFDx\uFFFD");
  EXPECT_EQ(monitor.notifyCalls()[0].body, "Eve\uFFFDgpj.exe \uFFFDx\uFFFD · call 8");
}

enum class Daemon { None, Frozen, FrozenThenKilled, Running };
struct QuietCase {
  const char* what;
  Daemon daemon;
  bool noticesOn;
};
void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.what; }

class QuietDesktop : public DesktopTest, public testing::WithParamInterface<QuietCase> {};

// Two calls at once, each recorded to its end with both files, the status icon following, whatever the
// notification service does: a call that waited for a daemon that never answers would wait out the bus's
// time-out (25 s) for each notice, longer than the whole run may take.
TEST_P(QuietDesktop, RecordsAndShowsItsStatusWithoutAnsweredNotices) {
  const QuietCase& c = GetParam();
  std::unique_ptr<NoticeDaemon> daemon;
  if (c.daemon != Daemon::None) daemon = std::make_unique<NoticeDaemon>(bus.address());
  NoticeMonitor monitor(bus.address());
  if (c.daemon == Daemon::Frozen || c.daemon == Daemon::FrozenThenKilled) daemon->freeze();
  QElapsedTimer run;
  run.start();
  StartRecorder(c.noticesOn);

  StartCall(7, "Anna");
  StartCall(8, "Bruno");
  ASSERT_TRUE(pumpUntil([&] { return desktop->statusIcon().toolTip() == "Talvanne: recording 2 calls"; }))
      << desktop->statusIcon().toolTip().toStdString();
  const auto anna = AwaitBytesInBothFiles(7);
  const auto bruno = AwaitBytesInBothFiles(8);
  client->send("status 7 FINISHED");
  client->send("status 8 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("finished.") == 2 && window->Calls().Count() == 0; }));
  EXPECT_EQ(desktop->statusIcon().toolTip(), "Talvanne: attached, not recording");
  std::printf("[ figure ] %s: two recordings started and ended in %lld ms\n", c.what,
              static_cast<long long>(run.elapsed()));
  // The whole run within one of the generous waits: a call that waits for the daemon's answer would take
  // the bus's time-out (25 s) for every notice. Each wait above ends on its condition, however late.
  EXPECT_LT(run.elapsed(), kWaitMs) << "the recorder waited for the notification service";
  EXPECT_EQ(harness.LogLinesContaining("Recording Call 7 via "), 1);
  EXPECT_EQ(harness.LogLinesContaining("Recording Call 8 via "), 1);

  if (!c.noticesOn) {
    RunEventLoopFor(300);  // a notice sent late would still be seen
    EXPECT_EQ(monitor.callsOf("Notify"), 0) << monitor.text();
    return;
  }
  EXPECT_TRUE(pumpUntil([&] { return monitor.callsOf("Notify") == 4; })) << monitor.text();
  if (c.daemon == Daemon::Frozen) {
    // Thawed, the daemon answers what waited, and the next recording's notice as ever.
    daemon->thaw();
    StartCall(9, "Chen");
    EXPECT_TRUE(pumpUntil([&] {
      const auto calls = monitor.notifyCalls();
      return calls.size() == 5 && calls[4].summary == "Recording Chen" && calls[4].answeredId > 0;
    })) << monitor.text();
  } else if (c.daemon == Daemon::FrozenThenKilled) {
    // Killed with our calls unanswered: they fail, and the next recording starts and is announced to nobody.
    daemon->kill();
    StartCall(9, "Chen");
    EXPECT_TRUE(pumpUntil([&] { return window->Calls().Count() == 1 && monitor.callsOf("Notify") == 5; }));
    EXPECT_EQ(desktop->statusIcon().toolTip(), "Talvanne: recording 1 call");
  }
}

INSTANTIATE_TEST_SUITE_P(Notices, QuietDesktop,
                         testing::Values(QuietCase{"no notification service", Daemon::None, true},
                                         QuietCase{"a daemon that never answers", Daemon::Frozen, true},
                                         QuietCase{"a daemon killed before it answered", Daemon::FrozenThenKilled, true},
                                         QuietCase{"notices turned off", Daemon::Running, false}),
                         [](const auto& info) {
                           switch (info.param.daemon) {
                             case Daemon::None: return std::string("NoService");
                             case Daemon::Frozen: return std::string("FrozenDaemon");
                             case Daemon::FrozenThenKilled: return std::string("KilledDaemon");
                             case Daemon::Running: break;
                           }
                           return std::string("SettingOff");
                         });

}  // namespace
