#pragma once
// A real X server for the tests of the window as a person uses it: an Xvfb of the test's own on a free
// display, driven from outside the window's process by xdotool, so that every pointer and key event
// passes through the X server as a person's does.

#include <QByteArray>
#include <QStringList>

#include <sys/types.h>

class XServer {
 public:
  // Starts Xvfb with one screen of this size ("<width>x<height>x<depth>") and waits until it takes
  // connections; throws if it cannot.
  explicit XServer(const char* screen = "1280x800x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const QByteArray& display() const { return display_; }  // ":<n>"

 private:
  pid_t pid_ = -1;
  QByteArray display_;
};

// Runs xdotool with these arguments on the display of DISPLAY and lets the Qt event loop run until it has
// ended, so the window handles the events meanwhile; true when it succeeded.
bool RunXdotool(const QStringList& arguments);
