/*
 * Runs a client program as a child process, feeds it lines on standard input and reads back the
 * trace that it writes to a file as its standard output. Reading goes through collect(), which
 * turns new bytes into whole lines in trace_, and the queries and waits search those lines. The
 * constructors return once a line beginning with "ready " has appeared and throw if it does not,
 * so a constructed object has a client that got that far.
 */
#include "phonesim_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>

// The condition is tested before the clock, so it is tried once even with a time-out of 0, and
// once more after the time has run out.
bool pumpUntil(const std::function<bool()>& cond, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    if (timer.elapsed() > timeoutMs) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

void RunEventLoopFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  pumpUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

std::int64_t FileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

PhonesimProcess::PhonesimProcess(const std::string& busAddress, const QStringList& arguments)
    : PhonesimProcess(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-phonesim"), busAddress, arguments, {}) {
  quitsOnCommand_ = true;
}

PhonesimProcess::PhonesimProcess(const QString& program, const std::string& busAddress,
                                 const QStringList& arguments, const QStringList& extraEnvironment,
                                 std::function<void()> inChild)
    : quitsOnCommand_(false) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(busAddress));
  for (const QString& entry : extraEnvironment) {
    // Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c".
    const qsizetype eq = entry.indexOf('=');
    env.insert(entry.left(eq), entry.mid(eq + 1));
  }
  process_.setProcessEnvironment(env);
  const QString tracePath = traceDir_.filePath("trace.txt");
  process_.setStandardOutputFile(tracePath);
  // A test that dies leaves no client behind.
  process_.setChildProcessModifier([inChild = std::move(inChild)] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (inChild) inChild();
  });
  traceFile_.setFileName(tracePath);
  process_.start(program, arguments);
  const std::string name = program.section('/', -1).toStdString();
  if (!process_.waitForStarted(kWaitMs)) throw std::runtime_error(name + " did not start");
  if (!traceFile_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    throw std::runtime_error("cannot read the trace of " + name);
  // An early end of the child also ends this wait, so its standard error reaches the message
  // without the full time-out.
  if (waitForTrace("^ready ").empty()) throw std::runtime_error(name + " did not get ready: " + standardError());
}

PhonesimProcess::~PhonesimProcess() {
  if (process_.state() == QProcess::NotRunning) return;
  if (quitsOnCommand_)
    process_.write("quit\n");
  else
    process_.terminate();
  if (!process_.waitForFinished(3000)) kill();
}

void PhonesimProcess::send(const std::string& scenarioLine) { sendRaw(scenarioLine + "\n"); }

void PhonesimProcess::sendRaw(const std::string& bytes) {
  process_.write(QByteArray::fromStdString(bytes));
  process_.waitForBytesWritten(1000);
}

// A line still being written stays in pending_ until its line break arrives: reading "one\ntw"
// adds "one" to trace_ and keeps "tw" for the next call.
void PhonesimProcess::collect() {
  pending_ += traceFile_.readAll().toStdString();
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    trace_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
}

const std::vector<std::string>& PhonesimProcess::trace() {
  collect();
  return trace_;
}

std::vector<std::string> PhonesimProcess::traceMatching(const std::string& regex) {
  std::regex re(regex);
  std::vector<std::string> out;
  for (const auto& line : trace())
    if (std::regex_search(line, re)) out.push_back(line);
  return out;
}

std::string PhonesimProcess::waitForTrace(const std::string& regex, int timeoutMs) {
  std::regex re(regex);
  std::string found;
  // Kept across passes, so lines collected earlier are searched first and no line is searched
  // twice.
  std::size_t checked = 0;
  pumpUntil(
      [&] {
        collect();
        for (; checked < trace_.size(); ++checked)
          if (std::regex_search(trace_[checked], re)) {
            found = trace_[checked];
            return true;
          }
        // Nothing more can match once the child has ended and its file is read out. Without
        // atEnd(), lines written between collect() and the child's end would be missed.
        return process_.state() == QProcess::NotRunning && traceFile_.atEnd();
      },
      timeoutMs);
  return found;
}

std::string PhonesimProcess::standardError() {
  standardError_ += process_.readAllStandardError().toStdString();
  return standardError_;
}

void PhonesimProcess::kill() {
  process_.kill();
  process_.waitForFinished(kWaitMs);
  collect();
}

bool PhonesimProcess::waitForExit(int timeoutMs) {
  bool ended = pumpUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
  collect();
  return ended;
}
