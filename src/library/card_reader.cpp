#include "library/card_reader.h"

#include "library/card_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The start of a transcript, read without following a link and without waiting on anything that is not a
// plain file (a FIFO planted under its name would hold the reading up for good).
QString TranscriptText(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return QString();
  struct stat status {};
  QFile text;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      !text.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return QString();
  }
  return QString::fromUtf8(text.read(kMostTranscriptBytes));
}

const QString kCardSuffix = QStringLiteral(".json");
const char* const kSides[] = {"mic", "rec", "call"};

// "<name>-mic.ogg" and the like: the name, the side and the mode.
const QRegularExpression& SoundFileName() {
  static const QRegularExpression pattern(QStringLiteral("^(.+)-(mic|rec|call)\\.(ogg|mp3)$"));
  return pattern;
}

// The designed names begin with the start: "20261225153306-1". Read by hand: QDateTime's format parser
// costs more than the rest of the folder's reading together.
QDateTime StartInName(const QString& name) {
  constexpr int kDigits = 14;
  if (name.size() <= kDigits || name[kDigits] != QLatin1Char('-')) return {};
  int fields[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  int at = 0;
  for (int field = 0; field < 6; ++field) {
    for (int digit = 0; digit < widths[field]; ++digit, ++at) {
      const QChar c = name[at];
      if (!c.isDigit()) return {};
      fields[field] = fields[field] * 10 + c.digitValue();
    }
  }
  const QDate date(fields[0], fields[1], fields[2]);
  const QTime time(fields[3], fields[4], fields[5]);
  return date.isValid() && time.isValid() ? QDateTime(date, time) : QDateTime();
}

int CallIdInName(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^\\d{14}-(\\d+)$"));
  const auto match = pattern.match(name);
  return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// A card names files beside it; a name that would reach out of its folder is not taken.
bool PlainFileName(const QString& name) {
  return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
         name != QLatin1String("..");
}

QString* SideFile(CallEntry& entry, const QString& side) {
  if (side == QLatin1String("mic")) return &entry.micFile;
  if (side == QLatin1String("rec")) return &entry.recFile;
  return &entry.callFile;
}

// One folder's files, read once: name to its facts.
struct FolderFile {
  std::int64_t bytes = 0;
  QDateTime modified;
  bool claimed = false;  // a call already has it
};
using FolderFiles = QHash<QString, FolderFile>;

// Takes a file of the folder for the entry's side, when the folder has it and no other call took it.
void TakeFile(CallEntry& entry, FolderFiles& files, const QString& side, const QString& name) {
  const auto found = files.find(name);
  if (found == files.end() || found->claimed) return;
  found->claimed = true;
  *SideFile(entry, side) = entry.folder + QLatin1Char('/') + name;
  entry.bytes += found->bytes;
}

bool ReadCardInto(const QString& cardPath, CallEntry* entry, QJsonObject* whole) {
  const std::optional<QJsonObject> onDisk = ReadCard(cardPath);
  if (!onDisk) return false;
  const QJsonObject& card = *onDisk;
  if (card.value(QLatin1String("format")).toInt(0) < 1) return false;
  if (whole) *whole = card;
  if (!entry) return true;
  const QFileInfo info(cardPath);
  CallEntry read;
  read.folder = info.absolutePath();
  read.name = info.completeBaseName();
  read.key = read.folder + QLatin1Char('/') + read.name;
  read.cardPath = info.absoluteFilePath();
  read.hasCard = true;
  read.start = QDateTime::fromString(card.value(QLatin1String("start")).toString(), Qt::ISODateWithMs);
  read.callId = card.value(QLatin1String("callId")).toInt(CallIdInName(read.name));
  read.conversation = card.value(QLatin1String("conversation")).toString();
  read.application = card.value(QLatin1String("application")).toString();
  const QJsonValue length = card.value(QLatin1String("lengthMs"));
  read.lengthMs = length.isDouble() ? static_cast<std::int64_t>(length.toDouble()) : -1;
  read.starred = card.value(QLatin1String("starred")).toBool(false);
  *entry = read;
  return true;
}

// The calls of one folder: its cards first, then its sound files that no card names.
void ReadOneFolder(const QDir& dir, QVector<CallEntry>& out, const std::function<bool()>& stop) {
  FolderFiles files;
  QStringList cards;
  const QFileInfoList infos = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  files.reserve(infos.size());
  for (const QFileInfo& info : infos) {
    const QString name = info.fileName();
    if (name.startsWith(QLatin1Char('.'))) continue;  // temporary files of a card being written
    if (name.endsWith(kCardSuffix)) {
      cards.append(name);
      continue;
    }
    files.insert(name, FolderFile{info.size(), info.lastModified(), false});
  }
  const QString folder = dir.absolutePath();

  QHash<QString, QString> damagedCards;  // the call's name to its card's path
  for (const QString& cardName : cards) {
    if (stop && stop()) return;
    const QString cardPath = folder + QLatin1Char('/') + cardName;
    CallEntry entry;
    QJsonObject card;
    if (!ReadCardInto(cardPath, &entry, &card)) {
      damagedCards.insert(cardName.chopped(kCardSuffix.size()), cardPath);
      continue;
    }
    const QJsonObject named = card.value(QLatin1String("files")).toObject();
    const QString mode = card.value(QLatin1String("mode")).toString();
    for (const char* side : kSides) {
      const QString sideName = QLatin1String(side);
      const QString fileName = named.value(sideName).toString();
      if (PlainFileName(fileName)) TakeFile(entry, files, sideName, fileName);
      // A file the card does not name yet (the whole call, made after the card) by its designed name.
      if (SideFile(entry, sideName)->isEmpty() && !mode.isEmpty())
        TakeFile(entry, files, sideName, entry.name + QLatin1Char('-') + sideName + QLatin1Char('.') + mode);
    }
    for (const QJsonValue& transcript : card.value(QLatin1String("transcript")).toObject().value(QLatin1String("files")).toArray())
      if (const QString name = transcript.toString(); PlainFileName(name) && files.contains(name)) {
        entry.transcriptFiles << folder + QLatin1Char('/') + name;
        if (name.endsWith(QLatin1String("-transcript.txt"))) entry.transcript = TranscriptText(entry.transcriptFiles.back());
      }
    if (!entry.start.isValid()) entry.start = StartInName(entry.name);
    out.append(std::move(entry));
  }

  struct Place {
    qsizetype index;     // in `out`
    bool startFromName;  // else the oldest of its files' times
  };
  QHash<QString, Place> withoutCard;  // the call's name to its place
  for (auto file = files.begin(); file != files.end(); ++file) {
    if (file->claimed) continue;
    const auto match = SoundFileName().match(file.key());
    if (!match.hasMatch()) continue;
    const QString name = match.captured(1);
    auto place = withoutCard.find(name);
    if (place == withoutCard.end()) {
      CallEntry entry;
      entry.folder = folder;
      entry.name = name;
      entry.key = folder + QLatin1Char('/') + name;
      entry.start = StartInName(name);
      entry.callId = CallIdInName(name);
      entry.cardPath = damagedCards.take(name);
      entry.cardDamaged = !entry.cardPath.isEmpty();
      out.append(std::move(entry));
      place = withoutCard.insert(name, Place{out.size() - 1, out.back().start.isValid()});
    }
    CallEntry& entry = out[place->index];
    TakeFile(entry, files, match.captured(2), file.key());
    if (!place->startFromName && (!entry.start.isValid() || file->modified < entry.start)) entry.start = file->modified;
  }
  // A damaged card with no files: listed by its name, so that it can still be moved to the trash.
  for (auto card = damagedCards.cbegin(); card != damagedCards.cend(); ++card) {
    CallEntry entry;
    entry.folder = folder;
    entry.name = card.key();
    entry.key = folder + QLatin1Char('/') + card.key();
    entry.cardPath = card.value();
    entry.cardDamaged = true;
    entry.start = StartInName(entry.name);
    if (!entry.start.isValid()) entry.start = QFileInfo(card.value()).lastModified();
    out.append(std::move(entry));
  }
}

QString ModeOf(const CallEntry& entry) {
  for (const QString* file : {&entry.micFile, &entry.recFile, &entry.callFile})
    if (!file->isEmpty()) return QFileInfo(*file).suffix();
  return QString();
}

// The card of a call that had none: what its files tell.
QJsonObject CardFromFiles(const CallEntry& entry) {
  QJsonObject files;
  if (!entry.micFile.isEmpty()) files.insert(QLatin1String("mic"), QFileInfo(entry.micFile).fileName());
  if (!entry.recFile.isEmpty()) files.insert(QLatin1String("rec"), QFileInfo(entry.recFile).fileName());
  if (!entry.callFile.isEmpty()) files.insert(QLatin1String("call"), QFileInfo(entry.callFile).fileName());
  return QJsonObject{
      {QLatin1String("format"), 1},
      {QLatin1String("callId"), entry.callId},
      {QLatin1String("conversation"), entry.conversation},
      {QLatin1String("partner"), QString()},
      {QLatin1String("participants"), QJsonArray()},
      {QLatin1String("application"), entry.application},
      {QLatin1String("start"), entry.start.toOffsetFromUtc(entry.start.offsetFromUtc()).toString(Qt::ISODateWithMs)},
      {QLatin1String("end"), QJsonValue::Null},
      {QLatin1String("lengthMs"), QJsonValue::Null},
      {QLatin1String("mode"), ModeOf(entry)},
      {QLatin1String("files"), files},
      {QLatin1String("ended"), QJsonValue::Null},
  };
}

}  // namespace

QStringList CallEntry::files() const {
  QStringList all;
  for (const QString* file : {&micFile, &recFile, &callFile})
    if (!file->isEmpty()) all.append(*file);
  all << transcriptFiles;
  if (!cardPath.isEmpty()) all.append(cardPath);
  return all;
}

bool ReadCard(const QString& cardPath, CallEntry* entry) { return ReadCardInto(cardPath, entry, nullptr); }

bool ReadCallFolder(const QString& folder, int batchSize, const std::function<void(QVector<CallEntry>)>& batch,
                    const std::function<bool()>& stop) {
  const QFileInfo top(folder);
  if (!top.isDir() || !top.isReadable()) return false;
  QVector<CallEntry> pending;
  QStringList folders{top.absoluteFilePath()};
  while (!folders.isEmpty()) {
    if (stop && stop()) return true;
    const QDir dir(folders.takeFirst());
    ReadOneFolder(dir, pending, stop);
    if (pending.size() >= batchSize) batch(std::exchange(pending, {}));
    // Linked folders are not followed: a link back up would never end.
    for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name))
      if (!sub.fileName().startsWith(QLatin1Char('.'))) folders.append(sub.absoluteFilePath());
  }
  if (!pending.isEmpty()) batch(std::move(pending));
  return true;
}

