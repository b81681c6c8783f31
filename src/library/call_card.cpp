#include "library/call_card.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {
QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool WriteAll(int fd, const QByteArray& bytes) {
  for (qsizetype written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += n;
  }
  return true;
}
}  // namespace

QString CallBaseOf(const RecordingFacts& facts) {
  const QString micEnd = QStringLiteral("-mic.") + facts.extension;
  return facts.micFile.endsWith(micEnd) ? facts.micFile.chopped(micEnd.size()) : facts.micFile;
}

QString CardPathOf(const RecordingFacts& facts) { return CallBaseOf(facts) + QStringLiteral(".json"); }

QString CardTime(const QDateTime& time) {
  const int offset = time.offsetFromUtc();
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
  card[QLatin1String("end")] = ended ? QJsonValue(CardTime(facts.end)) : QJsonValue();
  card[QLatin1String("lengthMs")] = ended ? QJsonValue(double(facts.start.msecsTo(facts.end))) : QJsonValue();
  card[QLatin1String("mode")] = facts.extension;
  QJsonObject files = card.value(QLatin1String("files")).toObject();
  files[QLatin1String("mic")] = QFileInfo(facts.micFile).fileName();
  files[QLatin1String("rec")] = QFileInfo(facts.recFile).fileName();
  card[QLatin1String("files")] = files;
  card[QLatin1String("ended")] = ended ? QJsonValue(EndedText(facts.how)) : QJsonValue();
  const auto beganMs = [](std::int64_t ms) { return ms < 0 ? QJsonValue() : QJsonValue(double(ms)); };
  card[QLatin1String("began")] =
      QJsonObject{{QLatin1String("mic"), beganMs(facts.micBeganMs)}, {QLatin1String("rec"), beganMs(facts.recBeganMs)}};
  if (!facts.follows.isEmpty()) card[QLatin1String("follows")] = facts.follows;
  if (!card.contains(QLatin1String("starred"))) card[QLatin1String("starred")] = false;
  return card;
}

std::optional<QJsonObject> ReadCard(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  if (!document.isObject()) return std::nullopt;
  return document.object();
}

QString WriteCard(const QString& path, const QJsonObject& card) {
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temporary = target + ".new-" + QByteArray::number(::getpid());
  const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return QStringLiteral("Cannot write the card %1: %2").arg(path, SystemError(errno));
  const bool written = WriteAll(fd, QJsonDocument(card).toJson(QJsonDocument::Indented)) && ::fsync(fd) == 0;
  const int writeError = errno;
  ::close(fd);
  if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
    const int error = written ? errno : writeError;
    ::unlink(temporary.constData());
    return QStringLiteral("Cannot write the card %1: %2").arg(path, SystemError(error));
  }
  // The rename itself is kept only once the folder is synced.
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return QString();
}
