// "Transcribe" on calls recorded before: the transcripts' room with the real transcriber and the tiny
// model makes each call's transcript from its two Ogg files (made by oggenc from espeak-ng's sentences),
// one call at a time, each side under its label, the card noted; and tells, by card, where each call's
// transcript stands.
#include "library/call_card.h"
#include "library/card_store.h"
#include "settings/settings.h"
#include "transcripts/transcription.h"

#include "support/phonesim_process.h"
#include "support/spoken_calls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace transcripts {
namespace {

TEST(AskedTranscripts, EachCallFromItsFilesOneAtATime) {
  ASSERT_NO_FATAL_FAILURE(RequireSpeechAndEngine());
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
    SayInto(facts.micFile, "Glue the sheet to the dark blue background.");
    SayInto(facts.recFile, "Rice is often served in round bowls.");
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

// Where each call's transcript stands, told by its card: a call transcribed live as it ended, asked for
// again at once (the person pressed Transcribe on it); a call asked for twice; a call whose files are
// not sound; the engine missing; a transcriber that closes its input. Each is done once, a failure says why
// and may be asked for again.
TEST(AskedTranscripts, EachCallsStateIsToldByItsCardAndAFailureMayBeAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(RequireSpeechAndEngine());
  QTemporaryDir dir;
  AppSettings settings(dir.filePath("talvanne.conf"), nullptr);
  settings.setValue(settings::transcriptsEnabled, true);
  settings.setValue(settings::transcriptsModel, QStringLiteral("tiny"));
  settings.setValue(settings::transcriptsLanguage, QStringLiteral("en"));
  RecordingEvents events;
  CardStore cards(dir.path());
  const auto noteOnCard = [&cards](const QString& path, std::function<void(QJsonObject&)> change,
                                   std::function<void()> done) {
    cards.change(path, [change](QJsonObject& card, bool) { change(card); return QString(); }, nullptr,
                 [done](const QString&) { done(); });
  };
  QStringList log;
  Transcription room(settings, events, noteOnCard, [&log](const QString& line) { log << line; });
  using State = Transcription::CallState;
  QHash<QString, QList<State>> states;
  QHash<QString, QString> why;
  QObject::connect(&room, &Transcription::callStateChanged, [&](const QString& card, State state, const QString& because) {
    states[QFileInfo(card).completeBaseName()] << state;
    if (state == State::Failed) why[QFileInfo(card).completeBaseName()] = because;
  });
  const auto callNamed = [&dir](const QString& name, std::int32_t id) {
    RecordingFacts facts;
    facts.callId = id;
    facts.conversation = "Carla";
    facts.extension = "ogg";
    facts.micFile = dir.filePath(name + "-mic.ogg");
    facts.recFile = dir.filePath(name + "-rec.ogg");
    facts.micFirstBytesMs = facts.recFirstBytesMs = 0;
    return facts;
  };
  const auto settled = [&](const QString& name) {
    return !states[name].isEmpty() && (states[name].back() == State::Done || states[name].back() == State::Failed);
  };

  // Recorded with its PCM going to the transcribers as it comes.
  RecordingFacts live = callNamed("live", 7);
  SayInto(live.micFile, "Glue the sheet to the dark blue background.");
  SayInto(live.recFile, "Rice is often served in round bowls.");
  ASSERT_EQ(WriteCard(CardPathOf(live), QJsonObject{{"format", 1}, {"conversation", "Carla"}}), QString());
  emit events.recordingStarted(live);
  QProcess decode;
  decode.start("oggdec", {"--quiet", "--raw", "--output", "-", live.micFile});
  ASSERT_TRUE(decode.waitForFinished(30000));
  const QByteArray pcm = decode.readAllStandardOutput();
  for (qsizetype at = 0; at < pcm.size(); at += 3200) events.tapPcm(7, true, pcm.constData() + at, std::min<qsizetype>(3200, pcm.size() - at));
  live.end = QDateTime::currentDateTime();
  emit events.recordingEnded(live);
  room.transcribe(live);

  RecordingFacts twice = callNamed("twice", 0);
  SayInto(twice.micFile, "The birch canoe slid on the smooth planks.");
  SayInto(twice.recFile, "Rice is often served in round bowls.");
  ASSERT_EQ(WriteCard(CardPathOf(twice), QJsonObject{{"format", 1}, {"conversation", "Carla"}}), QString());
  room.transcribe(twice);
  room.transcribe(twice);

  // Files that the recorder might have left cut or that something else wrote over: not Ogg.
  RecordingFacts broken = callNamed("broken", 0);
  QFile::copy(twice.micFile, broken.micFile);
  QFile cut(broken.micFile);
  ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
  cut.write("this is not the start of an Ogg stream");
  cut.close();
  QFile garbage(broken.recFile);
  ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
  garbage.write(QByteArray(20000, 'x'));
  garbage.close();
  ASSERT_EQ(WriteCard(CardPathOf(broken), QJsonObject{{"format", 1}, {"conversation", "Carla"}}), QString());
  room.transcribe(broken);

  ASSERT_TRUE(pumpUntil([&] { return settled("live") && settled("twice") && settled("broken"); }, 120000));
  EXPECT_EQ(states["live"], (QList<State>{State::Running, State::Done}));
  EXPECT_EQ(states["twice"], (QList<State>{State::Waiting, State::Running, State::Done})) << "asked for twice, done once";
  EXPECT_EQ(states["broken"], (QList<State>{State::Waiting, State::Running, State::Failed}));
  EXPECT_TRUE(why["broken"] == "the microphone file cannot be decoded" || why["broken"] == "the received file cannot be decoded")
      << why["broken"].toStdString();
  EXPECT_EQ(ReadCard(CardPathOf(broken))->value("transcript").toObject().value("status").toString(), "failed");
  RunEventLoopFor(500);  // a second run, were there one, would be under way
  for (const RecordingFacts& facts : {live, twice}) {
    const QJsonObject transcript = ReadCard(CardPathOf(facts))->value("transcript").toObject();
    EXPECT_EQ(transcript.value("status").toString(), "done") << facts.micFile.toStdString();
    EXPECT_EQ(transcript.value("files").toArray().size(), 2) << "a second run would have noted no files over the first's";
  }
  EXPECT_FALSE(log.join('\n').contains("is there already")) << log.join('\n').toStdString();

  // A failed call asked for again, with the engine missing: told why, then done once it is there.
  const QByteArray none = QFile::encodeName(dir.filePath("no-engine"));
  qputenv("TALVANNE_TRANSCRIBER_HOME", none);
  RecordingFacts missing = callNamed("missing", 0);
  QFile::copy(twice.micFile, missing.micFile);
  QFile::copy(twice.recFile, missing.recFile);
  ASSERT_EQ(WriteCard(CardPathOf(missing), QJsonObject{{"format", 1}, {"conversation", "Carla"}}), QString());
  room.transcribe(missing);
  room.transcribe(broken);
  ASSERT_TRUE(pumpUntil([&] { return settled("missing") && states["broken"].size() == 6; }, 120000));
  EXPECT_EQ(states["missing"].back(), State::Failed);
  EXPECT_EQ(why["missing"], "the speech engine or its model is not installed");
  EXPECT_EQ(states["broken"].mid(3), (QList<State>{State::Waiting, State::Running, State::Failed}));
  qputenv("TALVANNE_TRANSCRIBER_HOME", QFile::encodeName(kTranscriberHome));
  room.transcribe(missing);
  ASSERT_TRUE(pumpUntil([&] { return states["missing"].size() > 3 && settled("missing"); }, 120000));
  EXPECT_EQ(states["missing"].back(), State::Done) << why["missing"].toStdString();

  // A transcriber that closes its input at once and ends a moment later, fed from a long file: the room
  // (which runs here without the recorder's sound engine) is told of its end, not ended by the pipe that
  // broke.
  RecordingFacts quitter = callNamed("quitter", 0);
  const QString sentences = QString("The birch canoe slid on the smooth planks. ").repeated(12);
  SayInto(quitter.micFile, sentences);
  QFile::copy(quitter.micFile, quitter.recFile);
  ASSERT_EQ(WriteCard(CardPathOf(quitter), QJsonObject{{"format", 1}, {"conversation", "Carla"}}), QString());
  const QString quits = dir.filePath("quits-early");
  QFile script(quits);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/bin/sh\nexec 0<&-\nsleep 1\n");
  script.close();
  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  qputenv("TALVANNE_TRANSCRIBER", QFile::encodeName(quits));
  room.transcribe(quitter);
  const bool quitterSettled = pumpUntil([&] { return settled("quitter"); }, 120000);
  qunsetenv("TALVANNE_TRANSCRIBER");
  ASSERT_TRUE(quitterSettled);
  EXPECT_EQ(states["quitter"].back(), State::Failed);
}

}  // namespace
}  // namespace transcripts
