#pragma once
// What the protocol asks of a call client's calls: their facts, which are active, and where their audio
// goes. The simulated client and the desktop bridge each keep their calls their own way behind this.

#include "audio_sender.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct CallFacts {
  qint32 id = 0;
  QString status;  // a single word; words the client does not know are kept as they are
  QString partner;
  QStringList participants;  // the further participants, without the partner
};

// Statuses in which a call counts as active, and those of them in which it is on hold.
bool IsActiveStatus(const QString& word);
bool IsHoldStatus(const QString& word);

class CallDirectory {
 public:
  virtual ~CallDirectory() = default;
  virtual const CallFacts* findCall(qint32 id) const = 0;
  virtual std::vector<qint32> activeCallIds() const = 0;  // in the client's order
  // A port, or none to end the redirection; the call exists.
  virtual void redirect(qint32 id, Side side, std::optional<quint16> port) = 0;
};
