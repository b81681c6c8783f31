// The install a user keeps: tools/install.sh puts the program into a portable folder, with a desktop entry,
// an icon and a launcher; the launcher starts the program from that folder, also through a link.

#include "support/phonesim_process.h"
#include "support/call_app.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "program_process.h"
#include "support/signal_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <tuple>
#include <utility>

namespace {

std::string ReadText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Writes the settings file of `home`'s user (under .config) with this text; true when it could.
bool WriteSettings(const QTemporaryDir& home, const QByteArray& text) {
  QFile conf(home.filePath(".config/talvanne/talvanne.conf"));
  return QDir().mkpath(home.filePath(".config/talvanne")) && conf.open(QIODevice::WriteOnly) &&
         conf.write(text) == text.size();
}

// The files the launcher listed at its end, each on its own line after the list's heading.
std::string EndList(const std::string& output) {
  return output.substr(std::min(output.find("Recorded in this run"), output.size()));
}

TEST(Install, PortableFolderWithDesktopEntryIconAndALauncherThatFindsTheFolder) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // A blank in the folder's name, as a user's may have.
  const QString folder = home.filePath("my programs/talvanne");
  std::string output;
  ASSERT_EQ(RunInstall(home.path(), folder, &output), 0) << output;

  for (const QString& program : {folder + "/bin/talvanne", folder + "/bin/talvanne-bridge",
                                 folder + "/bin/talvanne-phonesim", folder + "/bin/talvanne-start",
                                 folder + "/bin/talvanne-transcriber",
                                 home.filePath(".local/bin/talvanne")})
    EXPECT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  EXPECT_TRUE(QFileInfo::exists(folder + "/demo/demo.scenario"));
  EXPECT_TRUE(QFileInfo::exists(home.filePath(".local/share/icons/hicolor/scalable/apps/talvanne.svg")));
  const std::string entry = ReadText(home.filePath(".local/share/applications/org.talvanne.Talvanne.desktop"));
  EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"" + folder.toStdString() + "/bin/talvanne-start\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=talvanne\n"), std::string::npos) << entry;
  // Its two actions, each with the program quoted as in the entry's own Exec.
  EXPECT_NE(entry.find("\nActions=record-mp3;play-demo;\n"), std::string::npos) << entry;
  for (const auto& [action, name, argument] :
       {std::tuple{"record-mp3", "Record as MP3", "mp3"}, std::tuple{"play-demo", "Play the demo", "--demo"}}) {
    EXPECT_NE(entry.find(std::string("\n[Desktop Action ") + action + "]\nName=" + name + "\nExec=\"" +
                         folder.toStdString() + "/bin/talvanne-start\" " + argument + "\n"),
              std::string::npos)
        << entry;
  }

  // Installing again replaces the program and keeps what was recorded.
  const QString recording = folder + "/bin/files/20240101120000-7-mic.ogg";
  {
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("recorded");
  }
  ASSERT_EQ(RunInstall(home.path(), folder, &output), 0) << output;
  EXPECT_EQ(ReadText(recording), "recorded");

  // Started through a link to the launcher, on a bus without a call client, the program makes its data
  // directory beside the installed program file.
  ASSERT_TRUE(QDir(folder + "/bin/files").removeRecursively());
  const QString link = home.filePath("talvanne-link");
  ASSERT_TRUE(QFile::link(home.filePath(".local/bin/talvanne"), link));
  PrivateBus bus;
  ProgramProcess recorder(link, {}, bus.address());
  EXPECT_TRUE(pumpUntil([&] { return QFileInfo(folder + "/bin/files").isDir() || !recorder.running(); }, 30000));
  EXPECT_TRUE(QFileInfo(folder + "/bin/files").isDir()) << recorder.output();
  EXPECT_TRUE(recorder.running()) << recorder.output();
  // Beside it a call client that the launcher started (the bridge, waiting where no sound server
  // answers), which ends when the window closes.
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "install-test");
  const auto clientOnBus = [&] { return connection.interface()->isServiceRegistered("com.Skype.API").value(); };
  EXPECT_TRUE(pumpUntil(clientOnBus, 10000)) << recorder.output();
  EXPECT_TRUE(recorder.terminate());
  EXPECT_TRUE(pumpUntil([&] { return !clientOnBus(); }, 10000)) << "the launcher left its call client running";
}

