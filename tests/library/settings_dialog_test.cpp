// The settings dialog shows every setting as it is in the file and writes back what the person changed,
// only when accepted.

#include "qstring_print.h"

#include "library/settings_dialog.h"
#include "settings/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class SettingsDialogTest : public testing::Test {
 protected:
  QPushButton* Button(SettingsDialog& dialog, QDialogButtonBox::StandardButton which) {
    return dialog.findChild<QDialogButtonBox*>()->button(which);
  }
  void Type(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }

  QTemporaryDir directory;
  AppSettings settings{directory.filePath(QStringLiteral("talvanne.conf")), nullptr};
};

TEST_F(SettingsDialogTest, ShowsTheDefaultsAndWritesWhatWasChanged) {
  SettingsDialog dialog(settings);
  dialog.show();
  EXPECT_EQ(dialog.folder()->text(), QString());
  EXPECT_EQ(dialog.mode()->currentData().toString(), QStringLiteral("ogg"));
  EXPECT_EQ(dialog.namePattern()->text(), QString());
  EXPECT_EQ(dialog.namePattern()->placeholderText(), QStringLiteral("{yyyy}{mm}{dd}{hh}{nn}{ss}-{id}-{side}"));
  EXPECT_TRUE(dialog.notices()->isChecked());
  EXPECT_FALSE(dialog.wholeCall()->isChecked());
  EXPECT_EQ(dialog.keepingDays()->value(), 0);
  EXPECT_EQ(dialog.keepingDays()->text(), QStringLiteral("for good"));
  EXPECT_EQ(dialog.commandAfter()->text(), QString());

  QStringList changed;
  QObject::connect(&settings, &AppSettings::changed, [&](const QString& key) { changed << key; });
  Type(dialog.folder(), directory.filePath(QStringLiteral("calls")));
  dialog.mode()->setFocus();
  QTest::keyClick(dialog.mode(), Qt::Key_Down);
  Type(dialog.namePattern(), QStringLiteral("{yyyy}-{mm}/{partner} {hh}{nn}-{side}"));
  QTest::mouseClick(dialog.notices(), Qt::LeftButton);
  QTest::mouseClick(dialog.wholeCall(), Qt::LeftButton);
  dialog.keepingDays()->setFocus();
  dialog.keepingDays()->selectAll();
  QTest::keyClicks(dialog.keepingDays(), QStringLiteral("30"));
  Type(dialog.commandAfter(), QStringLiteral("/usr/local/bin/upload --to \"my server\""));
  EXPECT_TRUE(changed.isEmpty()) << "nothing is written before OK";
  QTest::mouseClick(Button(dialog, QDialogButtonBox::Ok), Qt::LeftButton);

  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  const AppSettings written(settings.fileName(), nullptr);
  EXPECT_EQ(written.value(settings::recordingsFolder), directory.filePath(QStringLiteral("calls")));
  EXPECT_EQ(written.value(settings::defaultMode), QStringLiteral("mp3"));
  EXPECT_EQ(written.value(settings::namePattern), QStringLiteral("{yyyy}-{mm}/{partner} {hh}{nn}-{side}"));
  EXPECT_FALSE(written.value(settings::notices));
  EXPECT_TRUE(written.value(settings::wholeCallFile));
  EXPECT_EQ(written.value(settings::keepingDays), 30);
  EXPECT_EQ(written.value(settings::commandAfterRecording), QStringLiteral("/usr/local/bin/upload --to \"my server\""));
  EXPECT_TRUE(changed.contains(QLatin1String(settings::keepingDays.key)));

  // Shown again, it has the new values; cancelled, it writes nothing.
  SettingsDialog again(settings);
  again.show();
  EXPECT_EQ(again.mode()->currentData().toString(), QStringLiteral("mp3"));
  EXPECT_EQ(again.keepingDays()->value(), 30);
  Type(again.commandAfter(), QStringLiteral("rm -rf /"));
  QTest::mouseClick(Button(again, QDialogButtonBox::Cancel), Qt::LeftButton);
  EXPECT_EQ(AppSettings(settings.fileName(), nullptr).value(settings::commandAfterRecording),
            QStringLiteral("/usr/local/bin/upload --to \"my server\""));
}

}  // namespace
