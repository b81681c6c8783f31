// The recorder window with the real client component against a stand-in client on a private bus, for
// what the simulated client will not do: notify calls it does not know, answer too late, or answer the
// attach late once and then well.

#include "process_probe.h"
#include "standin_client.h"
#include "window_harness.h"

#include "recording/call_state.h"
#include "recording/server_socket.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <unistd.h>

namespace {

using Answers = std::map<QString, StandInAnswer>;

constexpr int Generous = 30000;  // ms: waits on a loaded machine

StandInAnswer Text(const QString& reply) { return {StandInAnswer::Text, reply, {}}; }
const StandInAnswer Echo{StandInAnswer::Echo, {}, {}};
const StandInAnswer Silence{StandInAnswer::NoAnswer, {}, {}};

const Answers Attachable = {{"NAME Talvanne", Text("OK")},
                            {"PROTOCOL 7", Text("PROTOCOL 7")},
                            {"SEARCH ACTIVECALLS", Text("CALLS")}};

Answers With(Answers answers, const Answers& more) {
  for (const auto& [command, answer] : more) answers[command] = answer;
  return answers;
}

using probe::Held;
using probe::HeldResources;

class ClientFaultTest : public testing::Test {
 protected:
  // The stand-in client, then the window, attached to it; returns the window's unique bus name.
  QString StartWith(const Answers& answers) {
    client = std::make_unique<StandInClient>(answers);
    window = &harness.Start({"mp3"});
    EXPECT_NE(window->Skype(), nullptr) << harness.LastLogLine();
    EXPECT_TRUE(pumpUntil([&] { return LogLinesContaining("Attatchment status: Success") == 1; }, Generous))
        << harness.LastLogLine();
    return client->lastSender();
  }

  int LogLinesContaining(const std::string& part) const { return harness.LogLinesContaining(part); }

  std::vector<std::string> AttachmentLines() const {
    std::vector<std::string> texts;
    for (const auto& line : harness.LogLines())
      if (line.rfind("Attatchment status: ", 0) == 0) texts.push_back(line.substr(20));
    return texts;
  }

  int CommandsSent(const QString& command) const {
    int count = 0;
    for (const QString& sent : client->commands()) count += sent == command;
    return count;
  }

  bool DataDirectoryEmpty() const {
    return QDir(QString::fromStdString(harness.DataDir())).entryList(QDir::Files).isEmpty();
  }

  PrivateBus bus;
  std::unique_ptr<StandInClient> client;
  WindowHarness harness;
  TfmTalvanne* window = nullptr;
};

// ---- Starts whose redirect fails ----

struct FailedStartCase {
  const char* name;
  int calls;                                  // notified in progress one after the other, from id 1000 up
  std::function<Answers(int id)> answersFor;  // what the client answers about that call
  std::string reason;                         // how the log line goes on after "could not be recorded: "
  bool micSetBack;                            // the mic side was redirected and is set back
};
void PrintTo(const FailedStartCase& c, std::ostream* out) { *out << c.name; }

class FailedStartTest : public ClientFaultTest, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, LeavesNoRecordingNoProcessNoDescriptorAndNoFile) {
  const FailedStartCase& c = GetParam();
  Answers answers = Attachable;
  for (int k = 0; k < c.calls; ++k) answers = With(answers, c.answersFor(1000 + k));
  const QString recorder = StartWith(answers);
  std::map<std::int32_t, QString> notStarted;  // the others are told of each call lost
  QObject::connect(&window->Events(), &RecordingEvents::recordingNotStarted, window,
                   [&](std::int32_t callId, const QString&, const QString& reason) { notStarted[callId] = reason; });
  RunEventLoopFor(300);
  const HeldResources before = Held();
  const std::int64_t residentBefore = probe::ResidentKiB(getpid());

  QElapsedTimer elapsed;
  elapsed.start();
  for (int k = 0; k < c.calls; ++k)
    client->notify(recorder, QStringLiteral("CALL %1 STATUS INPROGRESS").arg(1000 + k));
  ASSERT_TRUE(pumpUntil([&] { return LogLinesContaining(" could not be recorded: ") == c.calls; },
                        Generous + c.calls * 2 * 2000))
      << harness.LastLogLine();
  std::cout << "[ figure ] " << c.calls << " starts that failed at the redirect took " << elapsed.elapsed()
            << " ms; resident memory " << residentBefore << " KiB before, " << probe::ResidentKiB(getpid())
            << " KiB after\n";

