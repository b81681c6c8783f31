// The picker and the handlers of the client's events, against the simulated client on a private bus:
// a real window, the real client component, real recordings.
#include "picker_window.h"

#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "recording/call_state.h"

#include <QAbstractItemModel>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

constexpr int WaitMs = 15000;  // generous: a loaded 2-core machine

class PickerWithClient : public testing::Test {
 protected:
  void StartClient(const QStringList& arguments = {}) {
    client = std::make_unique<PhonesimProcess>(bus.address(), arguments);
  }
  void StopClient() {
    client.reset();  // "quit": the client leaves the bus
  }
  void StartRecorder() {
    recorder = std::make_unique<PickerWindow>([](QObject* owner) { return std::make_unique<TSkype>(owner); });
  }
  void StartAttachedRecorder() {
    StartRecorder();
    ASSERT_TRUE(WaitForLogLine("Attatchment status: Success")) << LogText();
  }

  std::vector<std::string> Log() const { return recorder->Log(); }
  std::string LogText() const {
    std::string text;
    for (const std::string& line : Log()) text += line + "\n";
    return text;
  }
  int CountOf(const std::string& line) const {
    const auto lines = Log();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool WaitForLogLine(const std::string& line, int occurrences = 1) {
    return pumpUntil([&] { return CountOf(line) >= occurrences; }, WaitMs);
  }
  bool WaitForRowIds(const std::vector<std::int32_t>& ids) {
    return pumpUntil([&] { return recorder->RowIds() == ids; }, WaitMs);
  }
  // The commands that the recorder has sent to the client so far, without the sender. A query that got the
  // same reply again is traced as a count of its repeats, a second later at the latest.
  std::vector<std::string> Commands() {
    static const std::regex command("^command \\S+ (.*)$");
    static const std::regex repeated("^repeated \\S+ (\\d+) (.*)$");
    std::vector<std::string> texts;
    std::smatch match;
    for (const std::string& line : client->trace()) {
      if (std::regex_match(line, match, command)) texts.push_back(match[1]);
      if (std::regex_match(line, match, repeated)) texts.insert(texts.end(), std::stoul(match[1]), match[2]);
    }
    return texts;
  }
  int SearchesSoFar() {
    const auto commands = Commands();
    return static_cast<int>(std::count(commands.begin(), commands.end(), "SEARCH ACTIVECALLS"));
  }
  // Rebuilds the picker a few more times, as the designed 100 ms timer did.
  void LetTicksPass(int ticks = 3) {
    for (int k = 0; k < ticks; ++k) {
      RunEventLoopFor(100);
      recorder->window->RefreshActiveCalls();
    }
  }
  // Has the recorder send one SEARCH ACTIVECALLS and waits for it in the trace: every command sent before
  // it has then been traced too. A call that the client announces makes the client component ask for the
  // list; what it asks about that marker call is left out. Returns all commands, the marker last.
  std::vector<std::string> CommandsUpToAMarkerQuery() {
    const int before = SearchesSoFar();
    client->send("call " + std::to_string(++markerCalls + MarkerCallIds) + " RINGING Marker");
    pumpUntil([&] { return SearchesSoFar() > before; }, WaitMs);
    std::vector<std::string> commands;
    int searches = 0;
    for (const std::string& command : Commands()) {
      if (command.find("CALL " + std::to_string(MarkerCallIds / 100)) != std::string::npos) continue;
      commands.push_back(command);
      if (command == "SEARCH ACTIVECALLS" && ++searches > before) break;
    }
    return commands;
  }
  static constexpr int MarkerCallIds = 90000;  // and up, to 90099
  int markerCalls = 0;

  PrivateBus bus;
  std::unique_ptr<PhonesimProcess> client;
  std::unique_ptr<PickerWindow> recorder;
};

TEST_F(PickerWithClient, CallGoingIntoProgressIsRecordedUntilItFinishes) {
  StartClient();
  StartAttachedRecorder();
  client->send("call 3 RINGING Anna | Ben");
  client->send("audio 3 mic tone 440");
  client->send("audio 3 out tone 880");
  client->send("status 3 INPROGRESS");
  ASSERT_TRUE(WaitForLogLine("Call 3 in progress")) << LogText();

  const auto lines = Log();
  const auto inProgress = std::find(lines.begin(), lines.end(), "Call 3 in progress");
  ASSERT_NE(inProgress, lines.begin());
  EXPECT_TRUE(std::regex_match(*(inProgress - 1), std::regex("Recording Call 3 via \\d+\\+\\d+"))) << LogText();
  ASSERT_EQ(recorder->window->Calls().Count(), 1);
  ASSERT_FALSE(client->waitForTrace("^audio open 3 mic ", WaitMs).empty());
  ASSERT_FALSE(client->waitForTrace("^audio open 3 out ", WaitMs).empty());
  const TCallState* record = recorder->window->Calls()[0];
  ASSERT_TRUE(pumpUntil([&] { return record->MicBytes() > 0 && record->RecBytes() > 0; }, WaitMs));
  // The call lasts about a second more on the client's own clock (its scenario waits, streaming on);
  // the test only waits for what follows.
  client->send("wait 1");
  client->send("status 3 FINISHED");
  ASSERT_TRUE(WaitForLogLine("Call 3 finished.")) << LogText();
  ASSERT_TRUE(pumpUntil([&] { return recorder->window->Calls().Count() == 0; }, WaitMs));
  EXPECT_FALSE(client->waitForTrace("^audio close 3 mic ", WaitMs).empty());

  recorder->ExpectTwoDecodableFiles(3);
}

TEST_F(PickerWithClient, CallInProgressBeforeAttachingIsRecordedOnlyWhenTicked) {
  StartClient();
  client->send("call 4 INPROGRESS Anna | Ben | Carl");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({4}));
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna + Ben Carl", 4, false}}));

