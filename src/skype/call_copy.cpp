#include "skype/call_copy.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The statuses of an active call: a call with any other leaves the active set.
constexpr std::array<TCallStatus, 8> ActiveStatuses = {1, 2, 4, 5, 6, 12, 13, 21};

bool IsActive(TCallStatus status) {
  return std::find(ActiveStatuses.begin(), ActiveStatuses.end(), status) != ActiveStatuses.end();
}

bool Holds(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

CallCopy::CallCopy(std::shared_ptr<DBusClientLink> link, std::function<void()> changed,
                   std::function<void(const QString& error)> labelFailed)
    : link_(std::move(link)), changed_(std::move(changed)), labelFailed_(std::move(labelFailed)) {
  recheck_.setInterval(kRecheckIntervalMs);
  connect(&recheck_, &QTimer::timeout, this, [this] {
    Search();
    for (const std::int32_t id : active_) {
      const std::shared_ptr<CallFacts>& facts = calls_.at(id);
      if (facts->labelFailed) AskLabel(facts, true);
    }
    if (rechecked_) rechecked_();
  });
}

QString CallCopy::UnknownPartner(std::int32_t id) {
  return QCoreApplication::translate("CallCopy", "Call %1").arg(id);
}

void CallCopy::Changed() {
  visible_.reset();
  if (changed_) changed_();
}

void CallCopy::Drop() {
  ++epoch_;
  for (const auto& [id, facts] : calls_) facts->dropped = true;
  calls_.clear();
  active_.clear();
  announced_.clear();
  searchAsked_ = false;
  searchAgain_ = false;
  recheck_.stop();
  live_ = false;
  primed_ = nullptr;
  Changed();
}

void CallCopy::Prime(std::function<void()> primed) {
  primed_ = std::move(primed);
  primingSearchAnswered_ = false;
  live_ = true;
  Search();
}

void CallCopy::CheckPrimed() {
  if (!primed_ || !primingSearchAnswered_) return;
  for (const std::int32_t id : active_) {
    const CallFacts& facts = *calls_.at(id);
    if (!facts.LabelShown() && (facts.partnerAsked || facts.participantsAsked)) return;
  }
  std::function<void()> primed = std::move(primed_);
  primed_ = nullptr;
  primed();
}

std::shared_ptr<const std::vector<std::int32_t>> CallCopy::ActiveCalls() {
  if (!visible_) {
    auto visible = std::make_shared<std::vector<std::int32_t>>();
    for (const std::int32_t id : active_)
      if (calls_.at(id)->LabelShown()) visible->push_back(id);
    visible_ = std::move(visible);
  }
  return visible_;
}

void CallCopy::Search() {
  if (searchAsked_) {
    searchAgain_ = true;
    return;
  }
  searchAsked_ = true;
  recheck_.start();  // the next re-check is due this long after the latest asking
  Ask(
      clientprotocol::activeCallsCommand(),
      [this](const QString& reply) {
        searchAsked_ = false;
        primingSearchAnswered_ = true;
        SearchAnswered(clientprotocol::parseActiveCallsReply(reply));
        if (std::exchange(searchAgain_, false)) Search();
      },
      [this](const QString&) { SearchFailed(); });
}

// The set stays as it was, with the calls announced meanwhile added at the end; the re-check asks again.
void CallCopy::SearchFailed() {
  searchAsked_ = false;
  searchAgain_ = false;
  primingSearchAnswered_ = true;
  for (const std::int32_t id : std::exchange(announced_, {})) {
    const auto found = calls_.find(id);
    if (found != calls_.end() && found->second->status && IsActive(*found->second->status)) SetActive(id, true);
  }
}

void CallCopy::SearchAnswered(std::vector<std::int32_t> ids) {
  // A call listed twice is one call.
  std::vector<std::int32_t> unique;
  unique.reserve(ids.size());
  for (const std::int32_t id : ids)
    if (!Holds(unique, id)) unique.push_back(id);
  announced_.clear();
  // The answer of nearly every re-check is the set already held: the visible calls are then kept as they are.
  if (unique != active_) {
    active_ = std::move(unique);
    Changed();
  }
  for (const std::int32_t id : active_) AskLabel(Facts(id));
  // Calls gone from the set are forgotten once no call object holds them any more.
  std::erase_if(calls_, [this](const auto& entry) {
    return entry.second.use_count() == 1 && !Holds(active_, entry.first);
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
      if (!joins) {
        SetActive(notification.id, false);
        std::erase(announced_, notification.id);
        return;
      }
      // A call not in the set yet is placed by the client's answer, in the client's order.
      if (!Holds(active_, notification.id)) {
        if (!Holds(announced_, notification.id)) announced_.push_back(notification.id);
        if (live_) Search();  // before priming, the priming asking places it
      }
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
      AskParticipantNames(facts, ++facts->participantsRound, notification.count);
      break;
  }
  AskLabel(facts, true);  // news of the call: what could not be had is worth asking again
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

void CallCopy::AskLabel(const std::shared_ptr<CallFacts>& facts, bool again) {
  if (!live_ || facts->dropped || facts->LabelKnown()) return;
  if (facts->labelFailed && !again) return;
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
          if (facts->LabelKnown()) facts->labelFailed = false;
          Changed();
        },
        [this, weak](const QString& error) {
          if (const auto facts = weak.lock()) {
            facts->partnerAsked = false;
            LabelFailed(*facts, error);
          }
        });
  }
  if (!facts->participants && !facts->participantsAsked) AskParticipants(facts);
}

