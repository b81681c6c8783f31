// The owner lookup of an accepted audio connection (PeerUid), with many connections open on this machine:
// one exact question to the kernel's socket diagnostics per accept. For comparison, the time to read the
// kernel's whole table of TCP sockets once, which a scan of /proc/net/tcp per accept costs at least.
// Talks only to 127.0.0.1 and ends by itself.

#include "recording/server_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int connections = argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0])) ? std::atoi(argv[1]) : 500;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listener");
    return 1;
  }
  std::vector<int> clients, accepted;
  for (int i = 0; i < connections; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    clients.push_back(client);
    accepted.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }

  using Clock = std::chrono::steady_clock;
  constexpr int Rounds = 5;
  int known = 0;
  const auto start = Clock::now();
  for (int round = 0; round < Rounds; ++round)
    for (const int fd : accepted) known += PeerUid(fd) == getuid();
  const double lookupUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (Rounds * connections);

  std::size_t tableBytes = 0;
  const auto tableStart = Clock::now();
  for (int round = 0; round < Rounds; ++round) {
    std::ifstream table("/proc/net/tcp");
    tableBytes = std::string(std::istreambuf_iterator<char>(table), {}).size();
  }
  const double tableUs = std::chrono::duration<double, std::micro>(Clock::now() - tableStart).count() / Rounds;

  std::printf("%d connections open (%d of %d lookups found our own user): %.1f us per owner lookup; "
              "reading /proc/net/tcp once (%zu bytes): %.1f us\n",
              connections, known, Rounds * connections, lookupUs, tableBytes, tableUs);
  // Every connection here is this program's own: a lookup that found another user counts as wrong.
  if (known != Rounds * connections)
    std::printf("- Aim: one owner lookup under 100 us with %d connections open: %d of %d lookups wrong — impossible\n",
                connections, Rounds * connections - known, Rounds * connections);
  else
    std::printf("- Aim: one owner lookup under 100 us with %d connections open: %.1f us — %s\n", connections, lookupUs,
                lookupUs < 100 ? "met" : "missed");
  for (const int fd : clients) close(fd);
  for (const int fd : accepted) close(fd);
  close(listener);
  return 0;
}
