#include "skype/call_copy.h"

#include <QDBusPendingCallWatcher>

#include <algorithm>
#include <array>

namespace {

using Clock = std::chrono::steady_clock;

// A call whose label could not be asked is asked again at most this often, while it stays active.
constexpr auto AskAgainAfterFailure = std::chrono::seconds(1);

// The statuses of an active call: a call with any other leaves the active set.
constexpr std::array<TCallStatus, 8> ActiveStatuses = {1, 2, 4, 5, 6, 12, 13, 21};

bool IsActive(TCallStatus status) {
  return std::find(ActiveStatuses.begin(), ActiveStatuses.end(), status) != ActiveStatuses.end();
}

}  // namespace

void CallCopy::Drop() {
  ++epoch_;
  for (const auto& [id, facts] : calls_) facts->dropped = true;
  calls_.clear();
  active_.clear();
  visible_.reset();
  searchAsked_ = false;
  primed_ = nullptr;
}

void CallCopy::Prime(std::function<void()> primed) {
  primed_ = std::move(primed);
  primingSearchAnswered_ = false;
  ActiveCalls();
}

void CallCopy::CheckPrimed() {
  if (!primed_ || !primingSearchAnswered_) return;
  for (const std::int32_t id : active_) {
    const CallFacts& facts = *calls_.at(id);
    if (!facts.LabelKnown() && (facts.partnerAsked || facts.participantsAsked)) return;
  }
  std::function<void()> primed = std::move(primed_);
  primed_ = nullptr;
  primed();
}

std::shared_ptr<const std::vector<std::int32_t>> CallCopy::ActiveCalls() {
  if (!searchAsked_) {
    searchAsked_ = true;
    const QString command = clientprotocol::activeCallsCommand();
    Ask(
        command,
        [this](const QString& reply) {
          searchAsked_ = false;
          primingSearchAnswered_ = true;
          SearchAnswered(clientprotocol::parseActiveCallsReply(reply));
        },
        // The set stays as it was; the next tick asks again.
        [this] {
          searchAsked_ = false;
          primingSearchAnswered_ = true;
        });
  }
  if (!visible_) {
    auto visible = std::make_shared<std::vector<std::int32_t>>();
    for (const std::int32_t id : active_)
      if (calls_.at(id)->LabelKnown()) visible->push_back(id);
    visible_ = std::move(visible);
  }
  return visible_;
}

void CallCopy::SearchAnswered(std::vector<std::int32_t> ids) {
  // A call listed twice is one call.
  std::vector<std::int32_t> unique;
  unique.reserve(ids.size());
  for (const std::int32_t id : ids)
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  // The answer of nearly every tick is the set already held: the visible calls are then kept as they are.
  if (unique != active_) {
    active_ = std::move(unique);
    Changed();
  }
  for (const std::int32_t id : active_) AskLabel(Facts(id));
  // Calls gone from the set are forgotten once no call object holds them any more.
  std::erase_if(calls_, [this](const auto& entry) {
    return entry.second.use_count() == 1 && std::find(active_.begin(), active_.end(), entry.first) == active_.end();
  });
}

// A notification about a call the copy does not hold, other than one that makes it active, is left: what
// it tells is asked when the call shows up. So a client cannot make the copy grow with made-up calls.
void CallCopy::Take(const clientprotocol::CallNotification& notification) {
  const bool joins = notification.kind == clientprotocol::CallNotification::Status && IsActive(notification.status);
  const auto found = calls_.find(notification.id);
  if (found == calls_.end() && !joins) return;
  const std::shared_ptr<CallFacts> facts = Facts(notification.id);
  switch (notification.kind) {
    case clientprotocol::CallNotification::Status:
      facts->status = notification.status;
      SetActive(notification.id, joins);
      if (joins) AskLabel(facts);
      break;
    case clientprotocol::CallNotification::PartnerDisplayName:
      facts->partner = notification.displayName;
      Changed();
      break;
    case clientprotocol::CallNotification::ParticipantCount:
      // One asking of the names at a time: news during one makes the next, once it has ended.
      if (facts->participantsAsked) {
        facts->participantsStale = true;
        break;
      }
      facts->failedAt.reset();  // news of the call: worth asking at once
      AskParticipantNames(facts, ++facts->participantsRound, notification.count);
      break;
  }
}

void CallCopy::SetActive(std::int32_t id, bool active) {
  const auto found = std::find(active_.begin(), active_.end(), id);
  if (active == (found != active_.end())) return;
  if (active)
    active_.push_back(id);
  else
    active_.erase(found);
  Changed();
}

std::shared_ptr<CallFacts> CallCopy::Facts(std::int32_t id) {
  std::shared_ptr<CallFacts>& facts = calls_[id];
  if (!facts) facts = std::make_shared<CallFacts>(id);
  return facts;
}

