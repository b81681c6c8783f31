#pragma once
// A built program of the project run as a child process of a test, the way a user starts it: on the
// test's private session bus, on the offscreen platform, with its output collected for diagnostics.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

class ProgramProcess {
 public:
  // Starts `program` with `arguments`; extraEnvironment holds NAME=value entries added to the test's own.
  // Its settings folder (XDG_CONFIG_HOME) is an empty one of its own unless extraEnvironment names one,
  // so that the settings of whoever runs the tests change nothing.
  ProgramProcess(const QString& program, const QStringList& arguments, const std::string& busAddress,
                 const QStringList& extraEnvironment = {});
  ~ProgramProcess();  // kills it if it still runs
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  // Sends SIGTERM and waits for the end; true if it ended in time.
  bool terminate(int timeoutMs = 30000);
  bool waitForExit(int timeoutMs = 30000);
  bool exitedNormally() const;  // ended by itself or by handling the signal, with status 0
  int exitCode() const;  // after the end: its exit status, or -1 when a signal ended it
  // Everything it wrote to standard output and standard error so far.
  std::string output();

 private:
  QTemporaryDir config_;
  QProcess process_;
  std::string output_;
};

// Number of processes whose parent is `pid` (the recorder's encoders, for instance).
int ChildProcessCount(qint64 pid);
// Runs tools/install.sh into `folder` with `home` as the user's home, installing what this build made;
// its exit code (-1: it did not end or was killed), and what it printed in *output.
int RunInstall(const QString& home, const QString& folder, std::string* output);
// `text` with every character that means something in a regular expression escaped.
std::string RegexEscaped(const std::string& text);
