// The window with the real client component while the user's call client is not attached: its list
// timer keeps asking for the active calls, and that is no error to report.

#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "standin_client.h"

#include "skype/skype.h"
#include "ui/main_window.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <iostream>
#include <vector>

namespace {

constexpr int WaitMs = 30'000;
constexpr int TicksToWatch = 15;  // one and a half seconds of the 100 ms list timer

class WindowWithRealClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(programDir.isValid());
    TStartOptions options;
    options.programFile = programDir.filePath("talvanne");
    options.createSkype = [](QObject* owner) -> std::unique_ptr<ISkype> { return std::make_unique<TSkype>(owner); };
    options.reportError = [this](const QString&, const QString& message) { reports.push_back(message.toStdString()); };
    window = std::make_unique<TfmTalvanne>(std::move(options));
    // Connected after the window's own handler, so a counted tick has been handled.
    QObject::connect(window->trmListUpdate, &QTimer::timeout, [this] { ++ticks; });
  }

  // Lets the window run as long as the given number of ticks of the 100 ms list timer take. The timer
  // itself waits while there is no recording and no change of the calls.
  void watchTicks(int count) {
    const int before = ticks;
    RunEventLoopFor(count * 100);
    std::cout << "[ figure ] " << ticks - before << " ticks of the list timer in " << count * 100 << " ms\n";
  }

  bool waitForLogLine(const QString& line, int occurrence = 1) {
    return pumpUntil([&] { return window->meLog->toPlainText().split('\n').count(line) >= occurrence; }, WaitMs);
  }

  PrivateBus bus;  // before the window: the component connects to it
  QTemporaryDir programDir;
  std::vector<std::string> reports;
  int ticks = 0;
  std::unique_ptr<TfmTalvanne> window;
};

TEST_F(WindowWithRealClient, NoClientOnTheBusIsNoErrorReport) {
  watchTicks(TicksToWatch);
  EXPECT_EQ(reports, std::vector<std::string>{});
  EXPECT_TRUE(waitForLogLine("Attatchment status: Not Available")) << window->meLog->toPlainText().toStdString();
  EXPECT_EQ(window->clbActiveCalls->count(), 0);
}

// The client refusing, then accepting, then quitting: the ticks between are no error reports either.
TEST_F(WindowWithRealClient, ClientRefusingAndQuittingIsNoErrorReport) {
  QTemporaryDir scenarioDir;
  ASSERT_TRUE(scenarioDir.isValid());
  const QString refusing = scenarioDir.filePath("refuse.scenario");
  {
    QFile scenario(refusing);
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write("refuse on\n");
  }
  {
    PhonesimProcess client(bus.address(), {refusing});
    ASSERT_TRUE(waitForLogLine("Attatchment status: Refused")) << window->meLog->toPlainText().toStdString();
    watchTicks(TicksToWatch);
    EXPECT_TRUE(client.traceMatching("^command \\S+ SEARCH ACTIVECALLS$").empty());
  }
  {
    PhonesimProcess client(bus.address());
    client.send("call 8 INPROGRESS Anna");
    ASSERT_TRUE(waitForLogLine("Attatchment status: Success")) << window->meLog->toPlainText().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return window->clbActiveCalls->count() == 1; }, WaitMs));
  }
  ASSERT_TRUE(waitForLogLine("Attatchment status: Not Available", 3)) << window->meLog->toPlainText().toStdString();
  watchTicks(TicksToWatch);
  EXPECT_EQ(reports, std::vector<std::string>{});
  EXPECT_EQ(window->clbActiveCalls->count(), 0);
}