  LetTicksPass();
  EXPECT_EQ(recorder->window->Calls().Count(), 0);
  EXPECT_TRUE(client->traceMatching("^command \\S+ ALTER").empty());

  recorder->Tick(4);
  recorder->window->btnRecordSelected->click();
  EXPECT_EQ(recorder->window->Calls().Count(), 1);
  EXPECT_TRUE(std::regex_match(Log().back(), std::regex("Recording Call 4 via \\d+\\+\\d+"))) << LogText();
  EXPECT_EQ(CountOf("Call 4 in progress"), 0);
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna + Ben Carl", 4, false}}));
  EXPECT_FALSE(client->waitForTrace("^audio open 4 mic ", WaitMs).empty());

  // Ticked again while it is being recorded: the recording is left alone, and the tick goes.
  recorder->Tick(4);
  recorder->window->btnRecordSelected->click();
  EXPECT_EQ(Log().back(), "Call 4 already recording.");
  EXPECT_EQ(recorder->window->Calls().Count(), 1);
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna + Ben Carl", 4, false}}));
}

TEST_F(PickerWithClient, LabelsNameThePartnerAndEveryParticipant) {
  StartClient();
  client->send("call 21 RINGING Anna | Ben | Carl");
  client->send("call 22 RINGING Anna");
  client->send("call 23 RINGING Anna |");
  client->send("call 24 RINGING Anna Maria | | Ben");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({21, 22, 23, 24}));
  const std::vector<std::string> labels = {"Anna + Ben Carl", "Anna", "Anna + ", "Anna Maria +  Ben"};
  const auto rows = recorder->Rows();
  ICallCollectionPtr calls = recorder->window->Skype()->ActiveCalls();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(rows[i].text, labels[i]);
    EXPECT_EQ(recorder->window->GetConversationText(calls->Item(static_cast<int>(i) + 1)), labels[i]);
  }
}

TEST_F(PickerWithClient, TicksFollowTheCallIdAndEndWhenTheCallLeaves) {
  StartClient();
  client->send("call 1 RINGING Anna");
  client->send("call 2 RINGING Ben");
  client->send("call 3 RINGING Carl");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({1, 2, 3}));
  recorder->Tick(2);

  client->send("status 1 MISSED");  // call 2 moves up a row
  ASSERT_TRUE(WaitForRowIds({2, 3}));
  LetTicksPass();
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Ben", 2, true}, {"Carl", 3, false}}));

  client->send("status 2 MISSED");
  ASSERT_TRUE(WaitForRowIds({3}));
  client->send("status 2 RINGING");  // the same id is active again
  ASSERT_TRUE(WaitForRowIds({2, 3}));
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Ben", 2, false}, {"Carl", 3, false}}));

  client->send("status 2 MISSED");
  client->send("status 3 MISSED");
  ASSERT_TRUE(WaitForRowIds({}));
}

