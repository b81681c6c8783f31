#pragma once
// The scenario language: one command a line, `#` starts a comment, blank lines are ignored.

#include "audio_sender.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace scenario {

struct NewCall {
  qint32 id;
  QString status;
  QString partner;
  QStringList participants;
};
struct SetStatus {
  qint32 id;
  QString status;
};
struct SetPartner {
  qint32 id;
  QString partner;
};
struct SetParticipants {
  qint32 id;
  QStringList participants;
};
struct SetTone {
  qint32 id;
  Side side;
  double hz;
  double level;
};
struct SetSilence {
  qint32 id;
  Side side;
};
struct SetWav {
  qint32 id;
  Side side;
  QString path;
};
struct Wait {
  double seconds;
};
struct ReplyDelay {
  double seconds;
};
struct Refuse {
  bool on;
};
struct Notify {
  QString text;  // one line, sent as it is
};
struct Quit {};
struct Nothing {};  // a blank or comment line
struct Invalid {
  QString reason;
};

using Command = std::variant<Nothing, Invalid, NewCall, SetStatus, SetPartner, SetParticipants, SetTone, SetSilence,
                             SetWav, Wait, ReplyDelay, Refuse, Notify, Quit>;

// Reads one line (without its line break). It only checks the line's form: whether a call exists or a
// file can be played is decided when the command runs.
Command Parse(const QString& line);

}  // namespace scenario
