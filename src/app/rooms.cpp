#include "app/rooms.h"

#include "desktop/desktop_integration.h"
#include "library/library.h"
#include "library/card_reader.h"
#include "library/recordings_window.h"
#include "transcripts/transcription.h"
#include "ui/main_window.h"

#include <QFileInfo>

Rooms InstallRooms(TfmTalvanne& window, AppSettings& settings) {
  const Rooms rooms{InstallLibrary(window, settings), InstallDesktopIntegration(window, settings),
                    InstallRecordingsWindow(window, settings)};
  Library* library = rooms.library;
  RecordingsWindow* recordings = rooms.recordings;
  // The library's whole-call file shows its progress in its row; a card written or a whole-call file made
  // is read at once, not only at the folder's next change.
  QObject::connect(library, &Library::wholeCallProgress, recordings, &RecordingsWindow::setWholeCallProgress);
  QObject::connect(library, &Library::cardWritten, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(library, &Library::wholeCallFinished, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(rooms.desktop, &DesktopIntegration::recordingsWindowRequested, recordings,
                   &RecordingsWindow::showAndRaise);
  QObject::connect(rooms.desktop, &DesktopIntegration::settingsRequested, library, [library] { library->openSettings(); });
  auto* transcription = transcripts::InstallTranscription(
      window.Events(), settings, [library] { return library->folder(); },
      [&window](const QString& line) { window.LogAppend(line.toStdString()); }, &window);
  // The transcript's note goes on the card through the library's one writer of cards.
  transcription->setCardWriter([library](const QString& cardPath, std::function<void(QJsonObject&)> change,
                                         std::function<void()> done) {
    library->updateCard(cardPath, std::move(change), std::move(done));
  });
  QObject::connect(transcription, &transcripts::Transcription::transcribingChanged, rooms.desktop,
                   &DesktopIntegration::setTranscribing);
  QObject::connect(transcription, &transcripts::Transcription::transcriptReady, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(recordings, &RecordingsWindow::transcribeRequested, transcription, [transcription](const CallEntry& call) {
    RecordingFacts facts;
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
  QObject::connect(recordings, &RecordingsWindow::settingsRequested, library,
                   [library, recordings] { library->openSettings(recordings); });
  return rooms;
}
