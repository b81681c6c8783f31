// The client component against a stand-in client on a private bus: attach outcomes, the active calls while
// attached and not, replies of the wrong form, errors and silence, notifications, and the component's
// lifetime.

#include "client_events.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "standin_client.h"

#include "skype/skype.h"

#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using Answers = std::map<QString, StandInAnswer>;

StandInAnswer text(const QString& reply) { return {StandInAnswer::Text, reply, {}}; }
const StandInAnswer Silence{StandInAnswer::NoAnswer, {}, {}};

// A command's waiting is bounded by the 2 s time-out; the generous limit covers a loaded machine.
constexpr int EventWaitMs = 10'000;

const Answers AttachAnswers = {{"NAME Talvanne", text("OK")}, {"PROTOCOL 7", text("PROTOCOL 7")}};
const QString SearchActiveCalls = "SEARCH ACTIVECALLS";

Answers with(Answers answers, const Answers& more) {
  for (const auto& [command, answer] : more) answers[command] = answer;
  return answers;
}

// The labels of calls as a client answers them: a partner and no participants.
Answers labels(std::initializer_list<int> ids) {
  Answers answers;
  for (const int id : ids) {
    answers[QStringLiteral("GET CALL %1 PARTNER_DISPNAME").arg(id)] = text(QStringLiteral("CALL %1 PARTNER_DISPNAME Anna").arg(id));
    answers[QStringLiteral("GET CALL %1 CONF_PARTICIPANTS_COUNT").arg(id)] = text(QStringLiteral("CALL %1 CONF_PARTICIPANTS_COUNT 0").arg(id));
  }
  return answers;
}

// A client that attaches, answers the list of calls with `calls` and labels the calls `ids`.
Answers clientListing(const QString& calls, std::initializer_list<int> ids) {
  return with(with(AttachAnswers, {{SearchActiveCalls, text(calls)}}), labels(ids));
}

// The active calls, asked as a tick does until the copy holds `count` of them.
ICallCollectionPtr activeCallsOnceKnown(ISkype& skype, int count) {
  ICallCollectionPtr calls = skype.ActiveCalls();
  pumpUntil([&] { return (calls = skype.ActiveCalls())->Count() >= count; }, EventWaitMs);
  return calls;
}

// Attaches and returns the component's unique bus name, as the stand-in saw it.
QString attach(TSkype& skype, ClientEvents& events, const StandInClient& client) {
  const std::size_t before = events.attachments.size();
  events.inside([&] { skype.Attach(7, false); });
  EXPECT_TRUE(pumpUntil([&] { return events.attachments.size() >= before + 2; }, EventWaitMs));
  EXPECT_EQ(std::vector<TAttachmentStatus>(events.attachments.begin() + static_cast<std::ptrdiff_t>(before),
                                           events.attachments.end()),
            (std::vector<TAttachmentStatus>{attachment::PendingAuthorization, attachment::Success}));
  return client.lastSender();
}

// --- Attach outcomes -----------------------------------------------------------------------------------

struct AttachCase {
  const char* name;
  StandInAnswer nameAnswer;
  StandInAnswer protocolAnswer;
  std::vector<TAttachmentStatus> expected;
};
void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

class AttachOutcome : public testing::TestWithParam<AttachCase> {};

TEST_P(AttachOutcome, ReportedAfterAttachReturns) {
  const AttachCase& c = GetParam();
  PrivateBus bus;
  StandInClient client({{"NAME Talvanne", c.nameAnswer}, {"PROTOCOL 7", c.protocolAnswer}});
  TSkype skype;
  ClientEvents events(skype);
  events.inside([&] { skype.Attach(7, false); });
  EXPECT_TRUE(events.attachments.empty()) << "nothing is raised from inside Attach";
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= c.expected.size(); }, EventWaitMs));
  pumpUntil([] { return false; }, 200);  // room for an event too many to show up
  EXPECT_EQ(events.attachments, c.expected);
  EXPECT_FALSE(events.raisedInsideOperation);
  EXPECT_TRUE(events.senderWasComponent);
  EXPECT_EQ(client.commands().front(), "NAME Talvanne");
}

INSTANTIATE_TEST_SUITE_P(
    ClientComponent, AttachOutcome,
    testing::Values(
        AttachCase{"accepted", text("OK"), text("PROTOCOL 7"), {1, 0}},
        AttachCase{"lower_protocol", text("OK"), text("PROTOCOL 5"), {1, 0}},
        AttachCase{"refused", text("ERROR 68 Access denied"), {}, {1, 2}},
        AttachCase{"other_error", text("ERROR 2 Unknown command"), {}, {1, 3}},
        AttachCase{"name_malformed", text("YES"), {}, {1, 3}},
        AttachCase{"name_not_text", {StandInAnswer::NotText, {}, {}}, {}, {1, 3}},
        AttachCase{"name_bus_error", {StandInAnswer::BusError, "broken", {}}, {}, {1, 3}},
        AttachCase{"name_no_answer", Silence, {}, {1, 3}},
        AttachCase{"protocol_malformed", text("OK"), text("PROTOCOL 8"), {1, 3}},
        AttachCase{"protocol_error", text("OK"), text("ERROR 68 Access denied"), {1, 3}},
        AttachCase{"protocol_no_answer", text("OK"), Silence, {1, 3}}),
    [](const testing::TestParamInfo<AttachCase>& info) { return std::string(info.param.name); });

