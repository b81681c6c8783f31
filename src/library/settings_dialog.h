#pragma once
// Every setting of the recorder in one dialog: it shows the settings file's values and writes them back
// when accepted.

#include <QDialog>

class AppSettings;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;
namespace transcripts {
class TranscriptsSettings;
}

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SettingsDialog(AppSettings& settings, QWidget* parent = nullptr);

  // The controls, for tests.
  QLineEdit* folder() const { return folder_; }
  QComboBox* mode() const { return mode_; }
  QLineEdit* namePattern() const { return namePattern_; }
  QCheckBox* notices() const { return notices_; }
  QCheckBox* wholeCall() const { return wholeCall_; }
  QCheckBox* startAtLogin() const { return startAtLogin_; }
  QCheckBox* keepRunning() const { return keepRunning_; }
  QSpinBox* keepingDays() const { return keepingDays_; }
  QLineEdit* commandAfter() const { return commandAfter_; }
  transcripts::TranscriptsSettings* transcripts() const { return transcripts_; }

  // The folder the recorder records into now: where "Choose…" starts unless the field names another.
  void setRecordingsFolder(const QString& folder) { recordingsFolder_ = folder; }

  void accept() override;

 private:
  void chooseFolder();

  AppSettings& settings_;
  QLineEdit* folder_;
  QComboBox* mode_;
  QLineEdit* namePattern_;
  QCheckBox* notices_;
  QCheckBox* wholeCall_;
  QCheckBox* startAtLogin_;
  QCheckBox* keepRunning_;
  QSpinBox* keepingDays_;
  QLineEdit* commandAfter_;
  QString recordingsFolder_;
  transcripts::TranscriptsSettings* transcripts_;
};
