// The card store, the one writer of cards: links planted at every temporary name it could use, at the card
// itself and as its folder are never followed; a card stays private whatever the umask; a star and the
// library's updates, raced a thousand times, all arrive.

#include "qstring_print.h"

#include "library/card_reader.h"
#include "library/card_store.h"
#include "support/phonesim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs changes through a CardStore and then looks at the disk directly, by content and by file
// mode. Changed and the callbacks given to WriteStarred wait for the store's answer by pumping,
// because the change is not done when the call returns. The planted cases share one test body:
// each lays its links and names the card, and the body checks the files outside before it looks at
// the card. The race sends changes from two threads to one store and counts what arrived in the
// card.
std::string Content(const QString& path) {
  std::ifstream in(QFile::encodeName(path).toStdString());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The target need not exist for the link to be made. The function returns nothing because
// ASSERT_EQ can be used only in such functions; a failure leaves this helper, not the test that
// called it.
void Link(const QString& target, const QString& link) {
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << link.toStdString();
}

// Uses lstat, so a link reports its own mode and fails S_ISREG even when it points to a regular
// file. A missing path gives 0.
mode_t ModeOf(const QString& path) {
  struct stat status {};
  return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

// Waits for the store's answer to one change.
QString Changed(CardStore& store, const QString& path, const CardStore::Change& change) {
  // Empty until the store answers, which keeps "no answer yet" apart from an empty error, the sign
  // of success.
  std::optional<QString> answer;
  store.change(path, change, nullptr, [&](const QString& error) { answer = error; });
  EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10000));
  // A timeout gives a text that is not empty, so a test expecting success fails on it.
  return answer.value_or(QStringLiteral("no answer"));
}

struct PlantedCase {
  // Also becomes part of the test's name, so it may hold only letters and digits, as the test
  // framework requires.
  const char* name;
  // Plants links in the recordings folder to the outside folder's file "secret"; returns the card's path.
  std::function<QString(const QString& folder, const QString& outside)> plant;
  bool written;  // whether the card is written (else left as it is, with why)
};
// Found by the test framework through its name and used to print the case in messages instead of
// its raw bytes.
void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

