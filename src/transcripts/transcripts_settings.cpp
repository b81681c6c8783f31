/*
 * Shows the stored transcript settings in editable controls, and runs the transcriber as a child
 * process to fetch a model. The controls are filled once, on construction, and reach the settings
 * again only through save(). A download goes from the button to the process, whose standard output
 * is parsed into progress as it arrives, and whose end restores the button and tells the outcome.
 * One process object serves every download, and its state decides whether a click starts or
 * cancels.
 */
#include "transcripts/transcripts_settings.h"

#include "settings/settings.h"
#include "transcripts/transcriber_program.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace transcripts {
namespace {
// The transcriber's exit statuses for "no engine installed" and "no model" (not fetched, the hub not reached).
constexpr int kNoEngineStatus = 3;
constexpr int kNoModelStatus = 4;
constexpr const char* kInstallCommand = "tools/install-transcripts.sh";

// Always one decimal: 1572864 bytes give "1.5".
QString Mebibytes(std::int64_t bytes) { return QString::number(double(bytes) / (1024 * 1024), 'f', 1); }
}  // namespace

TranscriptsSettings::TranscriptsSettings(AppSettings& settings, QWidget* parent)
    : QGroupBox(tr("Transcripts"), parent),
      settings_(settings),
      enabled_(new QCheckBox(tr("Transcribe each side of the calls as they are recorded"), this)),
      model_(new QComboBox(this)),
      language_(new QComboBox(this)),
      yourName_(new QLineEdit(this)),
      download_(new QPushButton(tr("Download the model"), this)),
      progress_(new QProgressBar(this)),
      status_(new QLabel(this)) {
  enabled_->setObjectName(QStringLiteral("transcriptsEnabled"));
  enabled_->setChecked(settings_.value(settings::transcriptsEnabled));

  model_->setObjectName(QStringLiteral("transcriptsModel"));
  // Editable, since a model's folder is typed here; a stored value that is not among the four
  // sizes is shown as text.
  model_->setEditable(true);
  model_->addItems({QStringLiteral("tiny"), QStringLiteral("base"), QStringLiteral("small"), QStringLiteral("medium")});
  model_->setCurrentText(settings_.value(settings::transcriptsModel));
  model_->setToolTip(tr("A model by its size (the larger, the better and the slower), or the folder of a model"));

  language_->setObjectName(QStringLiteral("transcriptsLanguage"));
  language_->setEditable(true);
  // The label is translated, so what is stored is the item's data and does not depend on the
  // interface's language.
  language_->addItem(tr("detect"), QString());
  for (const char* code : {"en", "de", "fr", "es", "it", "nl", "pt", "sv", "fi", "pl"})
    language_->addItem(QString::fromLatin1(code), QString::fromLatin1(code));
  const QString language = settings_.value(settings::transcriptsLanguage);
  // findData gives -1 for a code that is not listed, which is then shown as typed text so that the
  // next save() keeps it.
  if (const int known = language_->findData(language); known >= 0)
    language_->setCurrentIndex(known);
  else
    language_->setCurrentText(language);
  language_->setToolTip(tr("Detected on each side's first words, or one language code such as en"));

  yourName_->setObjectName(QStringLiteral("transcriptsYourName"));
  yourName_->setText(settings_.value(settings::transcriptsYourName));
  yourName_->setToolTip(tr("The label of what your microphone side says"));

  download_->setObjectName(QStringLiteral("transcriptsDownload"));
  progress_->setObjectName(QStringLiteral("transcriptsProgress"));
  progress_->setVisible(false);
  status_->setObjectName(QStringLiteral("transcriptsStatus"));
  status_->setWordWrap(true);
  status_->setText(tr("The speech engine and its models are installed by %1.").arg(QLatin1String(kInstallCommand)));
  connect(download_, &QPushButton::clicked, this, &TranscriptsSettings::startOrCancelDownload);
  connect(&downloader_, &QProcess::readyReadStandardOutput, this, &TranscriptsSettings::readDownload);
  connect(&downloader_, &QProcess::finished, this, &TranscriptsSettings::downloadEnded);
  // QProcess emits no finished() when the program could not be started, so the end is reported
  // from here, as a missing engine. Other errors are left alone: a crash is followed by
  // finished(), and downloadEnded would run twice.
  connect(&downloader_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) downloadEnded(kNoEngineStatus, QProcess::NormalExit);
  });

  auto* downloadRow = new QHBoxLayout;
  downloadRow->addWidget(download_);
  downloadRow->addWidget(progress_, 1);
  auto* form = new QFormLayout(this);
  form->addRow(QString(), enabled_);
  form->addRow(tr("Model:"), model_);
  form->addRow(tr("Language:"), language_);
  form->addRow(tr("Your name:"), yourName_);
  form->addRow(QString(), downloadRow);
  form->addRow(QString(), status_);
}

