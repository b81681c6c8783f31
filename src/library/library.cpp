/*
 * Ties recordings to what follows them: file names, cards, the whole-call file, the command run
 * afterwards and the clearing out of old calls. A name is chosen before the recording starts,
 * remembered, and worked out again at its end, when the files may be renamed. The card is updated
 * next, and only after that do the whole call and the command follow. Slow work runs on worker
 * threads and reports back through queued calls, so the remembered names and the in-use set are
 * touched only on this object's thread.
 */
#include "library/library.h"

#include "library/call_card.h"
#include "library/card_store.h"
#include "library/keeping.h"
#include "library/name_pattern.h"
#include "library/settings_dialog.h"
#include "library/whole_call.h"
#include "files/private_files.h"
#include "files/set_names.h"
#include "recording/recording_events.h"
#include "settings/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {
// The space keeps different pairs from running together: call 12 at 3 ms gives "12 3", call 1 at
// 23 ms gives "1 23". The request for a name, the start and the end must carry the same call id
// and start time, or the remembered name is not found.
QString NameKey(std::int32_t callId, const QDateTime& start) {
  return QString::number(callId) + u' ' + QString::number(start.toMSecsSinceEpoch());
}

// Fills the same fields in the same order as the namer below, so the name worked out at the end
// differs only where the facts have changed since the start.
NameFields FieldsOf(const RecordingFacts& facts) {
  return {facts.start, facts.callId, facts.conversation, facts.partner, facts.participants, {}};
}

std::string Encoded(const QString& path) { return QFile::encodeName(path).toStdString(); }

constexpr int kDayMs = 24 * 60 * 60 * 1000;
constexpr double kProgressStep = 0.01;  // the whole call's progress is told in steps of 1 %
}  // namespace

Library::Library(AppSettings& settings, RecordingEvents& events, RecordingsFolderNow folder, Log log, QObject* parent,
                 bool demo)
    : QObject(parent), settings_(settings), folder_(std::move(folder)), demo_(demo), log_(std::move(log)),
      afterCommands_(log_), cards_(folder_) {
  // One whole call and one pass of the keeping days at a time: the recordings keep the other cores.
  wholeCalls_.setMaxThreadCount(1);
  keeping_.setMaxThreadCount(1);

  events.setNamer([this](const RecordingNameRequest& request) {
    const NameFields fields{request.start, request.callId, request.conversation, request.partner, request.participants, {}};
    const QString pattern = settings_.value(settings::namePattern);
    const QString name = NameFromPattern(pattern, fields);
    // Kept for the recording once it starts; a start that fails leaves nothing behind (the next one
    // takes this place).
    lastNamed_ = {NameKey(request.callId, request.start), NameAtStart{request.dataDir, pattern, name}};
    return name;
  });
  connect(&cards_, &CardStore::cardWritten, this, &Library::cardWritten);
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

// The order matters. Card requests already asked for are finished before anything is cancelled.
// Then `cancel_` is set, waiting jobs are dropped and the running ones are waited for, because
// they use this object's members. Results still queued are discarded by Qt along with their
// receiver.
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
    // The dialog's close never ends the recorder; the recorder's own end closes it.
    dialog_->setAttribute(Qt::WA_QuitOnClose, false);
  }
  dialog_->show();
  dialog_->raise();
  dialog_->activateWindow();
}

// `change` runs on the cards' thread, so it must work on copies and not on this object's members.
// `done` runs back on this thread, after a failure too: the error is logged and the next step
// still follows.
void Library::updateCard(const QString& path, std::function<void(QJsonObject&)> change, std::function<void()> done,
                         const QString& movedFrom) {
  cards_.change(path, [change = std::move(change)](QJsonObject& card, bool) {
    change(card);
    return QString();
  }, this, [this, done = std::move(done)](const QString& error) {
    if (!error.isEmpty()) log_(error);
    if (done) done();
  }, movedFrom);
}

