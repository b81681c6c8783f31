#include "app/rooms.h"

#include "desktop/desktop_integration.h"
#include "library/library.h"
#include "library/recordings_window.h"
#include "ui/main_window.h"

#include <QFile>

Rooms InstallRooms(TfmTalvanne& window, AppSettings& settings) {
  RecordingEvents& events = window.Events();
  const RecordingsFolderNow folder = [&window] { return QFile::decodeName(QByteArray::fromStdString(window.DataDir())); };
  const ActivityLog log = [&window](const QString& line) { window.LogAppend(line.toStdString()); };
  const Rooms rooms{InstallLibrary(events, settings, folder, log, &window),
                    InstallDesktopIntegration(events, settings, folder, window),
                    InstallRecordingsWindow(events, settings, folder, window)};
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
  QObject::connect(recordings, &RecordingsWindow::settingsRequested, library,
                   [library, recordings] { library->openSettings(recordings); });
  return rooms;
}
