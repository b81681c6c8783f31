/*
 * Checks that an external program can be run before a test relies on it, and otherwise throws an
 * error that names the Debian package to install. The table serves only that message: a program
 * absent from it is still checked.
 */
#include "installed_program.h"

#include <QStandardPaths>
#include <QString>

#include <map>
#include <stdexcept>
#include <unistd.h>

namespace {
// Where a package brings a program that is no command on PATH.
constexpr char kNotificationDaemon[] = "/usr/lib/notification-daemon/notification-daemon";

// Built on the first call and shared afterwards. Keys must match what callers pass to
// RequireProgram, which for the notification daemon is its full path.
const std::map<std::string, std::string>& PackageOf() {
  static const std::map<std::string, std::string> packages{
      {"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"xwininfo", "x11-utils"}, {"xprop", "x11-utils"},
      {"openbox", "openbox"}, {"dex", "dex"}, {"trayer", "trayer"}, {"xfce4-panel", "xfce4-panel"},
      {"dunst", "dunst"}, {kNotificationDaemon, "notification-daemon"}, {"dbus-daemon", "dbus-daemon"},
      {"dbus-send", "dbus-bin"}, {"dbus-test-tool", "dbus-tests"}, {"dbus-monitor", "dbus-bin"}, {"gdbus", "libglib2.0-bin"}, {"gio", "libglib2.0-bin"},
      {"pulseaudio", "pulseaudio"}, {"pipewire", "pipewire"}, {"pipewire-pulse", "pipewire-pulse"},
      {"wireplumber", "wireplumber"}, {"pactl", "pulseaudio-utils"}, {"parec", "pulseaudio-utils"},
      {"sox", "sox"}, {"lame", "lame"}, {"oggenc", "vorbis-tools"}, {"oggdec", "vorbis-tools"},
      {"socat", "socat"}, {"chromium", "chromium"}, {"baresip", "baresip-core"}};
  return packages;
}
}  // namespace

void RequireProgram(const std::string& program) {
  // The name must not be empty, as its first character picks the test: an absolute path must be
  // executable itself, while a plain name is searched for on PATH.
  const bool there = program.front() == '/' ? ::access(program.c_str(), X_OK) == 0
                                            : !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
  if (there) return;
  const auto package = PackageOf().find(program);
  // For a missing xprop this names x11-utils; without a table entry it says "that provides it".
  throw std::runtime_error(program + " is not installed: it comes with the Debian package " +
                           (package == PackageOf().end() ? std::string("that provides it") : package->second) +
                           " (tools/ensure-packages.sh installs it: source it and run ensure_packages --tests)");
}
