/*
 * Keeps the calls as rows and finds them by key, so that a new reading of the folder changes rows
 * in place and the view keeps its selection and scroll position. Each row remembers the number of
 * the last reading that found it; addBatch() stamps the number and finishReading() removes the
 * rows without it. Whole-call progress and transcript states are kept beside the rows, by key,
 * because they arrive by card path and may come before the row does. rowOfKey_ must match rows_
 * after every insertion and removal, which is what reindex() is for.
 */
#include "library/recordings_model.h"

#include "text/duration_text.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLocale>

#include <algorithm>

namespace {

// The key of the call with this card, however its path is written.
QString CallKeyOfCard(const QString& cardPath) {
  // "/rec/a/../b.json" and "/rec/b.json" both give "/rec/b", so a state told with either path
  // reaches the same row.
  const QString clean = QDir::cleanPath(QFileInfo(cardPath).absoluteFilePath());
  return clean.endsWith(QLatin1String(".json")) ? clean.chopped(5) : clean;
}

}  // namespace

RecordingsModel::RecordingsModel(QObject* parent) : QAbstractTableModel(parent) {}

// A table has no children: a valid parent gets 0, as Qt's model rules ask.
int RecordingsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

int RecordingsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant RecordingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const CallEntry& entry = rows_[index.row()].entry;
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kDateColumn:
          return entry.start.isValid() ? entry.start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
        case kConversationColumn:
          // A call without a card, or whose card names no conversation, is listed by its name.
          return entry.hasCard && !entry.conversation.isEmpty() ? entry.conversation : entry.name;
        case kApplicationColumn: return entry.application;
        // A negative length means that it is not known, and the cell stays empty.
        case kLengthColumn: return entry.lengthMs < 0 ? QString() : DurationText(entry.lengthMs);
        case kSizeColumn: return QLocale().formattedDataSize(entry.bytes);
        default: return {};
      }
    case Qt::ToolTipRole: {
      const QString where = entry.cardDamaged ? tr("Its card cannot be read: listed by its files.")
                            : !entry.hasCard  ? tr("No card: listed by its files.")
                                              : entry.cardPath;
      // The reason for a failed transcript may be elided in the row; the tooltip gives it in full.
      const QVariant status = data(index, kTranscriptStatusRole);
      return status.isValid() ? where + QLatin1Char('\n') + status.toString() : where;
    }
    case Qt::FontRole:
      if (index.column() == kConversationColumn && !entry.hasCard) {
        QFont font;
        font.setItalic(true);
        return font;
      }
      return {};
    case Qt::TextAlignmentRole:
      if (index.column() == kLengthColumn || index.column() == kSizeColumn)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    // The date itself and not its text, so the proxy sorts by time.
    case kStartRole: return entry.start;
    case kStarredRole: return entry.starred;
    case kCanStarRole: return !entry.cardDamaged;
    case kHasCardRole: return entry.hasCard;
    case kKeyRole: return entry.key;
    // The same answer for every column, so the proxy's filter finds it in whichever column it
    // looks. The line breaks keep a search from matching across the end of one text and the start
    // of the next.
    case kSearchTextRole: {
      QStringList texts{entry.start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), entry.conversation,
                        entry.application, entry.name};
      for (const QString& file : entry.files()) texts.append(QFileInfo(file).fileName());
      texts.append(entry.transcript);
      return texts.join(QLatin1Char('\n'));
    }
    case kWholeCallProgressRole: {
      // An invalid value, not 0, when no whole call is being made: the delegate draws a bar for
      // any valid one, 0 included.
      const auto found = progressOfKey_.constFind(entry.key);
      return found == progressOfKey_.cend() ? QVariant() : QVariant(*found);
    }
    case kTranscriptStateRole: {
      const auto found = transcriptOfKey_.constFind(entry.key);
      return found == transcriptOfKey_.cend() ? QVariant() : QVariant::fromValue(found->state);
    }
    case kTranscriptStatusRole: {
      const auto found = transcriptOfKey_.constFind(entry.key);
      if (found == transcriptOfKey_.cend()) return {};
      switch (found->state) {
        case TranscriptState::Waiting: return tr("Waiting to transcribe");
        case TranscriptState::Running: return tr("Transcribing\u2026");
        case TranscriptState::Failed: return tr("Transcript failed: %1").arg(found->why);
        // Nothing to say in the row, yet kTranscriptStateRole still answers Done, which keeps the
        // window's transcribe button off until a reading finds the files.
        case TranscriptState::Done: return {};
      }
      return {};
    }
    default: return {};
  }
}

QVariant RecordingsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kStarColumn: return tr("Star");
    case kDateColumn: return tr("Date");
    case kConversationColumn: return tr("Conversation");
    case kApplicationColumn: return tr("Application");
    case kLengthColumn: return tr("Length");
    case kSizeColumn: return tr("Size");
    default: return {};
  }
}