// Ends a process of this test's at the end of its scope (one that gio started, not a child of the test).
struct EndsAtScopeEnd {
  qint64 pid = 0;
  ~EndsAtScopeEnd() {
    SignalProcess(pid, SIGTERM);
  }
};

// Started from the menu (the desktop entry, through gio) while the sound server is not there yet, as at
// a log-in where it is still starting: never the demo. The bridge runs and the window is told that it
// waits; once the server comes, a call app's call is recorded, and nothing else.
TEST(Install, TheDesktopEntryWithoutASoundServerWaitsForItAndRecordsTheCallsThatFollowNeverTheDemo) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath("talvanne");
  std::string output;
  ASSERT_EQ(RunInstall(home.path(), folder, &output), 0) << output;
  SoundServer server(SoundServerKind::PulseAudio);
  server.kill();  // its socket's place is known, nothing answers there yet

  PrivateBus bus;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& entry : server.clientEnvironment()) env.insert(entry.section('=', 0, 0), entry.section('=', 1));
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
  env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // What the launcher writes goes where a session keeps it (a journal, ~/.xsession-errors): a file here.
  const QString sessionLog = home.filePath("session.log");
  QProcess gio;
  gio.setProcessEnvironment(env);
  gio.setStandardOutputFile(sessionLog);
  gio.setStandardErrorFile(sessionLog, QIODevice::Append);
  gio.start("gio", {"launch", home.filePath(".local/share/applications/org.talvanne.Talvanne.desktop")});
  ASSERT_TRUE(gio.waitForFinished(kWaitMs));
  ASSERT_EQ(gio.exitCode(), 0) << ReadText(sessionLog);

  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "menu-test");
  const auto ownerPid = [&](const char* name) -> qint64 {
    const QDBusReply<uint> pid = connection.interface()->servicePid(QString::fromLatin1(name));
    return pid.isValid() ? pid.value() : 0;
  };
  EndsAtScopeEnd recorder;
  ASSERT_TRUE(pumpUntil([&] { return (recorder.pid = ownerPid("org.talvanne.Recorder")) > 0; })) << "no recorder:\n" << ReadText(sessionLog);
  qint64 clientPid = 0;
  ASSERT_TRUE(pumpUntil([&] { return (clientPid = ownerPid("com.Skype.API")) > 0; })) << "no call client";
  EXPECT_EQ(ReadText(QStringLiteral("/proc/%1/comm").arg(clientPid)), "talvanne-bridge\n");
  const QString trace = folder + "/run/bridge-trace.txt";
  EXPECT_TRUE(pumpUntil([&] {
    return ReadText(trace).find(" TALVANNE_LOG Waiting for the sound server\u2026") != std::string::npos;
  })) << ReadText(trace);
  EXPECT_FALSE(QFileInfo::exists(folder + "/run/phonesim-trace.txt")) << "the demo was started";

  server.start();
  {
    CallApp app(server, {"--name", "Softphone", "--play", "700", "--capture"});
    ASSERT_TRUE(pumpUntil([&] { return ReadText(trace).find(" CALL 1 STATUS INPROGRESS") != std::string::npos; }))
        << ReadText(trace);
    ASSERT_TRUE(pumpUntil([&] { return ReadText(trace).find("audio open 1 mic ") != std::string::npos; }));
    RunEventLoopFor(1000);
  }  // the app quits: its call finishes and its recording stops
  ASSERT_TRUE(pumpUntil([&] { return ReadText(trace).find(" CALL 1 STATUS FINISHED") != std::string::npos; }));
  QStringList files;
  ASSERT_TRUE(pumpUntil([&] {
    files = QDir(folder + "/bin/files").entryList({QStringLiteral("*.ogg")}, QDir::Files, QDir::Name);
    return files.size() == 2 && QFileInfo(folder + "/bin/files/" + files[0]).size() > 0 &&
           QFileInfo(folder + "/bin/files/" + files[1]).size() > 0;
  })) << files.join(' ').toStdString();
  EXPECT_TRUE(files[0].endsWith("-1-mic.ogg") && files[1].endsWith("-1-rec.ogg")) << files.join(' ').toStdString();

  ASSERT_GT(recorder.pid, 0);
  ASSERT_TRUE(SignalProcess(std::exchange(recorder.pid, 0), SIGTERM));
  EXPECT_TRUE(pumpUntil([&] { return ownerPid("com.Skype.API") == 0; })) << "the launcher left the bridge running";
  EXPECT_FALSE(QFileInfo::exists(folder + "/run/phonesim-trace.txt")) << "the demo was started";
  QDBusConnection::disconnectFromBus("menu-test");
}