// The picker's labels come from the client component's copy, which the client's notifications keep
// current: a renamed partner and a participant who joins show at the next ticks, a call that ends
// leaves, and once the calls are known a rebuild sends nothing at all.
TEST_F(PickerWithClient, LabelsFollowTheClientsNotificationsAndRebuildsAskNothing) {
  StartClient();
  client->send("call 40 RINGING Anna | Ben");
  client->send("call 41 ONHOLD Dora");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({40, 41}));
  recorder->Tick(40);
  LetTicksPass();
  const std::size_t before = Commands().size();
  LetTicksPass(5);
  const auto steady = Commands();
  for (auto command = steady.begin() + static_cast<std::ptrdiff_t>(before); command != steady.end(); ++command)
    EXPECT_EQ(*command, "SEARCH ACTIVECALLS") << "at most the slow re-check";
  EXPECT_LE(steady.size() - before, 1u);

  client->send("partner 40 Anna Berg");
  ASSERT_TRUE(pumpUntil([&] { return recorder->Rows().front().text == "Anna Berg + Ben"; }, WaitMs));
  client->send("participants 40 Ben | Carl Dahl");
  ASSERT_TRUE(pumpUntil([&] { return recorder->Rows().front().text == "Anna Berg + Ben Carl Dahl"; }, WaitMs));
  client->send("participants 41");
  client->send("partner 41 Dora Eld");
  ASSERT_TRUE(pumpUntil([&] { return recorder->Rows().back().text == "Dora Eld"; }, WaitMs));
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna Berg + Ben Carl Dahl", 40, true}, {"Dora Eld", 41, false}}));

  client->send("status 40 FINISHED");
  ASSERT_TRUE(WaitForRowIds({41}));
  EXPECT_TRUE(recorder->reports.empty());
}

// The picker follows the client's notifications and its own slow re-check instead of asking every tick:
// after each change it holds the calls that a query of the client would give, in the client's order.
// The query is asked by a second client of the call client on the bus.
TEST_F(PickerWithClient, HoldsTheCallsAQueryWouldGiveInTheClientsOrder) {
  StartClient();
  StartAttachedRecorder();
  QDBusConnection oracle = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "oracle");
  ASSERT_TRUE(oracle.isConnected());
  const auto ask = [&](const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    const QDBusMessage reply = oracle.call(call, QDBus::Block, 5000);
    return reply.arguments().isEmpty() ? QString() : reply.arguments().front().toString();
  };
  ASSERT_EQ(ask("NAME Oracle"), "OK");
  const auto queried = [&] {
    std::vector<std::int32_t> ids;
    const QString reply = ask("SEARCH ACTIVECALLS");
    for (const QString& id : reply.mid(6).split(", ", Qt::SkipEmptyParts)) ids.push_back(id.toInt());
    return ids;
  };
  const std::vector<std::string> steps = {
      "call 30 RINGING Anna", "call 10 RINGING Ben", "call 20 INPROGRESS Carl", "status 10 ONHOLD",
      "status 30 FINISHED", "call 15 ROUTING Dora", "status 30 RINGING", "status 20 REFUSED",
      "call 5 EARLYMEDIA Eve", "status 15 MISSED", "status 10 INPROGRESS"};
  for (const std::string& step : steps) {
    client->send(step);
    std::vector<std::int32_t> expected;
    ASSERT_TRUE(pumpUntil([&] { return !(expected = queried()).empty() && recorder->RowIds() == expected; }, WaitMs))
        << step << ": the picker holds " << ::testing::PrintToString(recorder->RowIds()) << ", a query gives "
        << ::testing::PrintToString(expected);
  }
  EXPECT_TRUE(recorder->reports.empty());
}

// A client that crashes and is started again: the copy of the first is dropped, the picker empties, and
// the second's calls show as it tells them, a call id reused under another name included.
TEST_F(PickerWithClient, ARestartedClientsCallsReplaceTheCopyOfTheFirst) {
  StartClient();
  client->send("call 1 RINGING Anna");
  client->send("call 2 RINGING Ben");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({1, 2}));
  recorder->Tick(2);
  client->kill();
  ASSERT_TRUE(WaitForRowIds({}));
  EXPECT_FALSE(recorder->window->pnMain->isEnabled());
  StartClient();
  client->send("call 3 RINGING Carl");
  client->send("call 2 RINGING Zed");
  ASSERT_TRUE(WaitForLogLine("Attatchment status: Success", 2)) << LogText();
  ASSERT_TRUE(WaitForRowIds({3, 2}));
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Carl", 3, false}, {"Zed", 2, false}}));
  EXPECT_TRUE(recorder->reports.empty());
}