class PlantedLinks : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLinks, AreNeverFollowed) {
  QTemporaryDir home;
  const QString folder = home.filePath(QStringLiteral("calls")), outside = home.filePath(QStringLiteral("outside"));
  ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(outside));
  std::ofstream((outside + "/secret").toStdString()) << "keep me";
  std::ofstream((outside + "/call.json").toStdString()) << R"({"format": 1, "outside": true})";
  const QString card = GetParam().plant(folder, outside);
  // Content follows links, so where the card or its folder is a link this is the text of the
  // outside file.
  const std::string cardBefore = Content(card);

  ::umask(022);
  CardStore store(folder);
  // The empty string returned tells the store to go on and write; any error must then come from
  // the store itself.
  const QString error = Changed(store, card, [](QJsonObject& changed, bool) {
    changed.insert(QStringLiteral("starred"), true);
    return QString();
  });
  EXPECT_EQ(Content(outside + "/secret"), "keep me");
  EXPECT_EQ(Content(outside + "/call.json"), R"({"format": 1, "outside": true})");
  if (GetParam().written) {
    EXPECT_EQ(error, QString());
    EXPECT_TRUE(S_ISREG(ModeOf(card))) << "the card is a file of its own, not a link";
    // With umask 022 a file created in the ordinary way would get 0666 less 022, that is 0644, so
    // 0600 has to be set on purpose.
    EXPECT_EQ(ModeOf(card) & 0777, 0600u);
    EXPECT_TRUE(ReadCard(card).value_or(QJsonObject()).value("starred").toBool());
  } else {
    // A refusal must be reported as well as leave the content alone.
    EXPECT_NE(error, QString());
    EXPECT_EQ(Content(card), cardBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, PlantedLinks,
    testing::Values(
        PlantedCase{"AtEveryTemporaryName",
                    [](const QString& folder, const QString& outside) {
                      // A real card comes first, so the store has something to read and change.
                      // The temporary names carry this process's id, because the store runs inside
                      // the test. With k from 0 to 62 taken, the name ending in 63 is still free
                      // and the write can succeed.
                      const QString card = folder + "/call.json";
                      std::ofstream(card.toStdString()) << R"({"format": 1})";
                      ::chmod(QFile::encodeName(card).constData(), 0600);
                      // The store's own temporaries, as many as it passes over before it gives up, less one.
                      for (int k = 0; k < 63; ++k)
                        Link(outside + "/secret", folder + QStringLiteral("/.call.json.new-%1-%2").arg(::getpid()).arg(k));
                      // Those of the writers the store replaced.
                      Link(outside + "/secret", folder + QStringLiteral("/call.json.new-%1").arg(::getpid()));
                      Link(outside + "/secret", folder + "/call.json.star-tmp");
                      return card;
                    },
                    true},
        PlantedCase{"AtTheCardItself",
                    [](const QString& folder, const QString& outside) {
                      // The target is a readable card with a format, so the refusal must come from
                      // the link and not from bad content.
                      Link(outside + "/call.json", folder + "/call.json");
                      return folder + "/call.json";
                    },
                    false},
        PlantedCase{"AsTheCardsFolder",
                    [](const QString& folder, const QString& outside) {
                      // Here the card is a regular file and the link is its folder, so a check of
                      // the path's last part alone would miss it.
                      Link(outside, folder + "/sub");
                      return folder + "/sub/call.json";
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills an entry by hand, without reading the folder. Without a card its path stays empty, and
// starring has to find the new card's place from the rest.
CallEntry EntryOf(const QString& folder, const QString& name, bool hasCard) {
  CallEntry entry;
  entry.folder = folder;
  entry.name = name;
  entry.key = folder + u'/' + name;
  entry.cardPath = hasCard ? entry.key + QStringLiteral(".json") : QString();
  entry.hasCard = hasCard;
  entry.micFile = entry.key + QStringLiteral("-mic.ogg");
  return entry;
}

TEST(CardStoreTest, AStarredCardStaysPrivateUnderAnOpenUmask) {
  QTemporaryDir folder;
  ::umask(022);
  ASSERT_EQ(WriteCard(folder.filePath("20261225153306-1.json"), QJsonObject{{"format", 1}, {"callId", 1}}), QString());
  std::ofstream(folder.filePath("20261225153306-2-mic.ogg").toStdString()) << "sound";
  CardStore store(folder.path());
  // The first round rewrites an existing card and the second makes one for a lone sound; both must
  // end up private.
  for (const auto& [name, hasCard] : {std::pair{"20261225153306-1", true}, std::pair{"20261225153306-2", false}}) {
    SCOPED_TRACE(name);
    bool answered = false;
    WriteStarred(store, EntryOf(folder.path(), QString::fromLatin1(name), hasCard), true, nullptr,
                 [&](const CallEntry& changed, const QString& error) {
                   EXPECT_EQ(error, QString());
                   EXPECT_TRUE(changed.starred);
                   answered = true;
                 });
    // The callback refers to a variable of this round, so the answer has to arrive before the
    // round ends.
    ASSERT_TRUE(pumpUntil([&] { return answered; }, 10000));
    const QString card = folder.filePath(QString::fromLatin1(name) + ".json");
    EXPECT_EQ(ModeOf(card) & 0777, 0600u);
    EXPECT_TRUE(ReadCard(card).value_or(QJsonObject()).value("starred").toBool());
  }
}

// The window stars and unstars while the library's thread completes the same card, each a thousand times:
// every change of each arrives.
TEST(CardStoreTest, AThousandStarsRacedWithAThousandUpdatesLoseNothing) {
  constexpr int kRounds = 1000;
  QTemporaryDir folder;
  const QString card = folder.filePath(QStringLiteral("20261225153306-1.json"));
  // Each side of the race changes a key of its own, and "kept" belongs to neither, so it shows
  // whether a rewrite carries over what it does not touch.
  ASSERT_EQ(WriteCard(card, QJsonObject{{"format", 1}, {"updates", 0}, {"kept", "as it was"}}), QString());
  CardStore store(folder.path());
  int starsAnswered = 0, starFailures = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  std::thread library([&] {
    for (int k = 0; k < kRounds; ++k)
      store.change(card, [](QJsonObject& changed, bool) {
        // Adds one to the value the store hands over. If two changes worked from the same reading,
        // say both from 41, both would write 42 and the final count would fall short of 1000.
        changed.insert(QStringLiteral("updates"), changed.value(QStringLiteral("updates")).toInt() + 1);
        return QString();
      });
  });
  for (int k = 0; k < kRounds; ++k)
    WriteStarred(store, EntryOf(folder.path(), QStringLiteral("20261225153306-1"), true), k % 2 == 0, nullptr,
                 [&](const CallEntry&, const QString& error) {
                   ++starsAnswered;
                   starFailures += !error.isEmpty();
                 });
  // Joined before the assertion below, which may leave the test: destroying a thread that was not
  // joined ends the program. It also makes sure all the updates have been asked for before the
  // store is waited for.
  library.join();
  ASSERT_TRUE(pumpUntil([&] { return starsAnswered == kRounds; }, 60000)) << starsAnswered;
  // The updates were sent without a callback, so counting the stars' answers does not show that
  // they are done.
  store.waitForDone();
  std::printf("[ figure ] %d card changes, each read, changed, written and synced: %lld ms\n", 2 * kRounds,
              static_cast<long long>(elapsed.elapsed()));
  EXPECT_EQ(starFailures, 0);
  const QJsonObject written = ReadCard(card).value_or(QJsonObject());
  EXPECT_EQ(written.value("updates").toInt(), kRounds);
  // The last k is 999, which is odd, so the card must end up unstarred.
  EXPECT_EQ(written.value("starred").toBool(), (kRounds - 1) % 2 == 0) << "the last star asked for";
  EXPECT_EQ(written.value("kept").toString(), QStringLiteral("as it was"));
  // The card is the one file left, hidden ones included, so 2000 writes leave no temporary file
  // behind.
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"20261225153306-1.json"});
}

}  // namespace
