/*
 * Derives the paths of a call's text transcript and WebVTT file from its card's path, creates
 * either file from finished bytes, and puts the transcript's entry into the card's JSON object in
 * memory.
 */
#include "transcripts/transcript_files.h"

#include "files/private_files.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace transcripts {
namespace {
// "/calls/a.json" gives "/calls/a"; a path with another ending is kept whole, and the suffix goes
// after it.
QString BaseOf(const QString& cardPath) {
  return cardPath.endsWith(QLatin1String(".json")) ? cardPath.chopped(5) : cardPath;
}

QString Tr(const char* text) { return QCoreApplication::translate("transcripts", text); }
}  // namespace

QString TranscriptTextPath(const QString& cardPath) { return BaseOf(cardPath) + QStringLiteral("-transcript.txt"); }
QString WebVttPath(const QString& cardPath) { return BaseOf(cardPath) + QStringLiteral(".vtt"); }

QString CreateTranscriptFile(const QString& path, const QByteArray& bytes) {
  const files::Place place = files::PlaceOf(std::string(), QFile::encodeName(path).toStdString());
  // Without a folder nothing is written, and the place's own errno goes into the message instead.
  const int error = place.folder ? files::WriteAtomically(place.folder.get(), place.name,
                                                          std::string_view(bytes.constData(), bytes.size()), false)
                                 : place.error;
  if (error == 0) return QString();
  return Tr(error == EEXIST ? "%1 is there already: the transcript is not written over it" : "Cannot write %1: %2")
      .arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

void NoteTranscriptOnCard(QJsonObject& card, const QJsonObject& transcript) {
  // An entry already there is replaced, so a call transcribed again keeps only the newest.
  card.insert(QStringLiteral("transcript"), transcript);
}

}  // namespace transcripts