  for (int k = 0; k < c.calls; ++k) {
    const std::string id = std::to_string(1000 + k);
    EXPECT_EQ(LogLinesContaining("Call " + id + " could not be recorded: " + c.reason), 1) << id;
    EXPECT_TRUE(notStarted[1000 + k].startsWith(QString::fromStdString(c.reason))) << id;
    EXPECT_EQ(CommandsSent(QStringLiteral("ALTER CALL %1 SET_CAPTURE_MIC PORT=\"\"").arg(id.c_str())),
              c.micSetBack ? 1 : 0)
        << id;
  }
  EXPECT_EQ(LogLinesContaining("Recording Call"), 0);
  EXPECT_EQ(LogLinesContaining(" in progress"), 0);
  EXPECT_EQ(window->Calls().Count(), 0);
  EXPECT_EQ(window->lvCalls->model()->rowCount(), 0);
  EXPECT_TRUE(pumpUntil([&] { return Held() == before; }, Generous)) << Held() << " instead of " << before << "\n"
                                                                     << probe::Inventory(getpid());
  EXPECT_TRUE(DataDirectoryEmpty());
  ASSERT_TRUE(pumpUntil([&] { return !harness.reports.empty(); }, Generous))
      << "the error still reaches the error report, from the event loop";
  for (const TErrorReport& report : harness.reports)
    EXPECT_EQ(report.message.toStdString().rfind(c.reason, 0), 0u) << report.message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, FailedStartTest,
    testing::Values(
        FailedStartCase{"unknown_calls", 200,
                        [](int id) {
                          return Answers{{QStringLiteral("ALTER CALL %1 *").arg(id), Text("ERROR 11 Invalid call id")}};
                        },
                        "Invalid call id", false},
        FailedStartCase{"output_answered_late", 3,
                        [](int id) {
                          return Answers{{QStringLiteral("ALTER CALL %1 SET_CAPTURE_MIC *").arg(id), Echo},
                                         {QStringLiteral("ALTER CALL %1 SET_OUTPUT *").arg(id), Silence}};
                        },
                        "No answer from the call client to \"ALTER CALL ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A finished call whose status cannot be read (the client quit right after its notification; one that
// stays has told the status in it) ----

struct FinishedCase {
  const char* name;
  bool clientQuits;  // right after its notification; otherwise it stays and never answers the status
  std::string reason;  // why the devices were not set back; empty: the status is known, nothing is asked
};
void PrintTo(const FinishedCase& c, std::ostream* out) { *out << c.name; }

class UnreadableFinishTest : public ClientFaultTest, public testing::WithParamInterface<FinishedCase> {};

TEST_P(UnreadableFinishTest, StillReleasesTheRecordingAndKeepsItsFiles) {
  const QString recorder =
      StartWith(With(Attachable, {{"ALTER CALL 7 *", Echo}, {"GET CALL 7 STATUS", Silence}}));
  RunEventLoopFor(300);
  const HeldResources before = Held();
  client->notify(recorder, "CALL 7 STATUS INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 1; }, Generous)) << harness.LastLogLine();
  const std::string micPath = window->Calls()[0]->Mic.file->Path();
  const std::string recPath = window->Calls()[0]->Rec.file->Path();

  client->notify(recorder, "CALL 7 STATUS FINISHED");
  if (GetParam().clientQuits) client.reset();
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 0; }, Generous)) << harness.LastLogLine();

  EXPECT_EQ(window->lvCalls->model()->rowCount(), 0);
  EXPECT_EQ(LogLinesContaining("Call 7 finished."), 1);
  if (GetParam().reason.empty()) {
    // The client component keeps the status its notifications told: a finished call is left alone.
    EXPECT_EQ(LogLinesContaining("were not set back"), 0) << harness.LastLogLine();
    EXPECT_EQ(CommandsSent("GET CALL 7 STATUS"), 0);
  } else {
    EXPECT_EQ(LogLinesContaining("The audio devices of call 7 were not set back: " + GetParam().reason), 1)
        << harness.LastLogLine();
  }
  // A client that quit took its own connection's descriptors (in this process) with it.
  const auto released = [&] {
    const HeldResources now = Held();
    return now.listening == before.listening && now.encoders == 0 &&
           (GetParam().clientQuits ? now.descriptors <= before.descriptors : now.descriptors == before.descriptors);
  };
  EXPECT_TRUE(pumpUntil(released, Generous)) << Held() << " instead of " << before;
  EXPECT_GE(FileSize(micPath), 0);
  EXPECT_GE(FileSize(recPath), 0);
  // The stand-in knows no label of the call: that is reported, once, and nothing else is.
  for (const TErrorReport& report : harness.reports)
    EXPECT_EQ(report.message.toStdString().rfind("The label of call 7 could not be had: ", 0), 0u)
        << report.message.toStdString();
  EXPECT_LE(harness.reports.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clients, UnreadableFinishTest,
                         testing::Values(FinishedCase{"too_slow", false, ""},
                                         FinishedCase{"quit", true, "The call client could not be asked"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A call whose label cannot be had ----

// Listed in the picker with what is known of it, ticked and recorded as any call; its error is reported
// once, however often the picker is rebuilt.
TEST_F(ClientFaultTest, ACallWhoseLabelCannotBeHadIsListedTickedAndRecorded) {
  const QString recorder = StartWith(With(Attachable, {{"SEARCH ACTIVECALLS", Text("CALLS 8")},
                                                       {"GET CALL 8 PARTNER_DISPNAME", Silence},
                                                       {"GET CALL 8 CONF_PARTICIPANTS_COUNT", Silence},
                                                       {"ALTER CALL 8 *", Echo}}));
  QListWidget* picker = window->clbActiveCalls;
  ASSERT_TRUE(pumpUntil([&] { return picker->count() == 1; }, Generous));
  EXPECT_EQ(picker->item(0)->text().toStdString(), "Call 8");
  ASSERT_TRUE(pumpUntil([&] { return !harness.reports.empty(); }, Generous));
  for (int rebuild = 0; rebuild < 10; ++rebuild) {
    window->RefreshActiveCalls();
    RunEventLoopFor(100);
  }
  ASSERT_EQ(harness.reports.size(), 1u);
  EXPECT_EQ(harness.reports[0].message.toStdString().rfind(
                "The label of call 8 could not be had: No answer from the call client to \"GET CALL 8 PARTNER_DISPNAME\"", 0),
            0u)
      << harness.reports[0].message.toStdString();

  picker->item(0)->setCheckState(Qt::Checked);
  window->btnRecordSelected->click();
  ASSERT_EQ(window->Calls().Count(), 1) << harness.LastLogLine();
  EXPECT_EQ(LogLinesContaining("Recording Call 8 via "), 1);
  EXPECT_EQ(CommandsSent("ALTER CALL 8 SET_CAPTURE_MIC PORT=\"" + QString::number(window->Calls()[0]->MicListener->Port()) + "\""), 1);
  // The recordings list shows what is known of it too.
  EXPECT_EQ(window->lvCalls->model()->index(0, 1).data().toString().toStdString(), "Call 8");
}

// ---- An attach that failed once ----

struct AttachRetryCase {
  const char* name;
  StandInAnswer firstName;  // the answer to the first NAME
  StandInAnswer laterNames;  // the answer to the later ones
  std::vector<std::string> attachmentLines;
  int namesSent;  // in all, until a while after the outcome
};
void PrintTo(const AttachRetryCase& c, std::ostream* out) { *out << c.name; }

class AttachRetryTest : public ClientFaultTest, public testing::WithParamInterface<AttachRetryCase> {};

TEST_P(AttachRetryTest, IsAskedAgainWhileTheClientStaysAndOnlyThen) {
  const AttachRetryCase& c = GetParam();
  client = std::make_unique<StandInClient>(With(Attachable, {{"NAME Talvanne", c.firstName}}));
  QElapsedTimer elapsed;
  elapsed.start();
  window = &harness.Start({"mp3"});
  ASSERT_TRUE(pumpUntil([&] { return CommandsSent("NAME Talvanne") == 1; }, Generous));
  client->setAnswer("NAME Talvanne", c.laterNames);

  ASSERT_TRUE(pumpUntil([&] { return AttachmentLines().size() >= c.attachmentLines.size(); }, Generous))
      << harness.LastLogLine();
  std::cout << "[ figure ] attach with the first NAME " << c.name << ": \"" << AttachmentLines().back() << "\" after "
            << elapsed.elapsed() << " ms\n";
  RunEventLoopFor(6000);  // longer than the time between two attempts
  EXPECT_EQ(AttachmentLines(), c.attachmentLines);
  EXPECT_EQ(CommandsSent("NAME Talvanne"), c.namesSent);
  EXPECT_EQ(window->pnMain->isEnabled(), c.attachmentLines.back() == "Success");
}

INSTANTIATE_TEST_SUITE_P(
    Clients, AttachRetryTest,
    testing::Values(AttachRetryCase{"late_once",
                                    Silence,
                                    Text("OK"),
                                    {"Pending Authorization", "Not Available", "Available", "Pending Authorization",
                                     "Success"},
                                    2},
                    AttachRetryCase{"refused", Text("ERROR 68 Access denied"), Text("OK"),
                                    {"Pending Authorization", "Refused"}, 1},
                    // Offered again and again: the lines of the first retry, then none for a minute.
                    AttachRetryCase{"never_answers",
                                    Silence,
                                    Silence,
                                    {"Pending Authorization", "Not Available", "Available", "Pending Authorization",
                                     "Not Available"},
                                    3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