// The launcher answers --help and --version as the recorder does, starting nothing: no bus, no bridge,
// no display needed.
TEST(Install, TheLaunchersHelpAndVersionStartNothing) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath("talvanne");
  std::string output;
  ASSERT_EQ(RunInstall(home.path(), folder, &output), 0) << output;
  for (const auto& [argument, firstLine] : {std::pair{"--help", "usage: talvanne [--demo] [--hidden] [mp3|ogg]"},
                                           std::pair{"--version", "talvanne 1.0"}}) {
    QProcess launcher;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("DISPLAY", ":1999");  // none there
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    launcher.setProcessEnvironment(env);
    launcher.start(home.filePath(".local/bin/talvanne"), {argument});
    ASSERT_TRUE(launcher.waitForFinished(kWaitMs));
    EXPECT_EQ(launcher.exitCode(), 0) << argument;
    const std::string out = launcher.readAllStandardOutput().toStdString();
    EXPECT_EQ(out.substr(0, out.find('\n')), firstLine) << out;
    EXPECT_EQ(launcher.readAllStandardError().toStdString(), "") << argument;
  }
  EXPECT_FALSE(QFileInfo::exists(folder + "/run")) << "the launcher started something";
}

// The demo, asked for (the launcher's --demo, the entry's "Play the demo"): the recorder is told that its
// calls are the demo's, so that its title and log say it, and records them into the demo's own folder
// (here into sub-folders, by the name pattern), never among real calls; the launcher lists them at the
// end. A second start meanwhile changes nothing and says only that a recorder runs.
TEST(Install, TheDemoThroughTheLauncherTellsTheRecorderItIsTheDemoAndASecondStartEndsAlone) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath("talvanne");
  std::string output;
  ASSERT_EQ(RunInstall(home.path(), folder, &output), 0) << output;
  ASSERT_TRUE(WriteSettings(home, "[recordings]\nnamePattern={partner}/{id}-{side}\n"));
  const QStringList homeEnvironment{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.filePath(".config"),
                                "XDG_DATA_HOME=" + home.filePath(".local/share")};
  PrivateBus bus;
  ProgramProcess launcher(home.filePath(".local/bin/talvanne"), {"--demo"}, bus.address(), homeEnvironment);
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "demo-test");
  qint64 recorder = 0;
  ASSERT_TRUE(pumpUntil([&] {
    const QDBusReply<uint> pid = connection.interface()->servicePid("org.talvanne.Recorder");
    return pid.isValid() && (recorder = pid.value()) > 0;
  })) << launcher.output();
  const QByteArray environment = QByteArray::fromStdString(ReadText(QStringLiteral("/proc/%1/environ").arg(recorder)));
  EXPECT_TRUE(environment.split('\0').contains("TALVANNE_DEMO=1"));
  EXPECT_TRUE(QFileInfo::exists(folder + "/run/phonesim-trace.txt")) << launcher.output();

  // A second start through the launcher ends with status 1 and its message, and stops nothing of the first.
  ProgramProcess second(home.filePath(".local/bin/talvanne"), {}, bus.address(), homeEnvironment);
  ASSERT_TRUE(second.waitForExit()) << second.output();
  EXPECT_EQ(second.exitCode(), 1) << second.output();
  EXPECT_NE(second.output().find("Talvanne is already running in this session"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("A call client owns"), std::string::npos) << second.output();
  EXPECT_TRUE(connection.interface()->isServiceRegistered("com.Skype.API").value()) << "the first one's client";
  EXPECT_TRUE(launcher.running());

  // Call 102 goes into progress by itself, a few seconds in.
  const QString demoFolder = home.filePath(".local/share/talvanne/demo");
  const QString mic = demoFolder + "/Chen Wei/102-mic.ogg";
  ASSERT_TRUE(pumpUntil([&] { return QFileInfo(mic).size() > 0; }, 30000)) << launcher.output();
  ASSERT_TRUE(pumpUntil([&] { return ReadText(demoFolder + "/Chen Wei/102.json").find("\"demo\": true") != std::string::npos; }))
      << ReadText(demoFolder + "/Chen Wei/102.json");
  EXPECT_TRUE(launcher.terminate());
  EXPECT_FALSE(QFileInfo::exists(folder + "/bin/files/Chen Wei")) << "the demo recorded among real calls";
  const std::string listed = launcher.output();
  const std::string list = EndList(listed);
  EXPECT_NE(list.find("  " + mic.toStdString() + "\n"), std::string::npos) << listed;
  EXPECT_NE(list.find("  " + demoFolder.toStdString() + "/Chen Wei/102-rec.ogg\n"), std::string::npos) << listed;
  QDBusConnection::disconnectFromBus("demo-test");
}

