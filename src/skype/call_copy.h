#pragma once
// The client component's copy of what the call client told one attachment, so that the questions the
// window asks are answered from memory: per call its status, its partner's display name and its
// participants, and the active calls from the latest SEARCH ACTIVECALLS reply, kept current by the
// client's notifications in between. The list is asked only when attaching, when a notification names a
// call the copy does not hold as active, and as a slow re-check; a call's label once, and again after a
// notification about it. Everything is asked without waiting, and the answers are taken as they arrive
// through the window's event loop. Only a status read before any is known waits for the client.

#include "skype/client_protocol.h"
#include "skype/dbus_client_link.h"
#include "skype/skype.h"

#include <QObject>
#include <QString>
#include <QTimer>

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
  // Shown: known whole, or as far as it is known once an asking of it failed.
  bool LabelShown() const { return LabelKnown() || labelFailed; }

  bool labelFailed = false;    // an asking of its label failed; cleared once it is known
  bool failureReported = false;  // the error of that failure has been raised, once for the call

  // Asking, for the copy alone.
  bool partnerAsked = false;
  bool participantsAsked = false;
  bool participantsStale = false;  // changed while they were being asked: asked again after
  int participantsRound = 0;  // raised by every new asking; answers of an older one are dropped
  std::vector<std::optional<QString>> participantsArriving;
  int participantsMissing = 0;
};

class CallCopy final : public QObject {
 public:
  // A slow re-check of the active calls while attached: finds a call that the client did not announce.
  static constexpr int kRecheckIntervalMs = 5000;

  // `changed` runs whenever what ActiveCalls() and the calls' labels answer may have changed; `failed`
  // with the error of a call's label that could not be asked, once per call.
  CallCopy(std::shared_ptr<DBusClientLink> link, std::function<void()> changed,
           std::function<void(const QString& error)> labelFailed);

  // Forgets everything, answers still under way included: a new attach, or a new owner of the client.
  // The slow re-check stops until the next Prime.
  void Drop();

  // Runs at every slow re-check, after its asking was sent.
  void OnRecheck(std::function<void()> rechecked) { rechecked_ = std::move(rechecked); }

  // Asks for the active calls and their labels, and starts the slow re-check; `primed` runs once each
  // has been answered or has failed.
  void Prime(std::function<void()> primed);

  // The active calls whose labels are shown, in the client's order. Asks nothing.
  std::shared_ptr<const std::vector<std::int32_t>> ActiveCalls();

  // A notification of the client's owner.
  void Take(const clientprotocol::CallNotification& notification);

  // The facts of a call, made empty when the copy has none; a call that is not in the active set is kept
  // while something holds its facts.
  std::shared_ptr<CallFacts> Facts(std::int32_t id);

  // The call's status: the one known, or asked now (waiting for the answer) and kept.
  TCallStatus Status(CallFacts& facts);

  // Starts asking for what is missing of the call's label, unless that is under way or, without `again`,
  // an asking of it failed (asked again by the re-check and after a notification about the call).
  void AskLabel(const std::shared_ptr<CallFacts>& facts, bool again = false);

  // What a call's partner reads as while no display name could be had for it.
  static QString UnknownPartner(std::int32_t id);

 private:
  using Answered = std::function<void(const QString& reply)>;
  using Failed = std::function<void(const QString& error)>;
  // Sends a command without waiting; `answered` gets the reply text of this copy's current epoch (it may
  // throw EOleException for a reply of the wrong form), `failed` runs for any failure with its message.
  void Ask(const QString& command, Answered answered, Failed failed);
  // Sends SEARCH ACTIVECALLS unless one is under way; then one more is sent after it, since its answer
  // may have been made before what asked for it.
  void Search();
  void SearchFailed();
  void AskParticipants(const std::shared_ptr<CallFacts>& facts);
  void AskParticipantNames(const std::shared_ptr<CallFacts>& facts, int round, int count);
  // What a failed asking of round `round` of the call's participants does, unless a later one began.
  Failed ParticipantsFailure(std::weak_ptr<CallFacts> weak, int round);
  void ParticipantsFailed(CallFacts& facts, const QString& error);
  void LabelFailed(CallFacts& facts, const QString& error);
  void AskAgainIfStale(CallFacts& facts);
  void SearchAnswered(std::vector<std::int32_t> ids);
  void SetActive(std::int32_t id, bool active);
  void Changed();
  void CheckPrimed();

  std::shared_ptr<DBusClientLink> link_;
  std::function<void()> changed_;
  std::function<void(const QString&)> labelFailed_;
  std::unordered_map<std::int32_t, std::shared_ptr<CallFacts>> calls_;
  std::vector<std::int32_t> active_;  // the latest SEARCH ACTIVECALLS reply, as the notifications changed it
  // Announced active by a notification since the last reply: the next reply places them in the client's
  // order; should it fail, they are added at the end.
  std::vector<std::int32_t> announced_;
  std::shared_ptr<const std::vector<std::int32_t>> visible_;  // made anew from active_ after a change
  bool searchAsked_ = false;
  bool searchAgain_ = false;
  QTimer recheck_;
  std::function<void()> rechecked_;
  bool live_ = false;  // primed and not dropped since: the client is asked only then
  std::function<void()> primed_;  // set while priming
  bool primingSearchAnswered_ = false;
  unsigned epoch_ = 0;  // raised by Drop: answers to commands sent before it are dropped
};
