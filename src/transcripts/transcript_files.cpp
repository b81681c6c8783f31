#include "transcripts/transcript_files.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace transcripts {
namespace {
QString BaseOf(const QString& cardPath) {
  return cardPath.endsWith(QLatin1String(".json")) ? cardPath.chopped(5) : cardPath;
}

QString Tr(const char* text) { return QCoreApplication::translate("transcripts", text); }
}  // namespace

QString TranscriptTextPath(const QString& cardPath) { return BaseOf(cardPath) + QStringLiteral("-transcript.txt"); }
QString WebVttPath(const QString& cardPath) { return BaseOf(cardPath) + QStringLiteral(".vtt"); }

QString CreateTranscriptFile(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    return Tr(error == EEXIST ? "%1 is there already: the transcript is not written over it"
                              : "Cannot create %1: %2")
        .arg(path, QString::fromLocal8Bit(std::strerror(error)));
  }
  qsizetype written = 0;
  int error = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += n;
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0) return QString();
  ::unlink(name.constData());
  return Tr("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

void NoteTranscriptOnCard(QJsonObject& card, const QJsonObject& transcript) {
  card.insert(QStringLiteral("transcript"), transcript);
}

}  // namespace transcripts