// --- The active calls follow the attachment ------------------------------------------------------------
// The window asks for them on every tick, attached or not; the client is asked only while attached.

const Answers ClientWithCalls = clientListing("CALLS 5, 6", {5, 6});

// A component and the stand-in client on the bus, if there is one.
struct Scene {
  explicit Scene(const std::optional<Answers>& answers)
      : client(answers ? std::make_unique<StandInClient>(*answers) : nullptr) {}

  void attachRequested(TAttachmentStatus outcome) {
    skype.Attach(7, false);
    waitFor(outcome);
  }
  void waitFor(TAttachmentStatus status) {
    EXPECT_TRUE(pumpUntil([&] { return !events.attachments.empty() && events.attachments.back() == status; },
                          EventWaitMs))
        << "status " << status << " was not reported";
  }
  void attachToClient() { attach(skype, events, *client); }
  void clientQuits() { client.reset(); }
  void nextClientArrives() {
    client = std::make_unique<StandInClient>(ClientWithCalls);
    waitFor(attachment::Available);
  }

  std::unique_ptr<StandInClient> client;  // before the component: a client already running
  TSkype skype;
  ClientEvents events{skype};
};

struct ActiveCallsCase {
  const char* name;
  std::optional<Answers> client;  // none: no client on the bus
  std::function<void(Scene&)> reach;
  std::vector<std::int32_t> expectedIds;
  int askForMs = 1000;  // how long ticks ask before the calls are looked at
};
void PrintTo(const ActiveCallsCase& c, std::ostream* os) { *os << c.name; }

class ActiveCallsByAttachment : public testing::TestWithParam<ActiveCallsCase> {};

// Asked as ticks ask, a second long: the calls are there once attached, and reading them sends nothing.
TEST_P(ActiveCallsByAttachment, AskTheClientOnlyWhileAttached) {
  const ActiveCallsCase& c = GetParam();
  PrivateBus bus;
  Scene scene(c.client);
  c.reach(scene);
  const std::size_t commandsBefore = scene.client ? scene.client->commands().size() : 0;
  ICallCollectionPtr calls;
  int asked = 0;
  const auto ask = [&] {
    ++asked;
    calls = scene.skype.ActiveCalls();
    return false;
  };
  if (c.askForMs == 0)
    ask();
  else
    pumpUntil(ask, c.askForMs);
  ASSERT_EQ(calls->Count(), static_cast<int>(c.expectedIds.size()));
  for (int i = 1; i <= calls->Count(); ++i) EXPECT_EQ(calls->Item(i)->Id(), c.expectedIds[i - 1]);
  if (scene.client) {
    const std::vector<QString> commands = scene.client->commands();
    const auto searches = std::count(commands.begin() + static_cast<std::ptrdiff_t>(commandsBefore), commands.end(),
                                     SearchActiveCalls);
    // The attach asked for them (before commandsBefore); reading them asks nothing, however often.
    EXPECT_EQ(searches, 0) << searches << " searches in " << asked << " questions";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClientComponent, ActiveCallsByAttachment,
    testing::Values(
        ActiveCallsCase{"no_client", std::nullopt, [](Scene&) {}, {}},
        ActiveCallsCase{"no_client_attach_requested", std::nullopt,
                        [](Scene& s) { s.attachRequested(attachment::NotAvailable); }, {}},
        ActiveCallsCase{"not_attached", ClientWithCalls, [](Scene&) {}, {}},
        ActiveCallsCase{"attach_pending", with(ClientWithCalls, {{"NAME Talvanne", Silence}}),
                        [](Scene& s) { s.attachRequested(attachment::PendingAuthorization); }, {}},
        ActiveCallsCase{"attach_refused", with(ClientWithCalls, {{"NAME Talvanne", text("ERROR 68 Access denied")}}),
                        [](Scene& s) { s.attachRequested(attachment::Refused); }, {}},
        ActiveCallsCase{"protocol_failed", with(ClientWithCalls, {{"PROTOCOL 7", text("ERROR 68 Access denied")}}),
                        [](Scene& s) { s.attachRequested(attachment::NotAvailable); }, {}},
        ActiveCallsCase{"attached", ClientWithCalls, [](Scene& s) { s.attachToClient(); }, {5, 6}},
        // Attach returns before the client has answered: no status 0 since this request yet.
        ActiveCallsCase{"attach_requested_again", ClientWithCalls,
                        [](Scene& s) {
                          s.attachToClient();
                          s.skype.Attach(7, false);
                        },
                        {},
                        0},
        ActiveCallsCase{"client_quit", ClientWithCalls,
                        [](Scene& s) {
                          s.attachToClient();
                          s.clientQuits();
                          s.waitFor(attachment::NotAvailable);
                        },
                        {}},
        // The client has left the bus, and the news of it has not been handled yet.
        ActiveCallsCase{"client_quit_unheard", ClientWithCalls,
                        [](Scene& s) {
                          s.attachToClient();
                          s.clientQuits();
                        },
                        {}},
        ActiveCallsCase{"next_client_not_attached", ClientWithCalls,
                        [](Scene& s) {
                          s.attachToClient();
                          s.clientQuits();
                          s.nextClientArrives();
                        },
                        {}},
        ActiveCallsCase{"next_client_attached", ClientWithCalls,
                        [](Scene& s) {
                          s.attachToClient();
                          s.clientQuits();
                          s.nextClientArrives();
                          s.attachToClient();
                        },
                        {5, 6}}),
    [](const testing::TestParamInfo<ActiveCallsCase>& info) { return std::string(info.param.name); });

// --- Replies of the wrong form -------------------------------------------------------------------------

struct BadReplyCase {
  const char* name;
  Answers answers;  // on top of attaching and "CALLS 5"
  std::function<void(TSkype&)> operation;
  std::string messagePart;
};
void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }

