#pragma once
// One run of a program as a child of the recorder, fed on its standard input without ever waiting for
// it, its output read as it comes: the transcriber of one side, and the decoder of a side's file.

#include "audio/encoder_process.h"
#include "transcripts/transcriber_output.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcripts {

class ChildRun : public QObject {
  Q_OBJECT
 public:
  // What the child's standard input may hold back in the recorder's memory, above the pipe's own
  // buffer: about two minutes of one side's PCM.
  static constexpr qsizetype kMostPendingBytes = 4 * 1024 * 1024;

  explicit ChildRun(QObject* parent = nullptr) : QObject(parent) {}
  // Kills the child (with its process group) if it still runs.
  ~ChildRun() override;

  // false with `error` ("talvanne-transcriber: No such file or directory").
  bool start(const std::vector<std::string>& words, QString& error);
  // Takes the bytes into the child's input, or none of them when that would hold more than
  // kMostPendingBytes (or the input is closed): false then.
  bool feed(const char* data, qsizetype length);
  qsizetype pendingBytes() const { return pending_.size() - written_; }
  // All the bytes the child has taken from its input so far.
  std::int64_t takenBytes() const { return taken_; }
  // Closes the input once what it holds is written.
  void closeInput();
  void kill();
  // While paused, its output waits in the pipe (and the child, once that is full): the reader's back-pressure.
  void setOutputPaused(bool paused);
  bool running() const { return process_.pid > 0; }
  // The last line the child wrote on its standard error, for the log.
  QString lastErrorLine() const;

 signals:
  void output(const QByteArray& bytes);
  // Its input took bytes and holds less than half of kMostPendingBytes.
  void inputRoom();
  // The child ended and its output was all told.
  void ended(int waitStatus);

 private:
  void writePending();
  void readOutput();
  void readErrors();
  void reap();
  void endOnceRead();

  EncoderProcess process_;
  QByteArray pending_;
  qsizetype written_ = 0;
  std::int64_t taken_ = 0;
  bool closing_ = false;
  bool outputPaused_ = false;
  std::optional<int> waitStatus_;  // once the child ended
  ErrorTail errorTail_;
  std::unique_ptr<QSocketNotifier> writable_, readable_, errorsReadable_, exited_;
};

// A side's transcriber: its segments and its last line, and why it failed when it did.
class TranscriberRun : public QObject {
  Q_OBJECT
 public:
  // Longest the transcriber may go without taking input it has waiting, or without a line once its input
  // is closed, before it counts as hung.
  static constexpr int kMostIdleMs = 120 * 1000;

  explicit TranscriberRun(QObject* parent = nullptr);
  ChildRun& child() { return child_; }
  void closeInput();

  const std::vector<Segment>& segments() const { return segments_; }
  const std::optional<Done>& done() const { return done_; }

 signals:
  // `failure` is "" when the transcriber gave its last line and ended well; `unavailable` when it said
  // that the engine or the model is not installed.
  void finished(const QString& failure, bool unavailable);

 private:
  void take(const QByteArray& bytes);
  void checkProgress();
  void takeLines(std::vector<OutputLine> lines);
  void end(int waitStatus);

  ChildRun child_;
  OutputReader reader_;
  std::vector<Segment> segments_;
  std::optional<Done> done_;
  QString badLine_;
  bool inputClosed_ = false;
  std::int64_t takenAtCheck_ = 0;
  QElapsedTimer sinceProgress_;
  QTimer check_;
};

}  // namespace transcripts
