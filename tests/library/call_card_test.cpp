// The card of each call: written when the recording starts, completed when it ends, for each way it
// ends; written so that a kill at any moment leaves a whole card.

#include "qstring_print.h"
#include "library_fixture.h"

#include "process_probe.h"
#include "support/audio_analysis.h"
#include "support/signal_process.h"

#include <QFileInfo>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTreeView>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QRegularExpression kCardTime(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"));

enum class Ending { ClientFinishes, StopByHand, CloseTheWindow, EncoderDies };
struct EndingCase {
  const char* name;
  Ending ending;
  const char* ended;
};
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class CardTest : public LibraryFixture, public testing::WithParamInterface<EndingCase> {};

TEST_P(CardTest, WrittenAtTheStartAndCompletedAtTheEnd) {
  QTemporaryDir tools;
  std::unique_ptr<PathPrefix> path;
  if (GetParam().ending == Ending::EncoderDies) {
    WriteScript(tools.path().toStdString(), "oggenc", "head -c 20000 >/dev/null; exit 3");
    WriteScript(tools.path().toStdString(), "oggenc2", "head -c 20000 >/dev/null; exit 3");
    path = std::make_unique<PathPrefix>(tools.path().toStdString());
  }
  Start();
  phonesim->send("call 17 INPROGRESS Anna | Bruno | Zoë");
  phonesim->send("audio 17 mic tone 440");
  phonesim->send("audio 17 out tone 880");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous)) << harness.LastLogLine();

  const QString cardPath = CardPathOf(started[0]);
  ASSERT_TRUE(AwaitCardWrites(cardPath, 1));
  EXPECT_EQ(QFileInfo(cardPath).fileName(), QFileInfo(started[0].micFile).fileName().replace(QStringLiteral("-mic.ogg"), QStringLiteral(".json")));
  QJsonObject card = CardOfStarted(0);
  EXPECT_EQ(card.value("format").toInt(), 1);
  EXPECT_EQ(card.value("callId").toInt(), 17);
  // A call recorded as it appears is not known by name yet (the client is asked, the window does not
  // wait): the card at the start has what the recorder knew, the completed card who it was with.
  EXPECT_EQ(card.value("conversation").toString(), started[0].conversation);
  EXPECT_EQ(card.value("partner").toString(), started[0].partner);
  EXPECT_EQ(card.value("application").toString(), QString());
  EXPECT_TRUE(kCardTime.match(card.value("start").toString()).hasMatch()) << card.value("start").toString().toStdString();
  EXPECT_TRUE(card.value("end").isNull());
  EXPECT_TRUE(card.value("lengthMs").isNull());
  EXPECT_TRUE(card.value("ended").isNull());
  EXPECT_EQ(card.value("mode").toString(), QStringLiteral("ogg"));
  EXPECT_FALSE(card.value("starred").toBool());
  const QJsonObject files = card.value("files").toObject();
  EXPECT_EQ(files.value("mic").toString(), QFileInfo(started[0].micFile).fileName());
  EXPECT_EQ(files.value("rec").toString(), QFileInfo(started[0].recFile).fileName());
  EXPECT_FALSE(files.contains("call"));

  // Starred meanwhile (by the recordings window): the completion keeps it, and keys it does not know.
  card["starred"] = true;
  card["laterKey"] = QStringLiteral("kept");
  ASSERT_EQ(WriteCard(cardPath, card), QString());
  RunEventLoopFor(1200);

  switch (GetParam().ending) {
    case Ending::ClientFinishes:
    case Ending::EncoderDies:
      if (GetParam().ending == Ending::EncoderDies) {
        ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("ended unexpectedly") == 2; }, kGenerous));
      }
      phonesim->send("status 17 FINISHED");
      break;
    case Ending::StopByHand:
      window->lvCalls->selectionModel()->select(window->lvCalls->model()->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      window->lvCallsDblClick();
      break;
    case Ending::CloseTheWindow:
      harness.window.reset();
      break;
  }
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1; }, kGenerous));
  // Written by the time the window is gone, or else told.
  if (GetParam().ending != Ending::CloseTheWindow) {
    ASSERT_TRUE(AwaitCardWrites(cardPath, 2));
  }
  card = ReadCard(cardPath).value_or(QJsonObject());
  EXPECT_EQ(card.value("ended").toString().toStdString(), GetParam().ended);
  EXPECT_EQ(card.value("conversation").toString(), QStringLiteral("Anna + Bruno Zoë"));
  EXPECT_EQ(card.value("partner").toString(), QStringLiteral("Anna"));
  EXPECT_EQ(card.value("participants").toArray(), QJsonArray({QStringLiteral("Bruno"), QStringLiteral("Zoë")}));
  EXPECT_TRUE(kCardTime.match(card.value("end").toString()).hasMatch()) << card.value("end").toString().toStdString();
  const QDateTime start = QDateTime::fromString(card.value("start").toString(), Qt::ISODateWithMs);
  const QDateTime end = QDateTime::fromString(card.value("end").toString(), Qt::ISODateWithMs);
  EXPECT_EQ(start, ended[0].start);
  EXPECT_EQ(card.value("lengthMs").toInteger(), start.msecsTo(end));
  EXPECT_GE(card.value("lengthMs").toInteger(), 1000);
  EXPECT_TRUE(card.value("starred").toBool());
  EXPECT_EQ(card.value("laterKey").toString(), QStringLiteral("kept"));
  EXPECT_EQ(card.value("callId").toInt(), 17);
  EXPECT_EQ(card.value("files").toObject(), files);
  EXPECT_EQ(Cards(), QStringList{cardPath});
}