ICallPtr call5(TSkype& skype) { return activeCallsOnceKnown(skype, 1)->Item(1); }

class BadReply : public testing::TestWithParam<BadReplyCase> {};

TEST_P(BadReply, RaisesEOleException) {
  const BadReplyCase& c = GetParam();
  PrivateBus bus;
  StandInClient client(with(clientListing("CALLS 5", {5}), c.answers));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  try {
    c.operation(skype);
    ADD_FAILURE() << "no error raised";
  } catch (const EOleException& e) {
    EXPECT_STREQ(e.ClassName(), "EOleException");
    EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
  }
  // The component stays usable after the error.
  EXPECT_EQ(skype.Convert()->AttachmentStatusToText(attachment::Refused), "Refused");
}

const QString Status5 = "GET CALL 5 STATUS";
const QString Mic5 = "ALTER CALL 5 SET_CAPTURE_MIC PORT=\"4000\"";
auto status = [](TSkype& s) { call5(s)->Status(); };
auto secondParticipant = [](TSkype& s) { call5(s)->Participants()->Item(2)->DisplayName(); };
auto setMic = [](TSkype& s) { call5(s)->SetCaptureMicDevice(DeviceTypePort, "4000"); };
QString manyCalls(int count) {
  QStringList ids;
  for (int i = 0; i < count; ++i) ids << QString::number(i);
  return "CALLS " + ids.join(", ");
}

INSTANTIATE_TEST_SUITE_P(
    ClientComponent, BadReply,
    testing::Values(
        BadReplyCase{"status_wrong_id", {{Status5, text("CALL 6 STATUS INPROGRESS")}}, status, "(wrong call id)"},
        BadReplyCase{"status_missing_word", {{Status5, text("CALL 5 STATUS")}}, status, "(missing status word)"},
        BadReplyCase{"status_empty", {{Status5, text("")}}, status, "(not a CALL reply)"},
        BadReplyCase{"status_error", {{Status5, text("ERROR 11 Invalid call id")}}, status, "Invalid call id"},
        BadReplyCase{"status_no_answer", {{Status5, Silence}}, status, "No answer from the call client to \"GET CALL 5 STATUS\""},
        BadReplyCase{"status_not_text", {{Status5, {StandInAnswer::NotText, {}, {}}}}, status,
                     "(not one text but D-Bus signature \"i\")"},
        BadReplyCase{"status_bus_error", {{Status5, {StandInAnswer::BusError, "it broke", {}}}}, status,
                     "could not be asked \"GET CALL 5 STATUS\": org.example.StandIn.Broken: it broke"},
        BadReplyCase{"status_two_lines", {{Status5, text("CALL 5 STATUS RINGING\nCALL 5 STATUS INPROGRESS")}}, status,
                     "(more than one line)"},
        BadReplyCase{"participant_beyond_count",
                     {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 1")},
                      {"GET CALL 5 CONF_PARTICIPANT 1", text("CALL 5 CONF_PARTICIPANT 1 eve PSTN INPROGRESS Eve")}},
                     secondParticipant, "Index 2 is out of range: the collection holds 1 items"},
        BadReplyCase{"mic_not_echoed", {{Mic5, text("OK")}}, setMic, "(not the command echoed)"},
        BadReplyCase{"mic_error", {{Mic5, text("ERROR 71 Invalid value")}}, setMic, "Invalid value"},
        BadReplyCase{"mic_no_answer", {{Mic5, Silence}}, setMic, "No answer from the call client"},
        BadReplyCase{"mic_wrong_device_type", {}, [](TSkype& s) { call5(s)->SetCaptureMicDevice(2, "4000"); },
                     "Device type 2 is not supported"},
        BadReplyCase{"output_bad_port", {}, [](TSkype& s) { call5(s)->SetOutputDevice(DeviceTypePort, "4000\" X"); },
                     "Invalid port"},
        BadReplyCase{"calls_beyond_count", {}, [](TSkype& s) { activeCallsOnceKnown(s, 1)->Item(0); },
                     "Index 0 is out of range: the collection holds 1 items"},
        BadReplyCase{"attach_with_wait", {}, [](TSkype& s) { s.Attach(7, true); }, "Attach cannot wait"}),
    [](const testing::TestParamInfo<BadReplyCase>& info) { return std::string(info.param.name); });

// --- Answers that are not taken --------------------------------------------------------------------
// The copy asks for the active calls and the labels without waiting: an answer that is an error, of the
// wrong form or missing is never taken as a value. A call whose label cannot be had is listed all the same,
// with what is known of it, and its error is raised once as an event; a bad list of calls leaves them as
// they were, and no question raises.

struct UntakenCase {
  const char* name;
  Answers answers;  // on top of attaching, "CALLS 5, 6" and the labels of both
};
void PrintTo(const UntakenCase& c, std::ostream* os) { *os << c.name; }

class UntakenAnswer : public testing::TestWithParam<UntakenCase> {};

