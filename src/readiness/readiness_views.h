#pragma once
// What the window's title and the desktop's notices show of the recorder's readiness: the title the
// designed caption and, while it cannot record, why; a notice once a state in which it cannot record has
// lasted a while (a moment's gap, a log-in's first seconds while the sound server starts, make none), once
// per change, and one when it can record again.

#include "desktop/desktop_notices.h"
#include "settings/settings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

class QWidget;
class RecordingReadiness;

class ReadinessViews : public QObject {
  Q_OBJECT
 public:
  // How long a state must last before its notice; and how long after the start none is given at all.
  static constexpr int LastingMs = 3000;
  static constexpr int StartQuietMs = 10000;

  // The window's title as it is now is its designed caption.
  ReadinessViews(RecordingReadiness& readiness, QWidget& window, AppSettings& settings, QObject* parent = nullptr);

 private:
  void update();
  void lasted();

  RecordingReadiness& readiness_;
  QWidget& window_;
  AppSettings& settings_;
  const QString caption_;
  DesktopNotices notices_;
  QElapsedTimer sinceStart_;
  QTimer lasting_;
  QString shownProblem_;        // the problem whose notice was given; empty: none, or it can record again
  std::uint32_t shownNotice_ = 0;  // its id, which the next notice replaces
};
