#include "library/settings_dialog.h"

#include "desktop/allowed_programs.h"
#include "library/keeping.h"
#include "library/name_pattern.h"
#include "program_decisions.h"
#include "settings/settings.h"
#include "transcripts/transcripts_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

SettingsDialog::SettingsDialog(AppSettings& settings, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      folder_(new QLineEdit(this)),
      mode_(new QComboBox(this)),
      namePattern_(new QLineEdit(this)),
      notices_(new QCheckBox(tr("Show a notice when a recording starts and ends"), this)),
      wholeCall_(new QCheckBox(tr("Also make one stereo file of the whole call"), this)),
      startAtLogin_(new QCheckBox(tr("Start at log-in, with no window"), this)),
      keepRunning_(new QCheckBox(tr("Keep running when the window is closed"), this)),
      keepingDays_(new QSpinBox(this)),
      commandAfter_(new QLineEdit(this)),
      transcripts_(new transcripts::TranscriptsSettings(settings, this)) {
  setWindowTitle(tr("Talvanne settings"));

  folder_->setObjectName(QStringLiteral("folder"));
  folder_->setPlaceholderText(tr("files beside the program"));
  folder_->setText(settings_.value(settings::recordingsFolder));
  auto* choose = new QPushButton(tr("Choose…"), this);
  choose->setObjectName(QStringLiteral("chooseFolder"));
  connect(choose, &QPushButton::clicked, this, &SettingsDialog::chooseFolder);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(folder_, 1);
  folderRow->addWidget(choose);

  mode_->setObjectName(QStringLiteral("mode"));
  mode_->addItem(tr("Ogg Vorbis"), QStringLiteral("ogg"));
  mode_->addItem(tr("MP3"), QStringLiteral("mp3"));
  mode_->setCurrentIndex(std::max(0, mode_->findData(settings_.value(settings::defaultMode).toLower())));

  namePattern_->setObjectName(QStringLiteral("namePattern"));
  namePattern_->setPlaceholderText(QString::fromLatin1(names::kDesignedPattern));
  namePattern_->setText(settings_.value(settings::namePattern));
  namePattern_->setToolTip(tr("Fields: {yyyy} {mm} {dd} {hh} {nn} {ss} {id} {conversation} {partner} {participants} "
                              "{application} {side}; a / makes a sub-folder."));

  notices_->setObjectName(QStringLiteral("notices"));
  notices_->setChecked(settings_.value(settings::notices));
  wholeCall_->setObjectName(QStringLiteral("wholeCall"));
  wholeCall_->setChecked(settings_.value(settings::wholeCallFile));
  startAtLogin_->setObjectName(QStringLiteral("startAtLogin"));
  startAtLogin_->setChecked(settings_.value(settings::startAtLogin));
  keepRunning_->setObjectName(QStringLiteral("keepRunning"));
  keepRunning_->setChecked(settings_.value(settings::keepRunning));
  keepRunning_->setToolTip(tr("Closing the window then hides it; \"Quit\" in the status icon's menu ends the "
                              "recorder. Always so when it started at log-in."));

  keepingDays_->setObjectName(QStringLiteral("keepingDays"));
  keepingDays_->setRange(0, settings::kMostKeepingDays);
  keepingDays_->setSpecialValueText(tr("for good"));
  keepingDays_->setSuffix(tr(" days"));
  keepingDays_->setValue(KeepingDays(settings_));

  commandAfter_->setObjectName(QStringLiteral("commandAfter"));
  commandAfter_->setPlaceholderText(tr("none; run without a shell, the call's card as its last argument"));
  commandAfter_->setText(settings_.value(settings::commandAfterRecording));

  auto* form = new QFormLayout;
  form->addRow(tr("Recordings folder:"), folderRow);
  form->addRow(tr("Mode without one on the command line:"), mode_);
  form->addRow(QString(), new QLabel(tr("The folder and the mode apply from the next start."), this));
  form->addRow(tr("Names:"), namePattern_);
  form->addRow(QString(), notices_);
  form->addRow(QString(), wholeCall_);
  form->addRow(tr("Keep recordings:"), keepingDays_);
  form->addRow(tr("Command after each recording:"), commandAfter_);
  form->addRow(QString(), startAtLogin_);
  form->addRow(QString(), keepRunning_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(new AllowedProgramsBox(ProgramDecisionsPath(), this));
  layout->addWidget(transcripts_);
  layout->addWidget(buttons);
}

void SettingsDialog::chooseFolder() {
  const QString typed = folder_->text().trimmed();
  const QString start = QDir::isAbsolutePath(typed) && QFileInfo(typed).isDir() ? typed : recordingsFolder_;
  const QString chosen = QFileDialog::getExistingDirectory(this, tr("Recordings folder"), start);
  if (!chosen.isEmpty()) folder_->setText(chosen);
}

void SettingsDialog::accept() {
  const AppSettings::Batch oneWrite(settings_);
  settings_.setValue(settings::recordingsFolder, folder_->text().trimmed());
  settings_.setValue(settings::defaultMode, mode_->currentData().toString());
  settings_.setValue(settings::namePattern, namePattern_->text());
  settings_.setValue(settings::notices, notices_->isChecked());
  settings_.setValue(settings::wholeCallFile, wholeCall_->isChecked());
  settings_.setValue(settings::keepingDays, keepingDays_->value());
  settings_.setValue(settings::commandAfterRecording, commandAfter_->text().trimmed());
  settings_.setValue(settings::startAtLogin, startAtLogin_->isChecked());
  settings_.setValue(settings::keepRunning, keepRunning_->isChecked());
  transcripts_->save();
  QDialog::accept();
}
