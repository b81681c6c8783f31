#pragma once
// The calls that the simulated client holds, and what their status and redirections mean for audio.

#include "audio_sender.h"
#include "audio_source.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

// One side of a call: its sound, the port it is redirected to, and the connection carrying it.
struct CallSide {
  std::unique_ptr<AudioSource> source = std::make_unique<SilenceSource>();
  std::optional<quint16> port;
  std::unique_ptr<AudioSender> sender;
};

struct Call {
  qint32 id = 0;
  QString status;  // a single word; words the client does not know are kept as they are
  QString partner;
  QStringList participants;  // the further participants, without the partner
  CallSide mic;
  CallSide out;
  CallSide& side(Side s) { return s == Side::Mic ? mic : out; }
};

// Statuses in which a call counts as active.
bool IsActiveStatus(const QString& word);

class Phone {
 public:
  explicit Phone(AudioPacer& pacer);

  Call* find(qint32 id);
  const Call* find(qint32 id) const;
  std::vector<const Call*> activeCalls() const;  // in the order the calls were created

  // Each returns false with `error` set, changing nothing, when the call id is wrong.
  bool addCall(qint32 id, const QString& status, const QString& partner, const QStringList& participants,
               QString* error);
  bool setStatus(qint32 id, const QString& status, QString* error);
  bool setPartner(qint32 id, const QString& partner, QString* error);
  bool setParticipants(qint32 id, const QStringList& participants, QString* error);
  bool setSource(qint32 id, Side side, std::unique_ptr<AudioSource> source, QString* error);
  // A port, or none to end the redirection.
  bool setRedirection(qint32 id, Side side, std::optional<quint16> port, QString* error);
  void closeAllAudio();

 private:
  void updateAudio(Call& call, Side side);
  AudioPacer& pacer_;
  std::vector<std::unique_ptr<Call>> calls_;  // creation order; calls are never removed
  std::map<qint32, Call*> byId_;
};