INSTANTIATE_TEST_SUITE_P(Endings, CardTest,
                         testing::Values(EndingCase{"ClientFinishes", Ending::ClientFinishes, "finished"},
                                         EndingCase{"StopByHand", Ending::StopByHand, "stopped by hand"},
                                         EndingCase{"CloseTheWindow", Ending::CloseTheWindow, "recorder ended"},
                                         EndingCase{"EncoderDies", Ending::EncoderDies, "encoder failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibraryFixture, ACardPerRecordingWhenACallIsRecordedAgainInTheSameSecond) {
  Start();
  phonesim->send("call 17 INPROGRESS Anna");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  window->StopRecording(window->FindCallState(17));
  ASSERT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 1; }, kGenerous));
  window->StartRecording(window->Skype()->ActiveCalls()->Item(1));
  window->StopRecording(window->FindCallState(17));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NE(CardPathOf(ended[0]), CardPathOf(ended[1]));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(ended[0]), 2));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(ended[1]), 2));
  EXPECT_EQ(Cards().size(), 2);
  for (const RecordingFacts& facts : ended)
    EXPECT_EQ(ReadCard(CardPathOf(facts)).value_or(QJsonObject()).value("files").toObject().value("mic").toString(),
              QFileInfo(facts.micFile).fileName());
}

// A call whose client did not name it by the time its files were named (it names it later): once it ends,
// its files and card get the name the pattern gives with who it was with, and the card follows them.
TEST_F(LibraryFixture, ACallNamedOnlyOnceItIsKnownGetsItsNameAtTheEnd) {
  settings.setValue(settings::namePattern, QStringLiteral("{partner}/{partner} {id}-{side}"));
  Start();
  std::vector<RecordingFacts> named;
  QObject::connect(library, &Library::recordingNamed, window, [&](const RecordingFacts& facts) { named.push_back(facts); });
  phonesim->send("call 17 INPROGRESS ");
  phonesim->send("audio 17 mic tone 440");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  ASSERT_EQ(started[0].partner, QString()) << "named already: this test shows nothing";
  phonesim->send("partner 17 Anna");
  const QString dataDir = QString::fromStdString(harness.DataDir());
  EXPECT_EQ(started[0].micFile, dataDir + QStringLiteral("17-mic.ogg"));
  ASSERT_TRUE(AwaitCardWrites(dataDir + QStringLiteral("17.json"), 1));
  // The name it will get is taken by an earlier call's card.
  QDir().mkpath(dataDir + QStringLiteral("Anna"));
  ASSERT_EQ(WriteCard(dataDir + QStringLiteral("Anna/Anna 17.json"), QJsonObject{{"callId", 17}}), QString());
  RunEventLoopFor(500);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1; }, kGenerous));
  const QString card = dataDir + QStringLiteral("Anna/Anna 17-2.json");
  ASSERT_TRUE(AwaitCardWrites(card, 1)) << cardsWritten.join(u'\n').toStdString();
  const QJsonObject files = ReadCard(card).value_or(QJsonObject()).value("files").toObject();
  EXPECT_EQ(files.value("mic").toString(), QStringLiteral("Anna 17-2-mic.ogg"));
  EXPECT_EQ(files.value("rec").toString(), QStringLiteral("Anna 17-2-rec.ogg"));
  const auto mic = DecodeAudioFile((dataDir + QStringLiteral("Anna/Anna 17-2-mic.ogg")).toStdString());
  ASSERT_TRUE(mic);
  EXPECT_NEAR(DominantFrequency(*mic), 440, 10);
  EXPECT_TRUE(QFile::exists(dataDir + QStringLiteral("Anna/Anna 17-2-rec.ogg")));
  EXPECT_EQ(ReadCard(dataDir + QStringLiteral("Anna/Anna 17.json")).value_or(QJsonObject()), (QJsonObject{{"callId", 17}}));
  EXPECT_EQ(QDir(dataDir).entryList(QDir::Files), QStringList()) << "nothing is left under the first name";
  EXPECT_EQ(harness.LogLinesContaining("The files of call 17 are now named "), 1);
  // The others are told the names as they are now (the notice, its "Open folder", the hand-stop line).
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].micFile, dataDir + QStringLiteral("Anna/Anna 17-2-mic.ogg"));
  EXPECT_EQ(named[0].recFile, dataDir + QStringLiteral("Anna/Anna 17-2-rec.ogg"));
  EXPECT_EQ(named[0].partner, QStringLiteral("Anna"));
}

