#include "app/rooms.h"

#include "desktop/desktop_integration.h"
#include "library/library.h"
#include "library/card_reader.h"
#include "library/recordings_window.h"
#include "readiness/readiness_views.h"
#include "readiness/recording_readiness.h"
#include "recording/recording_events.h"
#include "session/window_fit.h"
#include "settings/settings.h"
#include "transcripts/transcription.h"
#include "ui/main_window.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>

#include <utility>

namespace {
// The readiness of this window's recorder, with the window's title and the notices that show it.
RecordingReadiness* InstallReadiness(TfmTalvanne& window, AppSettings& settings) {
  auto* readiness = new RecordingReadiness(window.Events(), [&window] { return window.DataDir(); }, &window);
  new ReadinessViews(*readiness, window, settings, readiness);
  return readiness;
}

ActivityLog LogOf(TfmTalvanne& window) {
  return [&window](const QString& line) { window.LogAppend(line.toStdString()); };
}
}  // namespace

Rooms InstallRooms(TfmTalvanne& window, AppSettings& settings) {
  RecordingEvents& events = window.Events();
  const RecordingsFolderNow folder = [&window] { return QFile::decodeName(QByteArray::fromStdString(window.DataDir())); };
  const ActivityLog log = LogOf(window);
  Library* const made = InstallLibrary(events, settings, folder, log, &window, window.Demo());
  // The stars go through the library's card store, the one writer of cards.
  const Rooms rooms{made, InstallDesktopIntegration(events, settings, folder, window),
                    InstallRecordingsWindow(events, settings, folder, made->cards(), window),
                    InstallReadiness(window, settings)};
  Library* library = rooms.library;
  RecordingsWindow* recordings = rooms.recordings;
  // The library's whole-call file shows its progress in its row; a card written or a whole-call file made
  // is read at once, not only at the folder's next change.
  QObject::connect(library, &Library::wholeCallProgress, recordings, &RecordingsWindow::setWholeCallProgress);
  QObject::connect(library, &Library::cardWritten, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(library, &Library::wholeCallFinished, recordings, [recordings](const QString& cardPath) {
    recordings->setWholeCallProgress(cardPath, 1.0);  // made or given up: no progress shows any more
    recordings->refreshSoon();
  });
  // The library may rename a recording's files at its end: the end notice, its "Open folder" and the
  // hand-stop log line name them as they are after that.
  QObject::disconnect(&window.Events(), &RecordingEvents::recordingEnded, rooms.desktop,
                      &DesktopIntegration::onRecordingEnded);
  QObject::connect(library, &Library::recordingNamed, rooms.desktop, &DesktopIntegration::onRecordingEnded);
  QObject::connect(library, &Library::recordingNamed, &window, [&window](const RecordingFacts& facts) {
    if (facts.how == RecordingEnd::StoppedByHand) window.LogAppend(HandStopLine(facts).toStdString());
  });
  QObject::connect(rooms.desktop, &DesktopIntegration::recordingsWindowRequested, recordings,
                   &RecordingsWindow::showAndRaise);
  QObject::connect(rooms.desktop, &DesktopIntegration::settingsRequested, library, [library] { library->openSettings(); });
  // The transcript's note goes on the card through the library's one writer of cards.
  auto* transcription = transcripts::InstallTranscription(
      events, settings,
      [library](const QString& cardPath, std::function<void(QJsonObject&)> change, std::function<void()> done) {
        library->updateCard(cardPath, std::move(change), std::move(done));
      },
      log, &window);
  // A call whose files the library renamed at its end has its transcript beside them, under their new names.
  QObject::connect(library, &Library::recordingNamed, transcription, &transcripts::Transcription::recordingNamed);
  QObject::connect(transcription, &transcripts::Transcription::transcribingChanged, rooms.desktop,
                   &DesktopIntegration::setTranscribing);
  QObject::connect(transcription, &transcripts::Transcription::transcriptReady, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(recordings, &RecordingsWindow::transcribeRequested, transcription, [transcription](const CallEntry& call) {
    RecordingFacts facts;
    facts.callId = call.callId;
    facts.conversation = call.conversation;
    facts.extension = QFileInfo(call.micFile.isEmpty() ? call.recFile : call.micFile).suffix();
    // The microphone side's name, had or not, is where the card and the transcript are found.
    facts.micFile = call.micFile.isEmpty() ? call.cardPath.chopped(5) + "-mic." + facts.extension : call.micFile;
    facts.recFile = call.recFile;
    facts.micFirstBytesMs = call.micFile.isEmpty() ? -1 : 0;
    facts.recFirstBytesMs = call.recFile.isEmpty() ? -1 : 0;
    facts.start = call.start;
    transcription->transcribe(facts);
  });
  QObject::connect(transcription, &transcripts::Transcription::transcriptReady, rooms.desktop,
                   &DesktopIntegration::transcriptReady);
  // Where each call's transcript stands shows in its row.
  QObject::connect(transcription, &transcripts::Transcription::callStateChanged, recordings,
                   [recordings](const QString& cardPath, transcripts::Transcription::CallState state, const QString& why) {
                     using Room = transcripts::Transcription::CallState;
                     using Row = RecordingsModel::TranscriptState;
                     const Row shown = state == Room::Waiting   ? Row::Waiting
                                       : state == Room::Running ? Row::Running
                                       : state == Room::Done    ? Row::Done
                                                                : Row::Failed;
                     recordings->setTranscriptState(cardPath, shown, why);
                   });
  QObject::connect(recordings, &RecordingsWindow::settingsRequested, library,
                   [library, recordings] { library->openSettings(recordings); });
  // One answer to whether the recorder can record now, shown by the icon, the title and the notices; the
  // icon's Pause switch goes to it and to the window, which then records no call by itself.
  RecordingReadiness* readiness = rooms.readiness;
  DesktopIntegration* desktop = rooms.desktop;
  const auto showReadiness = [desktop, readiness] { desktop->showReadiness(readiness->problem(), readiness->paused()); };
  QObject::connect(readiness, &RecordingReadiness::changed, desktop, showReadiness);
  showReadiness();
  QObject::connect(desktop, &DesktopIntegration::pauseRequested, readiness, &RecordingReadiness::setPaused);
  QObject::connect(readiness, &RecordingReadiness::pausedChanged, &window, &TfmTalvanne::SetRecordingPaused);
  // The folder and the mode apply to the recordings that start from now on; the new folder is checked at once.
  QObject::connect(&settings, &AppSettings::changed, &window, [&window, &settings, readiness](const QString& key) {
    if (key == QLatin1String(settings::recordingsFolder.key)) {
      const std::string before = window.DataDir();
      window.ChooseDataDir(settings.value(settings::recordingsFolder));
      if (window.DataDir() != before) window.LogAppend("Data Directory: " + window.DataDir());
      readiness->checkFolder();
    } else if (key == QLatin1String(settings::defaultMode.key)) {
      window.ChooseRecordingMode(settings.value(settings::defaultMode));
    }
  });
  // Reachable from the window by keys and by its context menu (where no part of it has a menu of its own).
  const auto offer = [&window](const QString& text, const QKeySequence& keys, auto&& slot) {
    auto* action = new QAction(text, &window);
    action->setShortcut(keys);
    QObject::connect(action, &QAction::triggered, &window, slot);
    window.addAction(action);
  };
  offer(QObject::tr("Recordings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_O), [recordings] { recordings->showAndRaise(); });
  offer(QObject::tr("Settings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [library, &window] { library->openSettings(&window); });
  window.setContextMenuPolicy(Qt::ActionsContextMenu);
  KeepOnScreenAtFirstShow(recordings);  // as the main window: on the screen whatever its scale
  return rooms;
}

AlwaysOn* InstallAlwaysOn(TfmTalvanne& window, DesktopIntegration& desktop, AppSettings& settings, AlwaysOn::Start start) {
  return new AlwaysOn(window, desktop, settings, std::move(start), LogOf(window));
}
