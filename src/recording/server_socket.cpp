#include "recording/server_socket.h"

#include "recording/read_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int AcceptRetryMs = 100;
constexpr std::size_t DrainBufferSize = 64 * 1024;

[[noreturn]] void ThrowSocketError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An IPv4 address and port as /proc/net/tcp writes them: the address's bytes in memory order read as a
// hexadecimal word, then the port. /proc/net/tcp6 writes the end of an IPv6 socket connected over IPv4
// as the mapped address ::ffff:a.b.c.d, four such words.
std::string TableAddress(const sockaddr_in& address, bool mapped) {
  char text[48];
  const auto ipv4 = static_cast<unsigned>(address.sin_addr.s_addr);
  const unsigned port = ntohs(address.sin_port);
  if (mapped)
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", 0u, 0u, static_cast<unsigned>(htonl(0xFFFF)), ipv4, port);
  else
    std::snprintf(text, sizeof text, "%08X:%04X", ipv4, port);
  return text;
}

// The uid column of the row of `table` whose ends are `local` and `remote`, while a process still holds
// that socket: a closed one shows inode 0, and in TIME_WAIT uid 0 too, which must not pass for root.
std::optional<uid_t> TableOwner(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream rows(table);
  std::string row;
  std::getline(rows, row);  // the column heads
  while (std::getline(rows, row)) {
    if (row.find(local) == std::string::npos) continue;  // most rows, cheaply
    std::istringstream fields(row);
    std::string slot, rowLocal, rowRemote, state, queues, timer, retransmits;
    if (!(fields >> slot >> rowLocal >> rowRemote) || rowLocal != local || rowRemote != remote) continue;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) || inode == 0)
      return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}
}  // namespace

std::optional<uid_t> PeerUid(int fd) {
  sockaddr_in peer{};
  sockaddr_in ours{};
  socklen_t peerLength = sizeof peer;
  socklen_t ourLength = sizeof ours;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ourLength) != 0 || peer.sin_family != AF_INET ||
      ours.sin_family != AF_INET)
    return std::nullopt;
  // Both ends are on this machine: the peer's own row has its address as the local end and ours as
  // the remote one.
  if (const auto uid = TableOwner("/proc/net/tcp", TableAddress(peer, false), TableAddress(ours, false))) return uid;
  return TableOwner("/proc/net/tcp6", TableAddress(peer, true), TableAddress(ours, true));
}

// ---- TClientSocket ----

TClientSocket::TClientSocket(TServerSocket* server, UniqueFd fd, bool reading)
    : FServer(server), FFd(std::move(fd)) {
  FReadNotifier = std::make_unique<TReadWatch>(FFd.get(), [this] { FServer->FOnClientRead(FServer, this); });
  FReadNotifier->setEnabled(reading);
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
  if (n > 0) return static_cast<long>(n);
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

TServerSocket::TServerSocket(TCallState* record, ClientReadHandler onClientRead)
    : FRecord(record), FOnClientRead(std::move(onClientRead)) {
  FFd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!FFd) ThrowSocketError("Cannot open an audio listener");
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

void TServerSocket::Drain(const DataHandler& push, int quietMs, std::chrono::steady_clock::time_point deadline,
                          std::size_t byteLimit) {
  AcceptPending();  // a connection made but not accepted yet may hold data too
  char buffer[DrainBufferSize];
  std::size_t taken = 0;
  std::vector<pollfd> watched;
  std::vector<TClientSocket*> sockets;  // a connection that ends moves to FClosed and stays alive until later
  for (;;) {
    watched.clear();
    sockets.clear();
    for (const auto& connection : FConnections) {
      watched.push_back({connection->FFd.get(), POLLIN, 0});
      sockets.push_back(connection.get());
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (watched.empty() || left.count() <= 0 || taken >= byteLimit) return;
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(quietMs, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // One receive per ready connection and round, so that each is served until the deadline.
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      int error = 0;
      const long n = sockets[i]->Receive(buffer, std::min(sizeof buffer, byteLimit - taken), error);
      if (n <= 0) continue;
      push(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      if (taken >= byteLimit) return;
    }
  }
}
