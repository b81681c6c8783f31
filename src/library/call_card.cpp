/*
 * Turns the facts of a recording into its JSON card and derives the card's path from the mic
 * file's. It touches no disk: the caller passes in the earlier card, and CardOf lays the facts
 * over it, so the same function serves the start and the end of a recording.
 */
#include "library/call_card.h"

#include <QFileInfo>
#include <QJsonArray>

#include <cstdlib>

QString CallBaseOf(const RecordingFacts& facts) {
  // A mic file without this ending is used whole as the base.
  const QString micEnd = QStringLiteral("-mic.") + facts.extension;
  return facts.micFile.endsWith(micEnd) ? facts.micFile.chopped(micEnd.size()) : facts.micFile;
}

QString CardPathOf(const RecordingFacts& facts) { return CallBaseOf(facts) + QStringLiteral(".json"); }

QString CardTime(const QDateTime& time) {
  const int offset = time.offsetFromUtc();
  // The sign is written separately, so the digits come from the absolute value: -12600 s is 210
  // minutes, which gives "-03:30".
  const int minutes = std::abs(offset) / 60;
  return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
         QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString EndedText(RecordingEnd how) {
  switch (how) {
    case RecordingEnd::Finished: return QStringLiteral("finished");
    case RecordingEnd::StoppedByHand: return QStringLiteral("stopped by hand");
    case RecordingEnd::RecorderEnded: return QStringLiteral("recorder ended");
    case RecordingEnd::EncoderFailed: return QStringLiteral("encoder failed");
    case RecordingEnd::ClientLost: return QStringLiteral("client lost");
  }
  return QString();
}

QJsonObject CardOf(const RecordingFacts& facts, bool ended, const QJsonObject& earlier) {
  QJsonObject card = earlier;
  card[QLatin1String("format")] = card::kFormat;
  card[QLatin1String("callId")] = facts.callId;
  card[QLatin1String("conversation")] = facts.conversation;
  card[QLatin1String("partner")] = facts.partner;
  card[QLatin1String("participants")] = QJsonArray::fromStringList(facts.participants);
  // The client protocol names no application apart from the partner (the desktop bridge's partner is the
  // application): none to give yet.
  if (!card.contains(QLatin1String("application"))) card[QLatin1String("application")] = QString();
  card[QLatin1String("start")] = CardTime(facts.start);
  // A default QJsonValue is null, so the key stays in the card, and a value left from an earlier
  // card is cleared.
  card[QLatin1String("end")] = ended ? QJsonValue(CardTime(facts.end)) : QJsonValue();
  card[QLatin1String("lengthMs")] = ended ? QJsonValue(double(facts.start.msecsTo(facts.end))) : QJsonValue();
  card[QLatin1String("mode")] = facts.extension;
  // toObject() returns a copy, so it is changed and stored back; starting from the earlier one
  // keeps its "call" entry.
  QJsonObject files = card.value(QLatin1String("files")).toObject();
  files[QLatin1String("mic")] = QFileInfo(facts.micFile).fileName();
  files[QLatin1String("rec")] = QFileInfo(facts.recFile).fileName();
  card[QLatin1String("files")] = files;
  card[QLatin1String("ended")] = ended ? QJsonValue(EndedText(facts.how)) : QJsonValue();
  // Zero is a real beginning; only a negative value becomes null.
  const auto beganMs = [](std::int64_t ms) { return ms < 0 ? QJsonValue() : QJsonValue(double(ms)); };
  card[QLatin1String("began")] =
      QJsonObject{{QLatin1String("mic"), beganMs(facts.micBeganMs)}, {QLatin1String("rec"), beganMs(facts.recBeganMs)}};
  // Without a new value, an earlier "follows" stays.
  if (!facts.follows.isEmpty()) card[QLatin1String("follows")] = facts.follows;
  // Only a default, so a star set while the recording ran survives its end.
  if (!card.contains(QLatin1String("starred"))) card[QLatin1String("starred")] = false;
  return card;
}
