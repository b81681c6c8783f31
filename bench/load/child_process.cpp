/*
 * Starts child processes on chosen processors, pins the current process and ends children again.
 * Processor lists pass through one parser, which checks them against the affinity set remembered
 * from its first use. A pid from spawnProcess should go to endProcess or reapIfEnded, which
 * collect the exit status so that no zombie is left.
 */
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// "all" is the set this process was given; a list may name only processors of that set.
bool parseCpus(const std::string& list, cpu_set_t& set) {
  const cpu_set_t given = givenCpus();
  if (list == "all") {
    set = given;
    return true;
  }
  CPU_ZERO(&set);
  std::istringstream parts(list);
  // Parts are single numbers or inclusive ranges: "0-2,5" sets 0, 1, 2 and 5. An empty list sets
  // nothing and is rejected by the count at the end.
  for (std::string part; std::getline(parts, part, ',');) {
    int first = 0, last = 0;
    const auto dash = part.find('-');
    try {
      first = std::stoi(part.substr(0, dash));
      last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    } catch (const std::exception&) {
      return false;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) {
      if (!CPU_ISSET(cpu, &given)) return false;
      CPU_SET(cpu, &set);
    }
  }
  return CPU_COUNT(&set) > 0;
}

}  // namespace

cpu_set_t givenCpus() {
  // Read once and kept, because pinThisProcess narrows the affinity. It parses its list first, so
  // the remembered set is the one from before its own pinning.
  static const cpu_set_t given = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      for (int cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) CPU_SET(cpu, &set);
    return set;
  }();
  return given;
}

bool pinThisProcess(const std::string& list) {
  cpu_set_t set;
  return parseCpus(list, set) && sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string givenCpusText() {
  const cpu_set_t set = givenCpus();
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    text += (text.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return text;
}

pid_t spawnProcess(const SpawnOptions& options, std::string& failure) {
  cpu_set_t cpus;
  if (!parseCpus(options.cpus.empty() ? "all" : options.cpus, cpus)) {
    failure = "bad processor list, or processors outside the set this run was given (" + givenCpusText() +
              "): " + options.cpus;
    return -1;
  }
  // Everything the child needs is prepared before the fork.
  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string log = options.logPath.empty() ? "/dev/null" : options.logPath;
  const pid_t pid = fork();
  if (pid < 0) {
    failure = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    sched_setaffinity(0, sizeof cpus, &cpus);
    // putenv keeps the pointer, which stays valid since the child has its own copy of options
    // until exec.
    for (const auto& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    // A failed chdir or exec shows up as exit code 126 or 127, not in failure; the caller has a
    // pid by then.
    _exit(127);
  }
  return pid;
}

bool reapIfEnded(pid_t pid) {
  int status;
  const pid_t result = waitpid(pid, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, so it counts as ended.
  return result == pid || (result < 0 && errno == ECHILD);
}

void endProcess(pid_t pid, int graceMs) {
  // A pid of zero or below would make kill address a whole group of processes.
  if (pid <= 0 || reapIfEnded(pid)) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reapIfEnded(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status;
  // SIGKILL cannot be caught, so this blocking wait just collects the status.
  waitpid(pid, &status, 0);
}
