#pragma once
// The pid of the recorder that the launcher started beside the bridge, as the launcher writes it on a pipe
// the bridge inherited: a decimal line (a test that runs a recorder of its own besides writes one more).
// Nothing a client says about itself.

#include <QObject>
#include <QSocketNotifier>

#include <set>

class RecorderPid : public QObject {
  Q_OBJECT
 public:
  // fd < 0: there is none, and no client is allowed without asking.
  explicit RecorderPid(int fd);
  ~RecorderPid() override;
  RecorderPid(const RecorderPid&) = delete;
  RecorderPid& operator=(const RecorderPid&) = delete;

  // Whether this pid has been written by now (read at once, so a pid written just before a NAME counts).
  bool isRecorder(qint64 pid);

 private:
  void read();
  void close();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QByteArray pending_;  // a line not yet ended
  std::set<qint64> pids_;
};
