#include "library/folder_reader.h"

namespace {
// Small enough that the first rows show at once, large enough that 10,000 calls are a few dozen inserts.
constexpr int kBatchSize = 256;
}  // namespace

class FolderReader::Worker : public QObject {
 public:
  Worker(FolderReader& owner) : owner_(owner) {}

  void read(const QString& folder, int reading) {
    const auto superseded = [&] { return owner_.latest_.load() != reading; };
    if (superseded()) return;
    const bool found = ReadCallFolder(
        folder, kBatchSize, [&](QVector<CallEntry> batch) { emit owner_.batchRead(batch, reading); }, superseded);
    if (!superseded()) emit owner_.readingDone(reading, found);
  }

 private:
  FolderReader& owner_;
};

FolderReader::FolderReader(QObject* parent) : QObject(parent) {
  qRegisterMetaType<QVector<CallEntry>>();
  worker_ = new Worker(*this);
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.setObjectName(QStringLiteral("recordings folder"));
  thread_.start(QThread::LowPriority);
}

FolderReader::~FolderReader() {
  latest_.store(-1);  // a reading under way stops at its next file
  thread_.quit();
  thread_.wait();
}

int FolderReader::read(const QString& folder) {
  const int reading = latest_.load() + 1;
  latest_.store(reading);
  QMetaObject::invokeMethod(worker_, [worker = worker_, folder, reading] { worker->read(folder, reading); },
                            Qt::QueuedConnection);
  return reading;
}
