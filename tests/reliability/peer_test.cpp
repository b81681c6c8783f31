// Whom the audio listeners let in. Every local user can reach a port on 127.0.0.1, but only connections
// of the recorder's own user (as the call client always is) are kept. Another user is played by a child
// process that drops to the user nobody, which needs root.

#include "process_probe.h"
#include "window_harness.h"

#include "recording/call_state.h"
#include "recording/server_socket.h"
#include "support/loopback.h"
#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <optional>

namespace {

constexpr uid_t Nobody = 65534;
constexpr int Generous = 60000;  // ms: waits on a loaded machine
constexpr std::size_t WaveHeaderBytes = 44;

bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(Nobody) == 0 && setuid(Nobody) == 0; }

// A process of the user nobody that connects to a port on 127.0.0.1, sends some bytes, and waits until
// the other end closes the connection or the test lets it go. It reports each step through a pipe.
class NobodyPeer {
 public:
  enum Report : char { ConnectFailed = 'f', Connected = 'c', Sent = 's', ClosedByTheOtherEnd = 'x', None = '\0' };

  NobodyPeer(int port, const std::string& bytes) {
    int reports[2], hold[2];
    if (pipe2(reports, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    const sockaddr_in address = LoopbackAddress(port);
    FPid = fork();
    if (FPid == 0) {  // only async-signal-safe calls from here on
      close(reports[0]);
      close(hold[1]);
      const auto report = [&](Report what) { [[maybe_unused]] const auto n = write(reports[1], &what, 1); };
      // The socket is made after the change of user: its owner is the user who made it.
      const int fd = BecomeNobody() ? socket(AF_INET, SOCK_STREAM, 0) : -1;
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        report(ConnectFailed);
        _exit(1);
      }
      report(Connected);
      if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) report(Sent);
      pollfd watched[] = {{fd, POLLIN, 0}, {hold[0], POLLIN, 0}};
      if (poll(watched, 2, 2 * Generous) > 0 && watched[0].revents != 0) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) report(ClosedByTheOtherEnd);
      }
      _exit(0);
    }
    close(reports[1]);
    close(hold[0]);
    FReports = UniqueFd(reports[0]);
    FHold = UniqueFd(hold[1]);
  }

  ~NobodyPeer() {
    FHold.reset();  // lets the child end
    if (FPid > 0) waitpid(FPid, nullptr, 0);
  }
  NobodyPeer(const NobodyPeer&) = delete;
  NobodyPeer& operator=(const NobodyPeer&) = delete;

  bool ReportReady() const { return Readable(0); }

  // The next report, waited for without running the event loop; None if nothing came in time.
  Report NextReport(int timeoutMs = Generous) {
    Report report = None;
    if (!Readable(timeoutMs) || read(FReports.get(), &report, 1) != 1) return None;
    return report;
  }

 private:
  bool Readable(int timeoutMs) const {
    pollfd watched{FReports.get(), POLLIN, 0};
    return static_cast<bool>(FReports) && poll(&watched, 1, timeoutMs) == 1;
  }

  pid_t FPid = -1;
  UniqueFd FReports;
  UniqueFd FHold;
};

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a process of another user (nobody) as the intruder";
    const pid_t child = fork();
    if (child == 0) _exit(BecomeNobody() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << "a child of root could not become uid " << Nobody
                   << " here (no CAP_SETUID, or the uid is not mapped in this user namespace)";
  }
};

// ---- Who owns the other end of a connection ----

