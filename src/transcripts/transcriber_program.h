#pragma once
// Where the recorder finds its transcriber: $TALVANNE_TRANSCRIBER, else talvanne-transcriber beside the
// recorder, else on PATH.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <string>

namespace transcripts {

inline std::string TranscriberProgram() {
  if (const char* chosen = std::getenv("TALVANNE_TRANSCRIBER"); chosen && *chosen) return chosen;
  const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/talvanne-transcriber");
  if (QFileInfo(beside).isExecutable()) return QFile::encodeName(beside).toStdString();
  return "talvanne-transcriber";
}

}  // namespace transcripts
