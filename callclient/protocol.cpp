#include "protocol.h"

#include <QRegularExpression>

namespace {

const QString kUnknownCommand = QStringLiteral("ERROR 2 Unknown command");
const QString kCommandTooLong = QStringLiteral("ERROR 2 Command too long");
const QString kInvalidProperty = QStringLiteral("ERROR 7 Invalid property");
const QString kInvalidCallId = QStringLiteral("ERROR 11 Invalid call id");
const QString kAccessDenied = QStringLiteral("ERROR 68 Access denied");
const QString kInvalidValue = QStringLiteral("ERROR 71 Invalid value");

// A decimal integer as the protocol writes it: an optional minus and digits, nothing else.
std::optional<qint64> ParseDecimal(const QString& word) {
  static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,12}$"));
  if (!decimal.match(word).hasMatch()) return std::nullopt;
  return word.toLongLong();
}

// The call named by words[index], if that word is a 32-bit call id of a call that exists.
const CallFacts* FindCall(const CallDirectory& calls, const QStringList& words, qsizetype index) {
  const auto id = words.size() > index ? ParseDecimal(words[index]) : std::nullopt;
  if (!id || *id != static_cast<qint32>(*id)) return nullptr;
  return calls.findCall(static_cast<qint32>(*id));
}

}  // namespace

ProtocolHandler::ProtocolHandler(CallDirectory& calls) : calls_(calls) {}

bool ProtocolHandler::tooLong(const QString& command) {
  // Each UTF-16 unit is at least one byte of UTF-8, and at most three.
  if (command.size() > kMaxCommandBytes) return true;
  return command.size() * 3 > kMaxCommandBytes && command.toUtf8().size() > kMaxCommandBytes;
}

void ProtocolHandler::forget(const QString& sender) {
  attached_.removeAll(sender);
  // The sides it redirected are nobody's now, and their audio goes nowhere.
  for (auto owner = sideOwners_.begin(); owner != sideOwners_.end();) {
    if (owner->second != sender) {
      ++owner;
      continue;
    }
    const auto [id, side] = owner->first;
    owner = sideOwners_.erase(owner);
    if (calls_.findCall(id)) calls_.redirect(id, side, std::nullopt);
  }
}

QString ProtocolHandler::answer(const QString& sender, const QString& command, bool mayAttach) {
  if (tooLong(command)) return kCommandTooLong;
  // Words are separated by single blanks; display names are the rest of the line.
  if (command.contains(u'\n') || command.contains(u'\r')) return kUnknownCommand;
  const QStringList words = command.split(u' ');
  const QString& verb = words.first();
  if (verb == u"NAME") return answerName(sender, command.mid(verb.size() + 1), mayAttach);
  if (!isAttached(sender)) return kAccessDenied;
  if (verb == u"PROTOCOL") return answerProtocol(words);
  if (verb == u"SEARCH") return answerSearch(words);
  if (verb == u"GET") return answerGet(words);
  if (verb == u"ALTER") return answerAlter(sender, command, words);
  return kUnknownCommand;
}

QString ProtocolHandler::answerName(const QString& sender, const QString& application, bool mayAttach) {
  if (!mayAttach) {
    // A client that asks again and is refused is no longer attached.
    forget(sender);
    return kAccessDenied;
  }
  if (application.isEmpty()) return kInvalidValue;
  if (!isAttached(sender)) attached_.append(sender);
  return QStringLiteral("OK");
}

QString ProtocolHandler::answerProtocol(const QStringList& words) const {
  const auto version = words.size() == 2 ? ParseDecimal(words[1]) : std::nullopt;
  if (!version || *version < 1) return kInvalidValue;
  return QStringLiteral("PROTOCOL %1").arg(std::min<qint64>(*version, kProtocolVersion));
}

QString ProtocolHandler::answerSearch(const QStringList& words) const {
  if (words.size() != 2 || words[1] != u"ACTIVECALLS") return kUnknownCommand;
  QStringList ids;
  for (const qint32 id : calls_.activeCallIds()) ids.append(QString::number(id));
  return ids.isEmpty() ? QStringLiteral("CALLS") : QStringLiteral("CALLS ") + ids.join(QStringLiteral(", "));
}

QString ProtocolHandler::answerGet(const QStringList& words) const {
  // GET CALL <id> <property> [<k>]
  if (words.size() < 2 || words[1] != u"CALL") return kUnknownCommand;
  const CallFacts* call = FindCall(calls_, words, 2);
  if (!call) return kInvalidCallId;
  const QString head = QStringLiteral("CALL %1 ").arg(call->id);
  const QString property = words.size() > 3 ? words[3] : QString();
  if (words.size() == 4) {
    if (property == u"STATUS") return head + QStringLiteral("STATUS ") + call->status;
    if (property == u"PARTNER_DISPNAME") return head + QStringLiteral("PARTNER_DISPNAME ") + call->partner;
    if (property == u"CONF_PARTICIPANTS_COUNT")
      return head + QStringLiteral("CONF_PARTICIPANTS_COUNT %1").arg(call->participants.size());
  }
  if (property == u"CONF_PARTICIPANT" && words.size() == 5) {
    const auto k = ParseDecimal(words[4]);
    if (!k || *k < 1 || *k > call->participants.size()) return kInvalidValue;
    // Handle, type and status are single words; the display name is the rest of the line.
    return head + QStringLiteral("CONF_PARTICIPANT %1 participant%1 INCOMING_P2P %2 %3")
                      .arg(*k)
                      .arg(call->status, call->participants[*k - 1]);
  }
  return kInvalidProperty;
}

QString ProtocolHandler::answerAlter(const QString& sender, const QString& command, const QStringList& words) {
  // ALTER CALL <id> SET_CAPTURE_MIC|SET_OUTPUT PORT="<port>"
  if (words.size() < 2 || words[1] != u"CALL") return kUnknownCommand;
  const CallFacts* call = FindCall(calls_, words, 2);
  if (!call) return kInvalidCallId;
  const QString action = words.size() > 3 ? words[3] : QString();
  if (words.size() != 5 || (action != u"SET_CAPTURE_MIC" && action != u"SET_OUTPUT")) return kInvalidProperty;
  static const QRegularExpression portValue(QStringLiteral("^PORT=\"([0-9]{0,5})\"$"));
  const auto match = portValue.match(words[4]);
  if (!match.hasMatch()) return kInvalidValue;
  std::optional<quint16> port;
  if (const QString digits = match.captured(1); !digits.isEmpty()) {
    const int value = digits.toInt();
    if (value < 1 || value > 65535) return kInvalidValue;
    port = static_cast<quint16>(value);
  }
  const Side side = action == u"SET_CAPTURE_MIC" ? Side::Mic : Side::Out;
  const auto owner = sideOwners_.find({call->id, side});
  if (owner != sideOwners_.end() && owner->second != sender)
    return QStringLiteral("ERROR 72 Side of call %1 is redirected by another client").arg(call->id);
  if (port)
    sideOwners_[{call->id, side}] = sender;
  else if (owner != sideOwners_.end())
    sideOwners_.erase(owner);
  calls_.redirect(call->id, side, port);
  return command;
}
