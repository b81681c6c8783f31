// Settings: the defaults are the designed behaviour; the chosen folder and the default mode at start,
// with the command line's mode winning and what cannot be used falling back to the designed one.

#include "qstring_print.h"
#include "window_harness.h"

#include "settings/settings.h"
#include "support/private_bus.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path lies in a fresh temporary folder where nothing has been written, so the values read
// here are the settings' own defaults, whatever the user running the tests has configured.
TEST(SettingsTest, WithoutAFileEverySettingIsTheDesignedBehaviour) {
  QTemporaryDir directory;
  const AppSettings settings(directory.filePath(QStringLiteral("talvanne.conf")), nullptr);
  EXPECT_EQ(settings.value(settings::recordingsFolder), QString());  // files/ beside the program
  EXPECT_EQ(settings.value(settings::defaultMode), QStringLiteral("ogg"));
  EXPECT_EQ(settings.value(settings::namePattern), QString());  // the designed names
  EXPECT_FALSE(settings.value(settings::wholeCallFile));
  EXPECT_EQ(settings.value(settings::keepingDays), 0);
  EXPECT_EQ(settings.value(settings::commandAfterRecording), QString());
  EXPECT_TRUE(settings.value(settings::notices));
  EXPECT_FALSE(settings.value(settings::startAtLogin));
  EXPECT_FALSE(settings.value(settings::keepRunning));
}

TEST(SettingsTest, TheFileIsInTheConfigurationFolderAndKeepsItsValues) {
  QTemporaryDir directory;
  const QByteArray home = directory.path().toUtf8();
  // Has to be in place before an AppSettings is made without a path, because the expected file
  // name is built from this variable; it also keeps the test's writes in the temporary folder.
  ScopedEnvironment config("XDG_CONFIG_HOME", &home);
  {
    // The writing object is gone before the second one is made, so the values have to outlive the
    // object that set them.
    AppSettings settings;
    EXPECT_EQ(settings.fileName(), directory.path() + QStringLiteral("/talvanne/talvanne.conf"));
    settings.setValue(settings::keepingDays, 30);
    settings.setValue(settings::namePattern, QStringLiteral("{partner}/{id}"));
  }
  const AppSettings again;
  EXPECT_EQ(again.value(settings::keepingDays), 30);
  EXPECT_EQ(again.value(settings::namePattern), QStringLiteral("{partner}/{id}"));
  const QByteArray relative("relative/path");
  // A relative XDG_CONFIG_HOME counts as unset, so the name falls back to .config in the home
  // folder.
  ScopedEnvironment notAbsolute("XDG_CONFIG_HOME", &relative);
  EXPECT_EQ(AppSettings().fileName(), QDir::homePath() + QStringLiteral("/.config/talvanne/talvanne.conf"));
}

