#pragma once
// The recordings as a library: what they are called (the name pattern), the card of each call, the
// whole call in one file, keeping days and the command after each recording. It hears the recorder
// through RecordingEvents only; the recordings window and the status icon connect to its signals.

#include "library/after_command.h"
#include "library/card_store.h"
#include "recording/recording_events.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <utility>

class AppSettings;
class QJsonObject;
class QWidget;
class SettingsDialog;
struct RecordingFacts;

class Library : public QObject {
  Q_OBJECT
 public:
  using Log = ActivityLog;
  // `folder`: where the recorder puts new recordings. `demo`: the calls are the simulated demo's: their
  // cards say so, and no whole-call file and no command follows them.
  Library(AppSettings& settings, RecordingEvents& events, RecordingsFolderNow folder, Log log, QObject* parent = nullptr,
          bool demo = false);
  // Cards still to be written are written; whole-call files under way are given up, commands still
  // running ended.
  ~Library() override;

  // The one writer of the cards: the recordings window's stars go through it too.
  CardStore& cards() { return cards_; }
  // Reads the card, changes it and writes it back on the cards' own thread, in the order asked (a write
  // syncs the disk, which the window must not wait for); then `done` runs on this thread.
  // `movedFrom`: the card's earlier path, read instead and removed once the card is written.
  void updateCard(const QString& path, std::function<void(QJsonObject& card)> change, std::function<void()> done = {},
                  const QString& movedFrom = {});

 public slots:
  // The settings dialog, one at a time, raised when it is open already.
  void openSettings(QWidget* parent = nullptr);
  // Moves the calls older than the keeping days to the trash, away from the window's thread.
  void keepDays();

 signals:
  void cardWritten(const QString& cardPath);
  // A recording ended, with its files' names as they are now: after the end's rename, if there was one.
  void recordingNamed(const RecordingFacts& facts);
  void wholeCallProgress(const QString& cardPath, double fraction);
  void wholeCallFinished(const QString& cardPath, bool ok);
  void keepingDone(int trashed);

 private:
  void recordingStarted(const RecordingFacts& facts);
  void recordingEnded(const RecordingFacts& facts);
  // A call recorded as it appeared was not known by name when its files were named: once it ended, its
  // files get the name the pattern gives with who it was with (never over another file). Returns the
  // facts with the files' paths as they are now.
  RecordingFacts namedByWhoItWasWith(const RecordingFacts& facts);
  void startWholeCall(const RecordingFacts& facts);
  void wholeCallMade(const RecordingFacts& facts, const QString& file, const QString& error);
  void runCommandAfter(const QString& cardPath);

  AppSettings& settings_;
  RecordingsFolderNow folder_;
  bool demo_;
  Log log_;
  AfterCommands afterCommands_;
  struct NameAtStart {
    QString folder;   // the recordings folder it started in, which it stays in
    QString pattern;  // the name pattern then, which it keeps
    QString name;
  };
  QHash<QString, NameAtStart> namesAtStart_;  // the name each running recording got, by NameKey()
  std::pair<QString, NameAtStart> lastNamed_;  // the last name given, by NameKey(), until its recording starts
  QSet<QString> inUse_;  // files of recordings running and of whole calls being made
  CardStore cards_;
  QThreadPool wholeCalls_;
  QThreadPool keeping_;
  std::atomic<bool> cancel_{false};
  QTimer daily_;
  QPointer<SettingsDialog> dialog_;
};

// The library of the recorder's recordings, owned by `owner`.
Library* InstallLibrary(RecordingEvents& events, AppSettings& settings, RecordingsFolderNow folder, ActivityLog log,
                        QObject* owner, bool demo = false);
