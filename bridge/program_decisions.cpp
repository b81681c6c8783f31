/*
 * Names the program behind a process and keeps the decision made for each such name in a JSON
 * file. ProgramOfProcess() gathers the executable, command line and working folder from /proc, and
 * ProgramOfCommandLine() reduces them to an executable and, for an interpreter, what it runs.
 * Readers take no lock, since a write replaces the file in one step. Writers take turns by a lock
 * on the folder and read the file again under it before changing their one entry.
 */
#include "program_decisions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Bounds what is read of a decisions file or a command line; the rest of a longer one is left
// unread.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

// Goes by the whole file name with an optional version: "python3.11" matches, "python3-config"
// does not. For a match the executable alone says too little, as every script run by it would
// share one decision.
bool IsInterpreter(const QString& executable) {
  static const QRegularExpression interpreter(QStringLiteral(
      "^(python|pypy|perl|ruby|node|nodejs|deno|bun|bash|sh|dash|zsh|ksh|mksh|fish|lua|luajit|php|tclsh|wish|"
      "gjs|Rscript)[0-9.]*$"));
  return interpreter.match(QFileInfo(executable).fileName()).hasMatch();
}

// Options after which the next argument is code or a module rather than a script file.
bool TakesCode(const QString& option) {
  return option == u"-c" || option == u"-e" || option == u"-E" || option == u"--eval" || option == u"-m";
}

// The words stored in the file. DecisionOfWord() compares against these same words, so reading and
// writing cannot drift apart.
QString DecisionWord(Decision decision) {
  switch (decision) {
    case Decision::Allowed: return QStringLiteral("allowed");
    case Decision::Denied: return QStringLiteral("denied");
    case Decision::Asked: break;
  }
  return QStringLiteral("asked");
}

std::optional<Decision> DecisionOfWord(const QString& word) {
  for (const Decision decision : {Decision::Asked, Decision::Allowed, Decision::Denied})
    if (word == DecisionWord(decision)) return decision;
  return std::nullopt;
}

// Gives empty bytes for a missing or unreadable file, which the callers treat like an empty one.
QByteArray ReadSmallFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(kMaxFileBytes);
}

}  // namespace

QString RunningProgram::shortName() const {
  // A script without a leading '/' is inline code or a module, which has no file name to show: "-c
  // print(1)" under /usr/bin/python3.11 gives "python3.11".
  if (script.isEmpty() || !script.startsWith(u'/')) return QFileInfo(executable).fileName();
  return QFileInfo(script).fileName();
}

RunningProgram ProgramOfCommandLine(const QString& executable, const QStringList& arguments,
                                    const QString& workingFolder) {
  RunningProgram program{executable, {}};
  if (!IsInterpreter(executable)) return program;
  // Starts behind argv[0]. With "python3 -u rec.py" run in /home/anna, "-u" is skipped and the
  // script becomes "/home/anna/rec.py". If no argument is left, the script stays empty and the
  // interpreter itself is the program.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (TakesCode(argument)) {
      // Inline code is the program: each piece of it is a program of its own.
      program.script = i + 1 < arguments.size() ? argument + u' ' + arguments[i + 1] : argument;
      return program;
    }
    if (argument.startsWith(u'-')) continue;
    // Made absolute and cleaned so that "rec.py" and "./rec.py" started in one folder share one
    // name, and so one decision.
    program.script = QDir::cleanPath(QDir(workingFolder).absoluteFilePath(argument));
    return program;
  }
  return program;
}

std::optional<RunningProgram> ProgramOfProcess(qint64 pid) {
  const QString proc = QStringLiteral("/proc/%1/").arg(pid);
  const QString executable = QFileInfo(proc + QStringLiteral("exe")).symLinkTarget();
  const QByteArray commandLine = ReadSmallFile(proc + QStringLiteral("cmdline"));
  if (executable.isEmpty() || commandLine.isEmpty()) return std::nullopt;
  QStringList arguments;
  // Each argument in cmdline ends with a NUL. Without dropping the last one, "python3\0" would
  // split into "python3" and an empty argument, which would then be taken for a script.
  for (const QByteArray& argument : commandLine.chopped(commandLine.endsWith('\0') ? 1 : 0).split('\0'))
    arguments.append(QString::fromLocal8Bit(argument));
  // A relative script is resolved against that process's own working folder, not the one of the
  // process asking.
  return ProgramOfCommandLine(executable, arguments, QFileInfo(proc + QStringLiteral("cwd")).symLinkTarget());
}

