/*
 * Starts a program as a child on the test's bus and follows it to its end; free functions beside
 * the class count child processes, escape regex text and run the install script. The constructor
 * builds the environment, starts the program and waits up to 10 s for that. The waiting methods
 * rest on running(), which reads the process state, and the destructor uses the same check to skip
 * a program already gone.
 */
#include "program_process.h"

#include "support/phonesim_process.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <csignal>
#include <string_view>
#include <sys/prctl.h>

ProgramProcess::ProgramProcess(const QString& program, const QStringList& arguments,
                               const std::string& busAddress, const QStringList& extraEnvironment) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(busAddress));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_CONFIG_HOME", config_.path());
  // Applied last, so an entry replaces a value set above. Only the first '=' splits: "A=b=c" sets
  // A to "b=c".
  for (const QString& entry : extraEnvironment) {
    const qsizetype eq = entry.indexOf('=');
    env.insert(entry.left(eq), entry.mid(eq + 1));
  }
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::MergedChannels);
  // A test that dies leaves no program behind.
  process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  // Environment, channel mode and child modifier take effect only at the start, so all must be set
  // before it.
  process_.start(program, arguments);
  process_.waitForStarted(10000);
}

ProgramProcess::~ProgramProcess() {
  if (!running()) return;
  // Ended as a session ends it, so that a launcher ends what it started (a recorder of a launcher killed
  // outright stays behind); killed where it does not end.
  process_.terminate();
  if (process_.waitForFinished(5000)) return;
  process_.kill();
  process_.waitForFinished(10000);
}

bool ProgramProcess::waitForExit(int timeoutMs) {
  return pumpUntil([&] { return !running(); }, timeoutMs);
}

bool ProgramProcess::terminate(int timeoutMs) {
  process_.terminate();
  return waitForExit(timeoutMs);
}

bool ProgramProcess::exitedNormally() const {
  return !running() && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

int ProgramProcess::exitCode() const {
  return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

std::string ProgramProcess::output() {
  // readAll() hands out each byte once, so the pieces are gathered in output_ and a later call
  // still returns everything.
  output_ += process_.readAll().toStdString();
  return output_;
}

int ChildProcessCount(qint64 pid) {
  int count = 0;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;  // ended meanwhile
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    const QByteArray line = stat.readAll();
    // The 2 skips the parenthesis and the blank after it: "12 (a) b) S 7 ..." gives "S", "7", so
    // the parent is fields[1].
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 1 && fields[1].toLongLong() == pid) ++count;
  }
  return count;
}

std::string RegexEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

int RunInstall(const QString& home, const QString& folder, std::string* output) {
  QProcess install;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("TALVANNE_BUILD_DIR", TALVANNE_BIN_DIR "/..");
  install.setProcessEnvironment(env);
  install.setProcessChannelMode(QProcess::MergedChannels);
  install.start("bash", {TALVANNE_SOURCE_DIR "/tools/install.sh", folder});
  // False also when bash could not be started; *output is then left as it was.
  if (!install.waitForFinished(120000)) return -1;
  *output = install.readAll().toStdString();
  return install.exitStatus() == QProcess::NormalExit ? install.exitCode() : -1;
}
