// Keeping days with calls of made-up ages: old ones go to the trash whole, starred, recent and running
// ones stay, and files that are not a call's are never touched.

#include "qstring_print.h"
#include "window_harness.h"

#include "library/call_card.h"
#include "library/card_store.h"
#include "library/keeping.h"
#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <vector>

namespace {

// Const, so it stays false through every TrashOldCalls here: each run is expected to go through
// the whole folder.
const std::atomic<bool> kGoOn{false};

// The members are public because the cases of HostileKeeping lay out files from lambdas that stand
// outside the class and reach the fixture through a reference.
class KeepingTest : public testing::Test {
 public:
  // XDG_DATA_HOME names a folder that is not created here, so the run meets a missing data folder.
  // The trash checks at the end of OldCallsGoToTheTrashWhole depend on that.
  KeepingTest() : data_(directory.path().toUtf8() + "/data"), trashHome_("XDG_DATA_HOME", &data_) {
    folder = directory.path() + QStringLiteral("/calls/");
    // Makes calls/ and the sub-folder in one go. std::ofstream creates no folders, so MakeCall can
    // lay a call under "2026-01/" only because the folder stands already.
    QDir().mkpath(folder + QStringLiteral("2026-01"));
  }

  // A call's files and, where `start` is valid, its card; the files' last change `filesAge` days ago.
  void MakeCall(const QString& name, const QDateTime& start, int filesAgeDays, bool starred = false) {
    for (const char* side : {"-mic.ogg", "-rec.ogg", "-call.ogg"}) {
      const QString path = folder + name + QLatin1String(side);
      // The temporary stream is closed at the end of this statement, so the content is written
      // before the time is set below; a later write would bring the time back to now.
      std::ofstream(path.toStdString()) << "sound";
      QFile file(path);
      // ReadWrite keeps the content, where WriteOnly alone would empty the file. A failing ASSERT
      // leaves this helper only: the calling test is marked as failed but runs on.
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(now.addDays(-filesAgeDays), QFileDevice::FileModificationTime));
    }
    // A default QDateTime is invalid, so a call without a card ends here with 3 files. With a card
    // it gets two transcripts and the card as well, 6 files in all.
    if (!start.isValid()) return;
    // The transcripts and the card keep the current time; filesAgeDays applies to the three sound
    // files alone.
    for (const char* transcript : {"-transcript.txt", ".vtt"})
      std::ofstream((folder + name + QLatin1String(transcript)).toStdString()) << "words";
    // The card names its file relative to its own folder: for "2026-01/old in a sub-folder" the
    // last section gives "old in a sub-folder-mic.ogg".
    QJsonObject card{{"format", 1}, {"files", QJsonObject{{"mic", name.section('/', -1) + "-mic.ogg"}}}};
    card[QStringLiteral("start")] = CardTime(start);
    card[QStringLiteral("starred")] = starred;
    // WriteCard answers with an error text, and an empty one means that the card was written.
    ASSERT_EQ(WriteCard(folder + name + QStringLiteral(".json"), card), QString());
  }

  // Follows links, so a link whose target is gone counts as not existing.
  bool Exists(const QString& name) const { return QFile::exists(folder + name); }

  // A file with its last change some days back.
  void Lay(const QString& path, const QByteArray& content, int ageDays) {
    // Creates missing folders on the way, which lets a case lay "sub/config.json" without any
    // preparation.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    ASSERT_TRUE(file.setFileTime(now.addDays(-ageDays), QFileDevice::FileModificationTime));
  }
  // A JSON string with its quotes, ready to be put into hand-written card text. 400 days is far
  // beyond the 30 days that those cases keep.
  QByteArray OldStart() const { return "\"" + CardTime(now.addDays(-400)).toUtf8() + "\""; }

  // The order of these members matters. data_ is built from the directory's path and trashHome_
  // holds the address of data_, so each must come after the one it uses, and is destroyed before
  // it.
  QTemporaryDir directory;
  QByteArray data_;
  ScopedEnvironment trashHome_;  // the trash in the test's own XDG_DATA_HOME
  QString folder;
  // Taken once for each test and also handed to TrashOldCalls, so the ages are exact however long
  // the files take to lay.
  const QDateTime now = QDateTime::currentDateTime();
};

