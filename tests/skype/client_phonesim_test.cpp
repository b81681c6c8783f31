// The client component against the simulated call client, checked through its trace.

#include "client_events.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include "skype/skype.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace {

constexpr TCallStatus kRinging = 4;  // the value of the RINGING word

constexpr int EventWaitMs = 10'000;
using Statuses = std::vector<TAttachmentStatus>;
using CallEvents = std::vector<std::pair<std::int32_t, TCallStatus>>;

// Attaches to the running client; returns the component's unique name as the client's trace shows it.
std::string attach(TSkype& skype, ClientEvents& events, PhonesimProcess& client) {
  const std::size_t before = events.attachments.size();
  events.inside([&] { skype.Attach(7, false); });
  EXPECT_TRUE(pumpUntil([&] { return events.attachments.size() >= before + 2; }, EventWaitMs));
  EXPECT_EQ(Statuses(events.attachments.begin() + before, events.attachments.end()), (Statuses{1, 0}));
  std::smatch match;
  const std::string line = client.waitForTrace("^command \\S+ NAME Talvanne$");
  EXPECT_TRUE(std::regex_match(line, match, std::regex("^command (\\S+) NAME Talvanne$"))) << line;
  return match[1];
}

TEST(ClientWithSimulatedClient, AttachSequence) {
  PrivateBus bus;
  TSkype skype;
  ClientEvents events(skype);

  events.inside([&] { skype.Attach(7, false); });
  ASSERT_TRUE(pumpUntil([&] { return !events.attachments.empty(); }, EventWaitMs));
  EXPECT_EQ(events.attachments, (Statuses{attachment::NotAvailable}));

  PhonesimProcess client(bus.address());
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 2; }, EventWaitMs));
  EXPECT_EQ(events.attachments.back(), attachment::Available);

  const std::string me = attach(skype, events, client);
  EXPECT_FALSE(client.waitForTrace("^reply " + me + " OK$").empty());
  EXPECT_FALSE(client.waitForTrace("^command " + me + " PROTOCOL 7$").empty());
  EXPECT_FALSE(client.waitForTrace("^reply " + me + " PROTOCOL 7$").empty());

  // The scenario is read in order: once the notification after "refuse on" is traced, refusing is on.
  client.send("refuse on");
  client.send("call 90 RINGING Barrier");
  client.send("status 90 ROUTING");
  ASSERT_FALSE(client.waitForTrace("^notify " + me + " CALL 90 STATUS ROUTING$").empty());
  events.inside([&] { skype.Attach(7, false); });
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 6; }, EventWaitMs));
  EXPECT_EQ(Statuses(events.attachments.begin() + 4, events.attachments.end()),
            (Statuses{attachment::PendingAuthorization, attachment::Refused}));

  client.send("quit");
  ASSERT_TRUE(client.waitForExit());
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 7; }, EventWaitMs));
  EXPECT_EQ(events.attachments.back(), attachment::NotAvailable);
  EXPECT_FALSE(events.raisedInsideOperation);
  EXPECT_TRUE(events.senderWasComponent);
}

TEST(ClientWithSimulatedClient, ClientCrashIsNotAvailableThenAvailable) {
  PrivateBus bus;
  auto client = std::make_unique<PhonesimProcess>(bus.address());
  TSkype skype;
  ClientEvents events(skype);
  attach(skype, events, *client);
  client->kill();
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 3; }, EventWaitMs));
  client = std::make_unique<PhonesimProcess>(bus.address());
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.size() >= 4; }, EventWaitMs));
  EXPECT_EQ(events.attachments, (Statuses{1, 0, attachment::NotAvailable, attachment::Available}));
}

