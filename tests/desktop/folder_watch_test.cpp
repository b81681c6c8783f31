// The watch that wakes the recorder when its recordings folder may have become writable or not, on a real
// folder with real inotify and a real bind mount (the tests run as root): each change that can make the
// folder unwritable is seen within a second, and a recording's own writes into the folder are not.
#include "readiness/folder_watch.h"
#include "support/phonesim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ChangeCase {
  const char* name;
  std::function<void(const QString& folder)> change;
  bool folderExists = true;  // whether the folder is there before the change
};
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class FolderWatchChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(FolderWatchChange, IsSeenWithinASecond) {
  QTemporaryDir home;
  const QString folder = home.filePath("calls");
  if (GetParam().folderExists) {
    ASSERT_TRUE(QDir().mkpath(folder));
  }
  FolderWatch watch;
  watch.keep(watch.watcher()->watch(QFile::encodeName(folder).toStdString() + "/"));
  QSignalSpy seen(&watch, &FolderWatch::mayHaveChanged);
  GetParam().change(folder);
  EXPECT_TRUE(pumpUntil([&] { return !seen.isEmpty(); }, 1000));
  ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FolderWatchChange,
    testing::Values(
        ChangeCase{"ModeTakenAway", [](const QString& f) { ::chmod(QFile::encodeName(f).constData(), 0500); }},
        ChangeCase{"Removed", [](const QString& f) { QDir(f).removeRecursively(); }},
        ChangeCase{"Renamed", [](const QString& f) { QDir().rename(f, f + "-old"); }},
        ChangeCase{"MadeWhereMissing", [](const QString& f) { QDir().mkpath(f); }, false},
        ChangeCase{"MountedReadOnly",
                   [](const QString& f) {
                     const QByteArray path = QFile::encodeName(f);
                     ASSERT_EQ(::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr), 0);
                     ASSERT_EQ(::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// An encoder writing its file for a minute wakes nothing: only the folder's own changes do.
TEST(FolderWatch, WritesIntoTheFolderAreNotSeen) {
  QTemporaryDir home;
  const QString folder = home.filePath("calls");
  ASSERT_TRUE(QDir().mkpath(folder));
  const int file = ::open(QFile::encodeName(folder + "/call-1-mic.ogg").constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(file, 0);
  FolderWatch watch;
  watch.keep(watch.watcher()->watch(QFile::encodeName(folder).toStdString() + "/"));
  QSignalSpy seen(&watch, &FolderWatch::mayHaveChanged);
  const char block[4096] = {};
  for (int i = 0; i < 50; ++i, RunEventLoopFor(20)) ASSERT_EQ(::write(file, block, sizeof block), ssize_t(sizeof block));
  ::close(file);
  RunEventLoopFor(200);
  EXPECT_TRUE(seen.isEmpty()) << seen.size() << " wake-ups";
}

// A program that changes the folder's mode a thousand times in a row wakes the recorder a few times, not a
// thousand.
TEST(FolderWatch, AFloodOfChangesIsToldAFewTimes) {
  QTemporaryDir home;
  const QString folder = home.filePath("calls");
  ASSERT_TRUE(QDir().mkpath(folder));
  FolderWatch watch;
  watch.keep(watch.watcher()->watch(QFile::encodeName(folder).toStdString() + "/"));
  QSignalSpy seen(&watch, &FolderWatch::mayHaveChanged);
  const QByteArray path = QFile::encodeName(folder);
  QElapsedTimer flood;
  flood.start();
  for (int i = 0; i < 1000; ++i) {
    ::chmod(path.constData(), i % 2 ? 0700 : 0500);
    if (i % 50 == 0) RunEventLoopFor(5);
  }
  const qint64 floodMs = flood.elapsed();
  RunEventLoopFor(FolderWatch::CoalesceMs * 2);
  EXPECT_GE(seen.size(), 1) << "the change was not told";
  EXPECT_LE(seen.size(), floodMs / FolderWatch::CoalesceMs + 2) << "told for every change";
}

// Kept watches are only those of the folder last checked: a folder left behind wakes nothing.
TEST(FolderWatch, AFolderNoLongerCheckedIsNoLongerWatched) {
  QTemporaryDir home;
  const QString before = home.filePath("before/calls");
  const QString after = home.filePath("after/calls");
  ASSERT_TRUE(QDir().mkpath(before) && QDir().mkpath(after));
  FolderWatch watch;
  watch.keep(watch.watcher()->watch(QFile::encodeName(before).toStdString() + "/"));
  watch.keep(watch.watcher()->watch(QFile::encodeName(after).toStdString() + "/"));
  RunEventLoopFor(FolderWatch::CoalesceMs * 2);  // the removed watches' own last events, told
  QSignalSpy seen(&watch, &FolderWatch::mayHaveChanged);
  ::chmod(QFile::encodeName(before).constData(), 0500);
  RunEventLoopFor(FolderWatch::CoalesceMs * 2);
  EXPECT_TRUE(seen.isEmpty()) << "the old folder still wakes it";
  ::chmod(QFile::encodeName(after).constData(), 0500);
  EXPECT_TRUE(pumpUntil([&] { return !seen.isEmpty(); }, 1000)) << "the new folder is not watched";
}

}  // namespace