void RecordingsModel::addBatch(const QVector<CallEntry>& batch, int reading) {
  // Pointers into `batch`, which outlives this call; the new calls are gathered first so that they
  // go in with a single insertion.
  QVector<const CallEntry*> added;
  for (const CallEntry& entry : batch) {
    // Its transcript is there now: what was told of it while it was made is over.
    const bool noteDone = !entry.transcriptFiles.isEmpty() && transcriptOfKey_.remove(entry.key) > 0;
    const auto found = rowOfKey_.constFind(entry.key);
    if (found == rowOfKey_.cend()) {
      added.append(&entry);
      continue;
    }
    Row& row = rows_[*found];
    row.reading = reading;
    // The status comes from transcriptOfKey_ and not from the entry, so a note just removed needs
    // a repaint even when the entry is the same. Equal entries are otherwise passed over, which
    // spares the view and the proxy work on an unchanged folder.
    if (!(row.entry == entry) || noteDone) {
      row.entry = entry;
      changed(*found);
    }
  }
  if (added.isEmpty()) return;
  const int first = rows_.size();
  beginInsertRows(QModelIndex(), first, first + added.size() - 1);
  rows_.reserve(first + added.size());
  for (const CallEntry* entry : added) {
    // The size before the append is the number of the row about to be added.
    rowOfKey_.insert(entry->key, rows_.size());
    rows_.append(Row{*entry, reading});
  }
  endInsertRows();
}

void RecordingsModel::finishReading(int reading) {
  // From the bottom up, each run of rows not found taken out at once.
  int lowestRemoved = rows_.size();
  for (int last = rows_.size() - 1; last >= 0; --last) {
    // With rows A to E, of which B, C and E were not found, E goes first and then B and C
    // together. Working upwards keeps the numbers of the rows still to be looked at valid.
    if (rows_[last].reading == reading) continue;
    int first = last;
    while (first > 0 && rows_[first - 1].reading != reading) --first;
    beginRemoveRows(QModelIndex(), first, last);
    for (int row = first; row <= last; ++row) {
      rowOfKey_.remove(rows_[row].entry.key);
      transcriptOfKey_.remove(rows_[row].entry.key);
    }
    rows_.remove(first, last - first + 1);
    endRemoveRows();
    lowestRemoved = first;
    // The loop's --last then goes on just above the removed run.
    last = first;
  }
  // Rows below the lowest removal have moved up, and rowOfKey_ has their new numbers only after
  // this. When nothing was removed, it starts at the row count and does nothing.
  reindex(lowestRemoved);
}

// Replaces the entry but not its reading number, so a change made during a reading does not count
// as found by it. A key without a row is ignored.
void RecordingsModel::updateEntry(const CallEntry& entry) {
  const int row = rowOf(entry.key);
  if (row < 0) return;
  rows_[row].entry = entry;
  changed(row);
}

// `key` must not refer to the key inside the row itself, which is destroyed here before the
// function ends.
void RecordingsModel::removeEntry(const QString& key) {
  const int row = rowOf(key);
  if (row < 0) return;
  beginRemoveRows(QModelIndex(), row, row);
  rowOfKey_.remove(key);
  transcriptOfKey_.remove(key);
  rows_.remove(row);
  endRemoveRows();
  reindex(row);
}

const CallEntry* RecordingsModel::entryAt(int row) const {
  return row >= 0 && row < rows_.size() ? &rows_[row].entry : nullptr;
}

int RecordingsModel::rowOf(const QString& key) const { return rowOfKey_.value(key, -1); }

void RecordingsModel::setWholeCallProgress(const QString& cardPath, double fraction) {
  const QString key = CallKeyOfCard(cardPath);
  // 0.25 is kept and shown; 1, or a negative value, takes the bar away.
  if (fraction < 0 || fraction >= 1)
    progressOfKey_.remove(key);
  else
    progressOfKey_.insert(key, fraction);
  // Without a row yet, the value waits under its key and shows once addBatch() adds the call.
  const int row = rowOf(key);
  if (row >= 0) changed(row);
}

void RecordingsModel::setTranscriptState(const QString& cardPath, TranscriptState state, const QString& why) {
  const QString key = CallKeyOfCard(cardPath);
  // Replaces an earlier note, so a new attempt clears the last failure and its reason.
  transcriptOfKey_.insert(key, TranscriptNote{state, why});
  const int row = rowOf(key);
  if (row >= 0) changed(row);
}

void RecordingsModel::reindex(int fromRow) {
  for (int row = fromRow; row < rows_.size(); ++row) rowOfKey_[rows_[row].entry.key] = row;
}

void RecordingsModel::changed(int row) { emit dataChanged(index(row, 0), index(row, kColumnCount - 1)); }
