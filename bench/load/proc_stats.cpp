/*
 * Turns the text files under /proc into counters for threads, processes and whole trees. Small
 * helpers read a file or list the numeric entries of a directory, and give nothing when the
 * process has gone, so a process that ends during a reading counts as zeros instead of raising an
 * error. Thread readings from schedstat are the base: the readings of a process and of a list of
 * processes are sums of them. Nothing is kept between calls.
 */
#include "proc_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test for a leading digit drops "." and ".." and, in /proc itself, the entries that are not
// processes. A directory that cannot be opened gives an empty list.
std::vector<std::string> numericEntries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') names.emplace_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses.
std::vector<std::string> statFields(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;  // fields[0] is the state, field 3 of the manual page
}

// At 100 ticks a second, one tick is 10,000,000 ns.
const std::int64_t nsPerTick = 1'000'000'000LL / sysconf(_SC_CLK_TCK);

}  // namespace

SchedulerReading schedulerReadingOfThread(pid_t pid, pid_t tid) {
  // schedstat: run time (ns), time spent waiting to run (ns), times scheduled.
  std::istringstream fields(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat"));
  std::int64_t runNs = 0, waitNs = 0, timesScheduled = 0;
  fields >> runNs >> waitNs >> timesScheduled;
  // The file gives run, wait, count, but the struct holds run, count, wait, so the last two change
  // places here.
  return SchedulerReading{runNs, timesScheduled, waitNs};
}

ThreadReadings threadReadingsOf(pid_t pid, const std::string& name) {
  ThreadReadings readings;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const auto& entry : numericEntries(tasks)) {
    const auto tid = static_cast<pid_t>(std::atoi(entry.c_str()));
    std::string comm = slurp(tasks + entry + "/comm");
    // The kernel ends comm with a newline, which would make the comparison with the name fail. The
    // main thread is told by its id first, so it stays in its own group even if it bears that
    // name.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    (tid == pid ? readings.main : comm == name ? readings.named : readings.others) += schedulerReadingOfThread(pid, tid);
  }
  return readings;
}

SchedulerReading schedulerReadingOfProcess(pid_t pid) {
  SchedulerReading total;
  for (const auto& tid : numericEntries("/proc/" + std::to_string(pid) + "/task"))
    total += schedulerReadingOfThread(pid, static_cast<pid_t>(std::atoi(tid.c_str())));
  return total;
}

std::int64_t runNsOfProcess(pid_t pid) { return schedulerReadingOfProcess(pid).runNs; }

ProcessReading readProcess(pid_t pid) {
  ProcessReading reading;
  const std::string base = "/proc/" + std::to_string(pid);
  const auto fields = statFields(pid);
  // Index 14 is the last one read below, hence the 15 fields. A zombie still has a stat file but
  // counts as ended, with the reading left at its defaults.
  if (fields.size() < 15 || fields[0] == "Z") return reading;
  reading.alive = true;
  // utime, stime, cutime, cstime are fields 14 to 17 of the manual page.
  reading.ownTicksNs = (std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) * nsPerTick;
  reading.childTicksNs = (std::atoll(fields[13].c_str()) + std::atoll(fields[14].c_str())) * nsPerTick;
  reading.runNs = runNsOfProcess(pid);
  std::istringstream status(slurp(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) reading.rssKb = std::atoll(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) reading.threads = std::atoi(line.c_str() + 8);
  }
  reading.descriptors = static_cast<int>(numericEntries(base + "/fd").size());
  return reading;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  // One pass over /proc maps parents to children, and the tree is then walked in memory. fields[1]
  // is the parent id; a process that ended meanwhile has no fields and is left out.
  std::multimap<pid_t, pid_t> childrenByParent;
  for (const auto& name : numericEntries("/proc")) {
    const pid_t pid = std::atoi(name.c_str());
    const auto fields = statFields(pid);
    if (fields.size() > 1) childrenByParent.emplace(std::atoi(fields[1].c_str()), pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> frontier{root};
  // Each process found is also queued as a parent, so grandchildren follow. The root itself is not
  // in the result.
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    auto [first, last] = childrenByParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      frontier.push_back(it->second);
    }
  }
  return found;
}

SchedulerReading schedulerReadingOf(const std::vector<pid_t>& pids) {
  SchedulerReading total;
  for (pid_t pid : pids) total += schedulerReadingOfProcess(pid);
  return total;
}

int descriptorsUnder(pid_t pid, const std::string& directory) {
  const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
  int count = 0;
  char target[4096];
  for (const auto& fd : numericEntries(base)) {
    // readlink adds no terminating null, so the length it returns bounds the view. Sockets and
    // pipes have targets such as "socket:[123]", which do not match an absolute directory.
    const ssize_t n = readlink((base + fd).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(directory)) ++count;
  }
  return count;
}
