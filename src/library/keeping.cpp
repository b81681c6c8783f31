#include "library/keeping.h"

#include "library/call_card.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {
// The files of a call: "<name>-mic.<ext>", "<name>-rec.<ext>", "<name>-call.<ext>".
const QRegularExpression& SideFile() {
  static const QRegularExpression pattern(QStringLiteral("^(.*)-(mic|rec|call)\\.(ogg|mp3)$"));
  return pattern;
}

// A call's transcript, "<name>-transcript.txt" and "<name>.vtt": taken with a call that has a card (a .vtt
// of the person's own beside no card stays).
const QRegularExpression& TranscriptFile() {
  static const QRegularExpression pattern(QStringLiteral("^(.*)(?:-transcript\\.txt|\\.vtt)$"));
  return pattern;
}

void Trash(const QString& path, KeepingResult& result) {
  QFile file(path);
  if (file.moveToTrash())
    result.trashed << path;
  else
    result.failed << path + QStringLiteral(": ") + file.errorString();
}
}  // namespace

KeepingResult TrashOldCalls(const QString& folder, int days, const QDateTime& now, const QSet<QString>& inUse,
                            const std::atomic<bool>& cancel) {
  KeepingResult result;
  if (days <= 0) return result;
  const QDateTime oldest = now.addDays(-days);
  // Without the data folder that holds the trash, Qt makes the trash's folders in the working folder.
  const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (!QDir().mkpath(dataHome)) {
    result.failed << dataHome + QStringLiteral(": the trash's folder cannot be made");
    return result;
  }

  // The calls by their base "<folder>/<name>": the card's start where it has one, else the newest file.
  struct Call {
    QDateTime start;
    bool starred = false;
    bool carded = false;
    QStringList files;
  };
  QHash<QString, Call> calls;
  QHash<QString, QStringList> transcripts;  // by the call's base
  QDirIterator entries(folder, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (entries.hasNext() && !cancel) {
    const QString path = entries.next();
    const QFileInfo info = entries.fileInfo();
    if (path.endsWith(QLatin1String(".json"))) {
      Call& call = calls[path.chopped(5)];
      call.files << path;
      const std::optional<QJsonObject> card = ReadCard(path);
      if (!card) continue;  // not a card: its files are dated by themselves
      call.carded = true;
      call.starred = card->value(QLatin1String("starred")).toBool();
      call.start = QDateTime::fromString(card->value(QLatin1String("start")).toString(), Qt::ISODateWithMs);
      continue;
    }
    if (const QRegularExpressionMatch transcript = TranscriptFile().match(path); transcript.hasMatch()) {
      transcripts[transcript.captured(1)] << path;
      continue;
    }
    const QRegularExpressionMatch side = SideFile().match(path);
    if (!side.hasMatch()) continue;  // not ours
    Call& call = calls[side.captured(1)];
    call.files << path;
    if (!call.carded && (!call.start.isValid() || info.lastModified() > call.start)) call.start = info.lastModified();
  }

  for (auto [base, files] : transcripts.asKeyValueRange())
    if (const auto call = calls.find(base); call != calls.end() && call->carded) call->files << files;

  for (const Call& call : std::as_const(calls)) {
    if (cancel) break;
    if (call.starred || !call.start.isValid() || call.start >= oldest) continue;
    bool running = false;
    for (const QString& file : call.files) running = running || inUse.contains(file);
    if (running) continue;
    for (const QString& file : call.files) Trash(file, result);
  }
  return result;
}
