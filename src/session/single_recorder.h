#pragma once
// One recorder per session. The client takes one redirect per call, so a second recorder would leave the
// first one's files empty: the first to start owns the bus name org.talvanne.Recorder for its life and
// exports a Raise method there; a later start asks it to raise its window and ends.

#include <QObject>
#include <QPointer>
#include <QWidget>

inline constexpr char kRecorderBusName[] = "org.talvanne.Recorder";
inline constexpr char kRecorderObjectPath[] = "/org/talvanne/Recorder";

// True when another process owns the name; otherwise this process owns it now (or there is no session
// bus, where nothing can be told apart and the window reports the missing bus itself). Not queued.
bool AnotherRecorderRuns();

// Exports Raise on the recorder's object, for as long as it lives, bringing `window` to the front.
class RecorderService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.talvanne.Recorder")
 public:
  explicit RecorderService(QWidget* window);
  ~RecorderService() override;

 public slots:
  Q_SCRIPTABLE void Raise();

 private:
  QPointer<QWidget> window_;
};

// The second start: says on standard error that a recorder runs, asks it to raise its window (without
// waiting on the bus) and, where there is a display, shows the message in a box that closes by itself
// after a few seconds. Runs the event loop until both are done; returns the exit status, 1.
int EndSecondStart();
