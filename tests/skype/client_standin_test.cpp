// The client component against a stand-in client on a private bus: attach outcomes, the active calls while
// attached and not, replies of the wrong form, errors and silence, notifications, and the component's
// lifetime.

#include "client_events.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "standin_client.h"

#include "skype/skype.h"

#include <QDBusPendingCallWatcher>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace {

using Answers = std::map<QString, StandInAnswer>;

StandInAnswer text(const QString& reply) { return {StandInAnswer::Text, reply, {}}; }
const StandInAnswer Silence{StandInAnswer::NoAnswer, {}, {}};

// A command's waiting is bounded by the 2 s time-out; the generous limit covers a loaded machine.
constexpr int EventWaitMs = 10'000;

const Answers AttachAnswers = {{"NAME Talvanne", text("OK")}, {"PROTOCOL 7", text("PROTOCOL 7")}};

Answers with(Answers answers, const Answers& more) {
  for (const auto& [command, answer] : more) answers[command] = answer;
  return answers;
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

const QString SearchActiveCalls = "SEARCH ACTIVECALLS";
const Answers ClientWithCalls = with(AttachAnswers, {{SearchActiveCalls, text("CALLS 5, 6")}});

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
};
void PrintTo(const ActiveCallsCase& c, std::ostream* os) { *os << c.name; }

class ActiveCallsByAttachment : public testing::TestWithParam<ActiveCallsCase> {};

// Where no client is left to look at, answering without an error shows that nothing was asked: a
// command to an absent client fails.
TEST_P(ActiveCallsByAttachment, AskTheClientOnlyWhileAttached) {
  const ActiveCallsCase& c = GetParam();
  PrivateBus bus;
  Scene scene(c.client);
  c.reach(scene);
  ICallCollectionPtr calls;
  ASSERT_NO_THROW(calls = scene.skype.ActiveCalls());
  ASSERT_EQ(calls->Count(), static_cast<int>(c.expectedIds.size()));
  for (int i = 1; i <= calls->Count(); ++i) EXPECT_EQ(calls->Item(i)->Id(), c.expectedIds[i - 1]);
  if (scene.client) {
    const std::vector<QString> commands = scene.client->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), SearchActiveCalls), c.expectedIds.empty() ? 0 : 1);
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
                        {}},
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

ICallPtr call5(TSkype& skype) { return skype.ActiveCalls()->Item(1); }

class BadReply : public testing::TestWithParam<BadReplyCase> {};

TEST_P(BadReply, RaisesEOleException) {
  const BadReplyCase& c = GetParam();
  PrivateBus bus;
  StandInClient client(with(with(AttachAnswers, {{"SEARCH ACTIVECALLS", text("CALLS 5")}}), c.answers));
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
auto partner = [](TSkype& s) { call5(s)->PartnerDisplayName(); };
auto participantCount = [](TSkype& s) { call5(s)->Participants(); };
auto secondParticipant = [](TSkype& s) { call5(s)->Participants()->Item(2)->DisplayName(); };
auto setMic = [](TSkype& s) { call5(s)->SetCaptureMicDevice(DeviceTypePort, "4000"); };
auto activeCalls = [](TSkype& s) { s.ActiveCalls(); };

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
        BadReplyCase{"partner_over_1_MiB",
                     {{"GET CALL 5 PARTNER_DISPNAME", text("CALL 5 PARTNER_DISPNAME " + QString(1 << 20, u'x'))}},
                     partner, "(longer than 1 MiB)"},
        BadReplyCase{"partner_wrong_id", {{"GET CALL 5 PARTNER_DISPNAME", text("CALL 55 PARTNER_DISPNAME Anna")}},
                     partner, "(wrong call id)"},
        BadReplyCase{"participants_a_million",
                     {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 1000000")}},
                     participantCount, "(count is not a decimal from 0 to 10000)"},
        BadReplyCase{"participants_negative",
                     {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT -1")}},
                     participantCount, "(count is not a decimal from 0 to 10000)"},
        BadReplyCase{"participant_wrong_index",
                     {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 2")},
                      {"GET CALL 5 CONF_PARTICIPANT 2", text("CALL 5 CONF_PARTICIPANT 1 eve PSTN INPROGRESS Eve")}},
                     secondParticipant, "(wrong participant index)"},
        BadReplyCase{"participant_missing_words",
                     {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 2")},
                      {"GET CALL 5 CONF_PARTICIPANT 2", text("CALL 5 CONF_PARTICIPANT 2 eve")}},
                     secondParticipant, "(missing participant type)"},
        BadReplyCase{"participant_beyond_count",
                     {{"GET CALL 5 CONF_PARTICIPANTS_COUNT", text("CALL 5 CONF_PARTICIPANTS_COUNT 1")}},
                     secondParticipant, "Index 2 is out of range: the collection holds 1 items"},
        BadReplyCase{"mic_not_echoed", {{Mic5, text("OK")}}, setMic, "(not the command echoed)"},
        BadReplyCase{"mic_error", {{Mic5, text("ERROR 71 Invalid value")}}, setMic, "Invalid value"},
        BadReplyCase{"mic_no_answer", {{Mic5, Silence}}, setMic, "No answer from the call client"},
        BadReplyCase{"mic_wrong_device_type", {}, [](TSkype& s) { call5(s)->SetCaptureMicDevice(2, "4000"); },
                     "Device type 2 is not supported"},
        BadReplyCase{"output_bad_port", {}, [](TSkype& s) { call5(s)->SetOutputDevice(DeviceTypePort, "4000\" X"); },
                     "Invalid port"},
        BadReplyCase{"calls_bad_id", {{"SEARCH ACTIVECALLS", text("CALLS 5, x")}}, activeCalls,
                     "(a call id is not a 32-bit decimal)"},
        BadReplyCase{"calls_too_many", {{"SEARCH ACTIVECALLS", text(manyCalls(10'001))}}, activeCalls,
                     "(more than 10000 calls)"},
        BadReplyCase{"calls_error", {{"SEARCH ACTIVECALLS", text("ERROR 68 Access denied")}}, activeCalls,
                     "Access denied"},
        BadReplyCase{"calls_beyond_count", {}, [](TSkype& s) { s.ActiveCalls()->Item(0); },
                     "Index 0 is out of range: the collection holds 1 items"},
        BadReplyCase{"attach_with_wait", {}, [](TSkype& s) { s.Attach(7, true); }, "Attach cannot wait"}),
    [](const testing::TestParamInfo<BadReplyCase>& info) { return std::string(info.param.name); });

// A call got while attached asks the client when it is read: with the client gone, that is an error.
TEST(ClientComponent, ReadingACallOfAClientGoneIsAnError) {
  PrivateBus bus;
  auto client = std::make_unique<StandInClient>(with(AttachAnswers, {{"SEARCH ACTIVECALLS", text("CALLS 5")}}));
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
  // The event's call object asks the client.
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
  StandInClient client(with(AttachAnswers, {{"SEARCH ACTIVECALLS", text("CALLS 5")},
                                            {"GET CALL 5 STATUS", {StandInAnswer::Text, "CALL 5 STATUS INPROGRESS",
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
  StandInClient client(with(AttachAnswers, {{"SEARCH ACTIVECALLS", text("CALLS 5")}}));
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
