#include "library/after_command.h"

#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include "audio/unique_fd.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Output is read from a pipe of the recorder's own, at most kReadPerWake bytes every kReadEveryMs, and
// only its tail is kept: a command that prints much costs no memory and little time (a command printing
// faster waits on its full pipe).
constexpr qsizetype kKeptOutputBytes = 4096;
constexpr int kReadEveryMs = 25;
constexpr std::size_t kReadPerWake = 512 * 1024;
constexpr int kPipeBytes = 1024 * 1024;  // room for a wake's reading (the most an unprivileged pipe gets)
// What is left in the pipe when the command ends is read up to this (what it started may still print).
constexpr std::size_t kReadAtTheEnd = 1024 * 1024;
constexpr qsizetype kMostLineBytes = 300;
constexpr int kEndGraceMs = 2000;  // after SIGTERM, before SIGKILL

// A command runs in a session of its own, so that what it starts in turn is ended with it.
void SignalCommand(QProcess& process, int signal) {
  if (const qint64 pid = process.processId(); pid > 0) ::kill(-pid_t(pid), signal);
}

QStringList Unclosed(QString* error) {
  *error = AfterCommands::tr("a quote is not closed");
  return {};
}

QString LastLine(const QByteArray& tail) {
  const QList<QByteArray> lines = tail.trimmed().split('\n');
  QString line = QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last().trimmed());
  for (QChar& c : line)
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  return line.left(kMostLineBytes);
}
}  // namespace

