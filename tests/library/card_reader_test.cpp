// Reading a recordings folder: the cards, the files that have none, damaged cards, sub-folders, a card
// that names files outside its folder; writing "starred" back into a card.
#include "recordings_folder_fixture.h"

#include "library/card_reader.h"
#include "library/card_store.h"
#include "support/phonesim_process.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace {

// Lays files in a temporary folder, reads the folder with ReadCallFolder and compares the calls
// found with what was laid. ReadAll gathers the batches into one map keyed by call name, which the
// tests look their calls up in. Star turns the store's answer, which comes by callback, into a
// plain result by pumping until it arrives. The starring tests read the folder again afterwards,
// so they check what is on disk and not just the entry in memory.
std::map<QString, CallEntry> ReadAll(const QString& folder, bool* found = nullptr) {
  std::map<QString, CallEntry> calls;
  const bool ok = ReadCallFolder(folder, 2, [&](QVector<CallEntry> batch) {
    for (CallEntry& entry : batch) {
      // Checked before the assignment below, which would replace an earlier entry of the same name
      // and hide the duplicate from the size checks.
      EXPECT_EQ(calls.count(entry.name), 0u) << "listed twice: " << entry.name.toStdString();
      // The name is copied in as the map's key before the move assignment runs, so emptying the
      // entry cannot spoil the key.
      calls[entry.name] = std::move(entry);
    }
  });
  if (found) *found = ok;
  return calls;
}

// Stars the call through a card store of its own and waits for the store's answer.
bool Star(CallEntry& entry, bool starred, QString* error) {
  CardStore store(QString{});
  bool answered = false;
  WriteStarred(store, entry, starred, nullptr, [&](const CallEntry& changed, const QString& why) {
    // The caller's entry is replaced on failure as well as on success. A caller can therefore star
    // and then unstar with the same entry.
    entry = changed;
    *error = why;
    answered = true;
  });
  EXPECT_TRUE(pumpUntil([&] { return answered; }, 10000));
  // Success needs both an answer and an empty error, so a timeout counts as a failure even though
  // the error text may be empty.
  return answered && error->isEmpty();
}

class CardReader : public testing::Test {
 protected:
  QString path(const QString& name) const { return dir.filePath(name); }
  // The test framework builds a new fixture for each test, so no test sees another's files, and
  // the folder is removed at the end.
  QTemporaryDir dir;
};

TEST_F(CardReader, CardsAndFilesWithoutOneAreEachOneCall) {
  const QString folder = dir.path();
  WriteCard(folder, "20261225153306-1", CardOf("20261225153306-1", "Alice +Bruno", "2026-12-25T15:33:06.120+01:00"));
  // The sizes differ from file to file, so a wrong total shows which file was left out or counted
  // twice.
  WriteBytes(path("20261225153306-1-mic.ogg"), QByteArray(100, 'a'));
  WriteBytes(path("20261225153306-1-rec.ogg"), QByteArray(50, 'b'));
  WriteBytes(path("20261225153306-1-call.ogg"), QByteArray(7, 'c'));  // made after the card, not named in it
  // Without a card: a pair, a lone side, a name of no designed form.
  WriteBytes(path("20261224101500-3-mic.mp3"), QByteArray(10, 'a'));
  WriteBytes(path("20261224101500-3-rec.mp3"), QByteArray(20, 'b'));
  WriteBytes(path("20261223090000-4-rec.ogg"), QByteArray(5, 'b'));
  WriteBytes(path("Anna evening-mic.ogg"), QByteArray(3, 'a'));
  // Not calls: another file, a card being written, a side of no known mode.
  WriteBytes(path("notes.txt"), "x");
  WriteBytes(path(".20261225153306-1.json.tmp"), "{");
  WriteBytes(path("x-mic.wav"), "x");
  // In a sub-folder, as a name pattern with '/' makes them.
  WriteCard(folder + "/2026-12/Alice", "Alice 20261201-0900",
            CardOf("Alice 20261201-0900", "Alice", "2026-12-01T09:00:00.000+01:00"));
  WriteBytes(folder + "/2026-12/Alice/Alice 20261201-0900-mic.ogg", QByteArray(1, 'a'));

  bool found = false;
  const auto calls = ReadAll(folder, &found);
  ASSERT_TRUE(found);
  // The five are the carded call, the pair, the lone side, "Anna evening" and the call in the
  // sub-folder.
  ASSERT_EQ(calls.size(), 5u);

  const CallEntry& carded = calls.at("20261225153306-1");
  EXPECT_TRUE(carded.hasCard);
  EXPECT_EQ(carded.conversation, "Alice +Bruno");
  EXPECT_EQ(carded.application, "Firefox");
  EXPECT_EQ(carded.lengthMs, 61000);
  // 100 + 50 + 7: the whole-call file counts although the card does not name it, and the card's
  // own size is left out.
  EXPECT_EQ(carded.bytes, 157);
  EXPECT_EQ(carded.start, QDateTime::fromString("2026-12-25T15:33:06.120+01:00", Qt::ISODateWithMs));
  EXPECT_EQ(carded.callFile, path("20261225153306-1-call.ogg"));
  // The card itself is among the files, beside the two sides and the whole call.
  EXPECT_EQ(carded.files().size(), 4);
  EXPECT_EQ(carded.callId, 7) << "the card's call id, not the name's";

  const CallEntry& pair = calls.at("20261224101500-3");
  EXPECT_FALSE(pair.hasCard);
  EXPECT_EQ(pair.micFile, path("20261224101500-3-mic.mp3"));
  EXPECT_EQ(pair.recFile, path("20261224101500-3-rec.mp3"));
  EXPECT_EQ(pair.bytes, 30);
  // Without a card the length is unknown, which is told by -1 and not by 0.
  EXPECT_EQ(pair.lengthMs, -1);
  EXPECT_EQ(pair.callId, 3) << "without a card: the name's";
  // The 14 digits of the name are read as local time: 20261224101500 is 24 December 2026,
  // 10:15:00.
  EXPECT_EQ(pair.start, QDateTime(QDate(2026, 12, 24), QTime(10, 15, 0)));

  EXPECT_EQ(calls.at("20261223090000-4").files(), QStringList{path("20261223090000-4-rec.ogg")});
  EXPECT_TRUE(calls.at("Anna evening").start.isValid()) << "a name without a date: the file's time";
  EXPECT_EQ(calls.at("Anna evening").callId, 0);
  // The key is the bare name without "2026-12/Alice/", while the file paths keep the sub-folder.
  EXPECT_EQ(calls.at("Alice 20261201-0900").micFile, folder + "/2026-12/Alice/Alice 20261201-0900-mic.ogg");
}

