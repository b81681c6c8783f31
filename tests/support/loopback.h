#pragma once
// Connections of a test's own to ports on 127.0.0.1, as a call client makes them.

#include "audio/unique_fd.h"

#include <netinet/in.h>

sockaddr_in LoopbackAddress(int port);

// A TCP connection to the port on 127.0.0.1 (blocking, close-on-exec); empty when it cannot be made.
UniqueFd ConnectToLoopback(int port);
