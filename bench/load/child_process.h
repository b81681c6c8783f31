#pragma once
// Starting and ending the processes that a row measures: the recorder, or the socat pipelines.

#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program, looked up on PATH when it has no slash
  std::string directory;          // working directory
  std::vector<std::string> environment;  // "NAME=value" entries set on top of the inherited ones
  std::string cpus;  // "0,1", "2-14" or "all" (the set this process was given): of it and its children
  std::string logPath;                   // standard output and error; /dev/null when empty
};

// Returns the child's pid, or -1 with the reason in `failure`.
pid_t spawnProcess(const SpawnOptions& options, std::string& failure);

// Reaps the child if it has ended; true when it has.
bool reapIfEnded(pid_t pid);

// SIGTERM, then SIGKILL after the grace period, and reaps it.
void endProcess(pid_t pid, int graceMs = 5000);

// The processors this process was started on (sched_getaffinity at the first call: what a `taskset` of the
// caller left), which "all" means; and the same as a list such as "2-5,8".
cpu_set_t givenCpus();
std::string givenCpusText();
// Moves this process (the load driver) to a list of the given processors; false for a bad list.
bool pinThisProcess(const std::string& list);
