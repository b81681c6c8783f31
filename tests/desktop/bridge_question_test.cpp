// The desktop bridge asks the person about a program that wants to attach: a real dunst shows the notice,
// and the person's "Allow" or "Deny" is chosen in dunst's own menu of the notice's actions (run by
// `dunstctl context`, its menu program a script that picks the entry as a person would). The answer is
// kept for that program, also for a bridge started afterwards; the program is asked about once; a
// program revoked in the settings while attached is detached.

#include "bridge_under_test.h"
#include "desktop_peers.h"
#include "program_decisions.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

const std::string kRefused = "^NAME Rival => ERROR 68 Access denied$";
const std::string kAccepted = "^NAME Rival => OK$";

struct AnswerCase {
  const char* label;
  const char* choice;  // the action's label in dunst's menu
  Decision kept;
  const char* nextName;  // what the program's NAME gets afterwards, from this bridge and from a new one
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.label; }

class BridgeQuestion : public testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // dunst's menu program: it notes the entries it was offered and picks the one of the chosen action.
    menu_ = dir_.filePath("menu");
    QFile script(menu_);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\ntee '%1' | grep -m1 -E '^#%2( |$)'\n")
                     .arg(dir_.filePath("offered"), GetParam().choice)
                     .toUtf8());
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    daemon_ = std::make_unique<NoticeDaemon>(bus_.address(), NoticeDaemon::Program::Dunst,
                                             QStringLiteral("    dmenu = %1\n").arg(menu_));
    monitor_ = std::make_unique<NoticeMonitor>(bus_.address());
  }

  std::unique_ptr<BridgeProcess> StartBridge() {
    // No sound server: the bridge answers all the same (and says that it cannot deliver calls).
    return std::make_unique<BridgeProcess>(
        bus_.address(), QStringList{},
        QStringList{"XDG_CONFIG_HOME=" + dir_.filePath("config"), "PULSE_SERVER=unix:" + dir_.filePath("none")});
  }

  std::vector<NotifyCall> Questions() {
    std::vector<NotifyCall> questions;
    for (const NotifyCall& call : monitor_->notifyCalls())
      if (call.summary.find("to record your calls?") != std::string::npos) questions.push_back(call);
    return questions;
  }

  std::optional<Decision> Kept() {
    return DecisionFor(ReadProgramDecisions(dir_.filePath("config/talvanne/bridge-clients.json")),
                       QStringLiteral(TALVANNE_BIN_DIR "/talvanne-test-rival"));
  }

  NoNotificationActivation noActivation_;  // before the bus, which reads it as it starts
  PrivateBus bus_;
  QTemporaryDir dir_;
  QString menu_;
  std::unique_ptr<NoticeDaemon> daemon_;
  std::unique_ptr<NoticeMonitor> monitor_;
};