// Moves the remembered name into the table of running recordings when call id and start match;
// without a match the files keep their names at the end. The files and the card go into `inUse_`
// so that a later pass of the keeping days leaves them alone.
void Library::recordingStarted(const RecordingFacts& facts) {
  if (lastNamed_.first == NameKey(facts.callId, facts.start)) namesAtStart_.insert(lastNamed_.first, lastNamed_.second);
  lastNamed_ = {};
  inUse_ << facts.micFile << facts.recFile << CardPathOf(facts);
  // The name was free for the whole set when the files were made: a card there now is another call's.
  const QString path = CardPathOf(facts);
  cards_.change(path, [facts, path, demo = demo_](QJsonObject& card, bool existed) {
    if (existed) return tr("A card %1 is there already; it is left as it is.").arg(path);
    card = CardOf(facts, false);
    if (demo) card[QLatin1String("demo")] = true;
    return QString();
  }, this, [this](const QString& error) {
    if (!error.isEmpty()) log_(error);
  });
}

// Renames both sound files to the name the pattern gives with the facts known at the end, and
// returns the facts with the new paths, or unchanged when the files keep their names. The entry is
// taken out of the table, so it serves one ending only. `atStart.folder` is joined to the rest
// without a separator and so has to end with '/'.
RecordingFacts Library::namedByWhoItWasWith(const RecordingFacts& facts) {
  const NameAtStart atStart = namesAtStart_.take(NameKey(facts.callId, facts.start));
  // It keeps the folder and the pattern it started with, whatever the settings say now.
  const QString wanted = NameFromPattern(atStart.pattern, FieldsOf(facts));
  // Files outside the folder (in a fallback folder) and those the library cannot name again (a folder
  // whose name is not UTF-8) keep their names too.
  if (atStart.name.isEmpty() || wanted == atStart.name || !facts.micFile.startsWith(atStart.folder) ||
      !facts.recFile.startsWith(atStart.folder))
    return facts;
  const auto keep = [&](const QString& why) {
    log_(tr("The files of call %1 keep their names: %2 and %3 (%4)").arg(facts.callId).arg(facts.micFile, facts.recFile, why));
    return facts;
  };
  const std::string root = Encoded(atStart.folder);
  const files::Place mic = files::PlaceOf(root, Encoded(facts.micFile));
  const files::Place rec = files::PlaceOf(root, Encoded(facts.recFile));
  if (!mic.folder || !rec.folder) return keep(QString::fromLocal8Bit(std::strerror(mic.folder ? rec.error : mic.error)));
  const auto [below, wantedBase] = SplitOf(Encoded(wanted));
  const UniqueFd top = files::OpenFolder(root);
  int error = top ? 0 : errno;
  const UniqueFd target = top ? files::EnterFolders(top.get(), below, &error) : UniqueFd();
  if (!target) return keep(QString::fromLocal8Bit(std::strerror(error)));
  const std::string ext = Encoded(facts.extension);
  // A name found free can still be taken before the rename: the next free one is looked for then.
  for (int attempt = 0; attempt < kMostNameAttempts; ++attempt) {
    const std::string base = FreeSetBase(target.get(), wantedBase, ext);
    if (base.empty()) return keep(tr("every numbered name is taken"));
    const std::string micName = base + "-mic." + ext, recName = base + "-rec." + ext;
    if (const int renamed = files::RenameNew(mic.folder.get(), mic.name, target.get(), micName); renamed != 0) {
      if (renamed == EEXIST) continue;
      return keep(QString::fromLocal8Bit(std::strerror(renamed)));
    }
    if (const int renamed = files::RenameNew(rec.folder.get(), rec.name, target.get(), recName); renamed != 0) {
      // The mic file goes back first: the pair must share one base, and the next attempt looks for
      // it under its old name.
      files::RenameNew(target.get(), micName, mic.folder.get(), mic.name);
      if (renamed == EEXIST) continue;
      return keep(QString::fromLocal8Bit(std::strerror(renamed)));
    }
    // With the folder "/calls/", `below` "work", base "Ann" and extension "ogg", the mic path
    // becomes "/calls/work/Ann-mic.ogg"; with `below` empty it is "/calls/Ann-mic.ogg".
    const QString folder = atStart.folder + QFile::decodeName(QByteArray::fromStdString(below.empty() ? below : below + '/'));
    RecordingFacts named = facts;
    named.micFile = folder + QFile::decodeName(QByteArray::fromStdString(micName));
    named.recFile = folder + QFile::decodeName(QByteArray::fromStdString(recName));
    log_(tr("The files of call %1 are now named %2 and %3").arg(facts.callId).arg(named.micFile, named.recFile));
    return named;
  }
  return keep(tr("every free name was taken meanwhile"));
}

