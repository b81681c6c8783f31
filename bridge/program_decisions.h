#pragma once
// Which programs the person allowed to attach to the desktop bridge: a program named by its executable
// and, for an interpreter, its script, and what the person decided for it. Kept in the bridge's own file,
// $XDG_CONFIG_HOME/talvanne/bridge-clients.json, which the recorder's settings dialog also writes.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// A program as its process shows it in /proc.
struct RunningProgram {
  QString executable;  // the absolute path of the program file
  QString script;      // for an interpreter: the script (absolute), or its inline code or module; else empty
  // What it is known by in the decisions and shown as to the person.
  QString name() const { return script.isEmpty() ? executable : executable + u' ' + script; }
  // Short, for a notice's title: the script's or the executable's file name.
  QString shortName() const;
};

// The program of a command line: `executable` is what /proc/<pid>/exe points to, `arguments` the command
// line with argv[0] first, `workingFolder` where a relative script is looked for.
RunningProgram ProgramOfCommandLine(const QString& executable, const QStringList& arguments,
                                    const QString& workingFolder);
// The program a running process runs; none when it cannot be read (the process ended, say).
std::optional<RunningProgram> ProgramOfProcess(qint64 pid);

enum class Decision {
  Asked,    // asked, not answered: refused, and listed in the settings to allow by hand
  Allowed,  // attaches without asking
  Denied,   // refused, never asked again
};

struct ProgramDecision {
  QString program;  // RunningProgram::name()
  Decision decision = Decision::Asked;
};

// $XDG_CONFIG_HOME/talvanne/bridge-clients.json, or under ~/.config when that is unset or not absolute.
QString ProgramDecisionsPath();
// Every decision in the file, in its order; none for a missing or unreadable file.
std::vector<ProgramDecision> ReadProgramDecisions(const QString& path);
std::optional<Decision> DecisionFor(const std::vector<ProgramDecision>& decisions, const QString& program);
// Sets one program's decision (adding it at the end when it is new) and writes the file beside and
// renamed over (mode 0600, its folder made 0700). False with `error` set when it cannot be written.
bool WriteProgramDecision(const QString& path, const QString& program, Decision decision, QString* error);
