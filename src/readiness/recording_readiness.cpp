#include "readiness/recording_readiness.h"

#include "readiness/readiness_views.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QThreadPool>

#include <cerrno>
#include <cstring>

#include <unistd.h>

RecordingReadiness::RecordingReadiness(RecordingEvents& events, std::function<std::string()> folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
  connect(&events, &RecordingEvents::attachedChanged, this, &RecordingReadiness::setAttached);
  connect(&events, &RecordingEvents::clientStateChanged, this, &RecordingReadiness::setClientState);
  connect(&events, &RecordingEvents::recordingNotStarted, this, &RecordingReadiness::checkFolder);
  connect(&folderWatch_, &FolderWatch::mayHaveChanged, this, &RecordingReadiness::checkFolder);
  folderTimer_.setInterval(FolderPollIntervalMs);
  connect(&folderTimer_, &QTimer::timeout, this, &RecordingReadiness::checkFolder);
  folderTimer_.start();
  update();
  checkFolder();
}

void RecordingReadiness::setPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  emit pausedChanged(paused);
  emit changed();
}

void RecordingReadiness::setAttached(bool attached) {
  attached_ = attached;
  wasAttached_ = wasAttached_ || attached;
  update();
}

void RecordingReadiness::setClientState(const QString& word) {
  clientState_ = word;
  update();
}

void RecordingReadiness::checkFolder() {
  if (checking_) {
    checkAgain_ = true;
    return;
  }
  checking_ = true;
  const std::string folder = folder_();
  // access() of a folder on a network share that hangs would hold the window: it runs on a thread, and so
  // does watching it, which looks its path up too.
  QThreadPool::globalInstance()->start([readiness = QPointer<RecordingReadiness>(this), folder,
                                        watcher = folderWatch_.watcher()] {
    const int error = ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    std::vector<int> watches = watcher->watch(folder);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [readiness, folder, error, watches = std::move(watches)]() mutable {
          if (readiness) readiness->folderChecked(folder, error, std::move(watches));
        },
        Qt::QueuedConnection);
  });
}

void RecordingReadiness::folderChecked(const std::string& folder, int error, std::vector<int> watches) {
  checking_ = false;
  folderWatch_.keep(std::move(watches));
  checkedFolder_ = folder;
  folderError_ = error;
  update();
  if (std::exchange(checkAgain_, false)) checkFolder();
}

void RecordingReadiness::update() {
  QString problem;
  if (!attached_)
    problem = wasAttached_ ? tr("the call client went away") : tr("not attached to the call client");
  else if (clientState_ == u"NO_SOUND_SERVER")
    problem = tr("no sound server");
  else if (clientState_ != u"READY")
    problem = tr("the call client is not ready (%1)").arg(clientState_);
  else if (folderError_ != 0)
    problem = tr("the recordings folder %1 cannot be written: %2")
                  .arg(QFile::decodeName(QByteArray::fromStdString(checkedFolder_)), QString::fromLocal8Bit(std::strerror(folderError_)));
  if (problem == problem_) return;
  problem_ = problem;
  emit changed();
}

