#pragma once
// A call application on a test's sound server: build/bin/talvanne-test-callapp as a child process, which
// plays a tone of its own and captures through the server like a softphone, and holds, switches devices
// or stops its microphone on command.

#include "sound_server.h"

#include <QProcess>
#include <QStringList>

#include <string>

class CallApp {
 public:
  // Starts it with these arguments (see tests/tools/callapp) and waits until its streams run; throws
  // std::runtime_error with its messages when they do not.
  CallApp(const SoundServer& server, const QStringList& arguments);
  ~CallApp();  // "quit", then a kill if it does not end
  CallApp(const CallApp&) = delete;
  CallApp& operator=(const CallApp&) = delete;

  // Sends one command and waits until it has taken effect; false when it failed or never answered.
  bool command(const std::string& line);
  void kill();
  bool waitForExit(int timeoutMs);
  bool running() const { return process_.state() != QProcess::NotRunning; }
  qint64 pid() const { return process_.processId(); }
  std::string messages();  // what it wrote to standard error so far

 private:
  std::string waitForLine(const std::string& prefix);
  QProcess process_;
  std::string output_;
  std::string messages_;
};
