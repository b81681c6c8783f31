#pragma once
// Where a start's recordings go: the folder chosen in the settings where it can be made and written, else
// the designed folder files/ beside the program; the demo's calls into a folder of their own.

#include <QString>

#include <string>

struct RecordingsFolder {
  std::string path;       // its bytes, ending with '/'
  std::string notChosen;  // why the chosen folder is not the one, for the log; empty where it is
};

// The designed folder: files/ beside `programFile` (empty: the running program), as the bytes of its path.
std::string DesignedRecordingsFolder(const QString& programFile);
// The chosen folder ("~/Calls" and "Calls" are in the home folder, wherever the recorder was started
// from), made 0700 where it is not there; the designed one where it cannot be made or written, or where
// none is chosen.
RecordingsFolder ResolveRecordingsFolder(const std::string& designed, const QString& chosen);
// The demo's own folder, so that its simulated calls never mix with real ones:
// $XDG_DATA_HOME/talvanne/demo (~/.local/share/... where that is not set).
QString DemoRecordingsFolder();
