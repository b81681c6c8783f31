#pragma once
// The transcripts' part of the settings dialog: on or off, the model, the language, the person's own name,
// how to install the speech engine, and the model's download with its progress, which can be cancelled.

#include "transcripts/transcriber_output.h"

#include <QGroupBox>
#include <QProcess>

class AppSettings;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace transcripts {

class TranscriptsSettings : public QGroupBox {
  Q_OBJECT
 public:
  explicit TranscriptsSettings(AppSettings& settings, QWidget* parent = nullptr);
  // A download under way is cancelled.
  ~TranscriptsSettings() override;

  // Writes the controls' values to the settings.
  void save();

  // The controls, for tests.
  QCheckBox* enabled() const { return enabled_; }
  QComboBox* model() const { return model_; }
  QComboBox* language() const { return language_; }
  QLineEdit* yourName() const { return yourName_; }
  QPushButton* download() const { return download_; }
  QProgressBar* progress() const { return progress_; }
  QLabel* status() const { return status_; }

 private:
  void startOrCancelDownload();
  void readDownload();
  void downloadEnded(int exitCode, QProcess::ExitStatus how);

  AppSettings& settings_;
  QCheckBox* enabled_;
  QComboBox* model_;
  QComboBox* language_;
  QLineEdit* yourName_;
  QPushButton* download_;
  QProgressBar* progress_;
  QLabel* status_;
  QProcess downloader_;
  OutputReader output_;
  bool cancelled_ = false;
};

}  // namespace transcripts
