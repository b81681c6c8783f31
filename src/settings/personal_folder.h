#pragma once
// The recordings' folder of a packaged install, where the person finds them: "Calls" in their music
// folder as the desktop names it ($XDG_CONFIG_HOME/user-dirs.dirs, XDG_MUSIC_DIR), else "Calls" in their
// home folder, as `$(xdg-user-dir MUSIC)/Calls` gives.

#include <QString>

// `home` is the home folder; `configHome` the value of XDG_CONFIG_HOME (empty or relative: ~/.config).
QString PersonalRecordingsFolder(const QString& home, const QString& configHome);