TEST(ClientWithSimulatedClient, CallsAndTheirProperties) {
  PrivateBus bus;
  PhonesimProcess client(bus.address());
  TSkype skype;
  ClientEvents events(skype);
  const std::string me = attach(skype, events, client);
  client.send("call 5 INPROGRESS Anna Berg");
  client.send("call 6 RINGING Bob | Carl Dahl | Eve");
  client.send("call 7 ONHOLD Dan |");
  client.send("call 8 FINISHED Zed");
  ICallCollectionPtr calls;
  ASSERT_TRUE(pumpUntil([&] { return (calls = skype.ActiveCalls())->Count() == 3; }, EventWaitMs));
  EXPECT_FALSE(client.waitForTrace("^reply " + me + " CALLS 5, 6, 7$").empty());

  struct Expected {
    std::int32_t id;
    TCallStatus status;
    QString partner;
    QStringList participants;
  };
  const Expected expected[] = {{5, 5, "Anna Berg", {}}, {6, 4, "Bob", {"Carl Dahl", "Eve"}}, {7, 6, "Dan", {""}}};
  for (int i = 1; i <= 3; ++i) {
    const Expected& e = expected[i - 1];
    const ICallPtr call = calls->Item(i);
    SCOPED_TRACE(e.id);
    EXPECT_EQ(call->Id(), e.id);
    EXPECT_EQ(call->Status(), e.status);
    EXPECT_EQ(call->PartnerDisplayName(), e.partner);
    const IParticipantCollectionPtr participants = call->Participants();
    ASSERT_EQ(participants->Count(), e.participants.size());
    for (int k = 1; k <= participants->Count(); ++k)
      EXPECT_EQ(participants->Item(k)->DisplayName(), e.participants[k - 1]);
  }
  const std::string id6 = " CALL 6 CONF_PARTICIPANT 2";
  EXPECT_FALSE(client.waitForTrace("^command " + me + " GET" + id6 + "$").empty());
  EXPECT_FALSE(client.waitForTrace("^reply " + me + id6 + " \\S+ \\S+ \\S+ Eve$").empty());

  // Device settings on a call that is not in progress (so no audio connection is tried).
  const ICallPtr call6 = calls->Item(2);
  call6->SetCaptureMicDevice(DeviceTypePort, "45001");
  call6->SetOutputDevice(DeviceTypePort, "45002");
  call6->SetCaptureMicDevice(DeviceTypePort, "");
  call6->SetOutputDevice(DeviceTypePort, "");
  for (const std::string alter : {R"(ALTER CALL 6 SET_CAPTURE_MIC PORT="45001")", R"(ALTER CALL 6 SET_OUTPUT PORT="45002")",
                                  R"(ALTER CALL 6 SET_CAPTURE_MIC PORT="")", R"(ALTER CALL 6 SET_OUTPUT PORT="")"}) {
    // The trace is written after the reply: wait for the line, then count.
    client.waitForTrace("^reply " + me + " " + alter + "$");
    EXPECT_EQ(client.traceMatching("^command " + me + " " + alter + "$").size(), 1u) << alter;
    EXPECT_EQ(client.traceMatching("^reply " + me + " " + alter + "$").size(), 1u) << alter;
  }
  // A status change is seen once its notification has arrived.
  client.send("status 6 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return call6->Status() == callstatus::InProgress; }, EventWaitMs));
}

// The window asks for the active calls on every tick; the client hears of it only while attached.
TEST(ClientWithSimulatedClient, ActiveCallsAreAskedOnlyWhileAttached) {
  PrivateBus bus;
  TSkype skype;
  ClientEvents events(skype);
  skype.Attach(7, false);
  ASSERT_TRUE(pumpUntil([&] { return !events.attachments.empty(); }, EventWaitMs));
  EXPECT_EQ(skype.ActiveCalls()->Count(), 0) << "no client on the bus";

  PhonesimProcess client(bus.address());
  client.send("call 5 INPROGRESS Anna");
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.back() == attachment::Available; }, EventWaitMs));
  EXPECT_EQ(skype.ActiveCalls()->Count(), 0) << "not attached";
  const std::string me = attach(skype, events, client);
  // The first SEARCH ACTIVECALLS follows the attach: commands arrive in the order sent.
  const std::vector<std::string> trace = client.trace();
  const auto isCommand = [](const std::string& text) {
    return [text](const std::string& line) { return line.rfind("command ", 0) == 0 && line.ends_with(" " + text); };
  };
  const auto protocol = std::find_if(trace.begin(), trace.end(), isCommand("PROTOCOL 7"));
  const auto firstSearch = std::find_if(trace.begin(), trace.end(), isCommand("SEARCH ACTIVECALLS"));
  EXPECT_LT(protocol, firstSearch);

  ASSERT_TRUE(pumpUntil([&] { return skype.ActiveCalls()->Count() == 1; }, EventWaitMs));
  EXPECT_EQ(skype.ActiveCalls()->Item(1)->Id(), 5);
  EXPECT_FALSE(client.waitForTrace("^reply " + me + " CALLS 5$").empty());

  client.send("quit");
  ASSERT_TRUE(client.waitForExit());
  ASSERT_TRUE(pumpUntil([&] { return events.attachments.back() == attachment::NotAvailable; }, EventWaitMs));
  EXPECT_EQ(skype.ActiveCalls()->Count(), 0) << "the client has quit";
}

TEST(ClientWithSimulatedClient, CallStatusEvents) {
  PrivateBus bus;
  PhonesimProcess client(bus.address());
  TSkype skype;
  ClientEvents events(skype);
  const std::string me = attach(skype, events, client);
  client.send("call 12 RINGING Anna");
  client.send("status 12 INPROGRESS");
  // A new call is notified with its first status.
  ASSERT_TRUE(pumpUntil([&] { return events.calls.size() >= 2; }, EventWaitMs));
  EXPECT_EQ(events.calls, (CallEvents{{12, kRinging}, {12, callstatus::InProgress}}));
  client.send("status 12 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return events.calls.size() >= 3; }, EventWaitMs));
  EXPECT_EQ(events.calls.back(), (std::pair<std::int32_t, TCallStatus>{12, callstatus::Finished}));
  EXPECT_FALSE(client.waitForTrace("^notify " + me + " CALL 12 STATUS FINISHED$").empty());
  // The first event's call reads the status as the notifications have kept it.
  EXPECT_EQ(events.callObjects.front()->Status(), callstatus::Finished);
  EXPECT_TRUE(events.senderWasComponent);
}

// Any other process on the bus that calls Notify is ignored; the client's own notifications are taken.
TEST(ClientWithSimulatedClient, NotifyFromAnotherBusClientIsIgnored) {
  PrivateBus bus;
  PhonesimProcess client(bus.address());
  TSkype skype;
  ClientEvents events(skype);
  const std::string me = attach(skype, events, client);

  QDBusConnection intruder = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "intruder");
  ASSERT_TRUE(intruder.isConnected());
  QDBusMessage fake = QDBusMessage::createMethodCall(QString::fromStdString(me), "/com/Skype/Client",
                                                     "com.Skype.API.Client", "Notify");
  fake << QStringLiteral("CALL 99 STATUS INPROGRESS");
  QDBusPendingCallWatcher handled(intruder.asyncCall(fake, 5000));
  ASSERT_TRUE(pumpUntil([&] { return handled.isFinished(); }, EventWaitMs));

  client.send("call 5 RINGING Anna");
  client.send("status 5 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return events.calls.size() >= 2; }, EventWaitMs));
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(events.calls, (CallEvents{{5, kRinging}, {5, callstatus::InProgress}}));
  QDBusConnection::disconnectFromBus("intruder");
}

}  // namespace
