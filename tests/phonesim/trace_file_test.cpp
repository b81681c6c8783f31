// The simulated client's trace in a file of its own (--trace), as run.sh starts it: a recorder's endless
// list queries become counts, and the file stays bounded however much happens.

#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/prctl.h>

namespace {

constexpr qint64 kMaxTraceBytes = 1024 * 1024;

class TraceFileOfTheClient : public testing::Test {
 protected:
  void SetUp() override {
    client_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    client_.start(TALVANNE_BIN_DIR "/talvanne-phonesim", {"--trace", path_});
    ASSERT_TRUE(pumpUntil([&] { return Text().rfind("ready ", 0) == 0; })) << "no ready line in " << path_.toStdString();
    connection_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "trace-file-test"));
    ASSERT_EQ(Invoke("NAME Talvanne"), "OK");
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus("trace-file-test");
    client_.write("quit\n");
    if (!client_.waitForFinished(5000)) client_.kill();
  }
  std::string Invoke(const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    const QDBusMessage reply = connection_->call(call, QDBus::Block, kWaitMs);
    return reply.arguments().isEmpty() ? reply.errorMessage().toStdString() : reply.arguments().first().toString().toStdString();
  }
  std::string Text(const QString& suffix = QString()) {
    QFile file(path_ + suffix);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
  }

  PrivateBus bus_;
  QTemporaryDir dir_;
  QString path_ = dir_.filePath("phonesim-trace.txt");
  QProcess client_;
  std::unique_ptr<QDBusConnection> connection_;
};

TEST_F(TraceFileOfTheClient, AThousandIdenticalQueriesAreOneLineOfTheirCount) {
  int noCalls = 0;
  for (; noCalls < 1000; ++noCalls) ASSERT_EQ(Invoke("SEARCH ACTIVECALLS"), "CALLS");
  client_.write("call 5 RINGING Anna\n");
  ASSERT_TRUE(pumpUntil([&] {
    const std::string reply = Invoke("SEARCH ACTIVECALLS");
    noCalls += reply == "CALLS";
    return reply == "CALLS 5";
  }));
  const std::string text = Text();
  EXPECT_NE(text.find("command :1.1 SEARCH ACTIVECALLS\nreply :1.1 CALLS\nrepeated :1.1 " + std::to_string(noCalls - 1) +
                      " SEARCH ACTIVECALLS\n"),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("reply :1.1 CALLS 5\n"), std::string::npos);
  std::printf("[ figure ] the trace after %d list queries and one change: %zu bytes\n", noCalls + 1, text.size());
}

TEST_F(TraceFileOfTheClient, StaysWithinTwoFilesOf1MiBUnderAFloodOfDistinctCommands) {
  // Commands of about 1 KB that the trace keeps whole, until the file has been rotated twice.
  const QString padding(900, u'x');
  const auto command = [&](int n) { return QStringLiteral("GET CALL %1 STATUS %2").arg(n).arg(padding); };
  int sent = 0;
  int rotations = 0;
  for (qint64 last = 0; rotations < 2; last = FileSize(path_.toStdString())) {
    ASSERT_EQ(Invoke(command(++sent)), "ERROR 11 Invalid call id");
    rotations += FileSize(path_.toStdString()) < last;
    ASSERT_LT(sent, 10000) << "never rotated";
  }
  EXPECT_LE(FileSize(path_.toStdString()), kMaxTraceBytes);
  EXPECT_LE(FileSize((path_ + ".1").toStdString()), kMaxTraceBytes);
  EXPECT_EQ(FileSize((path_ + ".2").toStdString()), -1);
  // The newest lines are the last commands, whole.
  const std::string text = Text();
  EXPECT_NE(text.find("command :1.1 " + command(sent).toStdString() + "\nreply :1.1 ERROR 11 Invalid call id\n"),
            std::string::npos);
  const std::string older = Text(".1");
  EXPECT_TRUE(older.rfind("command :1.1 GET CALL ", 0) == 0 || older.rfind("reply :1.1 ERROR 11 ", 0) == 0)
      << "the older file begins with a whole line: " << older.substr(0, 80);
  std::printf("[ figure ] %d distinct commands: trace %lld bytes, older trace %lld bytes\n", sent,
              static_cast<long long>(FileSize(path_.toStdString())), static_cast<long long>(FileSize((path_ + ".1").toStdString())));
}

}  // namespace
