/*
 * Starts an Xvfb child, learns its display number through a pipe and ends it in the destructor;
 * xdotool runs as a second process while the Qt event loop keeps turning.
 */
#include "x_server.h"

#include "support/installed_program.h"
#include "support/phonesim_process.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

XServer::XServer(const char* screen) {
  RequireProgram("Xvfb");
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("no pipe for Xvfb");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start Xvfb");
  if (pid_ == 0) {
    close(ready[0]);
    // Xvfb writes the number of the free display it chose, once it takes connections.
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only if exec failed; _exit skips the exit handlers and buffered output that fork
    // copied from the parent.
    _exit(127);
  }
  // While the parent held this write end, an Xvfb that died would never show as end of file, only
  // as the 20-second timeout.
  close(ready[1]);
  std::string number;
  pollfd waiting{ready[0], POLLIN, 0};
  for (char c = 0; poll(&waiting, 1, 20000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n';) number += c;
  close(ready[0]);
  if (number.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  display_ = ":" + QByteArray::fromStdString(number);
}

XServer::~XServer() {
  kill(pid_, SIGTERM);
  // A signal can interrupt the wait, so it is repeated until the child is reaped.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool RunXdotool(const QStringList& arguments) {
  RequireProgram("xdotool");
  QProcess xdotool;
  xdotool.setProcessChannelMode(QProcess::ForwardedChannels);
  xdotool.start(QStringLiteral("xdotool"), arguments);
  if (!xdotool.waitForStarted(kWaitMs)) return false;
  pumpUntil([&] { return xdotool.state() == QProcess::NotRunning; });
  // The events it sent may still be on their way from the X server.
  RunEventLoopFor(30);
  // The exit code means something only after a normal exit.
  return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}
