#pragma once
// The bridge's messages to the person who started it, one line each on standard error.

#include <QString>

#include <cstdio>

inline void Say(const QString& message) {
  std::fprintf(stderr, "talvanne-bridge: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
}
