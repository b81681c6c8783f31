#include "library/library.h"

#include "library/call_card.h"
#include "library/keeping.h"
#include "library/name_pattern.h"
#include "library/settings_dialog.h"
#include "library/whole_call.h"
#include "recording/output_file.h"
#include "recording/recording_events.h"
#include "settings/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace {
constexpr int kMostNameCounter = 9999;  // as the recording's own files

QString NameKey(std::int32_t callId, const QDateTime& start) {
  return QString::number(callId) + u' ' + QString::number(start.toMSecsSinceEpoch());
}

NameFields FieldsOf(const RecordingFacts& facts) {
  return {facts.start, facts.callId, facts.conversation, facts.partner, facts.participants, {}};
}

// Renames without ever replacing a file: false with errno EEXIST when the new name is taken.
bool RenameNew(const QString& from, const QString& to) {
  return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                     RENAME_NOREPLACE) == 0;
}

constexpr int kDayMs = 24 * 60 * 60 * 1000;
constexpr double kProgressStep = 0.01;  // the whole call's progress is told in steps of 1 %
}  // namespace

Library::Library(AppSettings& settings, RecordingEvents& events, RecordingsFolderNow folder, Log log, QObject* parent)
    : QObject(parent), settings_(settings), folder_(std::move(folder)), log_(std::move(log)), afterCommands_(log_) {
  // One whole call and one pass of the keeping days at a time: the recordings keep the other cores. One
  // thread for the cards keeps their writes in order.
  cards_.setMaxThreadCount(1);
  wholeCalls_.setMaxThreadCount(1);
  keeping_.setMaxThreadCount(1);

  events.setNamer([this](const RecordingNameRequest& request) {
    const NameFields fields{request.start, request.callId, request.conversation, request.partner, request.participants, {}};
    const QString pattern = settings_.value(settings::namePattern);
    const QString name = NameFromPattern(pattern, fields);
    namesAtStart_.insert(NameKey(request.callId, request.start), {request.dataDir, pattern, name});
    return name;
  });
  connect(&events, &RecordingEvents::recordingStarted, this, &Library::recordingStarted);
  connect(&events, &RecordingEvents::recordingEnded, this, &Library::recordingEnded);
  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
    if (key == QLatin1String(settings::keepingDays.key)) keepDays();
  });

  daily_.setInterval(kDayMs);
  connect(&daily_, &QTimer::timeout, this, &Library::keepDays);
  daily_.start();
  QTimer::singleShot(0, this, &Library::keepDays);
}

Library::~Library() {
  delete dialog_;
  cards_.waitForDone();
  cancel_ = true;
  wholeCalls_.clear();
  wholeCalls_.waitForDone();
  keeping_.clear();
  keeping_.waitForDone();
}