// What the process writes to its standard error while it lives.
class CapturedStandardError {
 public:
  // Redirects descriptor 2 itself, not just a C++ stream, so output through stdio and from child
  // processes that inherit the descriptor is caught too. The duplicate in saved_ is the way back
  // to the real standard error.
  CapturedStandardError() : saved_(::dup(2)) {
    // Text buffered before the capture goes to the real standard error, not into the file.
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStandardError() {
    Restore();
    ::unlink(file_.c_str());
  }
  // Ends the capture before reading, so later output is not included; a second call reads the same
  // file again.
  std::string Text() {
    Restore();
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Runs from both Text() and the destructor; saved_ at -1 marks the work as done, so the second
  // run does nothing.
  void Restore() {
    if (saved_ < 0) return;
    // Must come before descriptor 2 is switched back, or buffered text would miss the file and
    // appear on the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // The process id keeps test processes running side by side apart. Within one process the name is
  // the same each time, so two captures must not overlap.
  std::string file_ = QDir::tempPath().toStdString() + "/talvanne-stderr-" + std::to_string(::getpid());
  int saved_;
};

// Unused text fields are "" and not null: the test dereferences folder, logPart and stderrPart to
// see whether they are empty.
struct StartCase {
  const char* name;
  QStringList arguments;
  const char* defaultMode;
  const char* folder;  // below the test's directory; "" none chosen; starting with '/' as it is
  const char* expectedMode;
  bool chosenFolderUsed;
  const char* logPart;     // a line of the log containing it; "" none expected beyond the designed ones
  const char* stderrPart;  // "" nothing on standard error
};
// GoogleTest finds this by argument type and names the case in its messages instead of dumping the
// struct's bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartTest : public testing::TestWithParam<StartCase> {
 protected:
  // Declared before the harness, so the bus is up before the harness is built and goes away after
  // it.
  PrivateBus bus;
  WindowHarness harness;
};

TEST_P(StartTest, FolderAndMode) {
  const StartCase& c = GetParam();
  const std::string base = harness.directory.path().toStdString();
  // A plain file where a folder would be needed: "a file/calls" then fails with "Not a directory".
  std::ofstream(base + "/a file") << "in the way";
  // "/proc/talvanne-calls" stays as it is, "calls/2026" becomes a path below the test's directory,
  // and "" stays empty.
  const std::string folder = *c.folder == '/' ? c.folder : *c.folder ? base + "/" + c.folder : "";
  std::string errors;
  {
    // Only the start is captured; the text is copied out before the block ends, and the window
    // lives on for the checks below.
    CapturedStandardError captured;
    harness.Start(c.arguments, WindowHarness::RealClient(), [&](TStartOptions& options) {
      options.dataDir = QString::fromStdString(folder);
      options.defaultMode = QString::fromLatin1(c.defaultMode);
    });
    errors = captured.Text();
  }
  TfmTalvanne& window = *harness.window;
  EXPECT_STREQ(RecordingModes[window.Mode()].Extension, c.expectedMode);
  EXPECT_EQ(harness.LogLinesContaining(std::string("Recording Mode: ") + c.expectedMode), 1);
  // The window reports its folder with a closing slash, which the chosen folder lacks:
  // "calls/2026" is expected back as "calls/2026/" below the base.
  const std::string expectedDir = c.chosenFolderUsed ? folder + "/" : harness.DataDir();
  EXPECT_EQ(window.DataDir(), expectedDir);
  EXPECT_EQ(harness.LogLinesContaining("Data Directory: " + expectedDir), 1);
  struct stat status {};
  ASSERT_EQ(::stat(expectedDir.c_str(), &status), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone, for a
  // chosen folder and the designed one alike.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  if (*c.logPart) {
    EXPECT_EQ(harness.LogLinesContaining(c.logPart), 1) << harness.LogLines().front();
  }
  if (*c.stderrPart) {
    EXPECT_NE(errors.find(c.stderrPart), std::string::npos) << errors;
  } else {
    // Looks only for "Unknown", so unrelated messages on standard error do not fail a case.
    EXPECT_EQ(errors.find("Unknown"), std::string::npos) << errors;
  }
}

// A mode that cannot be used on the command line does not give way to the default mode: "flac"
// with a default of "mp3" records as ogg. The case names become part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Start, StartTest,
    testing::Values(
        StartCase{"Designed", {}, "", "", "ogg", false, "", ""},
        StartCase{"DefaultMode", {}, "mp3", "", "mp3", false, "", ""},
        StartCase{"DefaultModeAnyCase", {}, "MP3", "", "mp3", false, "", ""},
        StartCase{"CommandLineWins", {"ogg"}, "mp3", "", "ogg", false, "", ""},
        StartCase{"CommandLineWinsOverOgg", {"mp3"}, "ogg", "", "mp3", false, "", ""},
        StartCase{"UnknownArgumentMeansOgg", {"flac"}, "mp3", "", "ogg", false, "",
                  "Unknown recording mode \"flac\" (known: mp3, ogg): recording as ogg."},
        StartCase{"UnknownDefaultMeansOgg", {}, "wav", "", "ogg", false, "Unknown default recording mode \"wav\"",
                  "Unknown default recording mode \"wav\""},
        StartCase{"ChosenFolderIsMade", {}, "", "calls/2026", "ogg", true, "", ""},
        StartCase{"FolderBelowAFile", {}, "", "a file/calls", "ogg", false,
                  "cannot be made or written: Not a directory. The recordings go to ", ""},
        StartCase{"FolderThatCannotBeMade", {}, "", "/proc/talvanne-calls", "ogg", false, "cannot be made or written", ""},
        // The line names why the first folder could not be made, not what a look at the last one said.
        StartCase{"FolderWhoseParentCannotBeMade", {}, "", "/sys/kernel/talvanne-calls/mine", "ogg", false,
                  "cannot be made or written: Operation not permitted. The recordings go to ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(StartFolderTest, AFolderWithoutAPathIsInTheHomeFolder) {
  PrivateBus bus;
  for (const char* chosen : {"~/calls/mine", "calls/mine", "~"}) {
    SCOPED_TRACE(chosen);
    WindowHarness harness;
    const QByteArray home = harness.directory.path().toUtf8();
    // Set before the start, so that folders made in the home folder land in the harness's
    // temporary directory.
    ScopedEnvironment homeFolder("HOME", &home);
    harness.Start({}, WindowHarness::RealClient(), [&](TStartOptions& options) { options.dataDir = QString::fromUtf8(chosen); });
    // "~/calls/mine" and "calls/mine" both lead to calls/mine/ in the home folder, not below the
    // working directory; "~" alone is the home folder itself.
    const std::string expected = home.toStdString() + (std::string(chosen) == "~" ? "/" : "/calls/mine/");
    EXPECT_EQ(harness.window->DataDir(), expected);
  }
}

}  // namespace

#include "library_fixture.h"
#include "library/settings_dialog.h"

#include <QApplication>

namespace {

// One dialog however often it is asked for; it never keeps the recorder running once its window closed.
TEST_F(LibraryFixture, TheSettingsDialogIsOneAndEndsWithTheRecorder) {
  Start();
  library->openSettings();
  library->openSettings();
  auto dialogs = [] {
    int count = 0;
    // The condition adds 1 for a visible settings dialog and 0 for other top-level widgets, hidden
    // dialogs included.
    for (QWidget* widget : QApplication::topLevelWidgets()) count += qobject_cast<SettingsDialog*>(widget) && widget->isVisible();
    return count;
  };
  EXPECT_EQ(dialogs(), 1);
  // A QPointer turns null when its object is destroyed, so the last check can ask about the dialog
  // without touching freed memory.
  QPointer<SettingsDialog> dialog;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<SettingsDialog*>(widget)) dialog = found;
  ASSERT_TRUE(dialog);
  // Qt leaves windows without this attribute out of account when it decides whether the last one
  // has closed.
  EXPECT_FALSE(dialog->testAttribute(Qt::WA_QuitOnClose)) << "an open dialog would keep the recorder running";
  harness.window.reset();
  // The test runs no event loop after the reset, so the dialog must already be gone when the
  // window's destruction returns.
  EXPECT_TRUE(dialog.isNull());
}

}  // namespace
