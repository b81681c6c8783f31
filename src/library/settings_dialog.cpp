#include "library/settings_dialog.h"

#include "library/name_pattern.h"
#include "settings/settings.h"
#include "transcripts/transcripts_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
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

  keepingDays_->setObjectName(QStringLiteral("keepingDays"));
  keepingDays_->setRange(0, 36500);
  keepingDays_->setSpecialValueText(tr("for good"));
  keepingDays_->setSuffix(tr(" days"));
  keepingDays_->setValue(settings_.value(settings::keepingDays));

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

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(transcripts_);
  layout->addWidget(buttons);
}

void SettingsDialog::chooseFolder() {
  const QString chosen = QFileDialog::getExistingDirectory(this, tr("Recordings folder"), folder_->text());
  if (!chosen.isEmpty()) folder_->setText(chosen);
}

void SettingsDialog::accept() {
  settings_.setValue(settings::recordingsFolder, folder_->text().trimmed());
  settings_.setValue(settings::defaultMode, mode_->currentData().toString());
  settings_.setValue(settings::namePattern, namePattern_->text());
  settings_.setValue(settings::notices, notices_->isChecked());
  settings_.setValue(settings::wholeCallFile, wholeCall_->isChecked());
  settings_.setValue(settings::keepingDays, keepingDays_->value());
  settings_.setValue(settings::commandAfterRecording, commandAfter_->text().trimmed());
  transcripts_->save();
  QDialog::accept();
}
