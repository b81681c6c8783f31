#include "library/keeping.h"

#include "library/call_card.h"
#include "library/card_store.h"
#include "files/private_files.h"
#include "settings/settings.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>

namespace {
// The designed recording names: "<name>-mic.<ext>", "<name>-rec.<ext>", "<name>-call.<ext>" and the
// transcript "<name>-transcript.txt" (its "<name>.vtt" goes only with a card: one of the person's own beside
// no card stays).
const QRegularExpression& RecordingFile() {
  static const QRegularExpression pattern(QStringLiteral("^(.*)-(?:(?:mic|rec|call)\\.(?:ogg|mp3)|transcript\\.txt)$"));
  return pattern;
}

// A card as the recorder writes it; any other JSON file (notes, a tool's settings) is not a call's.
bool IsCard(const QJsonObject& card, QDateTime* start) {
  if (card.value(QLatin1String("format")).toInt(0) < card::kFormat || !card.value(QLatin1String("files")).isObject())
    return false;
  *start = QDateTime::fromString(card.value(QLatin1String("start")).toString(), Qt::ISODateWithMs);
  return start->isValid();
}

// A name a card gives for a file beside it; one that would reach out of its folder is not taken.
bool PlainFileName(const QString& name) {
  return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") && name != QLatin1String("..");
}

void Trash(const QString& path, KeepingResult& result) {
  if (const QString error = MoveToTrash(path); error.isEmpty())
    result.trashed << path;
  else
    result.failed << path + QStringLiteral(": ") + error;
}
}  // namespace

QString MoveToTrash(const QString& path) {
  // Qt's trash, when the data folder (~/.local/share) is not there yet, moves the file into "files/" of the
  // working folder instead: the folder is made first (0700, as the trash's own folders).
  const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (!dataHome.isEmpty()) files::CreatePrivateDirectories(QFile::encodeName(dataHome).toStdString());
  QFile file(path);
  return file.moveToTrash() ? QString() : file.errorString();
}

int KeepingDays(const AppSettings& settings) {
  return std::clamp(settings.value(settings::keepingDays), 0, settings::kMostKeepingDays);
}

KeepingResult TrashOldCalls(const QString& folder, int days, const QDateTime& now, const QSet<QString>& inUse,
                            const std::atomic<bool>& cancel) {
  KeepingResult result;
  days = std::min(days, settings::kMostKeepingDays);
  if (days <= 0) return result;
  const QDateTime oldest = now.addDays(-days);
  // Without the data folder that holds the trash, Qt makes the trash's folders in the working folder.
  const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (!QDir().mkpath(dataHome)) {
    result.failed << dataHome + QStringLiteral(": the trash's folder cannot be made");
    return result;
  }

  // The folder's own files (links are never followed nor touched), by path, with their last change.
  QHash<QString, QDateTime> present;
  QStringList cards;
  QDirIterator entries(folder, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (entries.hasNext() && !cancel) {
    const QString path = entries.next();
    if (entries.fileInfo().isSymLink()) continue;
    present.insert(path, entries.fileInfo().lastModified());
    if (path.endsWith(QLatin1String(".json"))) cards << path;
  }

  // The calls by their base "<folder>/<name>": the card's start where it has one, else the newest file.
  struct Call {
    QDateTime start;
    bool starred = false;
    bool carded = false;
    QStringList files;
  };
  QHash<QString, Call> calls;
  QSet<QString> claimed;
  for (const QString& path : std::as_const(cards)) {
    if (cancel) break;
    const std::optional<QJsonObject> card = ReadCard(path);
    QDateTime start;
    if (!card || !IsCard(*card, &start)) continue;  // not a card: left alone
    Call& call = calls[path.chopped(5)];
    call.carded = true;
    call.start = start;
    call.starred = card->value(QLatin1String("starred")).toBool();
    call.files << path;
    claimed << path;
    if (const QString subtitles = path.chopped(5) + QStringLiteral(".vtt"); present.contains(subtitles)) {
      call.files << subtitles;
      claimed << subtitles;
    }
    const QString cardFolder = QFileInfo(path).absolutePath() + QLatin1Char('/');
    const QJsonObject named = card->value(QLatin1String("files")).toObject();
    for (auto file = named.begin(); file != named.end(); ++file) {
      const QString name = file.value().toString();
      const QString filePath = cardFolder + name;
      if (PlainFileName(name) && present.contains(filePath) && !claimed.contains(filePath)) {
        call.files << filePath;
        claimed << filePath;
      }
    }
  }
  for (auto file = present.cbegin(); file != present.cend() && !cancel; ++file) {
    if (claimed.contains(file.key())) continue;
    const QRegularExpressionMatch recording = RecordingFile().match(file.key());
    if (!recording.hasMatch()) continue;  // not ours
    Call& call = calls[recording.captured(1)];
    call.files << file.key();
    if (!call.carded && (!call.start.isValid() || file.value() > call.start)) call.start = file.value();
  }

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
