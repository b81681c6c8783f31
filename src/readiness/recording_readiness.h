#pragma once
// The one place that decides whether the recorder can record now, from the attachment to the call client,
// the client's own word on its state (TALVANNE_STATE: whether it has a sound server), the recordings
// folder being writable and the person's Pause switch. Every view (status icon, window title, notices)
// shows its one answer.

#include "readiness/folder_watch.h"
#include "recording/recording_events.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class RecordingReadiness : public QObject {
  Q_OBJECT
 public:
  // The folder is checked at start, when its watch says it may have changed, after a call could not be
  // recorded and on request; and this often for what no watch sees (a share's server, a folder further up).
  static constexpr int FolderPollIntervalMs = 30000;

  // `folder` names the recordings folder to check (its bytes, ending in '/'); read on this thread.
  RecordingReadiness(RecordingEvents& events, std::function<std::string()> folder, QObject* parent = nullptr);

  bool canRecord() const { return problem_.isEmpty() && !paused_; }
  // Why no call can be recorded now, for the person; empty when nothing stands in the way (paused or not).
  const QString& problem() const { return problem_; }
  bool paused() const { return paused_; }

  void setPaused(bool paused);
  // Checks the folder off the window's thread; the answer comes as `changed` where it changed it.
  void checkFolder();

 signals:
  void changed();
  void pausedChanged(bool paused);

 private:
  void setAttached(bool attached);
  void setClientState(const QString& word);
  void folderChecked(const std::string& folder, int error, std::vector<int> watches);
  void update();

  std::function<std::string()> folder_;
  bool attached_ = false;
  bool wasAttached_ = false;
  QString clientState_ = QStringLiteral("READY");
  int folderError_ = 0;  // errno of the last check of the folder; 0: writable
  std::string checkedFolder_;
  bool checking_ = false;      // one check at a time: a folder that hangs holds up no more threads
  bool checkAgain_ = false;
  bool paused_ = false;
  QString problem_;
  FolderWatch folderWatch_;
  QTimer folderTimer_;
};

