#pragma once
// The recordings window: every call in the recordings folder, newest first, searched by text; each side
// or the whole call played, the folder opened, a call starred or moved to the trash. The folder is read
// on a thread of its own and read again when it changes or a recording ends, keeping the selection.

#include "library/recordings_model.h"
#include "recording/recording_events.h"

#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

class AppSettings;
class CardStore;
class FolderReader;
class PlayerPanel;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSortFilterProxyModel;
class QTimer;
class QTreeView;
struct CallEntry;

class RecordingsWindow : public QWidget {
  Q_OBJECT
 public:
  // `folder` says where the recordings are; asked at each reading, so that a changed setting counts.
  // `cards`: the library's card store, the one writer of cards, which takes the stars.
  RecordingsWindow(std::function<QString()> folder, CardStore& cards, QWidget* parent = nullptr);
  ~RecordingsWindow() override;

  QLineEdit* searchField() const { return search_; }
  QTreeView* list() const { return list_; }
  QPushButton* playMicButton() const { return playMic_; }
  QPushButton* playRecButton() const { return playRec_; }
  QPushButton* playCallButton() const { return playCall_; }
  QPushButton* starButton() const { return star_; }
  QPushButton* trashButton() const { return trash_; }
  QPushButton* openFolderButton() const { return openFolder_; }
  QLabel* statusLabel() const { return status_; }
  PlayerPanel* player() const { return player_; }
  // The selected call's transcript, a line an item.
  QListWidget* transcript() const { return transcript_; }
  QPushButton* transcribeButton() const { return transcribe_; }
  RecordingsModel* model() const { return model_; }
  QSortFilterProxyModel* proxy() const { return proxy_; }
  // Readings finished since the window was made.
  int readingsDone() const { return readingsDone_; }

 public slots:
  void showAndRaise();
  // Reads the folder again now (it is read anyway when the window is shown after a change).
  void refresh();
  // Reads it again shortly: changes that come together give one reading.
  void refreshSoon();
  // The whole-call file of the call with this card is being made: 0..1; from 1 on (or below 0) it is done.
  void setWholeCallProgress(const QString& cardPath, double fraction);
  // Where the transcript of the call with this card stands (the transcripts' room tells it); `why`, when
  // it failed, in a few words.
  void setTranscriptState(const QString& cardPath, RecordingsModel::TranscriptState state, const QString& why);
  // The recorder writes these files now: a call with one of them is not moved to the trash.
  void recordingStarted(const RecordingFacts& facts);
  void recordingEnded(const RecordingFacts& facts);

 signals:
  void readingFinished();
  // The person asks for the settings (the library's dialog answers it).
  void settingsRequested();
  // The person asks for the transcript of a call that has none (the transcripts' room answers it).
  void transcribeRequested(const CallEntry& call);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const CallEntry* selected() const;
  void updateButtons();
  void report(const QString& message, bool isError);
  void play(QString CallEntry::*side);
  void showTranscript(const CallEntry* entry);
  void playFromLine(QListWidgetItem* line);
  void toggleStar(int sourceRow);
  void moveSelectedToTrash();
  void openFolder();
  void readingDone(int reading, bool folderFound);

  std::function<QString()> folder_;
  QString readingFolder_;
  RecordingsModel* model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;
  FolderReader* reader_ = nullptr;
  QFileSystemWatcher* watcher_ = nullptr;
  QTimer* refreshTimer_ = nullptr;
  QLineEdit* search_ = nullptr;
  QTreeView* list_ = nullptr;
  QPushButton* playMic_ = nullptr;
  QPushButton* playRec_ = nullptr;
  QPushButton* playCall_ = nullptr;
  QPushButton* star_ = nullptr;
  QPushButton* trash_ = nullptr;
  QPushButton* openFolder_ = nullptr;
  QPushButton* settings_ = nullptr;
  QSet<QString> filesBeingRecorded_;
  QLabel* status_ = nullptr;
  PlayerPanel* player_ = nullptr;
  CardStore& cards_;
  QListWidget* transcript_ = nullptr;
  QPushButton* transcribe_ = nullptr;
  QString transcriptShown_;  // the transcript's text as it is shown
  int reading_ = 0;  // the reading whose batches count; 0: none asked for yet
  bool readingUnderWay_ = false;
  bool readAgain_ = false;  // the folder changed during the reading under way
  bool stale_ = true;
  int readingsDone_ = 0;
};

// Makes the recordings window for the recorder's main window, on the recorder's folder (which follows the
// folder setting, "~" and all, as start-up reads it): read again when a recording ends or the folder
// setting changes. It is owned by the main window; the status icon's menu
// opens it through showAndRaise(), and the library's progress reaches it through setWholeCallProgress()
// (see the program's rooms, app/rooms.h).
RecordingsWindow* InstallRecordingsWindow(RecordingEvents& events, AppSettings& settings,
                                          RecordingsFolderNow recorderFolder, CardStore& cards, QWidget& mainWindow);