// A line the call client has for the person (TALVANNE_LOG: a bridge waiting for its sound server, say)
// shows in the log when the current owner of com.Skype.API sends it; the same line from any other
// connection on the bus does not, nor does an empty one.
TEST_F(WindowWithRealClient, TheClientsLinesForThePersonShowInTheLogFromItsOwnerOnly) {
  StandInClient client({{"NAME Talvanne", {StandInAnswer::Text, "OK", {}}}, {"PROTOCOL 7", {StandInAnswer::Text, "PROTOCOL 7", {}}},
                        {"SEARCH ACTIVECALLS", {StandInAnswer::Text, "CALLS ", {}}}});
  ASSERT_TRUE(waitForLogLine("Attatchment status: Success")) << window->meLog->toPlainText().toStdString();
  const QString recorder = client.lastSender();

  QDBusConnection stranger = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "stranger");
  QDBusMessage strangers = QDBusMessage::createMethodCall(recorder, "/com/Skype/Client", "com.Skype.API.Client", "Notify");
  strangers << QStringLiteral("TALVANNE_LOG A stranger's line");
  QDBusPendingCall answered = stranger.asyncCall(strangers);  // the window in this process answers it
  ASSERT_TRUE(pumpUntil([&] { return answered.isFinished(); }, WaitMs));
  ASSERT_FALSE(answered.isError()) << answered.error().message().toStdString();
  client.notify(recorder, "TALVANNE_LOG   ");
  client.notify(recorder, QStringLiteral("TALVANNE_LOG Waiting for the sound server\u2026"));
  ASSERT_TRUE(waitForLogLine(QStringLiteral("Waiting for the sound server\u2026")))
      << window->meLog->toPlainText().toStdString();
  const QString log = window->meLog->toPlainText();
  EXPECT_FALSE(log.contains("stranger")) << log.toStdString();
  EXPECT_FALSE(log.contains("TALVANNE_LOG")) << log.toStdString();
  EXPECT_EQ(log.split('\n').last(), QStringLiteral("Waiting for the sound server\u2026")) << "an empty line adds nothing";
  EXPECT_EQ(reports, std::vector<std::string>{});
  QDBusConnection::disconnectFromBus("stranger");
}

// A client that floods its lines for the person: at most 50 a second reach the log, and the rest are told
// as counts once their second is over, so that every line sent is either shown or counted; a line after
// the flood shows as any other.
TEST_F(WindowWithRealClient, AFloodOfTheClientsLinesIsLoggedAtFiftyASecondAndTheRestCounted) {
  StandInClient client({{"NAME Talvanne", {StandInAnswer::Text, "OK", {}}}, {"PROTOCOL 7", {StandInAnswer::Text, "PROTOCOL 7", {}}},
                        {"SEARCH ACTIVECALLS", {StandInAnswer::Text, "CALLS ", {}}}});
  ASSERT_TRUE(waitForLogLine("Attatchment status: Success")) << window->meLog->toPlainText().toStdString();
  const QString recorder = client.lastSender();
  constexpr int kFlood = 30'000;
  const QString filler(400, u'x');
  QElapsedTimer clock;
  clock.start();
  for (int k = 0; k < kFlood; ++k) client.notify(recorder, QStringLiteral("TALVANNE_LOG Flood line %1 %2").arg(k).arg(filler));
  const QRegularExpression counted(QStringLiteral("^\u2026 ([0-9][0-9,.\u00a0\u202f ]*) lines from the call client not shown$"));
  int shown = 0, summaries = 0;
  qint64 notShown = 0;
  const auto read = [&] {
    shown = summaries = 0;
    notShown = 0;
    for (const QString& line : window->meLog->toPlainText().split(u'\n')) {
      if (line.startsWith(QLatin1String("Flood line "))) ++shown;
      if (const QRegularExpressionMatch match = counted.match(line); match.hasMatch()) {
        ++summaries;
        notShown += match.captured(1).remove(QRegularExpression(QStringLiteral("[^0-9]"))).toLongLong();
      }
    }
    return shown + notShown == kFlood;
  };
  ASSERT_TRUE(pumpUntil(read, WaitMs)) << shown << " lines shown and " << notShown << " counted of " << kFlood << "; the log ends: "
                                       << window->meLog->toPlainText().right(300).toStdString();
  const double seconds = clock.elapsed() / 1000.0;
  std::cout << "[ figure ] " << kFlood << " lines: " << shown << " shown, " << notShown << " counted in " << summaries
            << " lines, in " << seconds << " s\n";
  EXPECT_LE(shown, 50 * (int(seconds) + 1));
  EXPECT_GE(shown, 50) << "the first second's lines show";
  EXPECT_LE(summaries, int(seconds) + 1) << "one count a second at most";
  RunEventLoopFor(1100);
  client.notify(recorder, QStringLiteral("TALVANNE_LOG After the flood"));
  EXPECT_TRUE(waitForLogLine(QStringLiteral("After the flood")));
  EXPECT_EQ(reports, std::vector<std::string>{});
}

}  // namespace
