#pragma once
// The client component's copy of what the call client told one attachment, so that the questions the
// window asks on every tick are answered from memory: per call its status, its partner's display name
// and its participants, and the active calls from the latest SEARCH ACTIVECALLS reply, kept current by
// the client's notifications in between. What is not known yet is asked without waiting, and the answers
// are taken as they arrive through the window's event loop. Only a status read before any is known waits
// for the client.

#include "skype/client_protocol.h"
#include "skype/dbus_client_link.h"
#include "skype/skype.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

// What the copy knows of one call. Held by the copy and by the call objects made for it.
struct CallFacts {
  explicit CallFacts(std::int32_t callId) : id(callId) {}

  const std::int32_t id;
  std::optional<TCallStatus> status;
  std::optional<QString> partner;
  std::optional<std::vector<QString>> participants;
  bool dropped = false;  // its copy was dropped: a call object looks its id up anew

  bool LabelKnown() const { return partner && participants; }

  // Asking, for the copy alone.
  bool partnerAsked = false;
  bool participantsAsked = false;
  bool participantsStale = false;  // changed while they were being asked: asked again after
  int participantsRound = 0;  // raised by every new asking; answers of an older one are dropped
  std::vector<std::optional<QString>> participantsArriving;
  int participantsMissing = 0;
  std::optional<std::chrono::steady_clock::time_point> failedAt;  // the last asking that failed
};

class CallCopy final : public QObject {
 public:
  explicit CallCopy(std::shared_ptr<DBusClientLink> link) : link_(std::move(link)) {}

  // Forgets everything, answers still under way included: a new attach, or a new owner of the client.
  void Drop();

  // Asks for the active calls and their labels; `primed` runs once each has been answered or has failed.
  void Prime(std::function<void()> primed);

  // The active calls whose labels are known, in the client's order. Sends SEARCH ACTIVECALLS unless one
  // is under way, without waiting for it: its reply is taken when it comes.
  std::shared_ptr<const std::vector<std::int32_t>> ActiveCalls();

  // A notification of the client's owner.
  void Take(const clientprotocol::CallNotification& notification);

  // The facts of a call, made empty when the copy has none; a call that is not in the active set is kept
  // while something holds its facts.
  std::shared_ptr<CallFacts> Facts(std::int32_t id);

  // The call's status: the one known, or asked now (waiting for the answer) and kept.
  TCallStatus Status(CallFacts& facts);

  // Starts asking for what is missing of the call's label, unless that is under way or failed less than
  // a second ago.
  void AskLabel(const std::shared_ptr<CallFacts>& facts);

 private:
  using Answered = std::function<void(const QString& reply)>;
  // Sends a command without waiting; `answered` gets the reply text of this copy's current epoch (it may
  // throw EOleException for a reply of the wrong form), `failed` runs for any failure.
  void Ask(const QString& command, Answered answered, std::function<void()> failed);
  void AskParticipants(const std::shared_ptr<CallFacts>& facts);
  void AskParticipantNames(const std::shared_ptr<CallFacts>& facts, int round, int count);
  // What a failed asking of round `round` of the call's participants does, unless a later one began.
  std::function<void()> ParticipantsFailure(std::weak_ptr<CallFacts> weak, int round);
  void ParticipantsFailed(CallFacts& facts);
  void AskAgainIfStale(CallFacts& facts);
  void SearchAnswered(std::vector<std::int32_t> ids);
  void SetActive(std::int32_t id, bool active);
  void Changed() { visible_.reset(); }
  void CheckPrimed();

  std::shared_ptr<DBusClientLink> link_;
  std::unordered_map<std::int32_t, std::shared_ptr<CallFacts>> calls_;
  std::vector<std::int32_t> active_;  // the latest SEARCH ACTIVECALLS reply, as the notifications changed it
  std::shared_ptr<const std::vector<std::int32_t>> visible_;  // made anew from active_ after a change
  bool searchAsked_ = false;
  std::function<void()> primed_;  // set while priming
  bool primingSearchAnswered_ = false;
  unsigned epoch_ = 0;  // raised by Drop: answers to commands sent before it are dropped
};