// With 30 days kept, the calls of 31 and 40 days go and the one of 29 stays. The file times are
// set against the cards' starts on purpose, so a run that went by the wrong one would fail.
TEST_F(KeepingTest, OldCallsGoToTheTrashWhole) {
  MakeCall(QStringLiteral("old"), now.addDays(-31), 0);                     // the card's start counts
  MakeCall(QStringLiteral("2026-01/old in a sub-folder"), now.addDays(-40), 0);
  MakeCall(QStringLiteral("recent"), now.addDays(-29), 60);                 // not the files' age
  MakeCall(QStringLiteral("starred"), now.addDays(-90), 90, true);
  MakeCall(QStringLiteral("loose old"), QDateTime(), 45);                   // no card: the files' age
  MakeCall(QStringLiteral("loose recent"), QDateTime(), 2);
  // Old by its card and by its files; only the path passed to TrashOldCalls below keeps it.
  MakeCall(QStringLiteral("running"), now.addDays(-50), 50);
  // Older than any call here, but its name has none of the endings of a call's sound files and no
  // card goes with it.
  std::ofstream((folder + QStringLiteral("notes.txt")).toStdString()) << "mine";
  QFile notes(folder + QStringLiteral("notes.txt"));
  ASSERT_TRUE(notes.open(QIODevice::ReadWrite));
  ASSERT_TRUE(notes.setFileTime(now.addDays(-400), QFileDevice::FileModificationTime));
  notes.close();
  std::ofstream((folder + QStringLiteral("broken.json")).toStdString()) << "{ not json";
  // A transcript goes only along with its card. "old.vtt" has one and is trashed, while this file
  // lies beside sound files without a card and has to stay.
  std::ofstream((folder + QStringLiteral("loose old.vtt")).toStdString()) << "WEBVTT";  // the person's own

  // Only the mic file of the running call is named, yet the card, the other side and the
  // transcript have to stay too: one file in use protects the whole call.
  const KeepingResult result = TrashOldCalls(folder, 30, now, {folder + QStringLiteral("running-mic.ogg")}, kGoOn);
  EXPECT_TRUE(result.failed.isEmpty()) << result.failed.join(u'\n').toStdString();
  // Two calls with a card, 6 files each, and the loose one with its 3 sound files make 15. The
  // names below are samples; this count catches any further file that was taken.
  EXPECT_EQ(result.trashed.size(), 6 + 6 + 3);
  for (const char* gone : {"old.json", "old-mic.ogg", "old-rec.ogg", "old-call.ogg", "old-transcript.txt", "old.vtt",
                           "2026-01/old in a sub-folder.json", "2026-01/old in a sub-folder.vtt",
                           "2026-01/old in a sub-folder-rec.ogg", "loose old-mic.ogg", "loose old-call.ogg"})
    EXPECT_FALSE(Exists(QString::fromUtf8(gone))) << gone;
  for (const char* kept : {"recent.json", "recent-mic.ogg", "starred.json", "starred-rec.ogg", "loose recent-mic.ogg",
                           "running.json", "running-rec.ogg", "running.vtt", "notes.txt", "broken.json",
                           "loose old.vtt", "recent-transcript.txt"})
    EXPECT_TRUE(Exists(QString::fromUtf8(kept))) << kept;
  // In the trash, where the desktop's file manager restores them from.
  EXPECT_TRUE(QFile::exists(QString::fromUtf8(data_) + QStringLiteral("/Trash/files/old-mic.ogg")));
  // A trashed file has two parts, the file itself under files/ and a .trashinfo with its former
  // path under info/. Without the second it could not be restored to its place.
  EXPECT_TRUE(QFile::exists(QString::fromUtf8(data_) + QStringLiteral("/Trash/info/old-mic.ogg.trashinfo")));
  // Not in the working folder, where Qt puts them when the data folder is missing (as it was here).
  EXPECT_FALSE(QFile::exists(QStringLiteral("info/old-mic.ogg.trashinfo")));
  EXPECT_FALSE(QFile::exists(QStringLiteral("files/old-mic.ogg")));
}

// 0 switches keeping off. Taken as an ordinary number of days it would put the limit at this
// moment, and every finished call would be old.
TEST_F(KeepingTest, NoDaysKeepsEverything) {
  MakeCall(QStringLiteral("old"), now.addDays(-3000), 3000);
  EXPECT_TRUE(TrashOldCalls(folder, 0, now, {}, kGoOn).trashed.isEmpty());
  EXPECT_TRUE(Exists(QStringLiteral("old-mic.ogg")));
}