TEST_P(UntakenAnswer, ListsItsCallWithWhatIsKnownAndRaisesItsErrorOnce) {
  const UntakenCase& c = GetParam();
  PrivateBus bus;
  StandInClient client(with(clientListing("CALLS 5, 6", {5, 6}), c.answers));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  const ICallCollectionPtr calls = activeCallsOnceKnown(skype, 2);
  ASSERT_EQ(calls->Count(), 2);
  EXPECT_EQ(calls->Item(1)->Id(), 5);
  EXPECT_EQ(calls->Item(2)->Id(), 6);
  // The partner as the client told it, or the call's id where the name is what could not be had.
  const bool partnerFailed = std::string(c.name).rfind("partner", 0) == 0;
  EXPECT_EQ(calls->Item(1)->PartnerDisplayName(), partnerFailed ? "Call 5" : "Anna");
  EXPECT_EQ(calls->Item(1)->Participants()->Count(), 0);
  EXPECT_EQ(calls->Item(2)->PartnerDisplayName(), "Anna");
  ASSERT_TRUE(pumpUntil([&] { return !events.errors.empty(); }, EventWaitMs));
  RunEventLoopFor(200);
  ASSERT_EQ(events.errors.size(), 1u);
  EXPECT_EQ(events.errors[0].rfind("The label of call 5 could not be had: ", 0), 0u) << events.errors[0];
  EXPECT_FALSE(events.raisedInsideOperation);
}