TCallStatus CallCopy::Status(CallFacts& facts) {
  if (!facts.status)
    facts.status = clientprotocol::parseStatusReply(
        facts.id, link_->invoke(clientprotocol::getCallCommand(facts.id, u"STATUS")));
  return *facts.status;
}

void CallCopy::AskLabel(const std::shared_ptr<CallFacts>& facts) {
  if (facts->dropped || facts->LabelKnown()) return;
  if (facts->failedAt && Clock::now() - *facts->failedAt < AskAgainAfterFailure) return;
  const std::weak_ptr<CallFacts> weak = facts;
  const std::int32_t id = facts->id;
  if (!facts->partner && !facts->partnerAsked) {
    facts->partnerAsked = true;
    const QString command = clientprotocol::getCallCommand(id, u"PARTNER_DISPNAME");
    Ask(
        command,
        [this, weak, id](const QString& reply) {
          const auto facts = weak.lock();
          if (!facts) return;
          facts->partnerAsked = false;
          facts->partner = clientprotocol::parsePartnerDisplayNameReply(id, reply);
          Changed();
        },
        [weak] {
          if (const auto facts = weak.lock()) {
            facts->partnerAsked = false;
            facts->failedAt = Clock::now();
          }
        });
  }
  if (!facts->participants && !facts->participantsAsked) AskParticipants(facts);
}

// Their number first, then each one's name.
void CallCopy::AskParticipants(const std::shared_ptr<CallFacts>& facts) {
  facts->participantsAsked = true;
  const int round = ++facts->participantsRound;
  const std::weak_ptr<CallFacts> weak = facts;
  const std::int32_t id = facts->id;
  Ask(
      clientprotocol::getCallCommand(id, u"CONF_PARTICIPANTS_COUNT"),
      [this, weak, id, round](const QString& reply) {
        const auto facts = weak.lock();
        if (!facts || facts->participantsRound != round) return;
        AskParticipantNames(facts, round, clientprotocol::parseParticipantCountReply(id, reply));
      },
      ParticipantsFailure(weak, round));
}

void CallCopy::AskParticipantNames(const std::shared_ptr<CallFacts>& facts, int round, int count) {
  facts->participantsAsked = true;
  facts->participantsArriving.assign(static_cast<std::size_t>(count), std::nullopt);
  facts->participantsMissing = count;
  auto complete = [this](CallFacts& facts) {
    std::vector<QString> names;
    names.reserve(facts.participantsArriving.size());
    for (std::optional<QString>& name : facts.participantsArriving) names.push_back(std::move(*name));
    facts.participantsArriving.clear();
    facts.participants = std::move(names);
    facts.participantsAsked = false;
    Changed();
    AskAgainIfStale(facts);
  };
  if (count == 0) {
    complete(*facts);
    return;
  }
  const std::weak_ptr<CallFacts> weak = facts;
  const std::int32_t id = facts->id;
  for (int index = 1; index <= count; ++index) {
    Ask(
        clientprotocol::participantCommand(id, index),
        [weak, id, round, index, complete](const QString& reply) {
          const auto facts = weak.lock();
          if (!facts || facts->participantsRound != round) return;
          facts->participantsArriving[static_cast<std::size_t>(index - 1)] =
              clientprotocol::parseParticipantReply(id, index, reply);
          if (--facts->participantsMissing == 0) complete(*facts);
        },
        ParticipantsFailure(weak, round));
  }
}

std::function<void()> CallCopy::ParticipantsFailure(std::weak_ptr<CallFacts> weak, int round) {
  return [this, weak = std::move(weak), round] {
    const auto facts = weak.lock();
    if (facts && facts->participantsRound == round) ParticipantsFailed(*facts);
  };
}

// The names known before stay; the other answers of this asking are dropped.
void CallCopy::ParticipantsFailed(CallFacts& facts) {
  ++facts.participantsRound;
  facts.participantsAsked = false;
  facts.participantsArriving.clear();
  facts.failedAt = Clock::now();
  AskAgainIfStale(facts);
}

void CallCopy::AskAgainIfStale(CallFacts& facts) {
  if (!facts.participantsStale) return;
  facts.participantsStale = false;
  const auto found = calls_.find(facts.id);
  if (found == calls_.end() || found->second.get() != &facts) return;
  AskParticipants(found->second);  // the names known so far show meanwhile
}

void CallCopy::Ask(const QString& command, Answered answered, std::function<void()> failed) {
  auto* watcher = new QDBusPendingCallWatcher(link_->invokeAsync(command), this);
  const unsigned epoch = epoch_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, command, epoch, answered = std::move(answered), failed = std::move(failed)](
              QDBusPendingCallWatcher* finished) {
            finished->deleteLater();  // it is emitting this signal
            if (epoch != epoch_) return;
            try {
              answered(DBusClientLink::replyText(command, finished->reply()));
            } catch (const EOleSysError&) {
              failed();  // a malformed answer is never taken as a value
            }
            CheckPrimed();
          });
}
