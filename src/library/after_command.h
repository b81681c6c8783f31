#pragma once
// The command the person runs after each recording: without a shell (the setting is split like a
// command line, nothing expanded), the call's card as its one further argument, in the call's folder.
// Its exit status and the last line of its output go to the log. One at a time per call (a second for
// the same card waits for the first); none blocks the recorder; one that runs too long is ended, and so
// is every one still running when the recorder ends.

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QProcess;

// The words of a command line as a POSIX shell splits them, without expanding anything: blanks separate,
// '…' is literal, "…" keeps \" \\ \$ \` as the character, a backslash outside quotes takes the next
// character as it is. An unterminated quote gives no words and sets `error`.
QStringList SplitCommandLine(const QString& line, QString* error);

class AfterCommands : public QObject {
  Q_OBJECT
 public:
  using Log = std::function<void(const QString& line)>;
  static constexpr int kDefaultTimeLimitMs = 10 * 60 * 1000;

  AfterCommands(Log log, QObject* parent = nullptr);
  ~AfterCommands() override;  // ends the commands still running

  void setTimeLimitMs(int ms) { timeLimitMs_ = ms; }
  // Runs `command` for the card; an empty command runs nothing.
  void run(const QString& command, const QString& cardPath);
  int running() const { return int(running_.size()); }

 signals:
  void finished(const QString& cardPath, int exitCode);  // -1: it did not start, crashed or was ended

 private:
  struct Run;
  void start(const QString& command, const QString& cardPath);
  void ended(const QString& cardPath);

  Log log_;
  int timeLimitMs_ = kDefaultTimeLimitMs;
  QHash<QString, std::shared_ptr<Run>> running_;     // by card
  QHash<QString, QStringList> waiting_;              // commands for a card whose earlier one still runs
};