INSTANTIATE_TEST_SUITE_P(
    ClientComponent, UntakenAnswer,
    testing::Values(
        UntakenCase{"partner_over_1_MiB",
                    {{"GET CALL 5 PARTNER_DISPNAME", text("CALL 5 PARTNER_DISPNAME " + QString(1 << 20, u'x'))}}},
        UntakenCase{"partner_wrong_id", {{"GET CALL 5 PARTNER_DISPNAME", text("CALL 55 PARTNER_DISPNAME Anna")}}},
        UntakenCase{"partner_error", {{"GET CALL 5 PARTNER_DISPNAME", text("ERROR 11 Invalid call id")}}},
        UntakenCase{"partner_no_answer", {{"GET CALL 5 PARTNER_DISPNAME", Silence}}},
        UntakenCase{"participants_a_million",
                    {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 1000000")}}},
        UntakenCase{"participants_negative",
                    {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT -1")}}},
        UntakenCase{"participant_wrong_index",
                    {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 2")},
                     {"GET CALL 5 CONF_PARTICIPANT 1", text("CALL 5 CONF_PARTICIPANT 1 eve PSTN INPROGRESS Eve")},
                     {"GET CALL 5 CONF_PARTICIPANT 2", text("CALL 5 CONF_PARTICIPANT 1 eve PSTN INPROGRESS Eve")}}},
        UntakenCase{"participant_missing_words",
                    {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 2")},
                     {"GET CALL 5 CONF_PARTICIPANT 1", text("CALL 5 CONF_PARTICIPANT 1 eve PSTN INPROGRESS Eve")},
                     {"GET CALL 5 CONF_PARTICIPANT 2", text("CALL 5 CONF_PARTICIPANT 2 eve")}}},
        UntakenCase{"participant_not_text",
                    {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 1")},
                     {"GET CALL 5 CONF_PARTICIPANT 1", {StandInAnswer::NotText, {}, {}}}}}),
    [](const testing::TestParamInfo<UntakenCase>& info) { return std::string(info.param.name); });

// A bad list of calls is not taken: the calls stay as the last good list had them.
TEST(ClientComponent, BadListOfCallsLeavesTheCallsAsTheyWere) {
  for (const QString& bad : {QString("CALLS 5, x"), manyCalls(10'001), QString("ERROR 68 Access denied")}) {
    PrivateBus bus;
    StandInClient client(clientListing(bad, {5}));
    TSkype skype;
    ClientEvents events(skype);
    attach(skype, events, client);
    EXPECT_NO_THROW(pumpUntil([&] { return skype.ActiveCalls()->Count() > 0; }, 500)) << bad.left(20).toStdString();
    EXPECT_EQ(skype.ActiveCalls()->Count(), 0) << bad.left(20).toStdString();
  }
}

// --- The copy ----------------------------------------------------------------------------------------

// A client that sends no notification of a name or of the participants: the copy follows the lists of
// calls, and a call that is active again after it left is asked anew.
TEST(ClientComponent, CopyFollowsAClientThatSendsNoPropertyNotifications) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS 5", {5}));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  ASSERT_EQ(activeCallsOnceKnown(skype, 1)->Count(), 1);

  client.setAnswer(SearchActiveCalls, text("CALLS 7, 5"));
  client.setAnswer("GET CALL 7 PARTNER_DISPNAME", text("CALL 7 PARTNER_DISPNAME Ben"));
  client.setAnswer("GET CALL 7 CONF_PARTICIPANTS_COUNT", text("CALL 7 CONF_PARTICIPANTS_COUNT 1"));
  client.setAnswer("GET CALL 7 CONF_PARTICIPANT 1", text("CALL 7 CONF_PARTICIPANT 1 c PSTN INPROGRESS Carl"));
  ICallCollectionPtr calls = activeCallsOnceKnown(skype, 2);
  ASSERT_EQ(calls->Count(), 2);
  EXPECT_EQ(calls->Item(1)->Id(), 7);
  EXPECT_EQ(calls->Item(1)->PartnerDisplayName(), "Ben");
  ASSERT_EQ(calls->Item(1)->Participants()->Count(), 1);
  EXPECT_EQ(calls->Item(1)->Participants()->Item(1)->DisplayName(), "Carl");
  EXPECT_EQ(calls->Item(2)->PartnerDisplayName(), "Anna");

  client.setAnswer(SearchActiveCalls, text("CALLS 7"));
  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Count() == 1; }, EventWaitMs));
  EXPECT_EQ(skype.ActiveCalls()->Item(1)->Id(), 7);

  // Call 5 comes back under a new name: it was forgotten when it left, so its label is asked again.
  client.setAnswer("GET CALL 5 PARTNER_DISPNAME", text("CALL 5 PARTNER_DISPNAME Dora"));
  client.setAnswer(SearchActiveCalls, text("CALLS 7, 5"));
  calls = activeCallsOnceKnown(skype, 2);
  ASSERT_EQ(calls->Count(), 2);
  EXPECT_EQ(calls->Item(2)->PartnerDisplayName(), "Dora");

  // Once the labels are known, only the list of calls is asked, once per question at most.
  const std::size_t before = client.commands().size();
  for (int tick = 0; tick < 20; ++tick) {
    for (int i = 1; i <= skype.ActiveCalls()->Count(); ++i) {
      const ICallPtr call = skype.ActiveCalls()->Item(i);
      call->PartnerDisplayName();
      call->Participants();
      call->Id();
    }
    pumpUntil([] { return false; }, 5);
  }
  const std::vector<QString> commands = client.commands();
  for (auto c = commands.begin() + static_cast<std::ptrdiff_t>(before); c != commands.end(); ++c)
    EXPECT_EQ(*c, SearchActiveCalls);
  EXPECT_LE(commands.size() - before, 20u);
}

// While the client leaves a SEARCH ACTIVECALLS unanswered, the questions go on being answered from the
// copy: no error, nothing sent again until the time-out has ended the one under way.
TEST(ClientComponent, ClientThatNeverAnswersTheListOfCallsIsNotWaitedFor) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS 5", {5}));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  ASSERT_EQ(activeCallsOnceKnown(skype, 1)->Count(), 1);
  client.setAnswer(SearchActiveCalls, Silence);
  pumpUntil([] { return false; }, 300);  // whatever was under way has been answered, or left unanswered
  const auto searches = [&] {
    const std::vector<QString> commands = client.commands();
    return std::count(commands.begin(), commands.end(), SearchActiveCalls);
  };
  const auto before = searches();
  for (int question = 0; question < 200; ++question) {
    ICallCollectionPtr calls;
    ASSERT_NO_THROW(calls = skype.ActiveCalls());
    ASSERT_EQ(calls->Count(), 1);
    EXPECT_EQ(calls->Item(1)->PartnerDisplayName(), "Anna");
  }
  pumpUntil([] { return false; }, 100);
  EXPECT_LE(searches(), before + 1);  // one may have been under way already
}

// A client that answers the attach and then nothing: a call it announces is listed all the same once the
// list of calls has failed, as "Call <id>", with one error; its label is asked again at the slow re-check
// and after news of the call, and the error is not raised again.
TEST(ClientComponent, ClientThatAnswersNothingAfterTheAttachStillGetsItsCallsListed) {
  PrivateBus bus;
  StandInClient client(with(AttachAnswers, {{SearchActiveCalls, text("CALLS")}}));
  TSkype skype;
  ClientEvents events(skype);
  const QString recorder = attach(skype, events, client);
  client.setAnswer(SearchActiveCalls, Silence);
  client.setAnswer("GET CALL *", Silence);
  const auto sent = [&](const QString& command) {
    const std::vector<QString> commands = client.commands();
    return std::count(commands.begin(), commands.end(), command);
  };
  const QString partner = "GET CALL 5 PARTNER_DISPNAME";
  QElapsedTimer elapsed;
  elapsed.start();
  client.notify(recorder, "CALL 5 STATUS RINGING");
  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Count() == 1; }, EventWaitMs));
  std::cout << "[ figure ] listed after " << elapsed.elapsed() << " ms\n";
  EXPECT_EQ(skype.ActiveCalls()->Item(1)->PartnerDisplayName(), "Call 5");
  ASSERT_TRUE(pumpUntil([&] { return events.errors.size() == 1; }, EventWaitMs));
  EXPECT_EQ(sent(partner), 1);

  // Reading asks nothing; the re-check asks again.
  for (int tick = 0; tick < 20; ++tick) skype.ActiveCalls()->Item(1)->PartnerDisplayName();
  EXPECT_EQ(sent(partner), 1);
  ASSERT_TRUE(pumpUntil([&] { return sent(partner) == 2; }, EventWaitMs)) << "the slow re-check";
  std::cout << "[ figure ] asked again after " << elapsed.elapsed() << " ms\n";
  client.notify(recorder, "CALL 5 STATUS INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return sent(partner) == 3; }, EventWaitMs)) << "news of the call";
  // The answer comes at last.
  client.setAnswer(partner, text("CALL 5 PARTNER_DISPNAME Anna"));
  client.setAnswer("GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 0"));
  client.notify(recorder, "CALL 5 PARTNER_DISPNAME Anna");
  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Item(1)->PartnerDisplayName() == "Anna"; }, EventWaitMs));
  RunEventLoopFor(300);
  EXPECT_EQ(events.errors.size(), 1u) << "one error for the call, however often it failed";
}

