#pragma once
// The desktop around the recorder in the desktop tests, each a real program from Debian started by the
// test: a notification daemon (dunst) on the test's bus and X server, a monitor of what the daemon was
// sent (dbus-monitor), a tray host (trayer). And a session bus on which no notification service can be
// started on demand, so that only the daemon a test starts answers.

#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

// While it lives, a session bus started afterwards finds a service file for the notification service
// that runs nothing, ahead of the ones the installed daemons bring.
class NoNotificationActivation {
 public:
  NoNotificationActivation();
  ~NoNotificationActivation();
  NoNotificationActivation(const NoNotificationActivation&) = delete;
  NoNotificationActivation& operator=(const NoNotificationActivation&) = delete;

 private:
  QTemporaryDir dataHome_;
  QByteArray previous_;
  bool hadPrevious_ = false;
};

// A notification daemon on the bus and the X server of this process's environment. dunst shows plain
// text, and a middle click on its notice invokes the notice's one action; GNOME's notification-daemon
// reads markup in the body.
class NoticeDaemon {
 public:
  enum class Program { Dunst, NotificationDaemon };
  // Waits until it owns the service's name. `dunstSettings`: more lines for dunst's [global] section.
  explicit NoticeDaemon(const std::string& busAddress, Program program = Program::Dunst,
                        const QString& dunstSettings = {});
  ~NoticeDaemon();
  NoticeDaemon(const NoticeDaemon&) = delete;
  NoticeDaemon& operator=(const NoticeDaemon&) = delete;

  void freeze();  // SIGSTOP: it answers nothing until thawed
  void thaw();
  void kill();  // SIGKILL, and wait for the end
  // The X window of the notice on screen, or 0.
  QString noticeWindow() const;

 private:
  QTemporaryDir configDir_;
  QProcess process_;
};

// One call to the notification service, as the bus carried it, with the daemon's answer.
struct NotifyCall {
  std::uint32_t replacesId = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::string desktopEntry;  // the hint that names the sender's desktop entry
  std::int64_t answeredId = -1;  // the id in the daemon's reply; -1: no reply (yet)
};

// dbus-monitor on the bus: the calls to the notification service and their answers.
class NoticeMonitor {
 public:
  explicit NoticeMonitor(const std::string& busAddress);  // waits until it monitors
  ~NoticeMonitor();
  NoticeMonitor(const NoticeMonitor&) = delete;
  NoticeMonitor& operator=(const NoticeMonitor&) = delete;

  std::vector<NotifyCall> notifyCalls();
  int callsOf(const std::string& member);  // calls of a method of the service so far
  std::string text();  // all it printed so far

 private:
  QProcess process_;
  std::string text_;
};
// The notices so far with this summary.
std::vector<NotifyCall> NoticesOf(NoticeMonitor& monitor, const std::string& summary);

// trayer, the tray host, on the X server of this process's environment, at the top edge's right or left
// end; waits until Qt sees a tray.
class TrayHost {
 public:
  enum class End { Right, Left };
  explicit TrayHost(End end = End::Right);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  QRect area() const;  // where the tray sits on the screen

 private:
  QRect area_;
  QProcess process_;
};

// xfce4-panel with its default panel, whose tray is also a status-notifier host, on the bus and the X
// server of this process's environment, its settings in a folder of its own; waits until its watcher of
// status-notifier items is on the bus.
class StatusNotifierPanel {
 public:
  explicit StatusNotifierPanel(const std::string& busAddress);
  ~StatusNotifierPanel();
  StatusNotifierPanel(const StatusNotifierPanel&) = delete;
  StatusNotifierPanel& operator=(const StatusNotifierPanel&) = delete;

  // A D-Bus property as `gdbus` prints it, read from another process, as a panel reads it: the watcher's
  // items, or a property of an item ("<bus name>/<path>").
  std::string registeredItems() const;
  std::string itemProperty(const std::string& item, const std::string& property) const;

 private:
  std::string busAddress_;
  QTemporaryDir configDir_;
  QProcess process_;
};

// A stand-in for xdg-open on PATH for the life of the object: no file manager runs here, so what the
// recorder asks to open is written to a file instead.
class OpenedPaths {
 public:
  OpenedPaths();
  ~OpenedPaths();
  OpenedPaths(const OpenedPaths&) = delete;
  OpenedPaths& operator=(const OpenedPaths&) = delete;
  std::vector<std::string> paths() const;  // the arguments it was given, one per start

 private:
  QTemporaryDir dir_;
  QByteArray previousPath_;
};
