#pragma once
// The rooms beside the recorder's window, installed and connected to one another in this one place: the
// library of recordings, the desktop's notices and status icon, the recordings window. Each hears the
// recording core through the window's events; here they meet by their typed signals.

#include "desktop/always_on.h"

class AppSettings;
class DesktopIntegration;
class Library;
class RecordingReadiness;
class RecordingsWindow;
class TfmTalvanne;

struct Rooms {
  Library* library;
  DesktopIntegration* desktop;
  RecordingsWindow* recordings;
  RecordingReadiness* readiness;
};

Rooms InstallRooms(TfmTalvanne& window, AppSettings& settings);

// Makes the recorder of this window always on as its settings and start say; owned by the window.
AlwaysOn* InstallAlwaysOn(TfmTalvanne& window, DesktopIntegration& desktop, AppSettings& settings, AlwaysOn::Start start);
