#include "phone.h"

#include <QSet>

namespace {

bool IsHoldStatus(const QString& word) {
  return word == u"ONHOLD" || word == u"LOCALHOLD" || word == u"REMOTEHOLD";
}

QString NoSuchCall(qint32 id) { return QStringLiteral("there is no call %1").arg(id); }

}  // namespace

bool IsActiveStatus(const QString& word) {
  static const QSet<QString> active{"ROUTING", "EARLYMEDIA", "RINGING",   "INPROGRESS",
                                    "ONHOLD",  "LOCALHOLD",  "REMOTEHOLD", "TRANSFERRING"};
  return active.contains(word);
}

Phone::Phone(AudioPacer& pacer) : pacer_(pacer) {}

Call* Phone::find(qint32 id) {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

const Call* Phone::find(qint32 id) const { return const_cast<Phone*>(this)->find(id); }

std::vector<const Call*> Phone::activeCalls() const {
  std::vector<const Call*> active;
  for (const auto& call : calls_)
    if (IsActiveStatus(call->status)) active.push_back(call.get());
  return active;
}

bool Phone::addCall(qint32 id, const QString& status, const QString& partner, const QStringList& participants,
                    QString* error) {
  if (find(id)) {
    *error = QStringLiteral("call %1 already exists").arg(id);
    return false;
  }
  auto call = std::make_unique<Call>();
  call->id = id;
  call->status = status;
  call->partner = partner;
  call->participants = participants;
  byId_[id] = call.get();
  calls_.push_back(std::move(call));
  return true;
}

bool Phone::setStatus(qint32 id, const QString& status, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  call->status = status;
  updateAudio(*call, Side::Mic);
  updateAudio(*call, Side::Out);
  return true;
}

bool Phone::setPartner(qint32 id, const QString& partner, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  call->partner = partner;
  return true;
}

bool Phone::setParticipants(qint32 id, const QStringList& participants, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  call->participants = participants;
  return true;
}

bool Phone::setSource(qint32 id, Side side, std::unique_ptr<AudioSource> source, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  call->side(side).source = std::move(source);
  return true;
}

bool Phone::setRedirection(qint32 id, Side side, std::optional<quint16> port, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  CallSide& callSide = call->side(side);
  // Setting the port that a live connection already uses changes nothing; setting it again after that
  // connection failed tries once more.
  if (port && callSide.sender && callSide.sender->alive() && callSide.sender->port() == *port) return true;
  callSide.port = port;
  if (callSide.sender) callSide.sender.reset();  // closes it, traced
  updateAudio(*call, side);
  return true;
}

void Phone::closeAllAudio() {
  for (const auto& call : calls_)
    for (CallSide* side : {&call->mic, &call->out}) side->sender.reset();
}

void Phone::updateAudio(Call& call, Side side) {
  CallSide& callSide = call.side(side);
  const bool inProgress = call.status == u"INPROGRESS";
  const bool connectionKept = callSide.sender && callSide.sender->alive() && IsHoldStatus(call.status);
  if (!callSide.port || (!inProgress && !connectionKept)) {
    callSide.sender.reset();
    return;
  }
  if (inProgress && !(callSide.sender && callSide.sender->alive())) {
    callSide.sender = std::make_unique<AudioSender>(
        call.id, side, *callSide.port,
        [&callSide](std::span<std::int16_t> block) { callSide.source->fill(block); }, pacer_);
  }
  callSide.sender->setSending(inProgress);
}
