#pragma once
// One recorder per session. The client takes one redirect per call, so a second recorder would leave the
// first one's files empty: the first to start owns the bus name org.talvanne.Recorder for its life and
// exports a Raise method there; a later start asks it to show its window and ends.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

inline constexpr char kRecorderBusName[] = "org.talvanne.Recorder";
inline constexpr char kRecorderObjectPath[] = "/org/talvanne/Recorder";

struct RecorderNameClaim {
  enum class Outcome {
    Ours,            // this process owns the name now (or there is no session bus, where the window reports it)
    HeldByRecorder,  // a live recorder of this user owns it and has shown its window
    HeldByAnother,   // another program owns it: this recorder starts all the same, queued for the name
  };
  Outcome outcome = Outcome::Ours;
  QString holder;  // HeldByAnother: who holds it, for the person ("process 1234 of user 0")
};

// Claims the name, not queued. Where another process owns it, that one is asked to show its window (or,
// for a start that shows none, whether it is a recorder), with a short bounded wait, before this process
// has a window: only a recorder of this user that answers counts as one (a program that answers nothing,
// or with an error, does not stop this start).
RecorderNameClaim ClaimRecorderName(bool showItsWindow);

// Exports Raise on the recorder's object, for as long as it lives, bringing the window to the front
// (showing it when it was hidden). Exported before the name is claimed, so that a recorder that holds the
// name always answers, also a second start that asks while the window is still being made: that one is
// shown once it is there.
class RecorderService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.talvanne.Recorder")
 public:
  explicit RecorderService(QObject* parent);
  ~RecorderService() override;
  void setWindow(QWidget* window);

 public slots:
  Q_SCRIPTABLE void Raise();

 private:
  QPointer<QWidget> window_;
  bool raiseOnceMade_ = false;
};

// The second start, which the first recorder has answered: says so on standard error; returns the exit
// status, 1.
int EndSecondStart(bool itsWindowShown);

// What the log says when another program holds the name.
QString NameHeldByAnotherText(const QString& holder);