TranscriptsSettings::~TranscriptsSettings() {
  if (downloader_.state() == QProcess::NotRunning) return;
  // Disconnected before the wait, which would otherwise deliver finished() to downloadEnded while
  // this object is being destroyed. The wait holds the destructor up for at most a second.
  downloader_.disconnect(this);
  downloader_.kill();
  downloader_.waitForFinished(1000);
}

void TranscriptsSettings::save() {
  settings_.setValue(settings::transcriptsEnabled, enabled_->isChecked());
  settings_.setValue(settings::transcriptsModel, model_->currentText().trimmed());
  // Looked up by the text, not by the current index, which may still name an earlier item after
  // something was typed. "detect" thus becomes its item's data, and an unlisted code is stored as
  // typed.
  const int known = language_->findText(language_->currentText());
  settings_.setValue(settings::transcriptsLanguage,
                     known >= 0 ? language_->itemData(known).toString() : language_->currentText().trimmed());
  settings_.setValue(settings::transcriptsYourName, yourName_->text().trimmed());
}

void TranscriptsSettings::startOrCancelDownload() {
  if (downloader_.state() != QProcess::NotRunning) {
    // The transcriber stops at once on SIGTERM; what it fetched is kept for the next time.
    cancelled_ = true;
    // Only asks the process to end and returns at once; the button says "Cancel" until
    // downloadEnded runs.
    downloader_.terminate();
    return;
  }
  cancelled_ = false;
  // A new reader for each run, so that nothing left of an earlier download's output is read as
  // part of this one.
  output_ = OutputReader();
  // An empty range makes the bar a busy indicator until a total is known.
  progress_->setRange(0, 0);
  progress_->setVisible(true);
  download_->setText(tr("Cancel"));
  status_->setText(tr("Downloading the model %1…").arg(model_->currentText().trimmed()));
  // Fetches the model named in the box now, whether saved or not. Started last, so that a
  // failure's message is not overwritten by the texts above.
  downloader_.start(QFile::decodeName(QByteArray::fromStdString(TranscriberProgram())),
                    {QStringLiteral("--download-only"), QStringLiteral("--model"), model_->currentText().trimmed()});
}

void TranscriptsSettings::readDownload() {
  for (const OutputLine& line : output_.feed(downloader_.readAllStandardOutput())) {
    const auto* progress = std::get_if<Progress>(&line);
    if (!progress) continue;
    // In KiB, so that a model of several GB stays within the bar's int range.
    progress_->setRange(0, progress->total > 0 ? int(progress->total / 1024) : 0);
    // Same unit as the range: 1572864 of 3145728 bytes set the bar to 1536 of 3072, and the text
    // to "1.5 of 3.0 MiB".
    progress_->setValue(int(progress->downloaded / 1024));
    status_->setText(progress->total > 0 ? tr("%1 of %2 MiB").arg(Mebibytes(progress->downloaded), Mebibytes(progress->total))
                                         : tr("%1 MiB").arg(Mebibytes(progress->downloaded)));
  }
}

void TranscriptsSettings::downloadEnded(int exitCode, QProcess::ExitStatus how) {
  // Takes the output still unread first, since it sets the status text that the outcome below must
  // replace.
  readDownload();
  progress_->setVisible(false);
  download_->setText(tr("Download the model"));
  // The last line of the error output; trimmed first, as a closing line break would make that line
  // empty.
  const QString said = QString::fromUtf8(downloader_.readAllStandardError()).trimmed().section(u'\n', -1);
  // Tested before the exit status, because a process ended by the signal would otherwise be told
  // as a failed download.
  if (cancelled_)
    status_->setText(tr("Download cancelled; it goes on from there the next time."));
  else if (how == QProcess::NormalExit && exitCode == 0)
    status_->setText(tr("The model %1 is there.").arg(model_->currentText().trimmed()));
  else if (how == QProcess::NormalExit && exitCode == kNoEngineStatus)
    status_->setText(tr("The speech engine is not installed: %1 installs it.").arg(QLatin1String(kInstallCommand)));
  else if (how == QProcess::NormalExit && exitCode == kNoModelStatus)
    status_->setText(tr("The model could not be had: %1").arg(said));
  else
    status_->setText(tr("The download failed: %1").arg(said.isEmpty() ? tr("the transcriber ended") : said));
}

}  // namespace transcripts
