// The transcripts' part of the settings dialog with the real transcriber: the settings shown and written
// back, the model's download with its progress and its cancelling, and the engine missing said with the
// command that installs it.
#include "transcripts/transcripts_settings.h"

#include "settings/settings.h"
#include "support/phonesim_process.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace transcripts {
namespace {

// Drives the transcripts' settings widget as a user would, with the real transcriber behind its
// download button. Each test fills settings_, builds a TranscriptsSettings from it and then reads
// or changes its fields; save writes them back. Downloads end through the event loop, so the tests
// wait with pumpUntil until the button no longer says "Cancel". The engine's home comes from an
// environment variable that UseHome sets, and this has to happen before the click that starts a
// download.
const QString kHome = QStringLiteral(TALVANNE_BIN_DIR "/../transcriber");

class TranscriptsSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The settings live in a file inside dir_, so the user's own are not touched. dir_ is declared
    // before settings_ and therefore outlives it.
    settings_ = std::make_unique<AppSettings>(dir_.filePath("talvanne.conf"), nullptr);
  }
  // The variable belongs to the whole process and would otherwise reach the next test. TearDown
  // also runs after a failed ASSERT.
  void TearDown() override { qunsetenv("TALVANNE_TRANSCRIBER_HOME"); }

  void UseHome(const QString& home) { qputenv("TALVANNE_TRANSCRIBER_HOME", QFile::encodeName(home)); }
  // The button's text is the visible state: it reads "Cancel" as long as a download runs.
  bool Downloading(const TranscriptsSettings& section) { return section.download()->text() == "Cancel"; }

  QTemporaryDir dir_;
  std::unique_ptr<AppSettings> settings_;
};

TEST_F(TranscriptsSettingsTest, ShowsTheSettingsAndWritesThemBack) {
  settings_->setValue(settings::transcriptsModel, QStringLiteral("/models/my whisper"));
  settings_->setValue(settings::transcriptsLanguage, QStringLiteral("sv"));
  // Built after the values are set, so that it has them to show.
  TranscriptsSettings section(*settings_);
  EXPECT_FALSE(section.enabled()->isChecked());
  EXPECT_EQ(section.model()->currentText(), "/models/my whisper");
  EXPECT_EQ(section.language()->currentText(), "sv");
  EXPECT_EQ(section.yourName()->text(), "You");
  EXPECT_TRUE(section.status()->text().contains("tools/install-transcripts.sh"));

  section.enabled()->setChecked(true);
  section.model()->setCurrentText("small");
  // The entry for detection is found by its empty data, not by its wording; it is saved as an
  // empty value.
  section.language()->setCurrentIndex(section.language()->findData(QString()));  // detect
  section.yourName()->setText(" Mira ");
  section.save();
  EXPECT_TRUE(settings_->value(settings::transcriptsEnabled));
  EXPECT_EQ(settings_->value(settings::transcriptsModel), "small");
  EXPECT_EQ(settings_->value(settings::transcriptsLanguage), "");
  // The name was typed as " Mira " and is stored without the spaces around it.
  EXPECT_EQ(settings_->value(settings::transcriptsYourName), "Mira");
  section.language()->setCurrentText("cy");  // a code the list does not hold
  section.save();
  EXPECT_EQ(settings_->value(settings::transcriptsLanguage), "cy");
}

TEST_F(TranscriptsSettingsTest, WithoutTheEngineSaysHowToInstallIt) {
  // A path inside dir_ that nobody creates, so there is no engine to be found.
  UseHome(dir_.filePath("nothing installed"));
  TranscriptsSettings section(*settings_);
  section.download()->click();
  ASSERT_TRUE(pumpUntil([&] { return !Downloading(section); }));
  EXPECT_EQ(section.status()->text(), "The speech engine is not installed: tools/install-transcripts.sh installs it.");
  EXPECT_FALSE(section.progress()->isVisible());
}

// A model not fetched yet (the engine's venv, but no models): its download shows bytes of the total and
// stops at once when cancelled; a model that is there already is said to be.
TEST_F(TranscriptsSettingsTest, DownloadShowsItsProgressAndCanBeCancelled) {
  if (!QFile::exists(kHome + "/venv/bin/python"))
    FAIL() << "the speech engine is not installed: run tools/install-transcripts.sh --home build/transcriber --model tiny";
  const QString home = dir_.filePath("home");
  ASSERT_TRUE(QDir().mkpath(home + "/models"));
  ASSERT_TRUE(QFile::link(QDir(kHome).absoluteFilePath("venv"), home + "/venv"));
  UseHome(home);
  TranscriptsSettings section(*settings_);
  // isVisible is true only for a child of a shown widget, so the check of the progress bar below
  // needs this.
  section.show();
  section.model()->setCurrentText("base");
  section.download()->click();
  ASSERT_TRUE(Downloading(section));
  // Also stops waiting when the download ends early, so a failure shows at once with its status
  // text instead of after 60 s; the next check tells the two outcomes apart.
  ASSERT_TRUE(pumpUntil([&] { return section.progress()->value() > 0 || !Downloading(section); }, 60000))
      << section.status()->text().toStdString();
  ASSERT_TRUE(Downloading(section)) << section.status()->text().toStdString();
  EXPECT_TRUE(section.progress()->isVisible());
  // Value below maximum: the download is still under way when it is cancelled.
  EXPECT_GT(section.progress()->maximum(), section.progress()->value());
  EXPECT_TRUE(section.status()->text().contains(" of ")) << section.status()->text().toStdString();
  section.download()->click();
  ASSERT_TRUE(pumpUntil([&] { return !Downloading(section); }, 5000));
  EXPECT_EQ(section.status()->text(), "Download cancelled; it goes on from there the next time.");
  EXPECT_FALSE(section.progress()->isVisible());

  // The same widget gets another home, so the variable has to count anew for the next download.
  UseHome(kHome);
  section.model()->setCurrentText("tiny");
  section.download()->click();
  ASSERT_TRUE(pumpUntil([&] { return !Downloading(section); }, 60000));
  EXPECT_EQ(section.status()->text(), "The model tiny is there.");
}

}  // namespace
}  // namespace transcripts