TEST_F(CardReader, ADamagedCardListsItsCallByItsFiles) {
  struct Case {
    const char* what;
    QByteArray card;
  };
  // Two of these parse as JSON objects and must still count as damaged: the one without a format,
  // and the last, whose 3 MiB of text makes it too large. The binary card gives its length of 4
  // because its first byte is zero, which would otherwise end the string at once.
  const Case cases[] = {{"cut short", R"({"format": 1, "conversation": "Al)"},
                        {"not an object", "[1, 2]"},
                        {"empty", ""},
                        {"no format", R"({"conversation": "Alice"})"},
                        {"binary", QByteArray("\x00\xff\xfe{", 4)},
                        {"larger than any card", R"({"format": 1, "conversation": ")" + QByteArray(3 << 20, 'x') + R"("})"}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives 20261225153300-1 to 20261225153305-1. The counter fills the last digit of the seconds,
    // so more than ten cases would break the form of the name.
    const QString name = QString("2026122515330%1-1").arg(number++);
    WriteBytes(path(name + ".json"), c.card);
    WriteBytes(path(name + "-mic.ogg"), "a");
    WriteBytes(path(name + "-rec.ogg"), "b");
  }
  WriteBytes(path("lonely.json"), "{");  // a damaged card with no files

  const auto calls = ReadAll(dir.path());
  // One more than the cases, for "lonely", which is listed although it has nothing but its damaged
  // card.
  ASSERT_EQ(calls.size(), std::size(cases) + 1);
  for (const auto& [name, entry] : calls) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_FALSE(entry.hasCard);
    EXPECT_TRUE(entry.cardDamaged);
    EXPECT_EQ(entry.cardPath, path(name + ".json")) << "trashed with its files";
  }
  EXPECT_EQ(calls.at("20261225153300-1").files().size(), 3);
  // A copy, because Star writes into the entry it is given and the map is const.
  CallEntry damaged = calls.at("20261225153300-1");
  QString error;
  EXPECT_FALSE(Star(damaged, true, &error)) << "a card that cannot be read is not overwritten";
  EXPECT_FALSE(error.isEmpty());
  // The cut-short card still reads as an empty object; a card written over it would show its keys
  // here.
  EXPECT_EQ(ReadJson(path("20261225153300-1.json")), QJsonObject());
}

TEST_F(CardReader, ACardNamingFilesOutsideItsFolderReachesNone) {
  QTemporaryDir outside;
  WriteBytes(outside.filePath("secret-mic.ogg"), "keep me");
  QJsonObject card = CardOf("20261225153306-1", "Mallory", "2026-12-25T15:33:06.000+01:00");
  // Three ways out of the folder: an absolute path to a file that exists, a relative path through
  // the parent, and the parent itself.
  card["files"] = QJsonObject{{"mic", outside.filePath("secret-mic.ogg")}, {"rec", "../secret-rec.ogg"}, {"call", ".."}};
  WriteCard(dir.path(), "20261225153306-1", card);

  const auto calls = ReadAll(dir.path());
  ASSERT_EQ(calls.size(), 1u);
  // The call stays listed with its card alone; none of the three names was taken.
  EXPECT_EQ(calls.begin()->second.files(), QStringList{path("20261225153306-1.json")});
}

