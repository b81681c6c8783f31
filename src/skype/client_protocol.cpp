#include "skype/client_protocol.h"

#include <algorithm>
#include <array>
#include <limits>

namespace clientprotocol {
namespace {

constexpr qsizetype ExcerptLength = 80;

// Index = status value.
constexpr std::array<QStringView, 23> CallStatusWords = {
    u"UNPLACED",     u"ROUTING",
    u"EARLYMEDIA",   u"FAILED",
    u"RINGING",      u"INPROGRESS",
    u"ONHOLD",       u"FINISHED",
    u"MISSED",       u"REFUSED",
    u"BUSY",         u"CANCELLED",
    u"LOCALHOLD",    u"REMOTEHOLD",
    u"VM_BUFFERING_GREETING", u"VM_PLAYING_GREETING",
    u"VM_RECORDING", u"VM_UPLOADING",
    u"VM_SENT",      u"VM_CANCELLED",
    u"VM_FAILED",    u"TRANSFERRING",
    u"TRANSFERRED",
};

// What a faulty line was, for the error message: `reply to "<command>"` or `notification`.
QString replyTo(const QString& command) { return QStringLiteral("reply to \"%1\"").arg(command); }
const QString Notification = QStringLiteral("notification");

[[noreturn]] void malformed(const QString& what, const QString& line, const char* reason) {
  QString excerpt = line.left(ExcerptLength);
  if (line.size() > ExcerptLength) excerpt += QStringLiteral("...");
  throw EOleException(QStringLiteral("The call client's %1 is malformed (%2): \"%3\"")
                          .arg(what, QString::fromLatin1(reason), excerpt)
                          .toStdString());
}

// One line of text, within the length limit. A QString from the bus is valid Unicode already: the bus
// library refuses strings that are not valid UTF-8.
void checkLine(const QString& what, const QString& line) {
  // Each UTF-16 unit is at least one UTF-8 byte, so only long lines need the exact count.
  const bool tooLong = line.size() > MaxLineBytes ||
                       (line.size() * 3 > MaxLineBytes && line.toUtf8().size() > MaxLineBytes);
  if (tooLong) malformed(what, line, "longer than 1 MiB");
  if (line.contains(u'\n') || line.contains(u'\r')) malformed(what, line, "more than one line");
}

// Reads words separated by single blanks, and the rest of the line as one text.
class Words {
 public:
  explicit Words(QStringView line) : rest_(line) {}

  // The next word; nullopt at the end of the line or where a blank follows a blank.
  std::optional<QStringView> next() {
    if (ended_) return std::nullopt;
    const qsizetype blank = rest_.indexOf(u' ');
    const QStringView word = blank < 0 ? rest_ : rest_.left(blank);
    if (word.isEmpty()) return std::nullopt;
    if (blank < 0) {
      ended_ = true;
      rest_ = {};
    } else {
      rest_ = rest_.mid(blank + 1);
    }
    return word;
  }
  bool nextIs(QStringView expected) { return next() == expected; }
  // True when the last word ended the line (no blank after it).
  bool atEnd() const { return ended_; }
  // The text after the last word and its blank: empty when the line ended there, may hold blanks.
  QStringView rest() const { return rest_; }

 private:
  QStringView rest_;
  bool ended_ = false;
};

struct ErrorReply {
  int code;
  QString text;
};

// ERROR <code> <text>: nullopt for a reply that is not an ERROR reply.
std::optional<ErrorReply> errorReply(const QString& what, const QString& reply) {
  Words words(reply);
  if (!words.nextIs(u"ERROR")) return std::nullopt;
  const auto code = words.next();
  const auto codeValue = code ? parseCount(*code) : std::nullopt;
  if (!codeValue) malformed(what, reply, "ERROR without a numeric code");
  return ErrorReply{*codeValue, words.rest().toString()};
}

// The client's code for a side that another of its clients holds.
constexpr int SideHeldElsewhereCode = 72;

[[noreturn]] void raiseError(const QString& command, const ErrorReply& error) {
  if (error.code == SideHeldElsewhereCode)
    throw ESideHeldElsewhere(error.text.isEmpty() ? "The side is redirected by another client" : error.text.toStdString());
  if (!error.text.isEmpty()) throw EOleException(error.text.toStdString());
  throw EOleException(
      QStringLiteral("The call client answered \"%1\" with error %2").arg(command).arg(error.code).toStdString());
}

// The checks every reply to a command gets: one line, not too long, not an ERROR reply.
void checkReply(const QString& command, const QString& reply) {
  const QString what = replyTo(command);
  checkLine(what, reply);
  if (const auto error = errorReply(what, reply)) raiseError(command, *error);
}

// A checked reply that begins "CALL <id> <property>", with the words after it left to read.
Words callReply(std::int32_t id, QStringView property, const QString& command, const QString& reply) {
  checkReply(command, reply);
  const QString what = replyTo(command);
  Words words(reply);
  if (!words.nextIs(u"CALL")) malformed(what, reply, "not a CALL reply");
  const auto idWord = words.next();
  if (!idWord) malformed(what, reply, "missing call id");
  const auto replyId = parseCallId(*idWord);
  if (!replyId) malformed(what, reply, "call id is not a 32-bit decimal");
  if (*replyId != id) malformed(what, reply, "wrong call id");
  if (!words.nextIs(property)) malformed(what, reply, "wrong or missing property");
  return words;
}

// The single word that ends a reply.
QStringView lastWord(Words& words, const QString& what, const QString& reply, const char* missing) {
  const auto word = words.next();
  if (!word) malformed(what, reply, missing);
  if (!words.atEnd()) malformed(what, reply, "unexpected text at the end");
  return *word;
}

// A display name is the rest of the line; a line ending right after the word before it holds an empty one.
QString displayName(const Words& words) { return words.atEnd() ? QString() : words.rest().toString(); }

std::optional<qint64> parseDigits(QStringView text, int maxDigits) {
  if (text.isEmpty() || text.size() > maxDigits) return std::nullopt;
  qint64 value = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c.unicode() - u'0');
  }
  return value;
}

}  // namespace

