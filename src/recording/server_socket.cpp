#include "recording/server_socket.h"

#include "recording/read_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int AcceptRetryMs = 100;
constexpr std::size_t DrainBufferSize = 64 * 1024;

[[noreturn]] void ThrowSocketError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Until a connection is accepted and its owner known, the kernel takes only this little of it: whatever
// more the peer sends stays in the peer's own socket, which keeps its owner while it holds unsent data,
// even after its process has closed it. (A closed socket whose bytes have all been taken turns into a
// bare TIME_WAIT entry that names no owner.) Once kept, a connection gets a buffer of the usual size.
constexpr int ReceiveBufferBeforeAccept = 1;  // the kernel's minimum
constexpr int ReceiveBufferAfterAccept = 128 * 1024;

// What the kernel's socket diagnostics know of the TCP socket with these two ends, asked by its exact
// addresses. Nothing when there is no such socket.
std::optional<inet_diag_msg> DiagnoseSocket(int family, const void* localAddress, std::uint16_t localPort,
                                            const void* remoteAddress, std::uint16_t remotePort) {
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = localPort;  // both in network byte order, as the addresses
  id.idiag_dport = remotePort;
  const std::size_t addressLength = family == AF_INET ? 4 : 16;
  std::memcpy(id.idiag_src, localAddress, addressLength);
  std::memcpy(id.idiag_dst, remoteAddress, addressLength);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) char reply[1024];
  ssize_t length;
  do length = ::recv(diag.get(), reply, sizeof reply, 0);
  while (length < 0 && errno == EINTR);
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
  if (length < 0 || !NLMSG_OK(answer, static_cast<unsigned>(length)) || answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // an error reply: no such socket
  return *static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
}

// The other end of an accepted connection on this machine, as the socket diagnostics see it.
std::optional<inet_diag_msg> DiagnosePeer(int fd) {
  sockaddr_in peer{};
  sockaddr_in ours{};
  socklen_t peerLength = sizeof peer;
  socklen_t ourLength = sizeof ours;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ourLength) != 0 || peer.sin_family != AF_INET ||
      ours.sin_family != AF_INET)
    return std::nullopt;
  // Both ends are on this machine: the peer's socket has its address as the local end and ours as the
  // remote one. An IPv6 socket reaches an IPv4 listener with the mapped addresses ::ffff:a.b.c.d.
  if (auto found = DiagnoseSocket(AF_INET, &peer.sin_addr, peer.sin_port, &ours.sin_addr, ours.sin_port)) return found;
  in6_addr peerMapped{}, oursMapped{};
  for (auto [mapped, address] : {std::pair{&peerMapped, &peer.sin_addr}, std::pair{&oursMapped, &ours.sin_addr}}) {
    mapped->s6_addr[10] = mapped->s6_addr[11] = 0xFF;
    std::memcpy(&mapped->s6_addr[12], address, 4);
  }
  return DiagnoseSocket(AF_INET6, &peerMapped, peer.sin_port, &oursMapped, ours.sin_port);
}

bool IsTimeWait(const inet_diag_msg& socket) {
  constexpr std::uint8_t TimeWaitTimer = 3;
  return socket.idiag_timer == TimeWaitTimer || socket.idiag_state == TCP_TIME_WAIT;
}

// The bytes the peer's socket has sent, or still has to send, that we have not acknowledged: on loopback
// they are on their way to us even though nothing is ready to read yet.
std::uint32_t PeerBytesInFlight(int fd) {
  const auto peer = DiagnosePeer(fd);
  return peer && !IsTimeWait(*peer) ? peer->idiag_wqueue : 0;
}

// Waits at most this long for bytes in flight to become ready, before asking again.
constexpr int InFlightWaitMs = 1;
}  // namespace

std::optional<uid_t> PeerUid(int fd) {
  const auto peer = DiagnosePeer(fd);
  // A TIME_WAIT entry reports uid 0, which must not pass for root.
  if (!peer || IsTimeWait(*peer)) return std::nullopt;
  return static_cast<uid_t>(peer->idiag_uid);
}

// ---- TClientSocket ----

TClientSocket::TClientSocket(TServerSocket* server, UniqueFd fd, bool reading)
    : FServer(server), FFd(std::move(fd)) {
  FReadNotifier =
      std::make_unique<TReadWatch>(FFd.get(), [this] { FServer->FOnClientRead(FServer, this); }, reading);
}

TClientSocket::~TClientSocket() {
  // The notifier must stop watching the descriptor before the descriptor closes.
  FReadNotifier.reset();
}

void TClientSocket::SetReading(bool enabled) {
  if (FFd) FReadNotifier->setEnabled(enabled);
}

void TClientSocket::Close() {
  if (!FFd) return;
  FReadNotifier.reset();  // before the descriptor closes
  FFd.reset();
  FServer->ConnectionClosed(this);
}

long TClientSocket::ReceiveBuf(void* buffer, std::size_t length) {
  int error = 0;
  const long n = Receive(buffer, length, error);
  if (error == 0) return n;
  errno = error;
  ThrowSocketError("Receiving audio from the call client failed");
}

long TClientSocket::Receive(void* buffer, std::size_t length, int& error) {
  error = 0;
  if (!FFd) return 0;
  ssize_t n;
  do n = ::recv(FFd.get(), buffer, length, 0);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The first bytes are read as they come, so that the time a side began to sound is known; the rest
    // once the ready amount waits.
    if (!FWaitsForReadyBytes) {
      ::setsockopt(FFd.get(), SOL_SOCKET, SO_RCVLOWAT, &FServer->FReadyBytes, sizeof FServer->FReadyBytes);
      FWaitsForReadyBytes = true;
    }
    return static_cast<long>(n);
  }
  if (n == 0) {
    Close();
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
  error = errno;
  Close();
  return -1;
}

