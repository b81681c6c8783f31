#pragma once
// The recorder always on: started at every log-in by a freedesktop autostart entry that it writes and
// removes itself (the setting "Start at log-in"), started --hidden with only its status icon, kept running
// when its window is closed, and ended for good only by "Quit" in the icon's menu or the end of the
// desktop session. Fed by the window, the status icon and the settings; nothing here waits.

#include "desktop/desktop_notices.h"
#include "recording/recording_events.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

class AppSettings;
class DesktopIntegration;
class QAction;
class QWidget;

// $XDG_CONFIG_HOME/autostart/talvanne.desktop (~/.config/... where that is not an absolute path).
QString LogInEntryFile();
// The autostart entry that starts `launcher` --hidden; empty where the launcher's path cannot be written
// into one (a control character in it).
QByteArray LogInEntryText(const QString& launcher);

class AlwaysOn : public QObject {
  Q_OBJECT
 public:
  struct Start {
    bool hidden = false;  // started --hidden (at log-in): no window, and closing a shown one hides it
    // The installed launcher that the log-in entry starts; one that is not an executable file means
    // there is none (a build run from its folder), and "Start at log-in" is not offered.
    QString launcher;
    int trayWaitMs = 5000;  // a start --hidden shows the window minimized where no tray came by then
    // The signal that ended the recorder before this one, which crashed and which the launcher started
    // this one in place of (TALVANNE_STARTED_AGAIN, say "SIGSEGV"); empty: a start of its own.
    QString startedAgainAfter;
  };
  // `window`: the recorder's window, which this owns the closing of; `log`: its activity log.
  AlwaysOn(QWidget& window, DesktopIntegration& desktop, AppSettings& settings, Start start, ActivityLog log);

  // The recorder ends for good: its windows close, its recordings stop as at every end, the loop ends.
  void end();
  // Whether closing the window now only hides it: kept running, and an icon in a tray to come back by.
  bool keepsRunning() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool launcherInstalled() const;
  void followStartAtLogin();  // the entry written where the setting is on, removed where it went off
  void offerStartAtLogin();   // once, at a first start of an install: a notice with a button, a line in the log
  void awaitTray();           // a start --hidden: the window minimized where no tray comes in time
  void sayStartedAgain();     // after a crash: the log and a notice say that calls meanwhile were lost
  void log(const QString& line);

  QWidget& window_;
  ActivityLog log_;
  DesktopIntegration& desktop_;
  AppSettings& settings_;
  Start start_;
  bool ending_ = false;
  bool toldHidden_ = false;
  QAction* startAtLoginEntry_;
  DesktopNotices notices_;
  std::uint32_t offerNotice_ = 0;
  QTimer trayWait_;
  int trayWaited_ = 0;
};