void CallCopy::LabelFailed(CallFacts& facts, const QString& error) {
  if (!facts.labelFailed) {
    facts.labelFailed = true;
    Changed();  // shown from now on, with what is known of it
  }
  // A call the client does not list (one it forgot, whose recording could not start) has no label to miss.
  if (facts.failureReported || !labelFailed_ || !Holds(active_, facts.id)) return;
  facts.failureReported = true;
  labelFailed_(QCoreApplication::translate("CallCopy", "The label of call %1 could not be had: %2")
                   .arg(facts.id)
                   .arg(error));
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
    if (facts.LabelKnown()) facts.labelFailed = false;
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

CallCopy::Failed CallCopy::ParticipantsFailure(std::weak_ptr<CallFacts> weak, int round) {
  return [this, weak = std::move(weak), round](const QString& error) {
    const auto facts = weak.lock();
    if (facts && facts->participantsRound == round) ParticipantsFailed(*facts, error);
  };
}

// The names known before stay; the other answers of this asking are dropped.
void CallCopy::ParticipantsFailed(CallFacts& facts, const QString& error) {
  ++facts.participantsRound;
  facts.participantsAsked = false;
  facts.participantsArriving.clear();
  LabelFailed(facts, error);
  AskAgainIfStale(facts);
}

void CallCopy::AskAgainIfStale(CallFacts& facts) {
  if (!facts.participantsStale) return;
  facts.participantsStale = false;
  const auto found = calls_.find(facts.id);
  if (found == calls_.end() || found->second.get() != &facts) return;
  AskParticipants(found->second);  // the names known so far show meanwhile
}

void CallCopy::Ask(const QString& command, Answered answered, Failed failed) {
  auto* watcher = new QDBusPendingCallWatcher(link_->invokeAsync(command), this);
  const unsigned epoch = epoch_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, command, epoch, answered = std::move(answered), failed = std::move(failed)](
              QDBusPendingCallWatcher* finished) {
            finished->deleteLater();  // it is emitting this signal
            if (epoch != epoch_) return;
            try {
              answered(DBusClientLink::replyText(command, finished->reply()));
            } catch (const EOleSysError& error) {
              failed(QString::fromStdString(error.what()));  // a malformed answer is never taken as a value
            }
            CheckPrimed();
          });
}
