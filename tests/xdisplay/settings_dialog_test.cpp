// The settings dialog as a person uses it on a real X server: it shows the settings file's values, takes
// clicks and typing from outside the process (xdotool, at a person's pace), and writes back what was
// changed only when OK is clicked.

#include "x_server.h"

#include "desktop/allowed_programs.h"
#include "library/settings_dialog.h"
#include "program_decisions.h"
#include "settings/settings.h"
#include "support/phonesim_process.h"

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <utility>

namespace {

QStringList At(const QWidget* widget) {
  const QPoint centre = widget->mapToGlobal(widget->rect().center());
  return {"mousemove", QString::number(centre.x()), QString::number(centre.y())};
}

class SettingsDialogOnXServer : public testing::Test {
 protected:
  void Show(SettingsDialog& dialog) {
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // No window manager here to give the dialog the keyboard when it is clicked: the test does that.
    ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(dialog.winId())}));
  }
  void Click(const QWidget* widget) { ASSERT_TRUE(RunXdotool(At(widget) + QStringList{"click", "1"})); }
  // A click into the field, everything in it selected and typed over, 40 ms between keys.
  void TypeInto(QLineEdit* field, const QString& text) {
    Click(field);
    ASSERT_TRUE(RunXdotool({"key", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(RunXdotool({"type", "--delay", "40", text}));
    ASSERT_TRUE(pumpUntil([&] { return field->text() == text; }, kWaitMs)) << field->text().toStdString();
  }
  QPushButton* Button(SettingsDialog& dialog, QDialogButtonBox::StandardButton which) {
    return dialog.findChild<QDialogButtonBox*>()->button(which);
  }

  QTemporaryDir directory;
  AppSettings settings{directory.filePath(QStringLiteral("talvanne.conf")), nullptr};
};

TEST_F(SettingsDialogOnXServer, ShowsTheDefaultsAndWritesWhatWasChangedOnOk) {
  SettingsDialog dialog(settings);
  Show(dialog);
  EXPECT_EQ(dialog.folder()->text(), QString());
  EXPECT_EQ(dialog.mode()->currentData().toString(), QStringLiteral("ogg"));
  EXPECT_EQ(dialog.namePattern()->text(), QString());
  EXPECT_EQ(dialog.namePattern()->placeholderText(), QStringLiteral("{yyyy}{mm}{dd}{hh}{nn}{ss}-{id}-{side}"));
  EXPECT_TRUE(dialog.notices()->isChecked());
  EXPECT_FALSE(dialog.wholeCall()->isChecked());
  EXPECT_EQ(dialog.keepingDays()->text(), QStringLiteral("for good"));
  EXPECT_EQ(dialog.commandAfter()->text(), QString());
  EXPECT_FALSE(dialog.startAtLogin()->isChecked());
  EXPECT_FALSE(dialog.keepRunning()->isChecked());

  QStringList changed;
  const std::string command = "/usr/local/bin/upload --to \"my server\"";
  bool firstChangeFoundAllWritten = false;  // OK writes the file once, before it tells of any change
  QObject::connect(&settings, &AppSettings::changed, [&](const QString& key) {
    if (changed.isEmpty())
      firstChangeFoundAllWritten = AppSettings(settings.fileName(), nullptr).value(settings::commandAfterRecording).toStdString() == command;
    changed << key;
  });
  const QString folder = directory.filePath(QStringLiteral("calls"));
  TypeInto(dialog.folder(), folder);
  Click(dialog.mode());
  ASSERT_TRUE(RunXdotool({"key", "Down", "Return"}));
  ASSERT_TRUE(pumpUntil([&] { return dialog.mode()->currentData().toString() == QLatin1String("mp3"); }, kWaitMs));
  TypeInto(dialog.namePattern(), QStringLiteral("{yyyy}-{mm}/{partner} {hh}{nn}-{side}"));
  Click(dialog.notices());
  Click(dialog.wholeCall());
  Click(dialog.keepingDays());
  ASSERT_TRUE(RunXdotool({"key", "ctrl+a"}));
  ASSERT_TRUE(RunXdotool({"type", "--delay", "40", "30"}));
  TypeInto(dialog.commandAfter(), QStringLiteral("/usr/local/bin/upload --to \"my server\""));
  Click(dialog.startAtLogin());
  Click(dialog.keepRunning());
  ASSERT_TRUE(pumpUntil([&] { return dialog.startAtLogin()->isChecked() && dialog.keepRunning()->isChecked(); }, kWaitMs));
  ASSERT_TRUE(pumpUntil([&] { return dialog.keepingDays()->value() == 30 && dialog.wholeCall()->isChecked() && !dialog.notices()->isChecked(); }, kWaitMs));
  EXPECT_TRUE(changed.isEmpty()) << "nothing is written before OK";
  Click(Button(dialog, QDialogButtonBox::Ok));
  ASSERT_TRUE(pumpUntil([&] { return !dialog.isVisible(); }, kWaitMs));

  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  const AppSettings written(settings.fileName(), nullptr);
  EXPECT_EQ(written.value(settings::recordingsFolder).toStdString(), folder.toStdString());
  EXPECT_EQ(written.value(settings::defaultMode).toStdString(), "mp3");
  EXPECT_EQ(written.value(settings::namePattern).toStdString(), "{yyyy}-{mm}/{partner} {hh}{nn}-{side}");
  EXPECT_FALSE(written.value(settings::notices));
  EXPECT_TRUE(written.value(settings::wholeCallFile));
  EXPECT_EQ(written.value(settings::keepingDays), 30);
  EXPECT_EQ(written.value(settings::commandAfterRecording).toStdString(), "/usr/local/bin/upload --to \"my server\"");
  EXPECT_TRUE(written.value(settings::startAtLogin));
  EXPECT_TRUE(written.value(settings::keepRunning));
  EXPECT_TRUE(changed.contains(QLatin1String(settings::keepingDays.key)));
  EXPECT_TRUE(firstChangeFoundAllWritten) << "the file was written setting by setting";

  // Shown again it has the new values; cancelled, it writes nothing.
  SettingsDialog again(settings);
  Show(again);
  EXPECT_EQ(again.mode()->currentData().toString(), QStringLiteral("mp3"));
  EXPECT_EQ(again.keepingDays()->value(), 30);
  TypeInto(again.commandAfter(), QStringLiteral("rm -rf /"));
  Click(Button(again, QDialogButtonBox::Cancel));
  ASSERT_TRUE(pumpUntil([&] { return !again.isVisible(); }, kWaitMs));
  EXPECT_EQ(AppSettings(settings.fileName(), nullptr).value(settings::commandAfterRecording).toStdString(),
            "/usr/local/bin/upload --to \"my server\"");
}

// The programs that asked to attach to the desktop bridge: one allowed by hand (where the notice showed no
// actions), one revoked; each click is written to the bridge's file at once, and what the bridge writes
// meanwhile shows.
TEST_F(SettingsDialogOnXServer, AllowsAndRevokesTheProgramsThatAskedForTheCallsAtOnce) {
  const QString path = directory.filePath(QStringLiteral("talvanne/bridge-clients.json"));
  QString error;
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/python3 /opt/grab.py", Decision::Asked, &error));
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/baresip", Decision::Allowed, &error));
  AllowedProgramsBox box(path);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  const auto button = [&](const QString& program) -> QPushButton* {
    for (QPushButton* candidate : box.findChildren<QPushButton*>())
      if (candidate->property("program").toString() == program) return candidate;
    return nullptr;
  };
  const auto decision = [&](const QString& program) { return DecisionFor(ReadProgramDecisions(path), program); };

  ASSERT_TRUE(button("/usr/bin/python3 /opt/grab.py"));
  EXPECT_EQ(button("/usr/bin/python3 /opt/grab.py")->text(), QStringLiteral("Allow"));
  Click(button("/usr/bin/python3 /opt/grab.py"));
  ASSERT_TRUE(pumpUntil([&] { return decision("/usr/bin/python3 /opt/grab.py") == Decision::Allowed; }, kWaitMs));
  ASSERT_TRUE(pumpUntil([&] { return button("/usr/bin/baresip") && button("/usr/bin/baresip")->isVisible(); }, kWaitMs));
  EXPECT_EQ(button("/usr/bin/baresip")->text(), QStringLiteral("Revoke"));
  Click(button("/usr/bin/baresip"));
  ASSERT_TRUE(pumpUntil([&] { return decision("/usr/bin/baresip") == Decision::Denied; }, kWaitMs));
  ASSERT_TRUE(pumpUntil([&] { return button("/usr/bin/baresip") && button("/usr/bin/baresip")->text() == "Allow"; }, kWaitMs));
  EXPECT_EQ(button("/usr/bin/python3 /opt/grab.py")->text(), QStringLiteral("Revoke"));

  // A program the bridge asks about now is listed without reopening.
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/node /srv/bot.js", Decision::Asked, &error));
  EXPECT_TRUE(pumpUntil([&] { return button("/usr/bin/node /srv/bot.js") != nullptr; }, kWaitMs));
}

// "Choose…" opens the folder the recorder records into, while the field is empty or names no folder, and
// the folder the field names otherwise.
TEST_F(SettingsDialogOnXServer, ChooseOpensTheCurrentFolder) {
  const QString recording = directory.filePath(QStringLiteral("recording here"));
  const QString typed = directory.filePath(QStringLiteral("typed"));
  ASSERT_TRUE(QDir().mkpath(recording) && QDir().mkpath(typed));
  for (const auto& [field, opened] : {std::pair{QString(), recording}, std::pair{QStringLiteral("~/Calls"), recording},
                                      std::pair{typed, typed}}) {
    SettingsDialog dialog(settings);
    dialog.setRecordingsFolder(recording);
    Show(dialog);
    dialog.folder()->setText(field);
    QString shown;
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(pumpUntil([&] { return QApplication::activeModalWidget() && qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }, kWaitMs));
      auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      shown = chooser->directory().absolutePath();
      chooser->reject();
    });
    dialog.findChild<QPushButton*>(QStringLiteral("chooseFolder"))->click();
    EXPECT_EQ(shown.toStdString(), QDir(opened).absolutePath().toStdString()) << "with " << field.toStdString() << " in the field";
  }
}

}  // namespace