// ---- TServerSocket ----

TServerSocket::TServerSocket(TCallState* record, ClientReadHandler onClientRead, std::size_t readyBytes)
    : FRecord(record), FOnClientRead(std::move(onClientRead)), FReadyBytes(static_cast<int>(readyBytes)) {
  FFd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!FFd) ThrowSocketError("Cannot open an audio listener");
  ::setsockopt(FFd.get(), SOL_SOCKET, SO_RCVBUF, &ReceiveBufferBeforeAccept, sizeof ReceiveBufferBeforeAccept);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system chooses
  if (::bind(FFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ThrowSocketError("Cannot bind an audio listener to 127.0.0.1");
  if (::listen(FFd.get(), SOMAXCONN) != 0) ThrowSocketError("Cannot listen for audio connections");
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(FFd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    ThrowSocketError("Cannot read the port of an audio listener");
  FPort = ntohs(bound.sin_port);

  FAcceptNotifier = std::make_unique<TReadWatch>(FFd.get(), [this] { AcceptPending(); });
  FAcceptRetry.setSingleShot(true);
  connect(&FAcceptRetry, &QTimer::timeout, this, [this] { FAcceptNotifier->setEnabled(true); });
  FFreeClosed.setSingleShot(true);
  connect(&FFreeClosed, &QTimer::timeout, this, [this] { FClosed.clear(); });
}

TServerSocket::~TServerSocket() {
  FConnections.clear();
  FClosed.clear();
  FAcceptNotifier.reset();
}

void TServerSocket::AcceptPending() {
  for (;;) {
    UniqueFd connection(::accept4(FFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection) {
      // Any local user can reach a loopback port; only the recorder's own user (as the call client
      // is) may feed a recording. Anybody else's connection closes here, unread.
      if (PeerUid(connection.get()) != ::getuid()) continue;
      // The window the connection inherited from the listener stays small otherwise.
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &ReceiveBufferAfterAccept, sizeof ReceiveBufferAfterAccept);
      ::setsockopt(connection.get(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &ReceiveBufferAfterAccept,
                   sizeof ReceiveBufferAfterAccept);
      FConnections.push_back(std::make_unique<TClientSocket>(this, std::move(connection), !ReadingPaused()));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The pending connection stays queued; without a pause the level-triggered notifier would spin.
      FAcceptNotifier->setEnabled(false);
      FAcceptRetry.start(AcceptRetryMs);
    }
    return;
  }
}

void TServerSocket::ConnectionClosed(TClientSocket* connection) {
  auto found = std::find_if(FConnections.begin(), FConnections.end(),
                            [connection](const auto& c) { return c.get() == connection; });
  if (found == FConnections.end()) return;
  FClosed.push_back(std::move(*found));
  FConnections.erase(found);
  FFreeClosed.start(0);
}

void TServerSocket::SetReading(bool enabled) {
  for (const auto& connection : FConnections) connection->SetReading(enabled);
}

void TServerSocket::PauseReading() {
  FPaused = true;
  SetReading(false);
}

void TServerSocket::ResumeReading() {
  if (!FPaused) return;
  FPaused = false;
  SetReading(true);
}

void TServerSocket::ReadWaiting() {
  if (FPaused) return;
  // A handler may close connections (they stay alive in FClosed meanwhile) or pause the listener.
  std::vector<TClientSocket*> waiting;
  for (const auto& connection : FConnections) {
    int bytes = 0;
    if (::ioctl(connection->FFd.get(), FIONREAD, &bytes) == 0 && bytes > 0 && bytes < FReadyBytes)
      waiting.push_back(connection.get());
  }
  for (TClientSocket* connection : waiting)
    if (connection->Connected() && !FPaused) FOnClientRead(this, connection);
}

std::size_t TServerSocket::Drain(const DataHandler& push, std::chrono::steady_clock::time_point deadline,
                                 std::size_t byteLimit) {
  AcceptPending();  // a connection made but not accepted yet may hold data too
  char buffer[DrainBufferSize];
  std::size_t taken = 0;
  // A connection that ends moves to FClosed and stays alive until later, so the pointers stay valid.
  std::vector<TClientSocket*> left;
  for (const auto& connection : FConnections) left.push_back(connection.get());
  // One receive per connection and round, so that each gets its share of the bound.
  while (!left.empty() && taken < byteLimit && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < left.size() && taken < byteLimit;) {
      TClientSocket* connection = left[i];
      int error = 0;
      const long n = connection->Receive(buffer, std::min(sizeof buffer, byteLimit - taken), error);
      // Nothing ready, but the peer has sent more that has not reached us yet (the kernel can defer the
      // delivery on loopback under load): it is the client's audio already sent, so it is waited for.
      if (n < 0 && error == 0 && PeerBytesInFlight(connection->FFd.get()) > 0) {
        pollfd ready{connection->FFd.get(), POLLIN, 0};
        ::poll(&ready, 1, InFlightWaitMs);
        ++i;
        continue;
      }
      if (n <= 0) {  // nothing more there now, or the connection has ended
        left.erase(left.begin() + static_cast<long>(i));
        continue;
      }
      push(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      ++i;
    }
  }
  return taken;
}
