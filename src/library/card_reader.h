#pragma once
// The calls in a recordings folder as the recordings window lists them: each call's card (the
// "<name>.json" beside its files), and files that have no card grouped by their common name
// ("<name>-mic.ogg", "<name>-rec.ogg", "<name>-call.ogg"). Reading runs on any thread; nothing here
// touches a widget.

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>

class CardStore;
class QObject;

// A transcript longer than this is read as far as this for the window and its search.
inline constexpr qint64 kMostTranscriptBytes = 1024 * 1024;

struct CallEntry {
  QString key;       // the call's path without side and extension: one call, one key
  QString folder;    // the folder that holds its files and card, ending without '/'
  QString cardPath;  // the card's full path; empty when the call has none
  bool hasCard = false;      // a card that was read; false for files without one and for a damaged card
  bool cardDamaged = false;  // a card file is there but could not be read as one
  QString name;              // the file name without side and extension, shown for files without a card
  QDateTime start;           // from the card, else from the name, else the oldest file's time
  std::int32_t callId = 0;   // the call client's id of the call: from the card, else from the name; 0: none
  QString conversation;
  QString application;
  std::int64_t lengthMs = -1;  // -1: not known
  std::int64_t bytes = 0;      // the sizes of its files together
  QString micFile;             // full paths; empty where the call has no such file
  QString recFile;
  QString callFile;
  QStringList transcriptFiles;  // the card's "transcript" files that are there
  QString transcript;           // its "-transcript.txt" lines (at most kMostTranscriptBytes of them)
  bool starred = false;

  QStringList files() const;  // its sound files, transcript and card, those it has
  bool operator==(const CallEntry&) const = default;
};
Q_DECLARE_METATYPE(CallEntry)

// Reads a card; false (and `entry` untouched) when the file is not a card this reader understands.
bool ReadCard(const QString& cardPath, CallEntry* entry);

// Reads the folder and its sub-folders, handing the calls found over in batches of about `batchSize` as
// they come; `stop` is asked between files and ends the reading early when it returns true. Returns false
// when the folder does not exist or cannot be read.
bool ReadCallFolder(const QString& folder, int batchSize, const std::function<void(QVector<CallEntry>)>& batch,
                    const std::function<bool()>& stop = {});

// Sets "starred" in the call's card through the card store, keeping every other key as it was; a call
// without a card gets one made from what its files tell. `done` gets the entry as it is then, with "", or
// as it was with why the card could not be written (the card is then as it was).
void WriteStarred(CardStore& store, const CallEntry& entry, bool starred, QObject* context,
                  std::function<void(const CallEntry& changed, const QString& error)> done);
