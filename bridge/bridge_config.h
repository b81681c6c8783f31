#pragma once
// Which applications the bridge counts: --only and --ignore on the command line, and the same keys in
// $XDG_CONFIG_HOME/talvanne/bridge.conf (~/.config/... by default).

#include <QString>
#include <QStringList>

#include <optional>

// Names are compared case-insensitively with an application's name and its program's name.
class AppFilter {
 public:
  AppFilter();  // the built-in deny list only
  void setOnly(const QStringList& names);  // none: every application that is not denied
  void addIgnored(const QStringList& names);
  // `names`: every application name and program name of one process.
  bool allows(const QStringList& names) const;

 private:
  QStringList only_;     // case-folded
  QStringList ignored_;  // case-folded, the built-in ones first
};

// A list as it is written after --only, --ignore or a key: names separated by commas, blanks around a name
// ignored, empty names dropped.
QStringList SplitNameList(const QString& text);

struct BridgeOptions {
  std::optional<QStringList> only;  // given on the command line: replaces the file's
  QStringList ignore;               // added to the file's and the built-in ones
  QString traceFile;                // empty: the trace goes to standard output
  int recorderPidFd = -1;           // a pipe on which the launcher writes the pid of the recorder it started
  bool help = false;
};

// The command line (without the program name). Nothing, with `error` set, for a wrong one.
std::optional<BridgeOptions> ParseBridgeArguments(const QStringList& arguments, QString* error);

// The configuration file's text: `only = a, b` and `ignore = c` lines, `#` comments, blank lines. Every line
// that is not one of these gets a message in `problems` and is ignored.
struct BridgeConfigFile {
  std::optional<QStringList> only;
  QStringList ignore;
};
BridgeConfigFile ParseBridgeConfig(const QString& text, const QString& origin, QStringList* problems);

// $XDG_CONFIG_HOME/talvanne/bridge.conf, or ~/.config/talvanne/bridge.conf when that is unset or not absolute.
QString BridgeConfigPath();

// The file (if there is one) and the command line together.
AppFilter MakeFilter(const BridgeConfigFile& file, const BridgeOptions& options);
