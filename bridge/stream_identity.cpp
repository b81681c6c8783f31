#include "stream_identity.h"

void IdentifyStreams(std::vector<StreamFacts>& streams, const ServerClients& clients) {
  const auto readPid = [&](std::optional<std::uint32_t> client) {
    const auto found = client ? clients.readPids.find(*client) : clients.readPids.end();
    return found == clients.readPids.end() ? QString() : found->second;
  };
  const bool pidsAreTheClients = !clients.ownPid.isEmpty() && readPid(clients.ownClient) == clients.ownPid;
  for (StreamFacts& stream : streams) {
    stream.own = stream.client && stream.client == clients.ownClient;
    if (!pidsAreTheClients) continue;
    const QString pid = readPid(stream.client);
    if (pid.isEmpty()) continue;
    stream.processId = pid;
    stream.own = stream.own || pid == clients.ownPid;
  }
}
