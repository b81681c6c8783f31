#pragma once
// The simulated call client as a child process of a test (or another client end that writes the same trace,
// the desktop bridge): scenario lines go to its standard input, its trace is collected line by line from a
// file, so a client that traces a lot never blocks on a full pipe
// while the test is busy elsewhere. Waiting runs the Qt event loop, so a recorder in the test process keeps
// working meanwhile.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How long a wait for something that is expected to happen may take by default: generous, so that a slow,
// loaded machine only makes a test slower. A wait that is expected to run out passes its own short time.
constexpr int kWaitMs = 30000;

class PhonesimProcess {
 public:
  // Starts build/bin/talvanne-phonesim on the session bus at busAddress with the given arguments and
  // waits for its "ready" line.
  explicit PhonesimProcess(const std::string& busAddress, const QStringList& arguments = {});
  // Starts another program that writes the same trace, with NAME=value entries added to its environment,
  // and waits for its "ready" line. It reads no scenario: it is ended with SIGTERM instead of "quit".
  // `inChild` runs in the child before the program (to hand it a descriptor, say).
  PhonesimProcess(const QString& program, const std::string& busAddress, const QStringList& arguments,
                  const QStringList& extraEnvironment, std::function<void()> inChild = {});
  virtual ~PhonesimProcess();  // "quit" (or SIGTERM), then a kill if it does not end
  PhonesimProcess(const PhonesimProcess&) = delete;
  PhonesimProcess& operator=(const PhonesimProcess&) = delete;

  void send(const std::string& scenarioLine);
  // Writes bytes to its standard input as they are, without adding a line break.
  void sendRaw(const std::string& bytes);
  // Waits until a trace line (seen before or arriving) matches; returns it, or "" after the time-out.
  std::string waitForTrace(const std::string& regex, int timeoutMs = kWaitMs);
  // Trace lines so far that match.
  std::vector<std::string> traceMatching(const std::string& regex);
  const std::vector<std::string>& trace();
  std::string standardError();  // everything it wrote to standard error so far
  void kill();  // SIGKILL, and wait for the end
  bool waitForExit(int timeoutMs = kWaitMs);
  // After the end: its exit code, or -1 when a signal ended it.
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
  qint64 pid() const { return process_.processId(); }

 private:
  void collect();
  bool quitsOnCommand_ = true;
  QTemporaryDir traceDir_;
  QFile traceFile_;
  QProcess process_;
  std::string pending_;
  std::string standardError_;
  std::vector<std::string> trace_;
};

// Runs the Qt event loop until cond holds or the time-out passes; returns cond().
bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = kWaitMs);
// Runs the Qt event loop for this long.
void RunEventLoopFor(int ms);
// The size of a file, or -1 when there is none.
std::int64_t FileSize(const std::string& path);