QString ProgramDecisionsPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/talvanne/bridge-clients.json");
}

std::vector<ProgramDecision> ReadProgramDecisions(const QString& path) {
  std::vector<ProgramDecision> decisions;
  // Broken JSON or a value of another type falls through these calls as an empty array, so it
  // reads as no decisions.
  const QJsonArray programs = QJsonDocument::fromJson(ReadSmallFile(path)).object().value(u"programs").toArray();
  for (const QJsonValue& entry : programs) {
    const QString program = entry.toObject().value(u"program").toString();
    const auto decision = DecisionOfWord(entry.toObject().value(u"decision").toString());
    // Entries without a program or with an unknown word are skipped, and of two entries for one
    // program the first counts.
    if (!program.isEmpty() && decision && !DecisionFor(decisions, program)) decisions.push_back({program, *decision});
  }
  return decisions;
}

// Compares the whole name exactly. No value means the program has no entry, which is not the same
// as Asked.
std::optional<Decision> DecisionFor(const std::vector<ProgramDecision>& decisions, const QString& program) {
  for (const ProgramDecision& entry : decisions)
    if (entry.program == program) return entry.decision;
  return std::nullopt;
}

namespace {
// Reads, changes and writes the file; the caller holds its lock.
bool WriteLocked(const QString& path, const QString& program, Decision decision, QString* error);
}  // namespace

bool WriteProgramDecision(const QString& path, const QString& program, Decision decision, QString* error) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) {
    *error = QStringLiteral("cannot make the folder %1").arg(folder);
    return false;
  }
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // The bridge and the settings dialog both change the file: each reads, changes and writes it under one lock
  // on its folder (held for a moment, and leaving no file), so that neither loses the other's decision.
  const int lock = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Waits until another holder is done. The lock is on the folder because the rename puts a new
  // file at the path, and a lock on the old file would no longer keep others out.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    *error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (lock >= 0) ::close(lock);
    return false;
  }
  const bool written = WriteLocked(path, program, decision, error);
  ::close(lock);  // which lets the lock go
  return written;
}

namespace {
bool WriteLocked(const QString& path, const QString& program, Decision decision, QString* error) {
  // Read only now, under the lock, so that a decision another process has just written is carried
  // over.
  std::vector<ProgramDecision> decisions = ReadProgramDecisions(path);
  const auto known = std::find_if(decisions.begin(), decisions.end(),
                                  [&](const ProgramDecision& entry) { return entry.program == program; });
  if (known != decisions.end())
    known->decision = decision;
  else
    decisions.push_back({program, decision});
  QJsonArray programs;
  for (const ProgramDecision& entry : decisions)
    programs.append(QJsonObject{{"program", entry.program}, {"decision", DecisionWord(entry.decision)}});
  const QByteArray bytes =
      QJsonDocument(QJsonObject{{"format", 1}, {"programs", programs}}).toJson(QJsonDocument::Indented);

  // Written beside and renamed over: a reader (the bridge, the settings dialog) sees the old file or the new
  // one, whole. Made 0600 from the start, so that it is never readable by others.
  const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".%1.new").arg(::getpid()));
  // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail if a symbolic
  // link stands there.
  const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0;
  // write() may take only part of the bytes, so the loop goes on from `done`. An interrupted call
  // is repeated; any other error, or zero bytes taken, ends it as failed.
  for (qsizetype done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    done += n;
  }
  // Saved before close(), which may change errno.
  const int writeErrno = errno;
  // Some file systems report a failed write only at close, so this too keeps an incomplete file
  // from being renamed into place.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (written && ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0) return true;
  *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(written ? errno : writeErrno)));
  ::unlink(temporary.constData());
  return false;
}
}  // namespace