// What the folder holds besides the recorder's calls, and settings edited by hand: nothing that is not a
// call's is trashed, no link is followed, and a number of days beyond the dialog's range keeps recent calls.
struct HostileKeepingCase {
  // Also the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Goes to TrashOldCalls as it stands, without the limits that KeepingDays applies to the
  // setting. With 2000000000 a call of three days has to stay, and with -5 even one of 400 days.
  int days;
  // Lays the folder's contents; `outside` is a folder beside it.
  std::function<void(KeepingTest& test, const QString& outside)> lay;
  std::vector<const char*> kept;  // below the folder; all of `outside` is always kept
  // Must be complete: its size is also the exact number of files the run may report as trashed.
  std::vector<const char*> gone;
};
// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const HostileKeepingCase& c, std::ostream* out) { *out << c.name; }

// KeepingTest is a testing::Test already, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HostileKeeping : public KeepingTest, public testing::WithParamInterface<HostileKeepingCase> {};

TEST_P(HostileKeeping, TouchesOnlyTheRecordersOwnFiles) {
  // Beside calls/, so that "../outside/" in a card really leads here from the folder.
  const QString outside = directory.path() + QStringLiteral("/outside/");
  QDir().mkpath(outside);
  GetParam().lay(*this, outside);
  // Name and content of each file before the run. Comparing the two maps at the end shows a file
  // that was removed, added or changed.
  std::map<QString, QByteArray> outsideBefore;
  for (const QString& name : QDir(outside).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
    QFile file(outside + name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    outsideBefore[name] = file.readAll();
  }

  const KeepingResult result = TrashOldCalls(folder, GetParam().days, now, {}, kGoOn);
  // A link counts as kept even when its target is gone; the comparison of the outside folder
  // notices a lost target.
  for (const char* kept : GetParam().kept)
    EXPECT_TRUE(QFileInfo(folder + QString::fromUtf8(kept)).exists() || QFileInfo(folder + QString::fromUtf8(kept)).isSymLink()) << kept;
  for (const char* gone : GetParam().gone) EXPECT_FALSE(Exists(QString::fromUtf8(gone))) << gone;
  EXPECT_EQ(result.trashed.size(), qsizetype(GetParam().gone.size())) << result.trashed.join(u'\n').toStdString();
  std::map<QString, QByteArray> outsideAfter;
  for (const QString& name : QDir(outside).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
    QFile file(outside + name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    outsideAfter[name] = file.readAll();
  }
  EXPECT_EQ(outsideAfter, outsideBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, HostileKeeping,
    testing::Values(
        HostileKeepingCase{"JsonThatIsNoCard", 30,
                           [](KeepingTest& test, const QString&) {
                             // The start is old, but there is neither a format nor a list of
                             // files, so this is not a card.
                             test.Lay(test.folder + "notes.json", "{\"start\": " + test.OldStart() + "}", 400);
                             // Has a format, but a text instead of a number. Were it taken for a
                             // card, config.json would be trashed.
                             test.Lay(test.folder + "sub/config.json", "{\"start\": " + test.OldStart() + ", \"format\": \"x\"}", 400);
                             test.Lay(test.folder + "sub/config.txt", "mine", 400);
                           },
                           {"notes.json", "sub/config.json", "sub/config.txt"}, {}},
        HostileKeepingCase{"LinksNamedLikeRecordings", 30,
                           [](KeepingTest& test, const QString& outside) {
                             // The target is old as well, so neither the link's name nor the age
                             // behind it may lead to its removal.
                             test.Lay(outside + "precious.ogg", "outside", 400);
                             ::symlink(QFile::encodeName(outside + "precious.ogg").constData(),
                                       QFile::encodeName(test.folder + "old-mic.ogg").constData());
                             ::symlink(QFile::encodeName(outside + "precious.ogg").constData(),
                                       QFile::encodeName(test.folder + "old.json").constData());
                           },
                           {"old-mic.ogg", "old.json"}, {}},
        HostileKeepingCase{"ALinkedSubFolderOfOldCalls", 30,
                           [](KeepingTest& test, const QString& outside) {
                             // Behind the link lies a complete old call with a valid card. A run
                             // that went into linked sub-folders would trash both files.
                             test.Lay(outside + "old-mic.ogg", "outside", 400);
                             test.Lay(outside + "old.json", "{\"format\": 1, \"files\": {}, \"start\": " + test.OldStart() + "}", 400);
                             ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(test.folder + "linked").constData());
                           },
                           {"linked"}, {}},
        HostileKeepingCase{"ACardNamingFilesOutsideItsFolder", 30,
                           [](KeepingTest& test, const QString& outside) {
                             test.Lay(outside + "secret-mic.ogg", "outside", 400);
                             // The card itself is valid and old, so it goes, and the count must be
                             // 1. The file it names by an absolute path and by "../" must stay.
                             test.Lay(test.folder + "old.json",
                                      "{\"format\": 1, \"start\": " + test.OldStart() + ", \"files\": {\"mic\": \"" +
                                          QFile::encodeName(outside) + "secret-mic.ogg\", \"rec\": \"../outside/secret-mic.ogg\"}}",
                                      400);
                           },
                           {}, {"old.json"}},
        HostileKeepingCase{"DaysFarBeyondTheDialogsRange", 2000000000,
                           [](KeepingTest& test, const QString&) { test.MakeCall("three days old", test.now.addDays(-3), 3); },
                           {"three days old.json", "three days old-mic.ogg"}, {}},
        HostileKeepingCase{"NegativeDays", -5,
                           [](KeepingTest& test, const QString&) { test.MakeCall("old", test.now.addDays(-400), 400); },
                           {"old.json", "old-mic.ogg"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeepingDaysSetting, IsReadWithinTheDialogsRange) {
  QTemporaryDir directory;
  AppSettings settings(directory.filePath(QStringLiteral("talvanne.conf")), nullptr);
  for (const auto& [stored, read] : {std::pair{2000000000, settings::kMostKeepingDays}, std::pair{-5, 0}, std::pair{30, 30}}) {
    // Stored directly, as an edited settings file would have it. On reading, 2000000000 becomes
    // the largest number allowed, -5 becomes 0, which keeps everything, and 30 stays 30.
    settings.setValue(settings::keepingDays, stored);
    EXPECT_EQ(KeepingDays(settings), read) << stored;
  }
}

}  // namespace

// At start the library moves the old calls of its folder to the trash and logs it; a change of the
// setting runs it again.
#include "library_fixture.h"

namespace {

TEST_F(LibraryFixture, KeepingDaysRunAtStartAndWhenChanged) {
  QTemporaryDir trash;
  const QByteArray data = trash.path().toUtf8();
  // Must stand before Start(), as the library trashes old calls at once. It takes the place of the
  // XDG_DATA_HOME that the fixture's PrivateHome has set.
  ScopedEnvironment trashHome("XDG_DATA_HOME", &data);
  const QString folder = QString::fromStdString(harness.DataDir());
  QDir().mkpath(folder);
  const QDateTime now = QDateTime::currentDateTime();
  // Each call here is a card and one mic file, hence the "2 files" in both log lines.
  auto makeCall = [&](const QString& name, int ageDays) {
    QJsonObject card{{"format", 1}, {"files", QJsonObject{{"mic", name + "-mic.ogg"}}}};
    card[QStringLiteral("start")] = CardTime(now.addDays(-ageDays));
    ASSERT_EQ(WriteCard(folder + name + QStringLiteral(".json"), card), QString());
    std::ofstream((folder + name + QStringLiteral("-mic.ogg")).toStdString()) << "sound";
  };
  makeCall(QStringLiteral("a"), 40);
  makeCall(QStringLiteral("b"), 10);
  // Set before Start() so that the first run already uses it: "a" with 40 days is too old, "b"
  // with 10 is not.
  settings.setValue(settings::keepingDays, 30);
  Start();
  // The run reports through the log while events are pumped, so the files may be looked at only
  // after this line has appeared.
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Keeping days: 2 files of calls older than 30 days") == 1; }, kGenerous));
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("a.json")));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("b-mic.ogg")));
  // Now the 10 days of "b" are too many. "a" is gone already, so it is 2 files again, and only the
  // number of days tells this log line from the first.
  settings.setValue(settings::keepingDays, 5);
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Keeping days: 2 files of calls older than 5 days") == 1; }, kGenerous));
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("b-mic.ogg")));
}

}  // namespace
