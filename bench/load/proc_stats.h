#pragma once
// Readings of a process tree from /proc: CPU time (nanosecond scheduler run time), memory, threads and
// descriptors. Descendants are found by their parent ids, since the kernel may lack the children lists.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessReading {
  bool alive = false;
  std::int64_t runNs = 0;         // sum of the run time of its live threads
  std::int64_t ownTicksNs = 0;    // utime+stime, its own threads (clock ticks, in ns)
  std::int64_t childTicksNs = 0;  // cutime+cstime: children it has reaped
  std::int64_t rssKb = 0;
  int threads = 0;
  int descriptors = 0;
};

ProcessReading readProcess(pid_t pid);

// Every live descendant of pid (children, their children, ...).
std::vector<pid_t> descendantsOf(pid_t pid);

// What the scheduler counts for threads: their run time, and how often they were put on a CPU (each
// wake-up is one; a thread that runs on without sleeping is counted again only when it is preempted).
// How long they waited, ready, for a CPU is the time a loaded machine adds to their latency.
struct SchedulerReading {
  std::int64_t runNs = 0;
  std::int64_t timesScheduled = 0;
  std::int64_t waitNs = 0;
  SchedulerReading& operator+=(const SchedulerReading& other) {
    runNs += other.runNs;
    timesScheduled += other.timesScheduled;
    waitNs += other.waitNs;
    return *this;
  }
};

// One thread of a process, and all live threads of one process.
SchedulerReading schedulerReadingOfThread(pid_t pid, pid_t tid);
SchedulerReading schedulerReadingOfProcess(pid_t pid);
std::int64_t runNsOfProcess(pid_t pid);

// The threads of one process by what they do: its main thread, the threads of the given name, the rest.
struct ThreadReadings {
  SchedulerReading main, named, others;
};
ThreadReadings threadReadingsOf(pid_t pid, const std::string& name);

// The sum over the given processes, each read afresh.
SchedulerReading schedulerReadingOf(const std::vector<pid_t>& pids);

// Number of the process's open descriptors whose target lies under the directory.
int descriptorsUnder(pid_t pid, const std::string& directory);
