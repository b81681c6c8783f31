/*
 * Builds IPv4 loopback addresses and opens TCP connections to them, with port and address put in
 * network byte order.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd ConnectToLoopback(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(port);
  // A refused connection closes the socket, so callers get an empty descriptor on failure.
  if (fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}
