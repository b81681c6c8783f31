/*
 * Runs the call application as a child process and talks to it in lines over its standard streams.
 * The constructor returns only after a line beginning with "ready"; from then on a command is one
 * line written and one line read back.
 */
#include "call_app.h"

#include "phonesim_process.h"

#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>

CallApp::CallApp(const SoundServer& server, const QStringList& arguments) {
  process_.setProcessEnvironment(server.processEnvironment());
  // A test that dies leaves no application behind.
  process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  process_.start(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-test-callapp"), arguments);
  if (waitForLine("ready").empty())
    throw std::runtime_error("talvanne-test-callapp " + arguments.join(' ').toStdString() +
                             " did not get ready: " + messages());
}

CallApp::~CallApp() {
  if (!running()) return;
  process_.write("quit\n");
  if (!process_.waitForFinished(3000)) kill();
}

// Discards lines until one begins with the prefix; lines after it stay in output_ for the next
// call. Output is read before the process state is checked, so the last words of an ending process
// still count. An exit or a timeout gives an empty string.
std::string CallApp::waitForLine(const std::string& prefix) {
  std::string found;
  pumpUntil(
      [&] {
        output_ += process_.readAllStandardOutput().toStdString();
        for (std::size_t nl; (nl = output_.find('\n')) != std::string::npos;) {
          const std::string line = output_.substr(0, nl);
          output_.erase(0, nl + 1);
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        }
        return !running();
      },
      kWaitMs);
  return found;
}

bool CallApp::command(const std::string& line) {
  process_.write(QByteArray::fromStdString(line + "\n"));
  const std::string answer = waitForLine("");
  // The empty prefix takes the next line whatever it says, and only an exact echo counts: "hold"
  // needs "done hold".
  return answer == "done " + line;
}

void CallApp::kill() {
  process_.kill();
  process_.waitForFinished(kWaitMs);
}

bool CallApp::waitForExit(int timeoutMs) {
  return pumpUntil([&] { return !running(); }, timeoutMs);
}

std::string CallApp::messages() {
  // Reading drains the pipe, so the text is collected here and repeated calls return all of it.
  messages_ += process_.readAllStandardError().toStdString();
  return messages_;
}