// The demo's simulated calls: their cards say so, and neither the whole-call file nor the command after a
// recording follows them; a real call gets both.
class DemoCardTest : public LibraryFixture, public testing::WithParamInterface<bool> {};

TEST_P(DemoCardTest, TheDemosCardsSayItAndNothingFollowsItsCalls) {
  const bool demo = GetParam();
  const QString ran = harness.directory.filePath(QStringLiteral("command-ran"));
  const QString command = harness.directory.filePath(QStringLiteral("after"));
  std::ofstream(command.toStdString()) << "#!/bin/sh\necho \"$1\" > '" << ran.toStdString() << "'\n";
  ::chmod(command.toLocal8Bit().constData(), 0700);
  settings.setValue(settings::commandAfterRecording, command);
  settings.setValue(settings::wholeCallFile, true);
  harness.demo = demo;
  Start();
  phonesim->send("call 17 INPROGRESS Anna");
  phonesim->send("audio 17 mic tone 440");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(started[0]), 1));
  EXPECT_EQ(CardOfStarted(0).value("demo"), demo ? QJsonValue(true) : QJsonValue(QJsonValue::Undefined));
  RunEventLoopFor(500);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1; }, kGenerous));
  const QString card = CardPathOf(ended[0]);
  ASSERT_TRUE(AwaitCardWrites(card, 2));
  if (!demo) ASSERT_TRUE(pumpUntil([&] { return QFile::exists(ran); }, kGenerous)) << "the command after never ran";
  RunEventLoopFor(1000);  // what would follow the demo's call has had its time
  const QJsonObject completed = ReadCard(card).value_or(QJsonObject());
  EXPECT_EQ(completed.value("ended").toString(), QStringLiteral("finished"));
  EXPECT_EQ(completed.value("demo"), demo ? QJsonValue(true) : QJsonValue(QJsonValue::Undefined));
  EXPECT_EQ(completed.value("files").toObject().contains("call"), !demo);
  EXPECT_EQ(QFile::exists(ran), !demo);
}

INSTANTIATE_TEST_SUITE_P(Calls, DemoCardTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Demo" : "RealCall"); });

// A writer killed at random moments while it rewrites the card over and over, alternating two contents
// large enough that a write takes a while: the card is always one of the two, whole.
TEST(CardWriteTest, AKillAtAnyMomentLeavesAWholeCard) {
  QTemporaryDir directory;
  const QString path = directory.filePath(QStringLiteral("call.json"));
  QJsonObject cards[2];
  for (int k = 0; k < 2; ++k) {
    cards[k][QStringLiteral("format")] = 1;
    cards[k][QStringLiteral("conversation")] = QString(400000, QChar(u'a' + k));
  }
  ASSERT_EQ(WriteCard(path, cards[0]), QString());
  std::mt19937 random(7);
  int killedMidWrite = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      for (int k = 1;; k ^= 1) WriteCard(path, cards[k]);
    }
    ::usleep(std::uniform_int_distribution<int>(1000, 30000)(random));
    SignalProcess(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const std::optional<QJsonObject> card = ReadCard(path);
    ASSERT_TRUE(card) << "round " << round;
    EXPECT_TRUE(*card == cards[0] || *card == cards[1]) << "round " << round;
    const QStringList left =
        QDir(directory.path()).entryList({QStringLiteral(".call.json.new-*")}, QDir::Files | QDir::Hidden);
    killedMidWrite += int(left.size());
    for (const QString& name : left) QFile::remove(directory.filePath(name));
  }
  std::printf("kills that left a half-written new card beside the whole one: %d of 30\n", killedMidWrite);
}

}  // namespace