void WriteStarred(CardStore& store, const CallEntry& entry, bool starred, QObject* context,
                  std::function<void(const CallEntry& changed, const QString& error)> done) {
  if (entry.cardDamaged) {
    done(entry, QObject::tr("Its card %1 cannot be read; it is left as it is.").arg(entry.cardPath));
    return;
  }
  CallEntry changed = entry;
  changed.cardPath = entry.hasCard ? entry.cardPath : entry.key + kCardSuffix;
  changed.hasCard = true;
  changed.starred = starred;
  const QJsonObject fromFiles = entry.hasCard ? QJsonObject() : CardFromFiles(entry);
  const bool hadCard = entry.hasCard;
  const QString path = changed.cardPath;
  auto change = [hadCard, fromFiles, starred, path](QJsonObject& card, bool existed) {
    if (hadCard && (!existed || card.value(QLatin1String("format")).toInt(0) < 1))
      return QObject::tr("Its card %1 cannot be read any more.").arg(path);
    if (!hadCard && existed) return QObject::tr("A card %1 appeared meanwhile; the list is read again.").arg(path);
    if (!hadCard) card = fromFiles;
    card.insert(QLatin1String("starred"), starred);
    return QString();
  };
  store.change(path, std::move(change), context, [done = std::move(done), entry, changed](const QString& error) {
    done(error.isEmpty() ? changed : entry, error);
  });
}
