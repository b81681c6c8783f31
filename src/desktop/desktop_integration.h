#pragma once
// The recorder on the desktop: a notice when each recording starts and when it ends, and a status icon
// (idle, attached, recording N calls) with its menu, for as long as the recorder runs. Fed only by the
// recorder's events and the settings; what the person asks for through it goes out as signals.

#include "desktop/desktop_notices.h"
#include "recording/recording_events.h"
#include "settings/settings.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <cstdint>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

class DesktopIntegration : public QObject {
  Q_OBJECT
 public:
  // recordingsFolder: the folder that "Open recordings folder" opens.
  DesktopIntegration(RecordingEvents& events, AppSettings& settings, RecordingsFolderNow recordingsFolder,
                     QObject* parent = nullptr);
  ~DesktopIntegration() override;

  QSystemTrayIcon& statusIcon() const { return *statusIcon_; }
  QMenu& menu() const { return *menu_; }
  int recordingCount() const { return static_cast<int>(startNotices_.size()); }
  QAction& pauseEntry() const { return *pauseEntry_; }

  // Why no call can be recorded now (empty: nothing stands in the way) and whether recording is paused:
  // the icon and its tooltip say so.
  void showReadiness(const QString& problem, bool paused);
  // A recording's end shown: heard from the events, or, where the library renames files at the end, from
  // the library with the names as they are then (connected in app/rooms.cpp).
  void onRecordingEnded(const RecordingFacts& facts);

 public slots:
  // Calls whose transcripts are under way, for the icon's tooltip.
  void setTranscribing(int calls);
  // A notice that the call's transcript is ready, with "Open transcript" (never what was said).
  void transcriptReady(const QString& cardPath, const QString& conversation, const QString& textFile);

 signals:
  void showWindowRequested();
  void recordingsWindowRequested();
  void settingsRequested();
  void quitRequested();
  void pauseRequested(bool paused);  // the person switched "Pause recording"


 private:
  void onRecordingStarted(const RecordingFacts& facts);
  void onRecordingLabelled(const RecordingFacts& facts);
  void showStartNotice(const RecordingFacts& facts);
  void onNoticeAction(std::uint32_t id, const QString& key);
  void onRecordingNotStarted(std::int32_t callId, const QString& conversation, const QString& reason);
  void onSideHeldElsewhere(const RecordingFacts& facts, bool micSide, const QString& reason);
  void updateStatus();
  void offerConnectedEntries();
  bool noticesOn() const;
  static QString conversationOf(const RecordingFacts& facts);
  static QString whoAndWhich(const RecordingFacts& facts);
  // The text as the service shows it: escaped where it reads markup, since names and paths are not markup.
  QString noticeText(const QString& text) const;

  AppSettings& settings_;
  RecordingsFolderNow recordingsFolder_;
  bool attached_ = false;
  QString problem_;  // why no call can be recorded now
  bool paused_ = false;
  QString unrecorded_;  // the last call that could not be recorded, until a recording starts
  int transcribing_ = 0;
  DesktopNotices notices_;
  // The running recordings by call id, each with the id of its start notice (0 until the service answered).
  QHash<std::int32_t, std::uint32_t> startNotices_;
  // Recordings whose start notice waits a moment for the client to say who the call is with.
  QHash<std::int32_t, RecordingFacts> unlabelled_;
  // End notices that offer "Open folder", with the folder each opens.
  QHash<std::uint32_t, QString> folderOfNotice_;
  // Transcript notices, with the file each opens.
  QHash<std::uint32_t, QString> transcriptOfNotice_;
  QSystemTrayIcon* statusIcon_;
  QMenu* menu_;
  QAction* recordingsEntry_;
  QAction* settingsEntry_;
  QAction* pauseEntry_;
};

// Puts the recorder on the desktop: its recordings announced, its status icon shown, the icon's "Show
// window" and "Quit" acting on its window (closing it ends the recorder unless it keeps running), which owns
// it.
DesktopIntegration* InstallDesktopIntegration(RecordingEvents& events, AppSettings& settings,
                                              RecordingsFolderNow recordingsFolder, QWidget& window);
