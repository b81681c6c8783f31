#pragma once
// Runs the scenario: the lines of a file first, then the lines of standard input as they arrive. `wait`
// holds back the lines after it; everything read meanwhile waits its turn.

#include "bus_service.h"
#include "phone.h"
#include "protocol.h"
#include "scenario_parser.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

class ScenarioRunner : public QObject {
  Q_OBJECT

 public:
  ScenarioRunner(Phone& phone, ProtocolHandler& protocol, BusService& bus);
  ~ScenarioRunner() override;
  // Queues the lines of a scenario file. False with `error` set when it cannot be read.
  bool loadFile(const QString& path, QString* error);
  // Runs the queued lines and starts reading standard input.
  void start();
  // Ends everything: nothing more is read or run.
  void stop();

 signals:
  void quitRequested();

 private:
  struct Line {
    QString origin;  // the file's path, or "standard input"
    qint64 number;
    QByteArray text;  // without its line break
  };
  // Cuts a byte stream into lines; a partial line waits for the rest of it.
  class LineReader {
   public:
    explicit LineReader(QString origin) : origin_(std::move(origin)) {}
    void feed(const QByteArray& bytes, const std::function<void(Line)>& take);
    void finish(const std::function<void(Line)>& take);  // the stream ended

   private:
    QString origin_;
    QByteArray partial_;
    qint64 lineNumber_ = 0;
    bool discarding_ = false;  // the rest of an overlong line
  };

  void readStandardInput();
  void queue(Line line) { pending_.push_back(std::move(line)); }
  void runPending();
  void runLine(const Line& line);
  // Carries out one command; returns what was wrong, or nothing, in which case it changed nothing.
  QString execute(const scenario::Command& command);
  // Sends `CALL <id> <change>` to every attached recorder.
  void notifyCall(qint32 id, const QString& change);

  Phone& phone_;
  ProtocolHandler& protocol_;
  BusService& bus_;
  std::deque<Line> pending_;
  QTimer waitTimer_;
  std::unique_ptr<QSocketNotifier> standardInput_;
  LineReader standardInputLines_{QStringLiteral("standard input")};
  bool stopped_ = false;
};