// A flood of notifications: about a call the copy holds they ask nothing, and the change event comes
// once per pass of the event loop at most, not once per notification; announcing ten thousand made-up calls
// asks for the list of calls once per answer, never several at a time.
TEST(ClientComponent, NotificationFloodAsksLittleAndRaisesFewChanges) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS 5", {5}));
  TSkype skype;
  ClientEvents events(skype);
  int changes = 0;
  skype.OnCallsChanged = [&](ISkype*) { ++changes; };
  const QString recorder = attach(skype, events, client);
  ASSERT_EQ(activeCallsOnceKnown(skype, 1)->Count(), 1);
  RunEventLoopFor(200);
  const std::size_t before = client.commands().size();
  const int changesBefore = changes;
  constexpr int Flood = 10'000;
  for (int k = 0; k < Flood; ++k) client.notify(recorder, QStringLiteral("CALL 5 PARTNER_DISPNAME Anna %1").arg(k % 7));
  // The last name sent, not one that only passes by on the way.
  const QString lastName = QStringLiteral("Anna %1").arg((Flood - 1) % 7);
  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Item(1)->PartnerDisplayName() == lastName; }, EventWaitMs));
  RunEventLoopFor(200);
  std::cout << "[ figure ] " << Flood << " notifications of a known call: " << client.commands().size() - before
            << " commands, " << changes - changesBefore << " change events\n";
  EXPECT_EQ(client.commands().size(), before) << "nothing asked";
  EXPECT_LT(changes - changesBefore, Flood / 10);

  const auto searchesSoFar = [&] {
    const std::vector<QString> commands = client.commands();
    return static_cast<int>(std::count(commands.begin(), commands.end(), SearchActiveCalls));
  };
  const int searchesBefore = searchesSoFar();
  for (int k = 0; k < Flood; ++k) client.notify(recorder, QStringLiteral("CALL %1 STATUS RINGING").arg(100'000 + k));
  // The flood takes a while to go through on a loaded machine: the first list is awaited, then the rest.
  EXPECT_TRUE(pumpUntil([&] { return searchesSoFar() > searchesBefore; }, EventWaitMs));
  RunEventLoopFor(1000);
  const int searches = searchesSoFar() - searchesBefore;
  std::cout << "[ figure ] " << Flood << " made-up calls announced: " << searches << " lists of calls asked\n";
  EXPECT_GE(searches, 1);
  EXPECT_LT(searches, Flood / 10);
  // None of them is in the client's answer: the set is the client's.
  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Count() == 1; }, EventWaitMs));
  EXPECT_EQ(skype.ActiveCalls()->Item(1)->Id(), 5);
}

// Notifications keep the copy current: a new call joins the active set, a changed name and changed
// participants are taken, and a call leaves on a status outside the active ones.
TEST(ClientComponent, NotificationsKeepTheCopyCurrent) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS", {8}));
  TSkype skype;
  ClientEvents events(skype);
  const QString recorder = attach(skype, events, client);
  ASSERT_EQ(skype.ActiveCalls()->Count(), 0);
  client.setAnswer(SearchActiveCalls, Silence);  // from now on only the notifications tell
  client.notify(recorder, "CALL 8 STATUS RINGING");
  ICallCollectionPtr calls = activeCallsOnceKnown(skype, 1);
  ASSERT_EQ(calls->Count(), 1);
  const ICallPtr call = calls->Item(1);
  EXPECT_EQ(call->Status(), 4u);

  client.notify(recorder, "CALL 8 PARTNER_DISPNAME Anna  Lind");
  ASSERT_TRUE(pumpUntil([&] { return call->PartnerDisplayName() == "Anna  Lind"; }, EventWaitMs));
  client.setAnswer("GET CALL 8 CONF_PARTICIPANT 1", text("CALL 8 CONF_PARTICIPANT 1 b PSTN INPROGRESS Ben"));
  client.setAnswer("GET CALL 8 CONF_PARTICIPANT 2", text("CALL 8 CONF_PARTICIPANT 2 c PSTN INPROGRESS"));
  client.notify(recorder, "CALL 8 CONF_PARTICIPANTS_COUNT 2");
  ASSERT_TRUE(pumpUntil([&] { return call->Participants()->Count() == 2; }, EventWaitMs));
  EXPECT_EQ(call->Participants()->Item(1)->DisplayName(), "Ben");
  EXPECT_EQ(call->Participants()->Item(2)->DisplayName(), "");

  for (const char* status : {"ONHOLD", "INPROGRESS", "TRANSFERRING"}) {
    client.notify(recorder, QStringLiteral("CALL 8 STATUS %1").arg(QLatin1String(status)));
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(skype.ActiveCalls()->Count(), 1) << status;
  }
  client.notify(recorder, "CALL 8 STATUS FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Count() == 0; }, EventWaitMs));
  EXPECT_EQ(call->Status(), callstatus::Finished);
  const std::vector<QString> commands = client.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "GET CALL 8 STATUS"), 0);
}

