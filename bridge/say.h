#pragma once
// The bridge's messages to the person who started it, one line each on standard error, and the same line
// to whoever listens (the attached recorders' logs, for a bridge started without a terminal).

#include <QString>

#include <cstdio>
#include <functional>

inline std::function<void(const QString& line)>& SayListener() {
  static std::function<void(const QString& line)> listener;
  return listener;
}

inline void Say(const QString& message) {
  const QString line = QStringLiteral("talvanne-bridge: ") + message;
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
  std::fflush(stderr);
  if (SayListener()) SayListener()(line);
}
