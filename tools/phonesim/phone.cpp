/*
 * Holds the simulated calls and applies changes to them by call id. A vector owns the calls in
 * creation order and a map finds them by number, so both must be filled together. A call's status
 * feeds both of its audio redirections, and names are brought to one line before they are stored.
 */
#include "phone.h"

#include "one_line.h"

namespace {

QString NoSuchCall(qint32 id) { return QStringLiteral("there is no call %1").arg(id); }

// Names as the scenario writes them, but one line each.
QString OneLineName(const QString& name) { return OneLine(name, Blanks::AsWritten); }

QStringList OneLineEach(const QStringList& names) {
  QStringList lines;
  for (const QString& name : names) lines.append(OneLineName(name));
  return lines;
}

}  // namespace

Phone::Phone(AudioPacer& pacer) : pacer_(pacer) {}

Call* Phone::find(qint32 id) {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

const CallFacts* Phone::findCall(qint32 id) const { return const_cast<Phone*>(this)->find(id); }

std::vector<qint32> Phone::activeCallIds() const {
  std::vector<qint32> active;
  for (const auto& call : calls_)
    if (IsActiveStatus(call->status)) active.push_back(call->id);
  return active;
}

void Phone::redirect(qint32 id, Side side, std::optional<quint16> port) {
  // Unlike the setters, this ignores an unknown id without a word.
  if (Call* call = find(id)) call->side(side).redirection.redirect(port, call->status);
}

bool Phone::addCall(qint32 id, const QString& status, const QString& partner, const QStringList& participants,
                    QString* error) {
  if (find(id)) {
    *error = QStringLiteral("call %1 already exists").arg(id);
    return false;
  }
  auto call = std::make_unique<Call>(id, pacer_);
  call->status = status;
  call->partner = OneLineName(partner);
  call->participants = OneLineEach(participants);
  // The call lives on the heap, so this pointer stays good when the vector grows; it must be taken
  // before the move below empties `call`.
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
  // Both sides hear of the new status once it is stored, so a later redirect(), which passes the
  // stored status, agrees with them.
  call->mic.redirection.follow(status);
  call->out.redirection.follow(status);
  return true;
}

bool Phone::setPartner(qint32 id, const QString& partner, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  call->partner = OneLineName(partner);
  return true;
}

bool Phone::setParticipants(qint32 id, const QStringList& participants, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  call->participants = OneLineEach(participants);
  return true;
}

bool Phone::setSource(qint32 id, Side side, std::unique_ptr<AudioSource> source, QString* error) {
  Call* call = find(id);
  if (!call) {
    *error = NoSuchCall(id);
    return false;
  }
  // The side's block callback reads `source` afresh on each call, so sound that is already being
  // produced changes over with the next block.
  call->side(side).source = std::move(source);
  return true;
}

void Phone::closeAllAudio() {
  for (const auto& call : calls_)
    for (CallSide* side : {&call->mic, &call->out}) side->redirection.close();
}
