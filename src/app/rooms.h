#pragma once
// The rooms beside the recorder's window, installed and connected to one another in this one place: the
// library of recordings, the desktop's notices and status icon, the recordings window. Each hears the
// recording core through the window's events; here they meet by their typed signals.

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