TEST_F(CardReader, PipesNamedLikeCardsOrSidesAreNotOpened) {
  // Opening a pipe for reading waits for a writer that never comes: the reading would never end.
  for (const char* name : {"20261225153306-1.json", "20261225153306-1-mic.ogg"})
    ASSERT_EQ(mkfifo(QFile::encodeName(path(name)).constData(), 0600), 0);
  // An ordinary side beside the pipes keeps the call in the list, so the test can tell skipped
  // pipes from a reading that found nothing.
  WriteBytes(path("20261225153306-1-rec.ogg"), "b");
  const auto calls = ReadAll(dir.path());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.begin()->second.files(), QStringList{path("20261225153306-1-rec.ogg")});
}

TEST_F(CardReader, AFolderThatDoesNotExistIsReportedAndListsNothing) {
  // Starts as true so that the false expected below must come from the reading.
  bool found = true;
  EXPECT_TRUE(ReadAll(dir.filePath("not/there"), &found).empty());
  EXPECT_FALSE(found);
  WriteBytes(path("a file"), "x");
  EXPECT_TRUE(ReadAll(path("a file"), &found).empty());
  EXPECT_FALSE(found);
}

TEST_F(CardReader, StarringKeepsEveryOtherKeyAndLeavesNoTemporaryFile) {
  QJsonObject card = CardOf("20261225153306-1", "Alice", "2026-12-25T15:33:06.000+01:00");
  card["aKeyOfALaterVersion"] = QJsonObject{{"nested", QJsonArray{1, 2}}};
  WriteCard(dir.path(), "20261225153306-1", card);
  WriteBytes(path("20261225153306-1-mic.ogg"), "a");

  // What a write killed before its rename leaves: not a card, and no obstacle to the next write.
  WriteBytes(path(".20261225153306-1.json.new-1-0"), R"({"format": 1, "starr)");
  CallEntry entry = ReadAll(dir.path()).at("20261225153306-1");
  // The half-written leftover adds no second call.
  EXPECT_EQ(ReadAll(dir.path()).size(), 1u);
  QString error;
  ASSERT_TRUE(Star(entry, true, &error)) << error.toStdString();
  EXPECT_TRUE(entry.starred);
  // The whole object is compared, nested key included, so a key dropped or altered by the rewrite
  // fails the test.
  QJsonObject expected = card;
  expected["starred"] = true;
  EXPECT_EQ(ReadJson(path("20261225153306-1.json")), expected);
  // The three are the card, the sound and the leftover planted above. Hidden files must be asked
  // for, since temporary names begin with a dot.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3) << "no temporary file of its own left";

  EXPECT_TRUE(ReadAll(dir.path()).at("20261225153306-1").starred) << "a new reading sees the star";
  ASSERT_TRUE(Star(entry, false, &error));
  EXPECT_FALSE(ReadAll(dir.path()).at("20261225153306-1").starred);
}

TEST_F(CardReader, StarringACallWithoutACardMakesItsCard) {
  WriteBytes(path("20261224101500-3-mic.mp3"), "a");
  WriteBytes(path("20261224101500-3-rec.mp3"), "b");
  CallEntry entry = ReadAll(dir.path()).at("20261224101500-3");
  QString error;
  ASSERT_TRUE(Star(entry, true, &error)) << error.toStdString();

  const QJsonObject card = ReadJson(path("20261224101500-3.json"));
  EXPECT_EQ(card["format"].toInt(), 1);
  EXPECT_EQ(card["callId"].toInt(), 3);
  EXPECT_EQ(card["mode"].toString(), "mp3");
  EXPECT_TRUE(card["starred"].toBool());
  // The card holds bare file names without the folder.
  EXPECT_EQ(card["files"].toObject(), (QJsonObject{{"mic", "20261224101500-3-mic.mp3"}, {"rec", "20261224101500-3-rec.mp3"}}));
  EXPECT_EQ(QDateTime::fromString(card["start"].toString(), Qt::ISODateWithMs), QDateTime(QDate(2026, 12, 24), QTime(10, 15)));

  const auto calls = ReadAll(dir.path());
  ASSERT_EQ(calls.size(), 1u) << "the new card and its files are one call";
  EXPECT_TRUE(calls.at("20261224101500-3").hasCard);
  EXPECT_TRUE(calls.at("20261224101500-3").starred);
  // The two sides and the card that starring made.
  EXPECT_EQ(calls.at("20261224101500-3").files().size(), 3);
}

}  // namespace
