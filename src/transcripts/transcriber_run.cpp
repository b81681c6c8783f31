#include "transcripts/transcriber_run.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace transcripts {
namespace {
constexpr qsizetype kReadPiece = 64 * 1024;
// The transcriber's exit statuses for "no engine installed" and "no model".
constexpr int kNoEngineStatus = 3;
constexpr int kNoModelStatus = 4;

// A notifier may be let go of from its own signal: it is deleted once that has returned.
void Drop(std::unique_ptr<QSocketNotifier>& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier.release()->deleteLater();
}
}  // namespace

ChildRun::~ChildRun() { kill(); }

bool ChildRun::start(const std::vector<std::string>& words, QString& error) {
  // Its input is written on the window's thread, whether or not the recorder's engine (which ignores
  // SIGPIPE too) has started: a child that dies while it is fed ends only its own run.
  IgnorePipeSignal();
  std::string reason;
  std::optional<EncoderProcess> process = StartEncoderProcess(words, reason);
  if (!process) {
    error = QString::fromStdString(reason);
    return false;
  }
  process_ = std::move(*process);
  writable_ = std::make_unique<QSocketNotifier>(process_.input.get(), QSocketNotifier::Write);
  writable_->setEnabled(false);
  connect(writable_.get(), &QSocketNotifier::activated, this, &ChildRun::writePending);
  readable_ = std::make_unique<QSocketNotifier>(process_.output.get(), QSocketNotifier::Read);
  connect(readable_.get(), &QSocketNotifier::activated, this, &ChildRun::readOutput);
  errorsReadable_ = std::make_unique<QSocketNotifier>(process_.errors.get(), QSocketNotifier::Read);
  connect(errorsReadable_.get(), &QSocketNotifier::activated, this, &ChildRun::readErrors);
  exited_ = std::make_unique<QSocketNotifier>(process_.exited.get(), QSocketNotifier::Read);
  connect(exited_.get(), &QSocketNotifier::activated, this, &ChildRun::reap);
  return true;
}

bool ChildRun::feed(const char* data, qsizetype length) {
  if (!process_.input || closing_ || pendingBytes() + length > kMostPendingBytes) return false;
  pending_.append(data, length);
  // Written at once while the pipe has room: most pieces never wait in memory.
  if (!writable_->isEnabled()) writePending();
  return true;
}

void ChildRun::closeInput() {
  closing_ = true;
  if (process_.input && pendingBytes() == 0) {
    Drop(writable_);
    process_.input.reset();
  }
}

void ChildRun::kill() {
  if (process_.pid > 0) {
    ::kill(-process_.pid, SIGKILL);
    ::waitpid(process_.pid, nullptr, 0);
  }
  for (auto* notifier : {&writable_, &readable_, &errorsReadable_, &exited_}) Drop(*notifier);
  process_ = EncoderProcess();
  waitStatus_.reset();
}

void ChildRun::setOutputPaused(bool paused) {
  outputPaused_ = paused;
  if (readable_) readable_->setEnabled(!paused);
  if (!paused) readOutput();
}

QString ChildRun::lastErrorLine() const {
  const std::vector<std::string> lines = errorTail_.LastLines(1);
  return lines.empty() ? QString() : QString::fromStdString(lines.front());
}

