#pragma once
// Reads the recordings folder on a thread of its own and hands the calls over in batches as they come,
// so that the window lists the first ones at once and never waits for the folder. A new reading asked
// for while one runs ends the old one early.

#include "library/card_reader.h"

#include <QObject>
#include <QThread>

#include <atomic>

class FolderReader : public QObject {
  Q_OBJECT
 public:
  explicit FolderReader(QObject* parent = nullptr);
  ~FolderReader() override;

  // Starts reading `folder`; returns the reading's number, which its signals carry.
  int read(const QString& folder);

 signals:
  void batchRead(const QVector<CallEntry>& batch, int reading);
  // The reading has ended; `folderFound` false: the folder does not exist or cannot be read.
  void readingDone(int reading, bool folderFound);

 private:
  class Worker;
  QThread thread_;
  Worker* worker_ = nullptr;
  std::atomic<int> latest_{0};
};