UniqueFd ConnectedSocket(int family, int port) {
  if (family != AF_INET6) return ConnectToLoopback(port);
  // An IPv6 socket reaching the IPv4 listener through the mapped address ::ffff:127.0.0.1.
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int dualStack = 0;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// A process (of nobody, or of our own user) that connects, sends until the connection takes no more, closes
// and ends.
void SendUntilFullAndClose(int port, bool asNobody) {
  const sockaddr_in address = LoopbackAddress(port);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = !asNobody || BecomeNobody() ? socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0) : -1;
    if (fd < 0) _exit(1);
    pollfd connecting{fd, POLLOUT, 0};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        (errno != EINPROGRESS || poll(&connecting, 1, Generous) != 1))
      _exit(1);
    static char bytes[65536];
    while (send(fd, bytes, sizeof bytes, MSG_NOSIGNAL) > 0) {
    }
    close(fd);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

struct PeerCase {
  const char* name;
  // Connects to the port; what it returns holds the peer's end open (nothing: the peer has closed).
  std::function<std::shared_ptr<void>(int port)> connect;
  std::function<std::optional<uid_t>()> owner;
};
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class PeerUidTest : public PeerTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(PeerUidTest, IsTheUserOfThePeersProcess) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  const std::shared_ptr<void> peer = GetParam().connect(ntohs(address.sin_port));
  pollfd pending{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&pending, 1, Generous), 1) << "no connection arrived";
  const UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(static_cast<bool>(accepted)) << std::strerror(errno);
  EXPECT_EQ(PeerUid(accepted.get()), GetParam().owner());
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerUidTest,
    testing::Values(
        PeerCase{"our_own_ipv4_socket",
                 [](int port) { return std::make_shared<UniqueFd>(ConnectedSocket(AF_INET, port)); },
                 [] { return std::optional<uid_t>(getuid()); }},
        PeerCase{"our_own_ipv6_socket_on_the_mapped_address",
                 [](int port) { return std::make_shared<UniqueFd>(ConnectedSocket(AF_INET6, port)); },
                 [] { return std::optional<uid_t>(getuid()); }},
        PeerCase{"a_process_of_nobody",
                 [](int port) {
                   auto peer = std::make_shared<NobodyPeer>(port, "x");
                   EXPECT_EQ(peer->NextReport(), NobodyPeer::Connected);
                   return peer;
                 },
                 [] { return std::optional<uid_t>(Nobody); }},
        // Closed with all its bytes taken, it is a TIME_WAIT entry of uid 0 that no process holds: no owner
        // to trust, even for a recorder run by root.
        PeerCase{"a_socket_closed_before_the_accept_with_nothing_left_to_send",
                 [](int port) {
                   ConnectedSocket(AF_INET, port);
                   std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its end is acknowledged
                   return std::shared_ptr<void>();
                 },
                 [] { return std::optional<uid_t>(); }},
        // Closed while the listener has not taken all it sent: the kernel still holds its socket, and
        // knows whose it is.
        PeerCase{"our_own_socket_closed_before_the_accept_with_bytes_unsent",
                 [](int port) {
                   SendUntilFullAndClose(port, false);
                   return std::shared_ptr<void>();
                 },
                 [] { return std::optional<uid_t>(getuid()); }},
        PeerCase{"a_socket_of_nobody_closed_before_the_accept_with_bytes_unsent",
                 [](int port) {
                   SendUntilFullAndClose(port, true);
                   return std::shared_ptr<void>();
                 },
                 [] { return std::optional<uid_t>(Nobody); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A recording fed by another user ----

TEST_F(PeerTest, AnotherUsersConnectionIsClosedUnreadWhileTheClientsOwnIsRecorded) {
  QTemporaryDir tools;
  WriteScript(tools.path().toStdString(), "lame", "exec cat");  // the file holds every byte read, in order
  PathPrefix path(tools.path().toStdString());
  const std::string micPcm = WriteNoiseWave(tools.filePath("mic.wav").toStdString(), 16001, 1);
  const std::string intruderBytes(4096, 'I');
  const std::string ownBytes(3001, 'O');

  PrivateBus bus;
  PhonesimProcess phonesim(bus.address());
  WindowHarness harness;
  TfmTalvanne& window = harness.Start({"mp3"});
  ASSERT_FALSE(phonesim.waitForTrace(R"(^reply \S+ PROTOCOL 7)", Generous).empty()) << phonesim.standardError();
  phonesim.send("call 17 RINGING Anna");
  phonesim.send("audio 17 mic wav " + tools.filePath("mic.wav").toStdString());
  phonesim.send("audio 17 out tone 880");
  phonesim.send("status 17 INPROGRESS");
  ASSERT_FALSE(phonesim.waitForTrace("^audio open 17 mic ", Generous).empty()) << harness.LastLogLine();
  TCallState* record = window.FindCallState(17);
  ASSERT_NE(record, nullptr);
  TServerSocket& mic = *record->MicListener;
  ASSERT_TRUE(pumpUntil([&] { return mic.ConnectionCount() == 1 && record->MicBytes() > 0; }, Generous));

  // The intruder's bytes wait in the connection before the recorder even sees it: the event loop does not
  // run until they are sent.
  NobodyPeer intruder(mic.Port(), intruderBytes);
  ASSERT_EQ(intruder.NextReport(), NobodyPeer::Connected);
  ASSERT_EQ(intruder.NextReport(), NobodyPeer::Sent);
  ASSERT_TRUE(pumpUntil([&] { return intruder.ReportReady(); }, Generous)) << "the connection was left open";
  EXPECT_EQ(intruder.NextReport(), NobodyPeer::ClosedByTheOtherEnd);
  EXPECT_EQ(mic.ConnectionCount(), 1);

  // The client stops sending and keeps its connection; once everything it sent is in the file, a
  // connection of our own user adds bytes after it.
  phonesim.send("status 17 ONHOLD");
  ASSERT_FALSE(phonesim.waitForTrace(R"(^notify \S+ CALL 17 STATUS ONHOLD$)", Generous).empty());
  std::int64_t settled = -1;
  ASSERT_TRUE(pumpUntil([&] {
    RunEventLoopFor(300);
    const std::int64_t now = record->MicBytes();
    const bool still = now == settled && probe::QueuedBytesOnPort(mic.Port()) == 0;
    settled = now;
    return still;
  }, Generous));
  const UniqueFd own = ConnectedSocket(AF_INET, mic.Port());
  ASSERT_TRUE(static_cast<bool>(own));
  ASSERT_TRUE(pumpUntil([&] { return mic.ConnectionCount() == 2; }, Generous)) << "our own connection was not kept";
  ASSERT_EQ(send(own.get(), ownBytes.data(), ownBytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ownBytes.size()));
  EXPECT_TRUE(pumpUntil([&] { return record->MicBytes() == settled + static_cast<std::int64_t>(ownBytes.size()); },
                        Generous));

  const std::string micPath = record->Mic.file->Path();
  window.StopRecording(record);
  const std::string closeLine = phonesim.waitForTrace("^audio close 17 mic ", Generous);
  ASSERT_FALSE(closeLine.empty());
  const std::size_t clientSent = std::stoull(closeLine.substr(closeLine.rfind(' ') + 1));

  // Header, the client's audio (its sound file looped), then our own connection's bytes; nothing else.
  const std::string file = ReadFileBytes(micPath);
  ASSERT_EQ(file.size(), WaveHeaderBytes + clientSent + ownBytes.size());
  EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
  std::size_t firstDifference = std::string::npos;
  for (std::size_t i = 0; i < clientSent && firstDifference == std::string::npos; ++i)
    if (file[WaveHeaderBytes + i] != micPcm[i % micPcm.size()]) firstDifference = i;
  EXPECT_EQ(firstDifference, std::string::npos) << "the client's audio differs from its byte " << firstDifference;
  EXPECT_EQ(file.substr(WaveHeaderBytes + clientSent), ownBytes);
  EXPECT_EQ(file.find(intruderBytes.substr(0, 64)), std::string::npos) << "the intruder's bytes are in the file";
}

}  // namespace
