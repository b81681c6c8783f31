#pragma once
// The calls of the recordings folder as rows: the model owns them, fills in batches as the folder is
// read, updates rows in place (dataChanged) when a reading finds them again, and drops those a finished
// reading did not find. Sorting and searching are the proxy's (RecordingsWindow).

#include "library/card_reader.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QVector>

class RecordingsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kStarColumn, kDateColumn, kConversationColumn, kApplicationColumn, kLengthColumn, kSizeColumn,
                kColumnCount };
  enum Role {
    kStartRole = Qt::UserRole + 1,  // QDateTime: newest first
    kStarredRole,                   // bool
    kCanStarRole,                   // bool: false for a call whose card is damaged
    kSearchTextRole,                // QString: everything a search can match
    kKeyRole,                       // QString: CallEntry::key
    kWholeCallProgressRole,         // double 0..1 while the whole-call file is made, else invalid
    kHasCardRole,                   // bool
    kTranscriptStateRole,           // TranscriptState while its transcript is under way, just made or failed
    kTranscriptStatusRole,          // QString: what the row says of its transcript ("Transcribing…"), else invalid
  };
  // Where a call's transcript stands, as the transcripts tell it. Made or failed, it stays until a reading
  // finds the call's transcript files (or until a new attempt); a failure is not kept over a restart.
  enum class TranscriptState { Waiting, Running, Done, Failed };
  Q_ENUM(TranscriptState)

  explicit RecordingsModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // A batch of reading number `reading`: new calls are added, known ones updated in place.
  void addBatch(const QVector<CallEntry>& batch, int reading);
  // Reading number `reading` has ended: the calls it did not find are gone.
  void finishReading(int reading);
  // The call changed (starred) or went (trashed), from the window.
  void updateEntry(const CallEntry& entry);
  void removeEntry(const QString& key);

  const CallEntry* entryAt(int row) const;
  int rowOf(const QString& key) const;
  // The whole-call file of the call with this card is being made: 0..1; below 0 or from 1 on it is done.
  void setWholeCallProgress(const QString& cardPath, double fraction);
  // `why`: why it failed, in a few words.
  void setTranscriptState(const QString& cardPath, TranscriptState state, const QString& why = QString());

 private:
  struct Row {
    CallEntry entry;
    int reading = 0;  // the last reading that found it
  };
  void reindex(int fromRow);
  void changed(int row);

  QVector<Row> rows_;
  QHash<QString, int> rowOfKey_;
  QHash<QString, double> progressOfKey_;
  struct TranscriptNote {
    TranscriptState state;
    QString why;
  };
  QHash<QString, TranscriptNote> transcriptOfKey_;
};