// The window does nothing while nothing can change on screen: the list timer stops once the picker is
// built, no rebuild comes while the calls stay as they are, and the timer runs while a recording runs.
TEST_F(PickerWithClient, TheListTimerRunsOnlyWhileARecordingRunsOrTheCallsChanged) {
  StartClient();
  client->send("call 5 RINGING Anna");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({5}));
  QTimer* timer = recorder->window->trmListUpdate;
  ASSERT_TRUE(pumpUntil([&] { return !timer->isActive(); }, WaitMs));
  int rebuilds = 0;
  QObject::connect(recorder->window->clbActiveCalls->model(), &QAbstractItemModel::modelReset, [&] { ++rebuilds; });
  recorder->Tick(5);
  RunEventLoopFor(1000);
  EXPECT_EQ(rebuilds, 0);
  EXPECT_FALSE(timer->isActive());

  client->send("partner 5 Anna Berg");  // a change: one rebuild at the next tick, then quiet again
  ASSERT_TRUE(pumpUntil([&] { return recorder->Rows().front().text == "Anna Berg"; }, WaitMs));
  EXPECT_TRUE(recorder->Rows().front().ticked);
  ASSERT_TRUE(pumpUntil([&] { return !timer->isActive(); }, WaitMs));
  EXPECT_EQ(rebuilds, 1);

  client->send("status 5 INPROGRESS");  // recorded: the running time, sizes and meters change
  ASSERT_TRUE(pumpUntil([&] { return recorder->window->Calls().Count() == 1; }, WaitMs));
  RunEventLoopFor(500);
  EXPECT_TRUE(timer->isActive());
  client->send("status 5 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return recorder->window->Calls().Count() == 0; }, WaitMs));
  ASSERT_TRUE(pumpUntil([&] { return !timer->isActive(); }, WaitMs));
}

TEST_F(PickerWithClient, RecordCheckedWithNothingTickedAsksTheClientNothing) {
  StartClient();
  client->send("call 5 RINGING Anna");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({5}));
  recorder->StopRebuilds();
  const std::size_t before = CommandsUpToAMarkerQuery().size();

  recorder->window->btnRecordSelected->click();

  const auto commands = CommandsUpToAMarkerQuery();
  EXPECT_EQ(commands.size(), before + 1) << "only the marker's own command";
  EXPECT_EQ(recorder->window->Calls().Count(), 0);
}

TEST_F(PickerWithClient, RecordCheckedHandlesTickedRowsInOrderAndKeepsTheTickOfAnEndedCall) {
  StartClient();
  client->send("call 6 RINGING Anna");
  client->send("call 7 RINGING Ben");
  client->send("call 8 RINGING Carl");
  client->send("call 9 RINGING Dora");
  StartAttachedRecorder();
  ASSERT_TRUE(WaitForRowIds({6, 7, 8, 9}));
  recorder->StopRebuilds();
  recorder->Tick(6);
  recorder->Tick(7);
  recorder->Tick(9);
  client->send("status 7 MISSED");  // ends after the last rebuild
  ASSERT_TRUE(pumpUntil([&] { return recorder->window->Skype()->ActiveCalls()->Count() == 3; }, WaitMs));
  const std::size_t commandsBefore = CommandsUpToAMarkerQuery().size();

  recorder->window->btnRecordSelected->click();

  std::vector<std::string> recordingLines;
  for (const std::string& line : Log())
    if (line.rfind("Recording Call ", 0) == 0) recordingLines.push_back(line.substr(0, 17));
  EXPECT_EQ(recordingLines, (std::vector<std::string>{"Recording Call 6 ", "Recording Call 9 "}));
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{
                                  {"Anna", 6, false}, {"Ben", 7, true}, {"Carl", 8, false}, {"Dora", 9, false}}));
  // The collection is read anew for every ticked row and index, from the client component's copy: the
  // client is asked at most once for the calls, and otherwise only to redirect the two recorded calls.
  const auto commands = CommandsUpToAMarkerQuery();
  const std::vector<std::string> sent(commands.begin() + static_cast<std::ptrdiff_t>(commandsBefore),
                                      commands.end() - 1);
  EXPECT_LE(std::count(sent.begin(), sent.end(), "SEARCH ACTIVECALLS"), 1);
  for (const std::string& command : sent)
    EXPECT_TRUE(command == "SEARCH ACTIVECALLS" || std::regex_match(command, std::regex("ALTER CALL [69] .*"))) << command;
}

