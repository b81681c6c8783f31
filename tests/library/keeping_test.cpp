// Keeping days with calls of made-up ages: old ones go to the trash whole, starred, recent and running
// ones stay, and files that are not a call's are never touched.

#include "qstring_print.h"
#include "window_harness.h"

#include "library/call_card.h"
#include "library/keeping.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace {

const std::atomic<bool> kGoOn{false};

class KeepingTest : public testing::Test {
 protected:
  KeepingTest() : data_(directory.path().toUtf8() + "/data"), trashHome_("XDG_DATA_HOME", &data_) {
    folder = directory.path() + QStringLiteral("/calls/");
    QDir().mkpath(folder + QStringLiteral("2026-01"));
  }

  // A call's files and, where `start` is valid, its card; the files' last change `filesAge` days ago.
  void MakeCall(const QString& name, const QDateTime& start, int filesAgeDays, bool starred = false) {
    for (const char* side : {"-mic.ogg", "-rec.ogg", "-call.ogg"}) {
      const QString path = folder + name + QLatin1String(side);
      std::ofstream(path.toStdString()) << "sound";
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(now.addDays(-filesAgeDays), QFileDevice::FileModificationTime));
    }
    if (!start.isValid()) return;
    for (const char* transcript : {"-transcript.txt", ".vtt"})
      std::ofstream((folder + name + QLatin1String(transcript)).toStdString()) << "words";
    QJsonObject card;
    card[QStringLiteral("start")] = CardTime(start);
    card[QStringLiteral("starred")] = starred;
    ASSERT_EQ(WriteCard(folder + name + QStringLiteral(".json"), card), QString());
  }

  bool Exists(const QString& name) const { return QFile::exists(folder + name); }

  QTemporaryDir directory;
  QByteArray data_;
  ScopedEnvironment trashHome_;  // the trash in the test's own XDG_DATA_HOME
  QString folder;
  const QDateTime now = QDateTime::currentDateTime();
};

TEST_F(KeepingTest, OldCallsGoToTheTrashWhole) {
  MakeCall(QStringLiteral("old"), now.addDays(-31), 0);                     // the card's start counts
  MakeCall(QStringLiteral("2026-01/old in a sub-folder"), now.addDays(-40), 0);
  MakeCall(QStringLiteral("recent"), now.addDays(-29), 60);                 // not the files' age
  MakeCall(QStringLiteral("starred"), now.addDays(-90), 90, true);
  MakeCall(QStringLiteral("loose old"), QDateTime(), 45);                   // no card: the files' age
  MakeCall(QStringLiteral("loose recent"), QDateTime(), 2);
  MakeCall(QStringLiteral("running"), now.addDays(-50), 50);
  std::ofstream((folder + QStringLiteral("notes.txt")).toStdString()) << "mine";
  QFile notes(folder + QStringLiteral("notes.txt"));
  ASSERT_TRUE(notes.open(QIODevice::ReadWrite));
  ASSERT_TRUE(notes.setFileTime(now.addDays(-400), QFileDevice::FileModificationTime));
  notes.close();
  std::ofstream((folder + QStringLiteral("broken.json")).toStdString()) << "{ not json";
  std::ofstream((folder + QStringLiteral("loose old.vtt")).toStdString()) << "WEBVTT";  // the person's own

  const KeepingResult result = TrashOldCalls(folder, 30, now, {folder + QStringLiteral("running-mic.ogg")}, kGoOn);
  EXPECT_TRUE(result.failed.isEmpty()) << result.failed.join(u'\n').toStdString();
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
  EXPECT_TRUE(QFile::exists(QString::fromUtf8(data_) + QStringLiteral("/Trash/info/old-mic.ogg.trashinfo")));
  // Not in the working folder, where Qt puts them when the data folder is missing (as it was here).
  EXPECT_FALSE(QFile::exists(QStringLiteral("info/old-mic.ogg.trashinfo")));
  EXPECT_FALSE(QFile::exists(QStringLiteral("files/old-mic.ogg")));
}

TEST_F(KeepingTest, NoDaysKeepsEverything) {
  MakeCall(QStringLiteral("old"), now.addDays(-3000), 3000);
  EXPECT_TRUE(TrashOldCalls(folder, 0, now, {}, kGoOn).trashed.isEmpty());
  EXPECT_TRUE(Exists(QStringLiteral("old-mic.ogg")));
}

}  // namespace

// At start the library moves the old calls of its folder to the trash and logs it; a change of the
// setting runs it again.
#include "library_fixture.h"

namespace {

TEST_F(LibraryFixture, KeepingDaysRunAtStartAndWhenChanged) {
  QTemporaryDir trash;
  const QByteArray data = trash.path().toUtf8();
  ScopedEnvironment trashHome("XDG_DATA_HOME", &data);
  const QString folder = QString::fromStdString(harness.DataDir());
  QDir().mkpath(folder);
  const QDateTime now = QDateTime::currentDateTime();
  auto makeCall = [&](const QString& name, int ageDays) {
    QJsonObject card;
    card[QStringLiteral("start")] = CardTime(now.addDays(-ageDays));
    ASSERT_EQ(WriteCard(folder + name + QStringLiteral(".json"), card), QString());
    std::ofstream((folder + name + QStringLiteral("-mic.ogg")).toStdString()) << "sound";
  };
  makeCall(QStringLiteral("a"), 40);
  makeCall(QStringLiteral("b"), 10);
  settings.setValue(settings::keepingDays, 30);
  Start();
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Keeping days: 2 files of calls older than 30 days") == 1; }, kGenerous));
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("a.json")));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("b-mic.ogg")));
  settings.setValue(settings::keepingDays, 5);
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Keeping days: 2 files of calls older than 5 days") == 1; }, kGenerous));
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("b-mic.ogg")));
}

}  // namespace