void ChildRun::writePending() {
  const bool hadNoRoom = pendingBytes() >= kMostPendingBytes / 2;
  while (pendingBytes() > 0) {
    const ssize_t n = ::write(process_.input.get(), pending_.constData() + written_, pendingBytes());
    if (n > 0) {
      written_ += n;
      taken_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // The child closed its input (or ended): what it did not take is dropped; its end tells the rest.
    pending_.clear();
    written_ = 0;
    closing_ = true;
    break;
  }
  if (written_ == pending_.size()) {
    pending_.clear();
    written_ = 0;
  } else if (written_ > kMostPendingBytes / 2) {
    pending_.remove(0, written_);
    written_ = 0;
  }
  if (writable_) writable_->setEnabled(pendingBytes() > 0);
  if (closing_ && pendingBytes() == 0) closeInput();
  if (hadNoRoom && pendingBytes() < kMostPendingBytes / 2) emit inputRoom();
}

void ChildRun::readOutput() {
  char buffer[kReadPiece];
  while (process_.output && !outputPaused_) {
    const ssize_t n = ::read(process_.output.get(), buffer, sizeof buffer);
    if (n > 0) {
      emit output(QByteArray(buffer, n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    Drop(readable_);
    process_.output.reset();
    endOnceRead();
  }
}

void ChildRun::readErrors() {
  char buffer[4096];
  while (process_.errors) {
    const ssize_t n = ::read(process_.errors.get(), buffer, sizeof buffer);
    if (n > 0) {
      errorTail_.Append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    Drop(errorsReadable_);
    process_.errors.reset();
  }
}

void ChildRun::reap() {
  int status = 0;
  if (::waitpid(process_.pid, &status, WNOHANG) != process_.pid) return;
  process_.pid = -1;
  Drop(exited_);
  waitStatus_ = status;
  readErrors();
  readOutput();
  endOnceRead();
}

// Its end is told once its output is all read: a paused reader reads the rest first.
void ChildRun::endOnceRead() {
  if (!waitStatus_ || process_.output) return;
  const int status = *waitStatus_;
  kill();
  emit ended(status);
}

TranscriberRun::TranscriberRun(QObject* parent) : QObject(parent) {
  connect(&child_, &ChildRun::output, this, &TranscriberRun::take);
  connect(&child_, &ChildRun::ended, this, &TranscriberRun::end);
  sinceProgress_.start();
  check_.setInterval(kMostIdleMs / 24);
  connect(&check_, &QTimer::timeout, this, &TranscriberRun::checkProgress);
  check_.start();
}

void TranscriberRun::closeInput() {
  child_.closeInput();
  inputClosed_ = true;
  sinceProgress_.restart();
}

void TranscriberRun::checkProgress() {
  if (child_.takenBytes() != takenAtCheck_) {
    takenAtCheck_ = child_.takenBytes();
    sinceProgress_.restart();
  }
  // Waiting for input is no fault; input left lying, or no answer to its end, is.
  const bool owesSomething = inputClosed_ || child_.pendingBytes() > 0;
  if (!owesSomething || sinceProgress_.elapsed() < kMostIdleMs) return;
  check_.stop();
  child_.kill();
  emit finished(tr("made no progress for %1 s").arg(kMostIdleMs / 1000), false);
}

void TranscriberRun::take(const QByteArray& bytes) {
  sinceProgress_.restart();
  takeLines(reader_.feed(bytes));
}

void TranscriberRun::takeLines(std::vector<OutputLine> lines) {
  for (OutputLine& line : lines) {
    if (auto* segment = std::get_if<Segment>(&line))
      segments_.push_back(std::move(*segment));
    else if (auto* last = std::get_if<Done>(&line))
      done_ = std::move(*last);
    else if (auto* bad = std::get_if<BadLine>(&line); bad && badLine_.isEmpty())
      badLine_ = bad->reason;
  }
}

void TranscriberRun::end(int waitStatus) {
  check_.stop();
  takeLines(reader_.finish());
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 && done_) {
    emit finished(QString(), false);
    return;
  }
  const bool unavailable =
      WIFEXITED(waitStatus) && (WEXITSTATUS(waitStatus) == kNoEngineStatus || WEXITSTATUS(waitStatus) == kNoModelStatus);
  QString failure = QString::fromStdString(DescribeEnding(waitStatus));
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) failure = tr("ended without its last line");
  const QString said = child_.lastErrorLine();
  if (!said.isEmpty()) failure += QStringLiteral(": ") + said;
  else if (!badLine_.isEmpty()) failure += QStringLiteral(": ") + badLine_;
  emit finished(failure, unavailable);
}

}  // namespace transcripts
