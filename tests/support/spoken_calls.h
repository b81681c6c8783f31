#pragma once
// A recorded call's side with speech in it, for the tests that run the real transcriber with the tiny
// model (tools/install-transcripts.sh puts it into build/transcriber, as ./test.sh does).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Where the build keeps the speech engine and its model for the tests.
inline const QString kTranscriberHome = QStringLiteral(TALVANNE_BIN_DIR "/../transcriber");

// The programs and the engine the tests need (the transcriber is pointed at the engine), or one failure
// that names what is missing.
inline void ExpectTranscriberEngine() {
  for (const char* program : {"espeak-ng", "sox", "oggenc", "oggdec"})
    if (QStandardPaths::findExecutable(program).isEmpty()) FAIL() << program << " is missing (espeak-ng, sox, vorbis-tools)";
  if (!QFile::exists(kTranscriberHome + "/venv/bin/python") || !QDir(kTranscriberHome + "/models/whisper-tiny-ct2").exists())
    FAIL() << "the speech engine is not installed: run tools/install-transcripts.sh --home build/transcriber --model tiny";
  qputenv("TALVANNE_TRANSCRIBER_HOME", QFile::encodeName(kTranscriberHome));
}

// The sentence said by espeak-ng, encoded as the recorder's Ogg files are (16 kHz mono).
inline void SayInto(const QString& ogg, const QString& sentence) {
  QTemporaryDir dir;
  const QString wav = dir.filePath("said.wav"), pcm = dir.filePath("said16k.wav");
  QProcess::execute("espeak-ng", {"-v", "en-us", "-s", "130", "-g", "3", "-w", wav, sentence});
  QProcess::execute("sox", {"-V1", wav, "-r", "16000", "-c", "1", "-b", "16", pcm, "pad", "0.5", "1"});
  QProcess::execute("oggenc", {"-Q", "-q10", "-o", ogg, pcm});
}
