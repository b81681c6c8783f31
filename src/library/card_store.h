#pragma once
// The one writer of the calls' cards. Every change to a card (the recording's start and end, the whole-call
// file, the star) is a request, carried out in the order asked on the cards' own thread: the card is read,
// changed and written back whole, so no change is lost to another. A card is written to a new private
// temporary beside it (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), synced, renamed over it, and the folder synced; it
// is read with O_NOFOLLOW, and the folders below the recordings folder are entered without following a link.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>

class CardStore : public QObject {
  Q_OBJECT
 public:
  // Changes the card in place; returns "" or why the card is to be left as it is. `existed`: false when
  // there was no card (the change then makes one, written only while the name stays free).
  using Change = std::function<QString(QJsonObject& card, bool existed)>;
  using Done = std::function<void(const QString& error)>;

  // `root`: the recordings folder (as it is when a change is asked for: the settings may move it); cards
  // below it are reached through its sub-folders, never a link.
  explicit CardStore(std::function<QString()> root, QObject* parent = nullptr);
  explicit CardStore(const QString& root, QObject* parent = nullptr);
  // The requests asked for are carried out first.
  ~CardStore() override;

  // Reads the card at `path` (at `movedFrom` instead, when given: it is removed once the card is written at
  // `path`, which must be free), changes it and writes it. `done` runs on this object's thread with "" or
  // why nothing was written, unless `context` has gone by then.
  void change(const QString& path, Change change, QObject* context = nullptr, Done done = {},
              const QString& movedFrom = {});
  void waitForDone();

 signals:
  void cardWritten(const QString& path);

 private:
  static QString carryOut(const QString& root, const QString& path, const Change& change, const QString& movedFrom);

  std::function<QString()> root_;
  QThreadPool thread_;
};

// A card as it is on disk, read without following a link; nullopt when there is none or it is not a JSON
// object of at most a megabyte.
std::optional<QJsonObject> ReadCard(const QString& path);
// Writes the card whole, at once, as the store does (for laying cards beside calls in tests and tools that
// run alone; the recorder's cards go through a CardStore). Returns "" or why it failed.
QString WriteCard(const QString& path, const QJsonObject& card);
