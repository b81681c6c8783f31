// Whose a stream is: the bridge's own by its connection, a process by what the server read where it reads
// the clients' pids, never by what an application claims.

#include "stream_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kBridgeClient = 5;
const QString kBridgePid = QStringLiteral("500");

// Streams of three clients: the bridge's own (client 5), a call app (client 6, pid 10), and a player
// (client 7, pid 11) that claims to be the call app; and client 8, a program that claims the bridge's pid.
std::vector<StreamFacts> Streams() {
  const auto stream = [](std::uint32_t index, std::uint32_t client, const char* claimedPid) {
    StreamFacts s;
    s.index = index;
    s.client = client;
    s.processId = claimedPid;
    return s;
  };
  return {stream(1, kBridgeClient, "500"), stream(2, 6, "10"), stream(3, 7, "10"), stream(4, 8, "500")};
}

struct IdentityCase {
  const char* label;
  std::map<std::uint32_t, QString> readPids;
  std::vector<std::string> processes;  // per stream, "own" for the bridge's own
};

std::ostream& operator<<(std::ostream& out, const IdentityCase& c) { return out << c.label; }

class StreamIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(StreamIdentity, ComesFromTheServerWhereItKnows) {
  std::vector<StreamFacts> streams = Streams();
  IdentifyStreams(streams, ServerClients{GetParam().readPids, kBridgeClient, kBridgePid});
  std::vector<std::string> processes;
  for (const StreamFacts& s : streams) processes.push_back(s.own ? "own" : s.processId.toStdString());
  EXPECT_EQ(processes, GetParam().processes);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StreamIdentity,
    testing::Values(
        // PulseAudio reads no pids: the claims stay (a limit), but claiming the bridge's pid makes no stream
        // the bridge's own.
        IdentityCase{"PulseAudio", {}, {"own", "10", "10", "500"}},
        // pipewire-pulse 0.3 gives its own pid (77) for every client: grouping by it would make one call of
        // every application.
        IdentityCase{"PipeWirePulseGivesItsOwnPid",
                     {{kBridgeClient, "77"}, {6, "77"}, {7, "77"}, {8, "77"}},
                     {"own", "10", "10", "500"}},
        // A server that reads each client's pid from its socket: the player is a process of its own, and
        // what the bridge's process plays is its own.
        IdentityCase{"AServerThatReadsTheClientsPids",
                     {{kBridgeClient, "500"}, {6, "10"}, {7, "11"}, {8, "12"}},
                     {"own", "10", "11", "12"}},
        IdentityCase{"AServerThatReadsThePidsOfSomeClients",
                     {{kBridgeClient, "500"}, {6, "10"}, {8, "500"}},
                     {"own", "10", "10", "own"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(StreamIdentity, BeforeTheConnectionIsKnownNoStreamIsTheBridgesOwn) {
  std::vector<StreamFacts> streams = Streams();
  IdentifyStreams(streams, ServerClients{{}, std::nullopt, kBridgePid});
  for (const StreamFacts& s : streams) EXPECT_FALSE(s.own) << s.index;
}

}  // namespace
