// "Transcribe" on calls recorded before: the transcripts' room with the real transcriber and the tiny
// model makes each call's transcript from its two Ogg files (made by oggenc from espeak-ng's sentences),
// one call at a time, each side under its label, the card noted.
#include "library/call_card.h"
#include "library/card_store.h"
#include "settings/settings.h"
#include "transcripts/transcription.h"

#include "support/phonesim_process.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace transcripts {
namespace {

const QString kHome = QStringLiteral(TALVANNE_BIN_DIR "/../transcriber");

// The sentence said by espeak-ng, encoded as the recorder's Ogg files are (16 kHz mono).
void SayInto(const QString& ogg, const QString& sentence, const QTemporaryDir& dir) {
  const QString wav = dir.filePath("said.wav"), pcm = dir.filePath("said16k.wav");
  QProcess::execute("espeak-ng", {"-v", "en-us", "-s", "130", "-g", "3", "-w", wav, sentence});
  QProcess::execute("sox", {"-V1", wav, "-r", "16000", "-c", "1", "-b", "16", pcm, "pad", "0.5", "1"});
  QProcess::execute("oggenc", {"-Q", "-q10", "-o", ogg, pcm});
}

TEST(AskedTranscripts, EachCallFromItsFilesOneAtATime) {
  for (const char* program : {"espeak-ng", "sox", "oggenc", "oggdec"})
    if (QStandardPaths::findExecutable(program).isEmpty()) FAIL() << program << " is missing (espeak-ng, sox, vorbis-tools)";
  if (!QFile::exists(kHome + "/venv/bin/python") || !QDir(kHome + "/models/whisper-tiny-ct2").exists())
    FAIL() << "the speech engine is not installed: run tools/install-transcripts.sh --home build/transcriber --model tiny";
  qputenv("TALVANNE_TRANSCRIBER_HOME", QFile::encodeName(kHome));
  QTemporaryDir dir;
  AppSettings settings(dir.filePath("talvanne.conf"), nullptr);
  settings.setValue(settings::transcriptsModel, QStringLiteral("tiny"));
  settings.setValue(settings::transcriptsLanguage, QStringLiteral("en"));
  RecordingEvents events;
  CardStore cards(dir.path());  // the library's one writer of cards, as the recorder hands it over
  const auto noteOnCard = [&cards](const QString& path, std::function<void(QJsonObject&)> change,
                                   std::function<void()> done) {
    cards.change(path, [change](QJsonObject& card, bool) { change(card); return QString(); }, nullptr,
                 [done](const QString&) { done(); });
  };
  Transcription room(settings, events, noteOnCard, [](const QString&) {});

  int most = 0, ready = 0;
  QObject::connect(&room, &Transcription::transcribingChanged, [&](int n) { most = std::max(most, n); });
  QObject::connect(&room, &Transcription::transcriptReady, [&] { ++ready; });
  const QStringList calls{"first", "second"};
  for (const QString& name : calls) {
    RecordingFacts facts;
    facts.conversation = "Carla";
    facts.extension = "ogg";
    facts.micFile = dir.filePath(name + "-mic.ogg");
    facts.recFile = dir.filePath(name + "-rec.ogg");
    facts.micFirstBytesMs = facts.recFirstBytesMs = 0;
    SayInto(facts.micFile, "Glue the sheet to the dark blue background.", dir);
    SayInto(facts.recFile, "Rice is often served in round bowls.", dir);
    ASSERT_EQ(WriteCard(CardPathOf(facts), QJsonObject{{"format", 1}, {"conversation", "Carla"}}), QString());
    room.transcribe(facts);
  }
  ASSERT_TRUE(pumpUntil([&] { return ready == 2; }, 120000));
  EXPECT_EQ(most, 1) << "one call at a time";
  for (const QString& name : calls) {
    QFile text(dir.filePath(name + "-transcript.txt"));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly)) << name.toStdString();
    const QString lines = QString::fromUtf8(text.readAll());
    EXPECT_TRUE(lines.contains("] You: ") && lines.contains("] Carla: ")) << lines.toStdString();
    EXPECT_TRUE(lines.contains("bowls")) << lines.toStdString();
    EXPECT_EQ(ReadCard(dir.filePath(name + ".json"))->value("transcript").toObject().value("status").toString(), "done");
  }
}

}  // namespace
}  // namespace transcripts
