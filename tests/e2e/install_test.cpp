// The install a user keeps: tools/install.sh puts the program into a portable folder, with a desktop entry,
// an icon and a launcher; the launcher starts the program from that folder, also through a link.

#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "program_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Runs the install script into `folder` with `home` as the user's home; returns its exit code.
int RunInstall(const QString& home, const QString& folder, std::string* output) {
  QProcess install;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("TALVANNE_BUILD_DIR", TALVANNE_BIN_DIR "/..");  // install what this build made
  install.setProcessEnvironment(env);
  install.setProcessChannelMode(QProcess::MergedChannels);
  install.start("bash", {TALVANNE_SOURCE_DIR "/tools/install.sh", folder});
  if (!install.waitForFinished(120000)) return -1;
  *output = install.readAll().toStdString();
  return install.exitStatus() == QProcess::NormalExit ? install.exitCode() : -1;
}

std::string ReadText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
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
                                 home.filePath(".local/bin/talvanne")})
    EXPECT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  EXPECT_TRUE(QFileInfo::exists(folder + "/demo/demo.scenario"));
  EXPECT_TRUE(QFileInfo::exists(home.filePath(".local/share/icons/hicolor/scalable/apps/talvanne.svg")));
  const std::string entry = ReadText(home.filePath(".local/share/applications/talvanne.desktop"));
  EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"" + folder.toStdString() + "/bin/talvanne-start\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=talvanne\n"), std::string::npos) << entry;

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

}  // namespace