// The launcher's list at the end: the files of the run in the folder chosen in the settings and its
// sub-folders (made by the name pattern), also a call that ended before a second start came and went.
TEST(Install, TheLauncherListsTheRunsFilesInTheChosenFolderAndItsSubFolders) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath("talvanne");
  std::string output;
  ASSERT_EQ(RunInstall(home.path(), folder, &output), 0) << output;
  ASSERT_TRUE(WriteSettings(home, "[recordings]\nfolder=Calls\nnamePattern={partner}/{id}-{side}\n"));
  const QStringList homeEnvironment{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.filePath(".config")};
  PrivateBus bus;
  PhonesimProcess client(bus.address());
  ProgramProcess launcher(home.filePath(".local/bin/talvanne"), {}, bus.address(), homeEnvironment);
  ASSERT_FALSE(client.waitForTrace("^command \\S+ NAME Talvanne$").empty()) << launcher.output();
  client.send("call 9 INPROGRESS Anna");
  client.send("audio 9 mic tone 440");
  client.send("wait 1");
  client.send("status 9 FINISHED");
  const QString card = home.filePath("Calls/Anna/9.json");
  ASSERT_TRUE(pumpUntil([&] { return ReadText(card).find("\"ended\": \"finished\"") != std::string::npos; }))
      << launcher.output();
  RunEventLoopFor(1100);  // the second start comes in a later second than the files' last change
  ProgramProcess second(home.filePath(".local/bin/talvanne"), {}, bus.address(), homeEnvironment);
  ASSERT_TRUE(second.waitForExit()) << second.output();
  EXPECT_TRUE(launcher.terminate());
  const std::string listed = launcher.output();
  const std::string list = EndList(listed);
  for (const char* file : {"Calls/Anna/9-mic.ogg", "Calls/Anna/9-rec.ogg", "Calls/Anna/9.json"})
    EXPECT_NE(list.find("  " + home.filePath(file).toStdString() + "\n"), std::string::npos) << listed;
}

}  // namespace
