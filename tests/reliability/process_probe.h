#pragma once
// What a process holds, read from /proc: its descriptors, threads, resident memory and listening ports;
// and small helpers for the reliability tests (encoder stand-ins on PATH, a running recorder's figures).

#include <sys/types.h>

#include <QByteArray>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace probe {

int OpenDescriptors(pid_t pid);
int Threads(pid_t pid);
int PooledThreads(pid_t pid);  // threads of Qt's global thread pool, named "Thread (pooled)"
// The open descriptors less one event descriptor per pooled thread: Qt's global thread pool (used by the
// toolkit's painting) starts threads as it likes, at most one per processor, and ends them after 30 s idle.
int OwnDescriptors(pid_t pid);
std::int64_t ResidentKiB(pid_t pid);
// TCP ports on which the process has listening IPv4 or IPv6 sockets, each with the address it is bound
// to as /proc/net/tcp writes it ("0100007F" is 127.0.0.1).
std::map<int, std::string> ListeningSockets(pid_t pid);
std::set<int> ListeningPorts(pid_t pid);
// Bytes waiting in the kernel's queues of every TCP connection with `port` at either end.
std::int64_t QueuedBytesOnPort(int port);
bool ProcessExists(pid_t pid);  // running, not a zombie
// The processes named `name` whose parent is `parent`, in the order /proc lists them.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name);

// What this test process holds beside a window's recordings: descriptors, listening ports, encoders.
struct HeldResources {
  int descriptors = 0;
  std::set<int> listening;
  int encoders = 0;
  bool operator==(const HeldResources&) const = default;
};
std::ostream& operator<<(std::ostream& out, const HeldResources& held);
HeldResources Held();

// What each descriptor refers to and the name of each thread, to tell what a count that grew holds.
std::string Inventory(pid_t pid);

// One line of figures, for the test output and RELIABILITY.md.
std::string Figures(pid_t pid);

}  // namespace probe

// Writes an executable shell script named `name` into `directory`.
void WriteScript(const std::string& directory, const std::string& name, const std::string& body);

// Puts a directory at the front of PATH of this process while it lives.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& directory);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  QByteArray FSaved;
};

// A 16 kHz mono 16-bit WAV file of `samples` pseudo-random samples (no period shorter than the file);
// returns its PCM bytes.
std::string WriteNoiseWave(const std::string& path, std::size_t samples, std::uint32_t seed);
