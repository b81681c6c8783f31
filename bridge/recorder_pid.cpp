/*
 * Collects process ids, one per line, from an inherited descriptor, both when the event loop
 * reports data and right before isRecorder() answers. Ids stay known after the writer closes its
 * end.
 */
#include "recorder_pid.h"

#include "say.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Room for any qint64 in decimal; a longer unfinished line is thrown away.
constexpr qsizetype kMaxLineBytes = 32;
}

RecorderPid::RecorderPid(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  // read() goes on until EAGAIN, so a blocking descriptor would hang the thread there.
  if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0 || ::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0) {
    Say(QStringLiteral("the recorder's pid cannot be read from descriptor %1; every client is asked for").arg(fd_));
    fd_ = -1;
    return;
  }
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &RecorderPid::read);
}

RecorderPid::~RecorderPid() { close(); }

bool RecorderPid::isRecorder(qint64 pid) {
  read();
  return pids_.contains(pid);
}

void RecorderPid::read() {
  if (fd_ < 0) return;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) break;  // the writer closed its end (or the descriptor failed): what came is all
    pending_.append(buffer, n);
    // Takes out whole lines only: "123\n45" yields 123 and keeps "45" for the next read.
    for (qsizetype end; (end = pending_.indexOf('\n')) >= 0; pending_.remove(0, end + 1)) {
      bool number = false;
      const qint64 pid = pending_.left(end).trimmed().toLongLong(&number);
      if (number && pid > 0) pids_.insert(pid);
    }
    if (pending_.size() > kMaxLineBytes) pending_.clear();
  }
  close();
}

void RecorderPid::close() {
  if (fd_ < 0) return;
  // The notifier goes first, so that it does not watch a closed descriptor.
  delete notifier_;
  notifier_ = nullptr;
  ::close(std::exchange(fd_, -1));
}