QString nameCommand() { return QStringLiteral("NAME %1").arg(QStringView(ApplicationName)); }
QString protocolCommand(int version) { return QStringLiteral("PROTOCOL %1").arg(version); }
QString activeCallsCommand() { return QStringLiteral("SEARCH ACTIVECALLS"); }

QString getCallCommand(std::int32_t id, QStringView property) {
  return QStringLiteral("GET CALL %1 %2").arg(id).arg(property);
}

QString participantCommand(std::int32_t id, int index) {
  return QStringLiteral("GET CALL %1 CONF_PARTICIPANT %2").arg(id).arg(index);
}

QString alterDeviceCommand(std::int32_t id, QStringView setting, const QString& port) {
  const auto value = parseDigits(port, 5);
  const bool canonicalPort = value && *value >= 1 && *value <= 65535 && port.front() != u'0';
  if (!port.isEmpty() && !canonicalPort)
    throw EOleException(
        QStringLiteral("Invalid port \"%1\": a port is a decimal from 1 to 65535, or empty to end the redirection")
            .arg(port)
            .toStdString());
  return QStringLiteral("ALTER CALL %1 %2 PORT=\"%3\"").arg(id).arg(setting).arg(port);
}

std::optional<std::int32_t> parseCallId(QStringView text) {
  const bool negative = text.startsWith(u'-');
  const auto magnitude = parseDigits(negative ? text.mid(1) : text, 10);
  if (!magnitude) return std::nullopt;
  const qint64 value = negative ? -*magnitude : *magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<int> parseCount(QStringView text) {
  const auto value = parseDigits(text, 10);
  if (!value || *value > MaxCount) return std::nullopt;
  return static_cast<int>(*value);
}

TCallStatus callStatusFromWord(QStringView word) {
  for (std::size_t value = 0; value < CallStatusWords.size(); ++value)
    if (CallStatusWords[value] == word) return static_cast<TCallStatus>(value);
  return callstatus::Unknown;
}

QString attachmentStatusText(TAttachmentStatus status) {
  switch (status) {
    case attachment::Success: return QStringLiteral("Success");
    case attachment::PendingAuthorization: return QStringLiteral("Pending Authorization");
    case attachment::Refused: return QStringLiteral("Refused");
    case attachment::NotAvailable: return QStringLiteral("Not Available");
    case attachment::Available: return QStringLiteral("Available");
    default: return QStringLiteral("Unknown");
  }
}

NameOutcome parseNameReply(const QString& reply) {
  const QString command = nameCommand();
  const QString what = replyTo(command);
  checkLine(what, reply);
  if (reply == u"OK") return NameOutcome::Accepted;
  if (const auto error = errorReply(what, reply)) {
    if (error->code == 68) return NameOutcome::Refused;
    raiseError(command, *error);
  }
  malformed(what, reply, "neither OK nor ERROR");
}

int parseProtocolReply(int requested, const QString& reply) {
  const QString command = protocolCommand(requested);
  const QString what = replyTo(command);
  checkReply(command, reply);
  Words words(reply);
  if (!words.nextIs(u"PROTOCOL")) malformed(what, reply, "not a PROTOCOL reply");
  const auto version = parseCount(lastWord(words, what, reply, "missing version"));
  if (!version || *version < 1 || *version > requested)
    malformed(what, reply, "version is not a decimal from 1 to the one asked for");
  return *version;
}

std::vector<std::int32_t> parseActiveCallsReply(const QString& reply) {
  const QString command = activeCallsCommand();
  const QString what = replyTo(command);
  checkReply(command, reply);
  if (reply == u"CALLS") return {};
  if (!reply.startsWith(u"CALLS ")) malformed(what, reply, "not a CALLS reply");
  const QStringView list = QStringView(reply).mid(6);
  constexpr QStringView Separator = u", ";
  if (list.count(Separator) >= MaxCount) malformed(what, reply, "more than 10000 calls");
  std::vector<std::int32_t> ids;
  for (const QStringView item : list.split(Separator)) {
    const auto id = parseCallId(item);
    if (!id) malformed(what, reply, "a call id is not a 32-bit decimal");
    ids.push_back(*id);
  }
  return ids;
}

TCallStatus parseStatusReply(std::int32_t id, const QString& reply) {
  const QString command = getCallCommand(id, u"STATUS");
  Words words = callReply(id, u"STATUS", command, reply);
  return callStatusFromWord(lastWord(words, replyTo(command), reply, "missing status word"));
}

QString parsePartnerDisplayNameReply(std::int32_t id, const QString& reply) {
  const QString command = getCallCommand(id, u"PARTNER_DISPNAME");
  return displayName(callReply(id, u"PARTNER_DISPNAME", command, reply));
}

int parseParticipantCountReply(std::int32_t id, const QString& reply) {
  const QString command = getCallCommand(id, u"CONF_PARTICIPANTS_COUNT");
  const QString what = replyTo(command);
  Words words = callReply(id, u"CONF_PARTICIPANTS_COUNT", command, reply);
  const auto count = parseCount(lastWord(words, what, reply, "missing count"));
  if (!count) malformed(what, reply, "count is not a decimal from 0 to 10000");
  return *count;
}

QString parseParticipantReply(std::int32_t id, int index, const QString& reply) {
  const QString command = participantCommand(id, index);
  const QString what = replyTo(command);
  Words words = callReply(id, u"CONF_PARTICIPANT", command, reply);
  const auto replyIndex = words.next();
  if (!replyIndex) malformed(what, reply, "missing participant index");
  if (parseCount(*replyIndex) != index) malformed(what, reply, "wrong participant index");
  for (const char* missing : {"missing participant handle", "missing participant type", "missing participant status"})
    if (!words.next()) malformed(what, reply, missing);
  return displayName(words);
}

void checkAlterReply(const QString& command, const QString& reply) {
  checkReply(command, reply);
  if (reply != command) malformed(replyTo(command), reply, "not the command echoed");
}

std::optional<CallNotification> parseNotification(const QString& notification) {
  checkLine(Notification, notification);
  Words words(notification);
  if (!words.nextIs(u"CALL")) return std::nullopt;
  const auto idWord = words.next();
  const auto property = words.next();
  if (!idWord || !property) return std::nullopt;
  CallNotification::Kind kind;
  if (*property == u"STATUS")
    kind = CallNotification::Status;
  else if (*property == u"PARTNER_DISPNAME")
    kind = CallNotification::PartnerDisplayName;
  else if (*property == u"CONF_PARTICIPANTS_COUNT")
    kind = CallNotification::ParticipantCount;
  else
    return std::nullopt;
  const auto id = parseCallId(*idWord);
  if (!id) malformed(Notification, notification, "call id is not a 32-bit decimal");
  CallNotification taken{kind, *id, callstatus::Unknown, {}, 0};
  switch (kind) {
    case CallNotification::Status:
      taken.status = callStatusFromWord(lastWord(words, Notification, notification, "missing status word"));
      break;
    case CallNotification::PartnerDisplayName:
      taken.displayName = displayName(words);
      break;
    case CallNotification::ParticipantCount: {
      const auto count = parseCount(lastWord(words, Notification, notification, "missing count"));
      if (!count) malformed(Notification, notification, "count is not a decimal from 0 to 10000");
      taken.count = *count;
      break;
    }
  }
  return taken;
}

std::optional<QString> parseClientMessage(const QString& notification) {
  static const QString prefix = QStringLiteral("TALVANNE_LOG ");
  if (!notification.startsWith(prefix) && notification != prefix.trimmed()) return std::nullopt;
  checkLine(Notification, notification);
  QString line = notification.mid(prefix.size());
  for (QChar& c : line)
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = u' ';
  line = line.trimmed();
  if (line.isEmpty()) malformed(Notification, notification, "no text");
  if (line.size() > MaxClientMessageLength) line = line.left(MaxClientMessageLength) + QStringLiteral("...");
  return line;
}

std::optional<QString> parseClientState(const QString& notification) {
  static const QString prefix = QStringLiteral("TALVANNE_STATE ");
  if (!notification.startsWith(prefix) && notification != prefix.trimmed()) return std::nullopt;
  checkLine(Notification, notification);
  const QString word = notification.mid(prefix.size());
  const bool wordForm = !word.isEmpty() && word.size() <= MaxStateWordLength &&
                        std::all_of(word.begin(), word.end(), [](QChar c) {
                          return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
                        });
  if (!wordForm) malformed(Notification, notification, "not one word of capitals");
  return word;
}

}  // namespace clientprotocol
