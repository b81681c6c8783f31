/*
 * Turns one line of text into a command value, or into an `Invalid` that carries the reason.
 * Parse() cuts the comment off, takes the first word as the verb and deals with the remainder by
 * that verb, mostly in a parser that eats it word by word from the left. Free text such as names,
 * paths and notifications is what is left over at the end, so it may hold blanks. No command state
 * is kept between lines, and numeric ranges are checked here, before a command is run.
 */
#include "scenario_parser.h"

#include <QRegularExpression>

#include <cmath>
#include <optional>

namespace scenario {
namespace {

constexpr double kDefaultToneLevel = 0.5;
constexpr double kNyquistHz = 8000.0;
// In milliseconds this is 1,000,000,000, which still fits the 32-bit int that the runner hands to
// its timer.
constexpr double kLongestWaitSeconds = 1e6;
constexpr double kLongestReplyDelaySeconds = 10;

// Splits off the first word of `rest` (words are separated by blanks or tabs); `rest` keeps what follows,
// trimmed.
QString TakeWord(QString& rest) {
  static const QRegularExpression blank(QStringLiteral("[ \\t]"));
  // `rest` must not begin with a blank, or the word comes out empty; trimming the remainder keeps
  // that true for the next call. From "7 BUSY Ann Lee" this takes "7" and leaves "BUSY Ann Lee".
  // An empty `rest` gives an empty word, by which callers notice a missing one.
  const qsizetype end = rest.indexOf(blank);
  QString word = end < 0 ? rest : rest.left(end);
  rest = end < 0 ? QString() : rest.mid(end).trimmed();
  return word;
}

std::optional<qint32> ParseCallId(const QString& word) {
  static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,10}$"));
  if (!decimal.match(word).hasMatch()) return std::nullopt;
  const qint64 value = word.toLongLong();
  // 2147483648 comes back from the narrowing as -2147483648, differs from the original and is
  // refused, where a plain cast would have named another call.
  if (value != static_cast<qint32>(value)) return std::nullopt;
  return static_cast<qint32>(value);
}

// A plain decimal number: digits with an optional fraction, nothing else (no sign, exponent, inf or nan).
std::optional<double> ParseDecimal(const QString& word) {
  static const QRegularExpression decimal(QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
  if (!decimal.match(word).hasMatch()) return std::nullopt;
  // A very long run of digits can overflow to infinity, so callers still check an upper limit; a
  // negative result is impossible.
  return word.toDouble();
}

Invalid Wrong(const QString& reason) { return Invalid{reason}; }

// Takes the call id that starts every command about one call.
std::optional<qint32> TakeCallId(QString& rest, Invalid* wrong) {
  const QString idWord = TakeWord(rest);
  const auto id = ParseCallId(idWord);
  if (!id) *wrong = Wrong(QStringLiteral("\"%1\" is not a call id (a 32-bit decimal integer)").arg(idWord));
  return id;
}

// Names separated by `|`, each trimmed; an empty name between two bars is kept.
QStringList SplitNames(const QString& text) {
  // The split yields at least one element, even for empty text, which takeFirst() in ParseNewCall
  // relies on.
  QStringList names = text.split(u'|');
  for (QString& name : names) name = name.trimmed();
  return names;
}

Command ParseNewCall(QString rest) {
  // call <id> <STATUSWORD> <partner display name> [| <participant> | <participant> ...]
  Invalid wrong;
  const auto id = TakeCallId(rest, &wrong);
  if (!id) return wrong;
  const QString status = TakeWord(rest);
  if (status.isEmpty()) return Wrong(QStringLiteral("a new call needs a status word"));
  QStringList names = SplitNames(rest);
  // With "Ann | Bob | Cy" the partner is Ann and the participants are Bob and Cy; without a bar
  // there are no participants.
  const QString partner = names.takeFirst();
  return NewCall{*id, status, partner, names};
}

Command ParseSetPartner(QString rest) {
  // partner <id> <display name>: the name is the rest of the line and may be empty
  Invalid wrong;
  const auto id = TakeCallId(rest, &wrong);
  if (!id) return wrong;
  return SetPartner{*id, rest};
}

Command ParseSetParticipants(QString rest) {
  // participants <id> [<participant> | <participant> ...]: nothing after the id leaves none
  Invalid wrong;
  const auto id = TakeCallId(rest, &wrong);
  if (!id) return wrong;
  // SplitNames would turn empty text into one empty name, and the participants would count as 1
  // instead of 0.
  return SetParticipants{*id, rest.isEmpty() ? QStringList() : SplitNames(rest)};
}

Command ParseSetStatus(QString rest) {
  Invalid wrong;
  const auto id = TakeCallId(rest, &wrong);
  if (!id) return wrong;
  const QString status = TakeWord(rest);
  if (status.isEmpty() || !rest.isEmpty()) return Wrong(QStringLiteral("status takes a call id and one status word"));
  return SetStatus{*id, status};
}

Command ParseAudio(QString rest) {
  // audio <id> mic|out tone <hz> [<level>] | silence | wav <path>
  Invalid wrong;
  const auto id = TakeCallId(rest, &wrong);
  if (!id) return wrong;
  const QString sideWord = TakeWord(rest);
  if (sideWord != u"mic" && sideWord != u"out")
    return Wrong(QStringLiteral("the side is \"mic\" or \"out\", not \"%1\"").arg(sideWord));
  const Side side = sideWord == u"mic" ? Side::Mic : Side::Out;
  const QString kind = TakeWord(rest);
  if (kind == u"silence") {
    if (!rest.isEmpty()) return Wrong(QStringLiteral("silence takes no value"));
    return SetSilence{*id, side};
  }
  if (kind == u"wav") {
    if (rest.isEmpty()) return Wrong(QStringLiteral("wav needs the path of a file"));
    return SetWav{*id, side, rest};
  }
  if (kind == u"tone") {
    const QString hzWord = TakeWord(rest);
    const auto hz = ParseDecimal(hzWord);
    if (!hz || *hz <= 0.0 || *hz >= kNyquistHz)
      return Wrong(QStringLiteral("the tone's frequency must be a number of hertz above 0 and below 8000, not "
                                  "\"%1\"")
                       .arg(hzWord));
    double level = kDefaultToneLevel;
    if (!rest.isEmpty()) {
      const QString levelWord = TakeWord(rest);
      const auto parsed = ParseDecimal(levelWord);
      // The first word has already been taken out of `rest`, so for "0.5 loud" the message joins
      // both parts again. No lower limit is needed, as ParseDecimal accepts no sign.
      if (!parsed || *parsed > 1.0 || !rest.isEmpty())
        return Wrong(QStringLiteral("the tone's level must be one number from 0 to 1, not \"%1\"")
                         .arg(levelWord + (rest.isEmpty() ? QString() : ' ' + rest)));
      level = *parsed;
    }
    return SetTone{*id, side, *hz, level};
  }
  return Wrong(QStringLiteral("the source is \"tone\", \"silence\" or \"wav\", not \"%1\"").arg(kind));
}

Command ParseWait(const QString& rest) {
  const auto seconds = ParseDecimal(rest);
  if (!seconds || *seconds > kLongestWaitSeconds)
    return Wrong(QStringLiteral("wait takes a number of seconds, not \"%1\"").arg(rest));
  return Wait{*seconds};
}

}  // namespace

Command Parse(const QString& line) {
  // Without a `#`, indexOf() gives -1 and left(-1) returns the whole line. The cut applies
  // everywhere, with no way to escape it: `notify a#b` sends "a".
  QString rest = line.left(line.indexOf(u'#')).trimmed();
  if (rest.isEmpty()) return Nothing{};
  const QString verb = TakeWord(rest);
  if (verb == u"call") return ParseNewCall(rest);
  if (verb == u"status") return ParseSetStatus(rest);
  if (verb == u"partner") return ParseSetPartner(rest);
  if (verb == u"participants") return ParseSetParticipants(rest);
  if (verb == u"audio") return ParseAudio(rest);
  if (verb == u"wait") return ParseWait(rest);
  if (verb == u"reply-delay") {
    const auto seconds = ParseDecimal(rest);
    if (!seconds || *seconds > kLongestReplyDelaySeconds)
      return Wrong(QStringLiteral("reply-delay takes a number of seconds up to 10, not \"%1\"").arg(rest));
    return ReplyDelay{*seconds};
  }
  if (verb == u"refuse") {
    // The whole remainder is compared, so "on now" is refused.
    if (rest == u"on" || rest == u"off") return Refuse{rest == u"on"};
    return Wrong(QStringLiteral("refuse takes \"on\" or \"off\", not \"%1\"").arg(rest));
  }
  if (verb == u"notify") {
    if (rest.isEmpty()) return Wrong(QStringLiteral("notify needs the text of a notification"));
    return Notify{rest};
  }
  if (verb == u"quit") {
    if (!rest.isEmpty()) return Wrong(QStringLiteral("quit takes nothing after it"));
    return Quit{};
  }
  return Wrong(QStringLiteral("unknown command \"%1\"").arg(verb));
}

}  // namespace scenario
