#pragma once
// Speech for the tests that run the real transcriber with the tiny model (tools/install-transcripts.sh
// puts it into build/transcriber, as ./test.sh does): sentences said by espeak-ng, as WAV or as the
// recorder's Ogg files.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

// Where the build keeps the speech engine and its model for the tests.
inline const QString kTranscriberHome = QStringLiteral(TALVANNE_BIN_DIR "/../transcriber");

// Fails the test with one line naming what is missing: espeak-ng, sox, vorbis-tools, the speech engine or
// its model (call it under ASSERT_NO_FATAL_FAILURE). Transcriptions in this process use that engine.
inline void RequireSpeechAndEngine() {
  for (const char* program : {"espeak-ng", "sox", "oggenc", "oggdec"}) {
    const std::string name = program;
    if (QStandardPaths::findExecutable(program).isEmpty())
      FAIL() << program << " is missing: install the Debian package "
             << (name.rfind("ogg", 0) == 0 ? "vorbis-tools" : name);
  }
  if (!QFile::exists(kTranscriberHome + "/venv/bin/python") ||
      !QDir(kTranscriberHome + "/models/whisper-tiny-ct2").exists())
    FAIL() << "the speech engine is not installed: run tools/install-transcripts.sh --home build/transcriber "
              "--model tiny (./test.sh does)";
  qputenv("TALVANNE_TRANSCRIBER_HOME", QFile::encodeName(kTranscriberHome));
}

// The sentences said by espeak-ng into a WAV file in `dir` (16 kHz, mono, 16-bit), after `leadSeconds` of
// silence and followed by `tailSeconds` of it; its path.
inline QString Speak(const QTemporaryDir& dir, const QString& name, const QStringList& sentences, double leadSeconds,
                     double tailSeconds, double level = 1.0) {
  const QString said = dir.filePath(name + "-said.wav"), out = dir.filePath(name + ".wav");
  QProcess espeak;
  espeak.start("espeak-ng", {"-v", "en-us", "-s", "130", "-g", "3", "-w", said, sentences.join(' ')});
  espeak.waitForFinished(60000);
  QProcess sox;
  sox.start("sox", {"-V1", "-v", QString::number(level), said, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                    out, "pad", QString::number(leadSeconds), QString::number(tailSeconds)});
  sox.waitForFinished(60000);
  return out;
}

// The sentence said by espeak-ng, encoded as the recorder's Ogg files are (16 kHz mono).
inline void SayInto(const QString& ogg, const QString& sentence) {
  QTemporaryDir dir;
  QProcess::execute("oggenc", {"-Q", "-q10", "-o", ogg, Speak(dir, "said", {sentence}, 0.5, 1)});
}
