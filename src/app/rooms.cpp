#include "app/rooms.h"

#include "desktop/desktop_integration.h"
#include "library/library.h"
#include "library/recordings_window.h"
#include "readiness/readiness_views.h"
#include "readiness/recording_readiness.h"
#include "recording/recording_events.h"
#include "ui/main_window.h"

Rooms InstallRooms(TfmTalvanne& window, AppSettings& settings) {
  const Rooms rooms{InstallLibrary(window, settings), InstallDesktopIntegration(window, settings),
                    InstallRecordingsWindow(window, settings), InstallReadiness(window, settings)};
  Library* library = rooms.library;
  RecordingsWindow* recordings = rooms.recordings;
  // The library's whole-call file shows its progress in its row; a card written or a whole-call file made
  // is read at once, not only at the folder's next change.
  QObject::connect(library, &Library::wholeCallProgress, recordings, &RecordingsWindow::setWholeCallProgress);
  QObject::connect(library, &Library::cardWritten, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(library, &Library::wholeCallFinished, recordings, &RecordingsWindow::refreshSoon);
  // The library may rename a recording's files at its end: the end notice, its "Open folder" and the
  // hand-stop log line name them as they are after that.
  QObject::disconnect(&window.Events(), &RecordingEvents::recordingEnded, rooms.desktop,
                      &DesktopIntegration::onRecordingEnded);
  QObject::connect(library, &Library::recordingNamed, rooms.desktop, &DesktopIntegration::onRecordingEnded);
  QObject::connect(library, &Library::recordingNamed, &window, [&window](const RecordingFacts& facts) {
    if (facts.how == RecordingEnd::StoppedByHand) window.LogAppend(HandStopLine(facts).toStdString());
  });
  // The stars go through the library's card store, the one writer of cards.
  recordings->useCardStore(&library->cards());
  QObject::connect(rooms.desktop, &DesktopIntegration::recordingsWindowRequested, recordings,
                   &RecordingsWindow::showAndRaise);
  QObject::connect(rooms.desktop, &DesktopIntegration::settingsRequested, library, [library] { library->openSettings(); });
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
  QObject::connect(&settings, &AppSettings::changed, readiness, [readiness](const QString& key) {
    if (key == QLatin1String(settings::recordingsFolder.key)) readiness->checkFolder();
  });
  return rooms;
}
