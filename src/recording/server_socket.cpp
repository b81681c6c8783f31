#include "recording/server_socket.h"
