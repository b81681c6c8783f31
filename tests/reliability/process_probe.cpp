/*
 * Measures a process from outside through /proc: counts come from listing its fd and task folders,
 * single values from its status and stat files. Listening ports need two sources, since the
 * kernel's TCP tables name no process: the socket inodes among the process's descriptors are
 * matched with the inode column of the tables. Nothing is kept between calls, so two figures taken
 * in a row can describe different moments. The helpers at the end prepare the surroundings of a
 * test: a script, PATH and a noise file.
 */
#include "process_probe.h"

#include <QDir>
#include <QFile>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace probe {
namespace {

std::string ProcPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The value of a "Name:  value" line of /proc/<pid>/status, or -1.
std::int64_t StatusField(pid_t pid, const std::string& field) {
  // For a process that is gone the file does not open, the loop never runs and the result is -1.
  // With "VmRSS:   5120 kB", stoll skips the blanks, stops at the unit and gives 5120.
  std::ifstream status(ProcPath(pid, "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const QString dir = QString::fromStdString(ProcPath(pid, "fd"));
  // QDir::System is needed because links to sockets and pipes point to no real path, and QDir
  // lists such broken links only with it.
  for (const QString& entry : QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
    const QString link = QFile::symLinkTarget(dir + "/" + entry);
    // symLinkTarget puts the folder in front of a relative target, hence contains() and not a
    // comparison from the start. "socket:[4711]" gives "4711".
    if (link.contains("socket:[")) inodes.insert(link.section('[', 1).section(']', 0, 0).toStdString());
  }
  return inodes;
}

// Each line of /proc/net/tcp and tcp6 after the heading, split into words.
template <typename Visit>
void ForEachTcpLine(Visit visit) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The words must be read in column order to reach the inode; the two queue lengths form a
      // single word, "tx:rx".
      words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      visit(local, remote, state, queues, inode);
    }
  }
}

// Ports are hexadecimal: "0100007F:1F90" gives 8080.
int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16); }

}  // namespace

int OpenDescriptors(pid_t pid) {
  return static_cast<int>(QDir(QString::fromStdString(ProcPath(pid, "fd")))
                              .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)
                              .size());
}

int Threads(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads")); }

int PooledThreads(pid_t pid) {
  int count = 0;
  const QString tasks = QString::fromStdString(ProcPath(pid, "task"));
  for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream comm((tasks + "/" + task + "/comm").toStdString());
    std::string name;
    std::getline(comm, name);
    // The name has exactly 15 characters, the most the kernel keeps in comm, so it arrives uncut.
    // A thread that ended since the listing leaves the name empty and is not counted.
    if (name == "Thread (pooled)") ++count;
  }
  return count;
}

// The two counts are taken one after the other, so a pool thread starting or ending between them
// can shift the result; compare it repeatedly until it settles.
int OwnDescriptors(pid_t pid) { return OpenDescriptors(pid) - PooledThreads(pid); }

std::int64_t ResidentKiB(pid_t pid) { return StatusField(pid, "VmRSS"); }

std::map<int, std::string> ListeningSockets(pid_t pid) {
  const std::set<std::string> inodes = SocketInodes(pid);
  std::map<int, std::string> sockets;
  ForEachTcpLine([&](const std::string& local, const std::string&, const std::string& state, const std::string&,
                     const std::string& inode) {
    // State 0A is LISTEN.
    if (state == "0A" && inodes.count(inode)) sockets[PortOf(local)] = local.substr(0, local.rfind(':'));
  });
  return sockets;
}

std::set<int> ListeningPorts(pid_t pid) {
  std::set<int> ports;
  for (const auto& [port, address] : ListeningSockets(pid)) ports.insert(port);
  return ports;
}

