/*
 * Carries out requests to change cards one after another on a single pooled thread. Each request
 * finds the card's folder and name, reads and parses the card, hands the object to the caller's
 * change and writes the result back. The outcome then returns as a queued call to the store's own
 * thread, where the signal and the caller's callback run. The two free functions at the end read
 * or write directly on the calling thread, outside that order.
 */
#include "library/card_store.h"

#include "files/private_files.h"

#include <QFile>
#include <QJsonDocument>
#include <QPointer>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {
// A card is a few hundred bytes; a larger file is not read into memory whole, and is not a card.
constexpr std::size_t kLargestCard = 1 << 20;

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

std::string Encoded(const QString& path) { return QFile::encodeName(path).toStdString(); }

// None and Unreadable are kept apart because only None lets a change make a new card; one that is
// there but cannot be read must not be written over.
enum class Found { Card, None, Unreadable };

// `error` holds an errno value; EINVAL stands for bytes that are not a JSON object, and carryOut
// words its message by it. `card` is filled only when Card is returned.
Found ReadAt(const files::Place& place, QJsonObject* card, int* error) {
  const std::optional<std::string> bytes = files::ReadWithoutLinks(place.folder.get(), place.name, kLargestCard, error);
  if (!bytes) return *error == ENOENT ? Found::None : Found::Unreadable;
  QJsonParseError parse{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(*bytes), &parse);
  if (parse.error != QJsonParseError::NoError || !document.isObject()) {
    *error = EINVAL;
    return Found::Unreadable;
  }
  *card = document.object();
  return Found::Card;
}

int WriteAt(const files::Place& place, const QJsonObject& card, bool replace) {
  return files::WriteAtomically(place.folder.get(), place.name,
                                QJsonDocument(card).toJson(QJsonDocument::Indented).toStdString(), replace);
}

QString CannotWrite(const QString& path, int error) {
  return QObject::tr("Cannot write the card %1: %2").arg(path, error == EINVAL ? QObject::tr("it is not a card")
                                                                               : SystemError(error));
}
}  // namespace

CardStore::CardStore(const QString& root, QObject* parent) : CardStore([root] { return root; }, parent) {}

CardStore::CardStore(std::function<QString()> root, QObject* parent) : QObject(parent), root_(std::move(root)) {
  thread_.setMaxThreadCount(1);  // one thread: the requests are carried out in the order asked
  thread_.setExpiryTimeout(-1);
}

CardStore::~CardStore() { thread_.waitForDone(); }

void CardStore::waitForDone() { thread_.waitForDone(); }

// `root_` is called here, so a request keeps the folder that held when it was asked for.
// `anyReceiver` is needed because a null `receiver` alone could mean that no context was given,
// where `done` still runs, or that it has since been deleted, where `done` is dropped.
void CardStore::change(const QString& path, Change change, QObject* context, Done done, const QString& movedFrom) {
  QPointer<QObject> receiver(context);
  const bool anyReceiver = context != nullptr;
  thread_.start([this, root = root_(), path, change = std::move(change), receiver, anyReceiver, done = std::move(done),
                 movedFrom] {
    const QString error = carryOut(root, path, change, movedFrom);
    QMetaObject::invokeMethod(this, [this, path, error, receiver, anyReceiver, done] {
      if (error.isEmpty()) emit cardWritten(path);
      if (done && (!anyReceiver || receiver)) done(error);
    }, Qt::QueuedConnection);
  });
}

QString CardStore::carryOut(const QString& rootFolder, const QString& path, const Change& change,
                            const QString& movedFrom) {
  const std::string root = Encoded(rootFolder);
  const files::Place target = files::PlaceOf(root, Encoded(path));
  if (!target.folder) return CannotWrite(path, target.error);
  const files::Place source = movedFrom.isEmpty() ? files::Place{} : files::PlaceOf(root, Encoded(movedFrom));
  if (!movedFrom.isEmpty() && !source.folder) return CannotWrite(movedFrom, source.error);
  // A move reads the old card but writes to the new path. If the old one is missing, `change`
  // starts from an empty object with `existed` false.
  const files::Place& read = movedFrom.isEmpty() ? target : source;

  QJsonObject card;
  int error = 0;
  const Found found = ReadAt(read, &card, &error);
  if (found == Found::Unreadable)
    return QObject::tr("The card %1 cannot be read (%2); it is left as it is.")
        .arg(movedFrom.isEmpty() ? path : movedFrom, error == EINVAL ? QObject::tr("not a card") : SystemError(error));
  if (const QString refusal = change(card, found == Found::Card); !refusal.isEmpty()) return refusal;
  // A card made now, or moved to a new name, never replaces one that is there.
  if (const int written = WriteAt(target, card, movedFrom.isEmpty() && found == Found::Card); written != 0)
    return CannotWrite(path, written);
  // Comes after the write, so a failed write leaves the old card where it was.
  if (!movedFrom.isEmpty() && found == Found::Card) ::unlinkat(source.folder.get(), source.name.c_str(), 0);
  return QString();
}

std::optional<QJsonObject> ReadCard(const QString& path) {
  const files::Place place = files::PlaceOf(std::string(), Encoded(path));
  if (!place.folder) return std::nullopt;
  QJsonObject card;
  int error = 0;
  if (ReadAt(place, &card, &error) != Found::Card) return std::nullopt;
  return card;
}

// Reads nothing first: keys of a card already there are lost unless the caller passes them in.
QString WriteCard(const QString& path, const QJsonObject& card) {
  const files::Place place = files::PlaceOf(std::string(), Encoded(path));
  const int error = place.folder ? WriteAt(place, card, true) : place.error;
  return error == 0 ? QString() : CannotWrite(path, error);
}
