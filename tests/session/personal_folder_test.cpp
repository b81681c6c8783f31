// A packaged install's recordings folder: "Calls" in the music folder that the desktop's user-dirs.dirs
// names, else in the home folder, as `$(xdg-user-dir MUSIC)/Calls` gives.
#include "settings/personal_folder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct FolderCase {
  const char* name;
  const char* userDirs;  // nullptr: no user-dirs.dirs at all
  const char* folder;    // "~" stands for the home folder
};
void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class PersonalFolderTable : public testing::TestWithParam<FolderCase> {};

TEST_P(PersonalFolderTable, IsCallsInTheMusicFolderTheFileNamesElseInTheHomeFolder) {
  const FolderCase& c = GetParam();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  if (c.userDirs) {
    ASSERT_TRUE(QDir(home.path()).mkpath(".config"));
    QFile file(home.filePath(".config/user-dirs.dirs"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.userDirs);
  }
  const QString expected = QString::fromUtf8(c.folder).replace(u'~', home.path());
  EXPECT_EQ(PersonalRecordingsFolder(home.path(), QString()).toStdString(), expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    UserDirs, PersonalFolderTable,
    testing::Values(
        FolderCase{"NoFile", nullptr, "~/Calls"},
        // As xdg-user-dirs-update writes it, in a German session, between the other folders.
        FolderCase{"TheDesktopsOwnName",
                   "# This file is written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n  XDG_MUSIC_DIR=\"$HOME/Musik/\"  \nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
                   "~/Musik/Calls"},
        FolderCase{"AnAbsoluteFolder", "XDG_MUSIC_DIR=\"/srv/audio\"\n", "/srv/audio/Calls"},
        FolderCase{"WithoutQuotesAsTheShellReadsIt", "XDG_MUSIC_DIR=$HOME/Music\n", "~/Music/Calls"},
        FolderCase{"TheLaterLineWins", "XDG_MUSIC_DIR=\"$HOME/Old\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "~/Music/Calls"},
        // The home folder itself turns the music folder off.
        FolderCase{"TurnedOff", "XDG_MUSIC_DIR=\"$HOME/\"\n", "~/Calls"},
        // Neither "$HOME/…" nor absolute: not a folder the file may name.
        FolderCase{"RelativeIsIgnored", "XDG_MUSIC_DIR=\"Music\"\n", "~/Calls"},
        FolderCase{"AnotherVariableThatStartsAlike", "XDG_MUSIC_DIRS=\"$HOME/Music\"\n# XDG_MUSIC_DIR=\"$HOME/M\"\n",
                   "~/Calls"}));

// XDG_CONFIG_HOME, where set to an absolute folder, holds the file; a relative one does not count.
TEST(PersonalFolder, TheFileIsReadFromTheConfigFolder) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_TRUE(QDir(home.path()).mkpath("elsewhere"));
  QFile file(home.filePath("elsewhere/user-dirs.dirs"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
  file.close();
  EXPECT_EQ(PersonalRecordingsFolder(home.path(), home.filePath("elsewhere")), home.filePath("Tunes/Calls"));
  EXPECT_EQ(PersonalRecordingsFolder(home.path(), QStringLiteral("elsewhere")), home.filePath("Calls"));
}

}  // namespace
