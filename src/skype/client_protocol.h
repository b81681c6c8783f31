#pragma once
// The text protocol spoken with the call client: building commands and parsing its replies and
// notifications. Pure functions, no bus: every reply is taken as untrusted text and either yields a value
// of the expected form or raises EOleException with a plain message; nothing in between.

#include "skype/skype.h"

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace clientprotocol {

// A reply or notification longer than this (in UTF-8 bytes) is refused. Generous: display names of
// 100,000 characters still fit.
inline constexpr qsizetype MaxLineBytes = 1 << 20;
// Counts above this (calls in a CALLS list, conference participants) are refused rather than walked.
inline constexpr int MaxCount = 10'000;

inline constexpr char16_t ApplicationName[] = u"Talvanne";

QString nameCommand();                    // NAME Talvanne
QString protocolCommand(int version);     // PROTOCOL <n>
QString activeCallsCommand();             // SEARCH ACTIVECALLS
QString getCallCommand(std::int32_t id, QStringView property);  // GET CALL <id> <property>
QString participantCommand(std::int32_t id, int index);         // GET CALL <id> CONF_PARTICIPANT <k>
// ALTER CALL <id> SET_CAPTURE_MIC|SET_OUTPUT PORT="<port>". The port must be empty or a decimal 1..65535;
// anything else raises EOleException, so no outside text can change the command.
QString alterDeviceCommand(std::int32_t id, QStringView setting, const QString& port);

// A signed 32-bit decimal: an optional '-' and 1 to 10 digits, in range. Anything else: nullopt.
std::optional<std::int32_t> parseCallId(QStringView text);
// A count 0..MaxCount in plain decimal digits. Anything else: nullopt.
std::optional<int> parseCount(QStringView text);

// The value of a call status word; an unknown word gives callstatus::Unknown.
TCallStatus callStatusFromWord(QStringView word);
// "Success", "Pending Authorization", "Refused", "Not Available", "Available"; "Unknown" for any other.
QString attachmentStatusText(TAttachmentStatus status);

// Each parser takes the raw reply to the command it names and raises EOleException for an ERROR reply
// (message: the error's text) or for a reply not of the expected form (a plain message naming the
// command and quoting the start of the reply).
enum class NameOutcome { Accepted, Refused };
NameOutcome parseNameReply(const QString& reply);  // OK → Accepted, ERROR 68 → Refused
int parseProtocolReply(int requested, const QString& reply);  // PROTOCOL <m>, 1 <= m <= requested
std::vector<std::int32_t> parseActiveCallsReply(const QString& reply);  // CALLS <id>, <id>, ...
TCallStatus parseStatusReply(std::int32_t id, const QString& reply);    // CALL <id> STATUS <word>
QString parsePartnerDisplayNameReply(std::int32_t id, const QString& reply);
int parseParticipantCountReply(std::int32_t id, const QString& reply);
// CALL <id> CONF_PARTICIPANT <k> <handle> <type> <status> <display name>: the display name.
QString parseParticipantReply(std::int32_t id, int index, const QString& reply);
// An ALTER command's reply is the command itself.
void checkAlterReply(const QString& command, const QString& reply);

// A notification about one call: its status changed (STATUS), its partner's display name changed
// (PARTNER_DISPNAME, the new name), or its participants changed (CONF_PARTICIPANTS_COUNT, their number).
struct CallNotification {
  enum Kind { Status, PartnerDisplayName, ParticipantCount };
  Kind kind;
  std::int32_t id;
  TCallStatus status = callstatus::Unknown;  // Status
  QString displayName;                       // PartnerDisplayName
  int count = 0;                             // ParticipantCount
};
// One of the three CALL <id> notifications above; every other notification gives nullopt. One of them of
// the wrong form (bad id, missing or extra words, bad count, overlong) raises EOleException.
std::optional<CallNotification> parseNotification(const QString& notification);

// Longest line for the person that the recorder logs; the rest is cut, marked with "...".
inline constexpr qsizetype MaxClientMessageLength = 500;
// TALVANNE_LOG <line>: a line the client has for the person, which the recorder logs. The line, with
// control characters turned into blanks and cut to MaxClientMessageLength; nullopt for any other
// notification. An empty or overlong one, or one of more than one line, raises EOleException.
std::optional<QString> parseClientMessage(const QString& notification);

// Longest state word the recorder takes.
inline constexpr qsizetype MaxStateWordLength = 64;
// TALVANNE_STATE <word>: whether the client can deliver calls now ("READY", "NO_SOUND_SERVER", or a word
// of a later client). The word; nullopt for any other notification. One that is not a single word of
// capitals, digits and '_' raises EOleException.
std::optional<QString> parseClientState(const QString& notification);

}  // namespace clientprotocol