void Library::openSettings(QWidget* parent) {
  if (!dialog_) {
    dialog_ = new SettingsDialog(settings_, parent);
    dialog_->setRecordingsFolder(folder_());
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the recorder's window still ends the recorder while the dialog is open.
    dialog_->setAttribute(Qt::WA_QuitOnClose, false);
  }
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

void Library::updateCard(const QString& path, std::function<void(QJsonObject&)> change, std::function<void()> done,
                         const QString& movedFrom) {
  cards_.start([this, path, change = std::move(change), done = std::move(done), movedFrom] {
    QJsonObject card = ReadCard(movedFrom.isEmpty() ? path : movedFrom).value_or(QJsonObject());
    change(card);
    const QString error = WriteCard(path, card);
    if (error.isEmpty() && !movedFrom.isEmpty()) QFile::remove(movedFrom);
    QMetaObject::invokeMethod(this, [this, path, error, done] {
      if (error.isEmpty())
        emit cardWritten(path);
      else
        log_(error);
      if (done) done();
    }, Qt::QueuedConnection);
  });
}

void Library::recordingStarted(const RecordingFacts& facts) {
  inUse_ << facts.micFile << facts.recFile << CardPathOf(facts);
  updateCard(CardPathOf(facts), [facts](QJsonObject& card) { card = CardOf(facts, false, card); });
}

RecordingFacts Library::namedByWhoItWasWith(const RecordingFacts& facts) {
  const NameAtStart atStart = namesAtStart_.take(NameKey(facts.callId, facts.start));
  const QString wanted = NameFromPattern(atStart.pattern, FieldsOf(facts));
  // Files the library cannot name again (a folder whose name is not UTF-8) keep their names too.
  if (atStart.name.isEmpty() || wanted == atStart.name || !QFile::exists(facts.micFile) || !QFile::exists(facts.recFile))
    return facts;
  const QString base = atStart.folder + wanted;
  if (!CreatePrivateDirectories(QFile::encodeName(QFileInfo(base).absolutePath()).toStdString())) return facts;
  const QString ext = QStringLiteral(".") + facts.extension;
  for (int counter = 1; counter <= kMostNameCounter; ++counter) {
    const QString name = counter == 1 ? base : base + u'-' + QString::number(counter);
    const QString mic = name + QStringLiteral("-mic") + ext, rec = name + QStringLiteral("-rec") + ext;
    if (QFile::exists(name + QStringLiteral(".json"))) continue;
    if (!RenameNew(facts.micFile, mic)) {
      if (errno == EEXIST) continue;
      break;
    }
    if (!RenameNew(facts.recFile, rec)) {
      const int error = errno;
      RenameNew(mic, facts.micFile);
      if (error == EEXIST) continue;
      break;
    }
    RecordingFacts named = facts;
    named.micFile = mic;
    named.recFile = rec;
    log_(tr("The files of call %1 are now named %2 and %3").arg(facts.callId).arg(mic, rec));
    return named;
  }
  log_(tr("The files of call %1 keep their names: %2 and %3").arg(facts.callId).arg(facts.micFile, facts.recFile));
  return facts;
}

void Library::recordingEnded(const RecordingFacts& ended) {
  const QString startCard = CardPathOf(ended);
  inUse_.remove(ended.micFile);
  inUse_.remove(ended.recFile);
  inUse_.remove(startCard);
  const RecordingFacts facts = namedByWhoItWasWith(ended);
  const QString cardPath = CardPathOf(facts);
  // The recorder ends: nothing more is started for its calls, which would only be ended with it.
  const bool more = facts.how != RecordingEnd::RecorderEnded;
  updateCard(cardPath, [facts](QJsonObject& card) { card = CardOf(facts, true, card); }, [this, facts, cardPath, more] {
    if (!more) return;
    if (settings_.value(settings::wholeCallFile))
      startWholeCall(facts);
    else
      runCommandAfter(cardPath);
  }, startCard != cardPath ? startCard : QString());
}

void Library::startWholeCall(const RecordingFacts& facts) {
  WholeCallJob job;
  job.micFile = facts.micFile;
  job.recFile = facts.recFile;
  job.micFirstBytesMs = facts.micFirstBytesMs;
  job.recFirstBytesMs = facts.recFirstBytesMs;
  job.extension = facts.extension;
  job.lengthMs = facts.start.msecsTo(facts.end);
  job.outputFile = CallBaseOf(facts) + QStringLiteral("-call.") + facts.extension;
  const QString cardPath = CardPathOf(facts);
  inUse_ << facts.micFile << facts.recFile << cardPath << job.outputFile;
  wholeCalls_.start([this, job, facts, cardPath] {
    double told = 0;
    const QString error = MakeWholeCall(job, [&](double fraction) {
      if (fraction < told + kProgressStep) return;
      told = fraction;
      QMetaObject::invokeMethod(this, [this, cardPath, fraction] { emit wholeCallProgress(cardPath, fraction); },
                                Qt::QueuedConnection);
    }, cancel_);
    if (cancel_) return;
    QMetaObject::invokeMethod(this, [this, facts, job, error] { wholeCallMade(facts, job.outputFile, error); },
                              Qt::QueuedConnection);
  });
}

void Library::wholeCallMade(const RecordingFacts& facts, const QString& file, const QString& error) {
  const QString cardPath = CardPathOf(facts);
  for (const QString& path : {facts.micFile, facts.recFile, cardPath, file}) inUse_.remove(path);
  if (!error.isEmpty()) {
    log_(tr("The whole call of call %1 was not made: %2").arg(facts.callId).arg(error));
    emit wholeCallFinished(cardPath, false);
    runCommandAfter(cardPath);
    return;
  }
  log_(tr("The whole call of call %1 is in %2").arg(facts.callId).arg(file));
  const QString name = QFileInfo(file).fileName();
  updateCard(cardPath, [facts, name](QJsonObject& card) {
    card = CardOf(facts, true, card);
    QJsonObject files = card.value(QLatin1String("files")).toObject();
    files[QLatin1String("call")] = name;
    card[QLatin1String("files")] = files;
  }, [this, cardPath] {
    emit wholeCallFinished(cardPath, true);
    runCommandAfter(cardPath);
  });
}

void Library::runCommandAfter(const QString& cardPath) {
  afterCommands_.run(settings_.value(settings::commandAfterRecording), cardPath);
}

void Library::keepDays() {
  const int days = settings_.value(settings::keepingDays);
  if (days <= 0) return;
  keeping_.start([this, days, inUse = inUse_, folder = folder_()] {
    const KeepingResult result = TrashOldCalls(folder, days, QDateTime::currentDateTime(), inUse, cancel_);
    QMetaObject::invokeMethod(this, [this, days, result] {
      for (const QString& failed : result.failed) log_(tr("Not moved to the trash: %1").arg(failed));
      if (!result.trashed.isEmpty())
        log_(tr("Keeping days: %1 files of calls older than %2 days moved to the trash").arg(result.trashed.size()).arg(days));
      emit keepingDone(int(result.trashed.size()));
    }, Qt::QueuedConnection);
  });
}

Library* InstallLibrary(RecordingEvents& events, AppSettings& settings, RecordingsFolderNow folder, ActivityLog log,
                        QObject* owner) {
  return new Library(settings, events, std::move(folder), std::move(log), owner);
}