// The start card's path is taken before the rename, since the new facts may lead to another path.
// When the two differ, the old path goes to updateCard, which moves the card after its files;
// otherwise the card is changed in place.
void Library::recordingEnded(const RecordingFacts& ended) {
  const QString startCard = CardPathOf(ended);
  inUse_.remove(ended.micFile);
  inUse_.remove(ended.recFile);
  inUse_.remove(startCard);
  const RecordingFacts facts = namedByWhoItWasWith(ended);
  emit recordingNamed(facts);
  const QString cardPath = CardPathOf(facts);
  // The recorder ends: nothing more is started for its calls, which would only be ended with it. The
  // demo's simulated calls get nothing more either.
  const bool more = facts.how != RecordingEnd::RecorderEnded && !demo_;
  updateCard(cardPath, [facts](QJsonObject& card) { card = CardOf(facts, true, card); }, [this, facts, cardPath, more] {
    if (!more) return;
    if (settings_.value(settings::wholeCallFile))
      startWholeCall(facts);
    else
      runCommandAfter(cardPath);
  }, startCard != cardPath ? startCard : QString());
}

// What the worker needs is copied here, on this thread. The recordings, the card and the output
// still to be made stay in `inUse_` until wholeCallMade takes them out.
void Library::startWholeCall(const RecordingFacts& facts) {
  WholeCallJob job;
  job.micFile = facts.micFile;
  job.recFile = facts.recFile;
  job.micFirstBytesMs = facts.micFirstBytesMs;
  job.recFirstBytesMs = facts.recFirstBytesMs;
  job.extension = facts.extension;
  job.lengthMs = facts.start.msecsTo(facts.end);
  job.outputFile = CallBaseOf(facts) + QStringLiteral("-call.") + facts.extension;
  job.folder = folder_();
  const QString cardPath = CardPathOf(facts);
  inUse_ << facts.micFile << facts.recFile << cardPath << job.outputFile;
  wholeCalls_.start([this, job, facts, cardPath] {
    double told = 0;
    const QString error = MakeWholeCall(job, [&](double fraction) {
      // With `told` at 0, a fraction of 0.004 is passed over and 0.012 is told; the next must
      // reach about 0.022. This keeps the event queue from filling with tiny steps.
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

// The command runs whether or not the whole call was made. On success it waits until the card
// request has finished, so that a command reading the card can find the new file there.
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
  // The card gets the bare name: TrashOldCalls looks for it beside the card and passes over names
  // that hold a '/'.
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
  const int days = KeepingDays(settings_);
  if (days <= 0) return;
  // `inUse_` and the folder are copied here because the worker must not read what this thread may
  // change. A pass asked for while another runs waits its turn with its own copies.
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

// The library becomes a child of `owner`, which deletes it; the returned pointer is not the
// caller's to keep beyond that.
Library* InstallLibrary(RecordingEvents& events, AppSettings& settings, RecordingsFolderNow folder, ActivityLog log,
                        QObject* owner, bool demo) {
  return new Library(settings, events, std::move(folder), std::move(log), owner, demo);
}
