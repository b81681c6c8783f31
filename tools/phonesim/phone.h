#pragma once
// The calls that the simulated client holds, and what their status and redirections mean for audio.

#include "audio_source.h"
#include "call_directory.h"
#include "redirected_side.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

// One side of a call: its sound, and where it is redirected.
struct CallSide {
  CallSide(qint32 callId, Side side, AudioPacer& pacer)
      : redirection(callId, side, [this](std::span<std::int16_t> block) {
          source->fill(block);
          return true;
        }, pacer) {}
  CallSide(const CallSide&) = delete;
  CallSide& operator=(const CallSide&) = delete;
  std::unique_ptr<AudioSource> source = std::make_unique<SilenceSource>();
  RedirectedSide redirection;
};

struct Call : CallFacts {
  Call(qint32 callId, AudioPacer& pacer) : mic(callId, Side::Mic, pacer), out(callId, Side::Out, pacer) {
    id = callId;
  }
  CallSide mic;
  CallSide out;
  CallSide& side(Side s) { return s == Side::Mic ? mic : out; }
};

class Phone : public CallDirectory {
 public:
  explicit Phone(AudioPacer& pacer);

  Call* find(qint32 id);
  const CallFacts* findCall(qint32 id) const override;
  std::vector<qint32> activeCallIds() const override;  // in the order the calls were created
  void redirect(qint32 id, Side side, std::optional<quint16> port) override;

  // Each returns false with `error` set, changing nothing, when the call id is wrong.
  bool addCall(qint32 id, const QString& status, const QString& partner, const QStringList& participants,
               QString* error);
  bool setStatus(qint32 id, const QString& status, QString* error);
  bool setPartner(qint32 id, const QString& partner, QString* error);
  bool setParticipants(qint32 id, const QStringList& participants, QString* error);
  bool setSource(qint32 id, Side side, std::unique_ptr<AudioSource> source, QString* error);
  void closeAllAudio();

 private:
  AudioPacer& pacer_;
  std::vector<std::unique_ptr<Call>> calls_;  // creation order; calls are never removed
  std::map<qint32, Call*> byId_;
};