// Notifications cannot make the copy ask without end: those about calls it does not hold (other than a
// call becoming active) are left, and participants that change while being asked are asked once more
// after, not once per notification.
TEST(ClientComponent, NotificationsAboutUnknownCallsOrInAFloodAskLittle) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS 8", {8}));
  TSkype skype;
  ClientEvents events(skype);
  const QString recorder = attach(skype, events, client);
  const ICallPtr call = activeCallsOnceKnown(skype, 1)->Item(1);
  const std::size_t before = client.commands().size();
  for (int id = 100; id < 200; ++id) {
    client.notify(recorder, QStringLiteral("CALL %1 CONF_PARTICIPANTS_COUNT 10000").arg(id));
    client.notify(recorder, QStringLiteral("CALL %1 PARTNER_DISPNAME Nobody").arg(id));
    client.notify(recorder, QStringLiteral("CALL %1 STATUS FINISHED").arg(id));
  }
  client.setAnswer("GET CALL 8 CONF_PARTICIPANTS_COUNT", text("CALL 8 CONF_PARTICIPANTS_COUNT 1"));
  client.setAnswer("GET CALL 8 CONF_PARTICIPANT 1", text("CALL 8 CONF_PARTICIPANT 1 b PSTN INPROGRESS Ben"));
  client.setAnswer("GET CALL 8 CONF_PARTICIPANT 2", text("CALL 8 CONF_PARTICIPANT 2 c PSTN INPROGRESS Carl"));
  client.setAnswer("GET CALL 8 CONF_PARTICIPANT 3", text("CALL 8 CONF_PARTICIPANT 3 d PSTN INPROGRESS Dora"));
  for (int round = 0; round < 50; ++round) client.notify(recorder, "CALL 8 CONF_PARTICIPANTS_COUNT 3");
  client.notify(recorder, "CALL 8 CONF_PARTICIPANTS_COUNT 1");
  ASSERT_TRUE(pumpUntil([&] { return call->Participants()->Count() == 1; }, EventWaitMs));
  pumpUntil([] { return false; }, 300);
  EXPECT_EQ(call->Participants()->Count(), 1) << "the client's last word";
  EXPECT_EQ(call->Participants()->Item(1)->DisplayName(), "Ben");
  EXPECT_EQ(call->PartnerDisplayName(), "Anna");
  const std::vector<QString> commands = client.commands();
  std::vector<QString> sent;  // a list of calls asked for just before is no matter here
  std::copy_if(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(), std::back_inserter(sent),
               [](const QString& command) { return command != SearchActiveCalls; });
  EXPECT_LE(sent.size(), 8u) << "one asking of the three, one of the count and one name";
  for (const QString& command : sent) EXPECT_TRUE(command.startsWith("GET CALL 8 ")) << command.toStdString();
}

// A new attach, and a new owner of the client's name, start from an empty copy.
TEST(ClientComponent, CopyIsDroppedOnANewAttach) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS 5", {5}));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  const ICallPtr call = activeCallsOnceKnown(skype, 1)->Item(1);
  ASSERT_EQ(call->PartnerDisplayName(), "Anna");
  client.setAnswer("GET CALL 5 PARTNER_DISPNAME", text("CALL 5 PARTNER_DISPNAME Berit"));
  attach(skype, events, client);
  EXPECT_EQ(skype.ActiveCalls()->Item(1)->PartnerDisplayName(), "Berit");
  EXPECT_EQ(call->PartnerDisplayName(), "Berit") << "a call object of the earlier attachment reads the new copy";
}

// A call got while attached asks the client when it is read: with the client gone, that is an error.
TEST(ClientComponent, ReadingACallOfAClientGoneIsAnError) {
  PrivateBus bus;
  auto client = std::make_unique<StandInClient>(clientListing("CALLS 5", {5}));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, *client);
  const ICallPtr call = call5(skype);
  client.reset();
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 3; }, EventWaitMs));
  try {
    call->Status();
    ADD_FAILURE() << "no error raised";
  } catch (const EOleException& e) {
    EXPECT_NE(std::string(e.what()).find("could not be asked \"GET CALL 5 STATUS\""), std::string::npos) << e.what();
  }
}

// Long display names and many participants travel whole.
TEST(ClientComponent, LongNamesArriveWhole) {
  PrivateBus bus;
  const QString longName(100'000, u'ø');
  StandInClient client(
      with(AttachAnswers,
           {{"SEARCH ACTIVECALLS", text("CALLS 5")},
            {"GET CALL 5 PARTNER_DISPNAME", text("CALL 5 PARTNER_DISPNAME " + longName)},
            {"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 2")},
            {"GET CALL 5 CONF_PARTICIPANT 1", text("CALL 5 CONF_PARTICIPANT 1 a PSTN RINGING " + longName)},
            {"GET CALL 5 CONF_PARTICIPANT 2", text("CALL 5 CONF_PARTICIPANT 2 b PSTN RINGING")}}));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  const ICallPtr call = call5(skype);
  EXPECT_EQ(call->PartnerDisplayName(), longName);
  const IParticipantCollectionPtr participants = call->Participants();
  ASSERT_EQ(participants->Count(), 2);
  EXPECT_EQ(participants->Item(1)->DisplayName(), longName);
  EXPECT_EQ(participants->Item(2)->DisplayName(), "");
}

// --- Notifications -------------------------------------------------------------------------------------

