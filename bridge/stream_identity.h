#pragma once
// Whose a stream is, by what the sound server knows rather than by what the application says of itself:
// any program can set application.process.id to another's pid, the bridge's own included. Pure, so that
// the rules can be tried on a table.

#include "call_detector.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

struct ServerClients {
  // By client index: the pid the server gives as read from the client's socket (pipewire.sec.pid), or empty.
  std::map<std::uint32_t, QString> readPids;
  std::optional<std::uint32_t> ownClient;  // the bridge's own connection (pa_context_get_index)
  QString ownPid;                          // the bridge's own process id
};

// The bridge's own streams are those of its own connection. Where the server's pids are the clients' own
// (it gives the bridge's own pid for the bridge's own connection), a stream's process is the one the server
// read and a stream of the bridge's process is its own too; elsewhere (PulseAudio, and pipewire-pulse
// 0.3, which gives its own pid for every client) it stays the pid the application claims.
void IdentifyStreams(std::vector<StreamFacts>& streams, const ServerClients& clients);