QStringList SplitCommandLine(const QString& line, QString* error) {
  QStringList words;
  QString word;
  bool inWord = false;
  for (qsizetype k = 0; k < line.size(); ++k) {
    const QChar c = line[k];
    if (c == u'\'') {
      const qsizetype end = line.indexOf(u'\'', k + 1);
      if (end < 0) return Unclosed(error);
      word += line.mid(k + 1, end - k - 1);
      inWord = true;
      k = end;
    } else if (c == u'"') {
      qsizetype j = k + 1;
      for (; j < line.size() && line[j] != u'"'; ++j) {
        if (line[j] == u'\\' && j + 1 < line.size() && QStringView(u"\"\\$`").contains(line[j + 1])) ++j;
        word += line[j];
      }
      if (j >= line.size()) return Unclosed(error);
      inWord = true;
      k = j;
    } else if (c == u'\\' && k + 1 < line.size()) {
      word += line[++k];
      inWord = true;
    } else if (c.isSpace()) {
      if (inWord) words << std::exchange(word, QString());
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words << word;
  return words;
}

struct AfterCommands::Run {
  QProcess process;
  QTimer limit;
  QTimer reading;
  UniqueFd output;  // the read end of the command's standard output and error
  QByteArray tail;
  bool timedOut = false;

  // Reads what the pipe holds, up to `most` bytes, and keeps the tail of it.
  void readOutput(std::size_t most) {
    std::array<char, 64 * 1024> chunk;
    for (std::size_t taken = 0; output && taken < most;) {
      const ssize_t n = ::read(output.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) output.reset();  // every writer has closed it
      if (n <= 0) return;
      taken += std::size_t(n);
      if (n >= kKeptOutputBytes) tail.clear();
      tail.append(chunk.data() + std::max<qsizetype>(0, n - kKeptOutputBytes), std::min<qsizetype>(n, kKeptOutputBytes));
      if (tail.size() > 2 * kKeptOutputBytes) tail.remove(0, tail.size() - kKeptOutputBytes);
    }
  }
};

AfterCommands::AfterCommands(Log log, QObject* parent) : QObject(parent), log_(std::move(log)) {}

AfterCommands::~AfterCommands() {
  waiting_.clear();
  for (const std::shared_ptr<Run>& run : std::as_const(running_)) {
    run->process.disconnect(this);
    SignalCommand(run->process, SIGTERM);
  }
  for (const std::shared_ptr<Run>& run : std::as_const(running_))
    if (!run->process.waitForFinished(kEndGraceMs)) {
      SignalCommand(run->process, SIGKILL);
      run->process.waitForFinished(-1);
    }
}

void AfterCommands::run(const QString& command, const QString& cardPath) {
  if (command.trimmed().isEmpty()) return;
  if (running_.contains(cardPath)) {
    waiting_[cardPath] << command;
    return;
  }
  start(command, cardPath);
}

void AfterCommands::start(const QString& command, const QString& cardPath) {
  QString error;
  QStringList arguments = SplitCommandLine(command, &error);
  if (arguments.isEmpty()) {
    log_(tr("The command after the recording \"%1\" was not run: %2").arg(command, error.isEmpty() ? tr("it names no program") : error));
    return;
  }
  const QString program = arguments.takeFirst();
  arguments << cardPath;

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    log_(tr("The command after the recording (%1) could not be started: %2").arg(program, QString::fromLocal8Bit(std::strerror(errno))));
    return;
  }
  UniqueFd writeEnd(pipeEnds[1]);
  auto run = std::make_shared<Run>();
  run->output.reset(pipeEnds[0]);
  ::fcntl(run->output.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(run->output.get(), F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe where the system allows less
  running_.insert(cardPath, run);
  run->process.setWorkingDirectory(QFileInfo(cardPath).absolutePath());
  run->process.setStandardInputFile(QProcess::nullDevice());
  run->process.setStandardOutputFile(QProcess::nullDevice());
  run->process.setStandardErrorFile(QProcess::nullDevice());
  // After the process's own descriptors are set, just before the program runs: its output and errors go
  // to the pipe (dup2 leaves the copies open across exec, the original closes).
  run->process.setChildProcessModifier([output = writeEnd.get()] {
    ::setsid();
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
  });
  run->reading.setInterval(kReadEveryMs);
  connect(&run->reading, &QTimer::timeout, this, [run = run.get()] {
    run->readOutput(kReadPerWake);
    if (!run->output) run->reading.stop();
  });
  connect(&run->process, &QProcess::finished, this, [this, cardPath, program, run = run.get()](int code, QProcess::ExitStatus status) {
    run->reading.stop();
    run->readOutput(kReadAtTheEnd);
    const QString last = LastLine(run->tail);
    QString line;
    if (run->timedOut)
      line = tr("The command after the recording (%1) was ended after %2 s; its card: %3").arg(program).arg(timeLimitMs_ / 1000).arg(cardPath);
    else if (status != QProcess::NormalExit)
      line = tr("The command after the recording (%1) crashed; its card: %2").arg(program, cardPath);
    else
      line = tr("The command after the recording (%1) ended with exit status %2; its card: %3").arg(program).arg(code).arg(cardPath);
    if (!last.isEmpty()) line += tr("; its last line: %1").arg(last);
    log_(line);
    emit finished(cardPath, run->timedOut || status != QProcess::NormalExit ? -1 : code);
    ended(cardPath);
  });
  connect(&run->process, &QProcess::errorOccurred, this, [this, cardPath, program, run = run.get()](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    log_(tr("The command after the recording (%1) could not be started: %2").arg(program, run->process.errorString()));
    emit finished(cardPath, -1);
    ended(cardPath);
  });
  run->limit.setSingleShot(true);
  connect(&run->limit, &QTimer::timeout, this, [this, run = run.get()] {
    run->timedOut = true;
    SignalCommand(run->process, SIGTERM);
    QTimer::singleShot(kEndGraceMs, &run->process, [process = &run->process] { SignalCommand(*process, SIGKILL); });
  });
  run->limit.start(timeLimitMs_);
  run->reading.start();
  run->process.start(program, arguments);
}

void AfterCommands::ended(const QString& cardPath) {
  // Deleted from the event loop: this runs inside the process's own signal.
  if (const std::shared_ptr<Run> run = running_.take(cardPath)) QTimer::singleShot(0, this, [run] {});
  const auto waiting = waiting_.find(cardPath);
  if (waiting == waiting_.end()) return;
  const QString command = waiting->takeFirst();
  if (waiting->isEmpty()) waiting_.erase(waiting);
  start(command, cardPath);
}