TEST(ClientComponent, OwnersCallStatusNotificationsAreRaised) {
  PrivateBus bus;
  StandInClient client(with(AttachAnswers, {{"GET CALL 5 STATUS", text("CALL 5 STATUS WAITING_REDIAL")}}));
  TSkype skype;
  ClientEvents events(skype);
  const QString recorder = attach(skype, events, client);
  for (const char* ignored : {"CALL x STATUS INPROGRESS", "CALL 5 DURATION 12", "USERSTATUS ONLINE",
                              "CALL 5 STATUS IN PROGRESS", "CALL 5 STATUS"})
    client.notify(recorder, ignored);
  client.notify(recorder, "CALL 5 STATUS WAITING_REDIAL");
  client.notify(recorder, "CALL -8 STATUS INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return events.calls.size() >= 2; }, EventWaitMs));
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(events.calls, (std::vector<std::pair<std::int32_t, TCallStatus>>{{5, callstatus::Unknown}, {-8, 5}}));
  EXPECT_TRUE(events.senderWasComponent);
  // The event's call object knows the status from the notification.
  EXPECT_EQ(events.callObjects.front()->Status(), callstatus::Unknown);
}

TEST(ClientComponent, NotifyFromAnotherBusClientIsIgnored) {
  PrivateBus bus;
  StandInClient client(AttachAnswers);
  TSkype skype;
  ClientEvents events(skype);
  const QString recorder = attach(skype, events, client);

  QDBusConnection intruder = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "intruder");
  ASSERT_TRUE(intruder.isConnected());
  QDBusMessage fake = QDBusMessage::createMethodCall(recorder, "/com/Skype/Client", "com.Skype.API.Client", "Notify");
  fake << QStringLiteral("CALL 99 STATUS INPROGRESS");
  // Waiting for the call to come back makes sure the recorder has handled it.
  QDBusPendingCallWatcher handled(intruder.asyncCall(fake, 5000));
  ASSERT_TRUE(pumpUntil([&] { return handled.isFinished(); }, EventWaitMs));

  client.notify(recorder, "CALL 5 STATUS INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return !events.calls.empty(); }, EventWaitMs));
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(events.calls, (std::vector<std::pair<std::int32_t, TCallStatus>>{{5, 5}}));
  QDBusConnection::disconnectFromBus("intruder");
}

// A notification that arrives while a command waits is raised only after the command has returned.
TEST(ClientComponent, NoEventWhileACommandWaits) {
  PrivateBus bus;
  StandInClient client(with(clientListing("CALLS 5", {5}),
                            {{"GET CALL 5 STATUS", {StandInAnswer::Text, "CALL 5 STATUS INPROGRESS",
                                                    "CALL 5 STATUS FINISHED"}}}));
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, client);
  const ICallPtr call = call5(skype);
  EXPECT_EQ(events.inside([&] { return call->Status(); }), callstatus::InProgress);
  EXPECT_TRUE(events.calls.empty());
  ASSERT_TRUE(pumpUntil([&] { return !events.calls.empty(); }, EventWaitMs));
  EXPECT_EQ(events.calls.front(), (std::pair<std::int32_t, TCallStatus>{5, callstatus::Finished}));
  EXPECT_FALSE(events.raisedInsideOperation);
}

// --- Lifetime ------------------------------------------------------------------------------------------

TEST(ClientComponent, NoSessionBusRaisesEOleSysError) {
  const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvanne-test/bus");
  struct Restore {
    const QByteArray& value;
    ~Restore() { qputenv("DBUS_SESSION_BUS_ADDRESS", value); }
  } restore{previous};
  try {
    TSkype skype;
    ADD_FAILURE() << "no error raised";
  } catch (const EOleException& e) {
    ADD_FAILURE() << "EOleException instead of EOleSysError: " << e.what();
  } catch (const EOleSysError& e) {
    EXPECT_STREQ(e.ClassName(), "EOleSysError");
    EXPECT_NE(std::string(e.what()).find("/nonexistent/talvanne-test/bus"), std::string::npos) << e.what();
    std::cout << "message: " << e.what() << "\n";
  }
}

TEST(ClientComponent, CallOutlivingTheComponentFailsCleanly) {
  PrivateBus bus;
  StandInClient client(clientListing("CALLS 5", {5}));
  auto skype = std::make_unique<TSkype>();
  ClientEvents events(*skype);
  attach(*skype, events, client);
  const ICallPtr call = call5(*skype);
  skype.reset();
  EXPECT_EQ(call->Id(), 5);
  try {
    call->Status();
    ADD_FAILURE() << "no error raised";
  } catch (const EOleException& e) {
    EXPECT_STREQ(e.what(), "The call client component no longer exists: \"GET CALL 5 STATUS\" was not sent");
  }
  EXPECT_THROW(call->SetOutputDevice(DeviceTypePort, ""), EOleException);
}

TEST(ClientComponent, EventsPendingAtDestructionAreDropped) {
  PrivateBus bus;
  int raised = 0;
  {
    TSkype skype;
    skype.OnAttachmentStatus = [&](ISkype*, TAttachmentStatus) { ++raised; };
    skype.Attach(7, false);  // no client: Not Available is queued
  }
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(raised, 0);
}

// Start-up attaches before it sets the handlers: an event is raised to the handler set when it is raised.
TEST(ClientComponent, HandlerSetAfterAttachGetsTheEvent) {
  PrivateBus bus;
  TSkype skype;
  skype.Attach(7, false);
  ClientEvents events(skype);
  ASSERT_TRUE(pumpUntil([&] { return !events.attachments.empty(); }, EventWaitMs));
  EXPECT_EQ(events.attachments.front(), attachment::NotAvailable);
}

TEST(ClientComponent, OwnerGoingAndComingIsReported) {
  PrivateBus bus;
  auto client = std::make_unique<StandInClient>(AttachAnswers);
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, *client);
  client.reset();
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 3; }, EventWaitMs));
  client = std::make_unique<StandInClient>(AttachAnswers);
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 4; }, EventWaitMs));
  EXPECT_EQ(events.attachments, (std::vector<TAttachmentStatus>{1, 0, attachment::NotAvailable, attachment::Available}));
}

}  // namespace