TEST_F(PickerWithClient, CallStatusEventsStartStopOrLeaveAlone) {
  StartClient();
  client->send("call 5 RINGING Anna");
  client->send("call 12 RINGING Ben");
  client->send("call 13 RINGING Carl");
  StartAttachedRecorder();

  client->send("status 5 INPROGRESS");
  ASSERT_TRUE(WaitForLogLine("Call 5 in progress")) << LogText();
  const std::size_t afterFirst = Log().size();
  client->send("status 5 INPROGRESS");  // reported again for a call that is being recorded
  ASSERT_TRUE(WaitForLogLine("Call 5 in progress", 2)) << LogText();
  const auto lines = Log();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(afterFirst), lines.end()),
            (std::vector<std::string>{"Call 5 already recording.", "Call 5 in progress"}));
  EXPECT_EQ(recorder->window->Calls().Count(), 1);

  // Every other status, for the recorded call and for others, does nothing; the finished line of the
  // unrecorded call 12 then shows that all of them have been handled.
  const std::size_t beforeOthers = Log().size();
  for (const char* word : {"ONHOLD", "LOCALHOLD", "REMOTEHOLD", "TRANSFERRING", "ROUTING"})
    client->send(std::string("status 5 ") + word);
  for (const char* word : {"ROUTING", "EARLYMEDIA", "ONHOLD", "REFUSED", "BUSY", "CANCELLED", "FAILED", "UNPLACED"})
    client->send(std::string("status 13 ") + word);
  client->send("status 12 FINISHED");
  ASSERT_TRUE(WaitForLogLine("Call 12 finished.")) << LogText();
  const auto afterOthers = Log();
  EXPECT_EQ(std::vector<std::string>(afterOthers.begin() + static_cast<std::ptrdiff_t>(beforeOthers),
                                     afterOthers.end()),
            std::vector<std::string>{"Call 12 finished."});
  ASSERT_EQ(recorder->window->Calls().Count(), 1);

  client->send("status 5 FINISHED");
  ASSERT_TRUE(WaitForLogLine("Call 5 finished.")) << LogText();
  EXPECT_TRUE(pumpUntil([&] { return recorder->window->Calls().Count() == 0; }, WaitMs));
}

TEST_F(PickerWithClient, AttachmentIsLoggedAndEnablesTheMainPanelOnlyWhileAttached) {
  StartRecorder();
  const std::size_t startUpLines = Log().size();
  ASSERT_TRUE(WaitForLogLine("Attatchment status: Not Available")) << LogText();
  EXPECT_FALSE(recorder->window->pnMain->isEnabled());

  QTemporaryDir scenarioDir;
  const QString refusing = scenarioDir.filePath("refuse.scenario");
  {
    QFile scenario(refusing);
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly | QIODevice::Truncate));
    scenario.write("refuse on\n");
  }
  StartClient({refusing});
  ASSERT_TRUE(WaitForLogLine("Attatchment status: Refused")) << LogText();
  EXPECT_FALSE(recorder->window->pnMain->isEnabled());
  EXPECT_EQ(client->traceMatching("^command \\S+ NAME Talvanne$").size(), 1u);
  StopClient();
  ASSERT_TRUE(WaitForLogLine("Attatchment status: Not Available", 2)) << LogText();

  for (int comeBack = 1; comeBack <= 2; ++comeBack) {
    StartClient();
    ASSERT_TRUE(WaitForLogLine("Attatchment status: Success", comeBack)) << LogText();
    EXPECT_TRUE(recorder->window->pnMain->isEnabled());
    EXPECT_EQ(client->traceMatching("^command \\S+ NAME Talvanne$").size(), 1u);
    StopClient();
    ASSERT_TRUE(WaitForLogLine("Attatchment status: Not Available", 2 + comeBack)) << LogText();
    EXPECT_FALSE(recorder->window->pnMain->isEnabled());
  }

  const auto lines = Log();
  const std::vector<std::string> expected = {
      "Attatchment status: Not Available",
      "Attatchment status: Available", "Attatchment status: Pending Authorization", "Attatchment status: Refused",
      "Attatchment status: Not Available",
      "Attatchment status: Available", "Attatchment status: Pending Authorization", "Attatchment status: Success",
      "Attatchment status: Not Available",
      "Attatchment status: Available", "Attatchment status: Pending Authorization", "Attatchment status: Success",
      "Attatchment status: Not Available"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(startUpLines), lines.end()),
            expected);
  EXPECT_TRUE(recorder->reports.empty());
}

TEST_F(PickerWithClient, AttachingRebuildsThePickerAtOnce) {
  StartClient();
  client->send("call 31 RINGING Anna | Ben");
  StartRecorder();
  recorder->StopRebuilds();  // only the attachment handler can fill the picker now
  ASSERT_TRUE(WaitForLogLine("Attatchment status: Success")) << LogText();
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna + Ben", 31, false}}));
}

}  // namespace