TEST_P(BridgeQuestion, ThePersonsAnswerInTheNoticeIsKeptForTheProgramWhichIsAskedAboutOnce) {
  const AnswerCase& c = GetParam();
  auto bridge = StartBridge();
  auto rival = std::make_unique<RivalProcess>(bus_.address(), QStringList{"--race"});
  ASSERT_FALSE(rival->waitFor(kRefused).empty()) << "refused at once, before anyone is asked";
  ASSERT_TRUE(pumpUntil([&] { return !Questions().empty() && Questions().front().answeredId > 0; }))
      << monitor_->text();
  const NotifyCall question = Questions().front();
  EXPECT_EQ(question.summary, "Allow talvanne-test-rival to record your calls?");
  EXPECT_NE(question.body.find(TALVANNE_BIN_DIR "/talvanne-test-rival"), std::string::npos) << question.body;
  EXPECT_EQ(question.actions, (std::vector<std::string>{"allow", "Allow", "deny", "Deny"}));
  RunEventLoopFor(1000);  // it asks again every 300 ms meanwhile
  EXPECT_EQ(Questions().size(), 1u) << "asked once";
  EXPECT_EQ(Kept(), Decision::Asked) << "listed in the settings meanwhile";

  QProcess context;
  context.start(QStringLiteral("dunstctl"), {QStringLiteral("context")});
  ASSERT_TRUE(context.waitForFinished(kWaitMs));
  ASSERT_TRUE(pumpUntil([&] { return Kept() == c.kept; }))
      << "dunst offered: " << [&] {
           QFile offered(dir_.filePath("offered"));
           return offered.open(QIODevice::ReadOnly) ? offered.readAll().toStdString() : std::string("nothing");
         }();
  if (c.kept == Decision::Allowed) {
    ASSERT_FALSE(rival->waitFor(kAccepted).empty());
    EXPECT_FALSE(rival->waitFor("^PROTOCOL 7 => PROTOCOL 7$").empty());
    EXPECT_FALSE(rival->waitFor("^notify TALVANNE_STATE NO_SOUND_SERVER$").empty()) << "told the bridge's state";
  } else {
    RunEventLoopFor(1500);
    EXPECT_TRUE(rival->waitFor(kAccepted, 0).empty());
    EXPECT_TRUE(rival->waitFor("^notify ", 0).empty()) << "a client that is not attached is told nothing";
  }

  // A bridge started anew (and the program started anew) keeps the answer and asks nothing.
  rival.reset();
  bridge.reset();
  bridge = StartBridge();
  rival = std::make_unique<RivalProcess>(bus_.address(), QStringList{"--race"});
  ASSERT_FALSE(rival->waitFor(std::string("^NAME Rival => ") + c.nextName + "$").empty());
  RunEventLoopFor(1000);
  EXPECT_EQ(Questions().size(), 1u);
  EXPECT_EQ(Kept(), c.kept);
  if (c.kept != Decision::Allowed) return;

  // Revoked in the settings while it is attached: detached at once, refused from then on.
  ASSERT_FALSE(rival->waitFor("^SEARCH ACTIVECALLS => CALLS$").empty());
  const auto refusals = [&] {
    const auto lines = rival->lines();
    return std::count(lines.begin(), lines.end(), "SEARCH ACTIVECALLS => ERROR 68 Access denied");
  };
  ASSERT_EQ(refusals(), 0) << "allowed from its first NAME";
  QString error;
  ASSERT_TRUE(WriteProgramDecision(dir_.filePath("config/talvanne/bridge-clients.json"),
                                   QStringLiteral(TALVANNE_BIN_DIR "/talvanne-test-rival"), Decision::Denied, &error));
  EXPECT_TRUE(pumpUntil([&] { return refusals() == 1; }));
}

// A notification service that never answers (stopped) holds up no reply: the program is refused at once,
// each time it asks, and the bridge's recorder attaches all the same.
class FrozenNoticeDaemon : public BridgeQuestion {};

TEST_P(FrozenNoticeDaemon, HoldsUpNoReply) {
  daemon_->freeze();
  auto bridge = StartBridge();
  RivalProcess rival(bus_.address(), QStringList{"--race"});
  ASSERT_FALSE(rival.waitFor(kRefused).empty()) << "not a bus error after 2 s";
  RunEventLoopFor(1000);
  for (const std::string& line : rival.lines()) EXPECT_EQ(line.find("bus error"), std::string::npos) << line;
  BusClient recorder(bus_.address(), QStringLiteral("question-recorder"));
  EXPECT_EQ(recorder.invoke("NAME Talvanne"), "OK");
  daemon_->thaw();
}

INSTANTIATE_TEST_SUITE_P(Answers, BridgeQuestion,
                         testing::Values(AnswerCase{"Allow", "Allow", Decision::Allowed, "OK"},
                                         AnswerCase{"Deny", "Deny", Decision::Denied, "ERROR 68 Access denied"}),
                         [](const auto& info) { return std::string(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Answers, FrozenNoticeDaemon,
                         testing::Values(AnswerCase{"Allow", "Allow", Decision::Allowed, "OK"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
