#pragma once
// Signals for processes a test looked up (on a bus, in /proc, in a list a program wrote) rather than made.

#include <csignal>

#include <sys/types.h>

// Sends `signal` to the one process `pid`, and says whether it was sent. A pid of 0 or below names no one
// process: kill(2) would take it as the test's own process group (ctest, the whole run) or every process
// the user has, so it is never sent. A lookup that raced the process's end yields just such a 0.
inline bool SignalProcess(long long pid, int signal) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), signal) == 0;
}