std::int64_t QueuedBytesOnPort(int port) {
  std::int64_t queued = 0;
  ForEachTcpLine([&](const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& queues, const std::string&) {
    // Listening sockets are left out because their queue columns count waiting connections, not
    // bytes. A loopback connection has a line for each end, so both unsent and unread bytes are
    // added: "00000010:00000200" adds 16 + 512 = 528.
    if (state == "0A" || (PortOf(local) != port && PortOf(remote) != port)) return;
    const std::size_t colon = queues.find(':');
    queued += std::stoll(queues.substr(0, colon), nullptr, 16) + std::stoll(queues.substr(colon + 1), nullptr, 16);
  });
  return queued;
}

bool ProcessExists(pid_t pid) {
  std::ifstream stat(ProcPath(pid, "stat"));
  std::string content;
  if (!std::getline(stat, content)) return false;
  // The command name may itself hold spaces and parentheses, so fields are counted from the last
  // ')': in "42 (lame) Z 7" the state is two characters after it.
  const std::size_t after = content.rfind(')');
  return after != std::string::npos && content.size() > after + 2 && content[after + 2] != 'Z';
}

std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> children;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream stat("/proc/" + entry.toStdString() + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(" + name + ")") == std::string::npos) continue;
    // The parent's pid starts four characters after the ')', past a one-letter state and two
    // spaces. The state is not looked at, so a zombie counts until its parent reaps it.
    if (std::stoi(line.substr(close + 4)) == parent) children.push_back(entry.toInt());
  }
  return children;
}

std::ostream& operator<<(std::ostream& out, const HeldResources& held) {
  return out << held.descriptors << " descriptors, " << held.listening.size() << " listening ports, " << held.encoders
             << " encoders";
}

HeldResources Held() {
  return {OwnDescriptors(getpid()), ListeningPorts(getpid()), static_cast<int>(ChildrenNamed(getpid(), "lame").size())};
}

std::string Inventory(pid_t pid) {
  std::string text = "descriptors:";
  const QString fds = QString::fromStdString(ProcPath(pid, "fd"));
  for (const QString& entry : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files))
    text += " " + entry.toStdString() + "=" + QFile::symLinkTarget(fds + "/" + entry).section('/', -1).toStdString();
  text += "; threads:";
  const QString tasks = QString::fromStdString(ProcPath(pid, "task"));
  for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream comm((tasks + "/" + task + "/comm").toStdString());
    std::string name;
    std::getline(comm, name);
    text += " " + name;
  }
  return text;
}

std::string Figures(pid_t pid) {
  return "descriptors " + std::to_string(OpenDescriptors(pid)) + ", threads " + std::to_string(Threads(pid)) +
         ", VmRSS " + std::to_string(ResidentKiB(pid)) + " KiB";
}

}  // namespace probe

void WriteScript(const std::string& directory, const std::string& name, const std::string& body) {
  const std::string path = directory + "/" + name;
  // The temporary stream closes the file at the end of this statement; a script still open for
  // writing could not be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

// Programs started later inherit the changed PATH. Nested prefixes must end in reverse order, as
// each puts back the value it found.
PathPrefix::PathPrefix(const std::string& directory) : FSaved(qgetenv("PATH")) {
  qputenv("PATH", QByteArray::fromStdString(directory) + ":" + FSaved);
}

PathPrefix::~PathPrefix() { qputenv("PATH", FSaved); }

std::string WriteNoiseWave(const std::string& path, std::size_t samples, std::uint32_t seed) {
  // mt19937 gives the same sequence everywhere, so a seed fixes the file's content.
  std::mt19937 random(seed);
  std::string pcm(samples * 2, '\0');
  for (char& byte : pcm) byte = static_cast<char>(random() & 0xFF);
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  // The RIFF size leaves out its own first 8 bytes of the 44-byte header: 16001 samples make 32002
  // bytes of PCM and a size of 32038.
  std::ofstream(path, std::ios::binary) << "RIFF" << le(36 + size, 4) << "WAVEfmt " << le(16, 4) << le(1, 2)
                                        << le(1, 2) << le(16000, 4) << le(32000, 4) << le(2, 2) << le(16, 2)
                                        << "data" << le(size, 4) << pcm;
  return pcm;
}
