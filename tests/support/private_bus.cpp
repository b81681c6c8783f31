/*
 * Forks a dbus-daemon that prints its address into a pipe, reads that address as one line and,
 * unless told not to, puts it into this process's environment. The destructor first restores the
 * former environment, then ends the daemon and reaps it.
 */
#include "private_bus.h"

#include "installed_program.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

PrivateBus::PrivateBus(Export exportAddress) {
  RequireProgram("dbus-daemon");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its bus with it
    dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its own write end: a daemon that ends without printing then shows as
  // end of file, where the loop below would otherwise wait forever.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = line;
  if (exportAddress == Export::No) return;
  exported_ = true;
  hadPrevious_ = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
  previous_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address_));
}

PrivateBus::~PrivateBus() {
  if (exported_ && hadPrevious_)
    qputenv("DBUS_SESSION_BUS_ADDRESS", previous_);
  else if (exported_)
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
