#pragma once
// How the launcher tells the desktop bridge which recorder it started, as tests and benchmarks do it.

#include <QStringList>

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// The launcher's hand-off of the recorder's pid: a pipe whose read end the bridge inherits as descriptor 3
// (--recorder-pid-fd 3), the write end kept here.
class RecorderPidPipe {
 public:
  RecorderPidPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the recorder's pid");
  }
  // With the recorder's pid on the pipe before the bridge starts, as the launcher does: a recorder waiting to
  // attach again asks the moment the bridge owns its name.
  explicit RecorderPidPipe(qint64 recorderPid) : RecorderPidPipe() { hand(recorderPid); }
  ~RecorderPidPipe() {
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  RecorderPidPipe(const RecorderPidPipe&) = delete;
  RecorderPidPipe& operator=(const RecorderPidPipe&) = delete;

  static QStringList arguments() { return {"--recorder-pid-fd", "3"}; }
  // In the child, before the bridge runs: the read end as descriptor 3, kept across the exec.
  void inheritInChild() const {
    if (fds_[0] == 3)
      ::fcntl(3, F_SETFD, 0);
    else
      ::dup2(fds_[0], 3);
  }
  // A recorder the bridge attaches without asking, from now on (as the launcher says it).
  void hand(qint64 pid) {
    const std::string line = std::to_string(pid) + "\n";
    if (::write(fds_[1], line.data(), line.size()) != ssize_t(line.size()))
      throw std::runtime_error("the recorder's pid could not be handed to the bridge");
  }

 private:
  int fds_[2] = {-1, -1};
};
