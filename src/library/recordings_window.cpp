/*
 * Shows the calls of the recordings folder and lets the user search, play, star, transcribe and
 * trash them. FolderReader's batches go into the model, a proxy sorts and filters them, and the
 * list shows the proxy; a row number from the list must therefore be mapped to the source before
 * the model is asked. Folder changes, ended recordings and a changed folder setting lead through
 * refreshSoon() to refresh(), which runs one reading of a folder at a time and puts reading off
 * while the window is hidden. The buttons and the transcript follow the selected call through
 * updateButtons(), and messages go through report().
 */
#include "library/recordings_window.h"

#include "library/card_reader.h"
#include "library/card_store.h"
#include "library/folder_reader.h"
#include "library/keeping.h"
#include "library/player_panel.h"
#include "library/recordings_delegate.h"
#include "library/recordings_model.h"
#include "settings/settings.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QListWidget>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace {
// Changes that come together (a card written, then its files) give one reading.
constexpr int kRefreshDelayMs = 300;
// inotify watches are a shared resource of the user's: the sub-folders beyond this are not watched (a
// recording's end reads the folder again anyway).
constexpr int kMostWatchedFolders = 256;
}  // namespace

RecordingsWindow::RecordingsWindow(std::function<QString()> folder, CardStore& cards, QWidget* parent)
    : QWidget(parent, Qt::Window),
      folder_(std::move(folder)),
      model_(new RecordingsModel(this)),
      proxy_(new QSortFilterProxyModel(this)),
      reader_(new FolderReader(this)),
      watcher_(new QFileSystemWatcher(this)),
      refreshTimer_(new QTimer(this)),
      search_(new QLineEdit(this)),
      list_(new QTreeView(this)),
      playMic_(new QPushButton(tr("Play &Microphone"), this)),
      playRec_(new QPushButton(tr("Play &Received"), this)),
      playCall_(new QPushButton(tr("Play &Whole Call"), this)),
      star_(new QPushButton(tr("&Star"), this)),
      trash_(new QPushButton(tr("Move to &Trash"), this)),
      openFolder_(new QPushButton(tr("Open &Folder"), this)),
      settings_(new QPushButton(tr("Se&ttings…"), this)),
      status_(new QLabel(this)),
      player_(new PlayerPanel(this)),
      cards_(cards) {
  setWindowTitle(tr("Talvanne Recordings"));
  // Closing it never ends the recorder: only the main window does.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(900, 520);

  proxy_->setSourceModel(model_);
  // The sort column has to be a real one, but the order comes from the start time behind it:
  // newest first. Clicks on the header do not change it.
  proxy_->setSortRole(RecordingsModel::kStartRole);
  proxy_->setFilterRole(RecordingsModel::kSearchTextRole);
  proxy_->setFilterCaseSensitivity(Qt::CaseInsensitive);
  proxy_->setDynamicSortFilter(true);
  proxy_->sort(RecordingsModel::kDateColumn, Qt::DescendingOrder);

  search_->setPlaceholderText(tr("Search conversation, application, date or file name"));
  search_->setClearButtonEnabled(true);
  search_->setObjectName(QStringLiteral("searchField"));
  connect(search_, &QLineEdit::textChanged, proxy_, &QSortFilterProxyModel::setFilterFixedString);

  list_->setObjectName(QStringLiteral("callList"));
  list_->setModel(proxy_);
  list_->setItemDelegate(new RecordingsDelegate(list_));
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);  // 10,000 rows laid out without measuring each
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  QHeaderView* header = list_->header();
  header->setSectionsMovable(false);
  header->setStretchLastSection(false);
  const QFontMetrics metrics = list_->fontMetrics();
  header->resizeSection(RecordingsModel::kStarColumn, metrics.horizontalAdvance(tr("Star")) + 16);
  header->resizeSection(RecordingsModel::kDateColumn, metrics.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16);
  // The conversation takes the width the others leave; those are sized from sample texts in the
  // list's own font.
  header->setSectionResizeMode(RecordingsModel::kConversationColumn, QHeaderView::Stretch);
  header->resizeSection(RecordingsModel::kApplicationColumn, metrics.horizontalAdvance(QStringLiteral("Application___")) + 16);
  header->resizeSection(RecordingsModel::kLengthColumn, metrics.horizontalAdvance(QStringLiteral("00:00:00")) + 16);
  // Two samples, as the unit's name may be wider than the digits: 1,023 bytes, and 1023 << 20
  // bytes, which is 1,023 MiB.
  header->resizeSection(RecordingsModel::kSizeColumn,
                        std::max(metrics.horizontalAdvance(QLocale().formattedDataSize(1023)),
                                 metrics.horizontalAdvance(QLocale().formattedDataSize(1023LL << 20))) + 16);

  for (QPushButton* button : {playMic_, playRec_, playCall_, star_, trash_, openFolder_, settings_})
    button->setAutoDefault(false);
  playMic_->setObjectName(QStringLiteral("playMicButton"));
  playRec_->setObjectName(QStringLiteral("playRecButton"));
  playCall_->setObjectName(QStringLiteral("playCallButton"));
  star_->setObjectName(QStringLiteral("starButton"));
  trash_->setObjectName(QStringLiteral("trashButton"));
  openFolder_->setObjectName(QStringLiteral("openFolderButton"));
  settings_->setObjectName(QStringLiteral("settingsButton"));
  status_->setObjectName(QStringLiteral("statusLabel"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  transcript_ = new QListWidget(this);
  transcript_->setObjectName(QStringLiteral("transcript"));
  transcript_->setToolTip(tr("A click plays the call from that line"));
  transcript_->setWordWrap(true);
  transcript_->setMinimumHeight(transcript_->fontMetrics().height() * 6);
  // Hidden until a selected call has a transcript; showTranscript() decides.
  transcript_->setVisible(false);
  connect(transcript_, &QListWidget::itemClicked, this, &RecordingsWindow::playFromLine);
  transcribe_ = new QPushButton(tr("Trans&cribe"), this);
  transcribe_->setObjectName(QStringLiteral("transcribeButton"));
  transcribe_->setAutoDefault(false);
  transcribe_->setToolTip(tr("Makes the call's transcript from its files, in the background"));
  connect(transcribe_, &QPushButton::clicked, this, [this] {
    const CallEntry* entry = selected();
    if (!entry) return;
    report(tr("%1 is being transcribed in the background.").arg(entry->name), false);
    // A copy, because `entry` points into the model's rows and the slots reached below may change
    // them.
    const CallEntry call = *entry;
    // Waiting from now on, whatever the transcripts say: pressed twice, it is asked once.
    model_->setTranscriptState(call.cardPath, RecordingsModel::TranscriptState::Waiting);
    // Sent after the state is set: if a slot answers at once with another state, such as Failed,
    // that one stays and is not overwritten by Waiting.
    emit transcribeRequested(call);
  });

  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {playMic_, playRec_, playCall_}) buttons->addWidget(button);
  buttons->addStretch(1);
  for (QPushButton* button : {transcribe_, star_, trash_, openFolder_, settings_}) buttons->addWidget(button);
  auto* layout = new QVBoxLayout(this);
  // The window may be made smaller than its contents want, so that it fits a small or scaled screen with
  // every control on it (their texts then cut) rather than off the screen.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addWidget(search_);
  layout->addWidget(list_, 1);
  layout->addLayout(buttons);
  layout->addWidget(transcript_);
  layout->addWidget(player_);
  layout->addWidget(status_);

  // The three play buttons differ just in the member of CallEntry they hand to play().
  connect(playMic_, &QPushButton::clicked, this, [this] { play(&CallEntry::micFile); });
  connect(playRec_, &QPushButton::clicked, this, [this] { play(&CallEntry::recFile); });
  connect(playCall_, &QPushButton::clicked, this, [this] { play(&CallEntry::callFile); });
  connect(star_, &QPushButton::clicked, this, [this] {
    const QModelIndex current = list_->currentIndex();
    if (current.isValid()) toggleStar(proxy_->mapToSource(current).row());
  });
  // A click on the star cell stars that row directly, by its own index and not by the selection.
  connect(list_, &QTreeView::clicked, this, [this](const QModelIndex& index) {
    if (index.column() == RecordingsModel::kStarColumn) toggleStar(proxy_->mapToSource(index).row());
  });
  // Enter or a double click plays the most complete file there is: the whole call, else the
  // microphone, else the received side.
  connect(list_, &QTreeView::activated, this, [this] {
    const CallEntry* entry = selected();
    if (entry) play(!entry->callFile.isEmpty() ? &CallEntry::callFile
                    : !entry->micFile.isEmpty() ? &CallEntry::micFile
                                                : &CallEntry::recFile);
  });
  connect(trash_, &QPushButton::clicked, this, &RecordingsWindow::moveSelectedToTrash);
  // Works just while the list has the focus, so Delete in the search field edits the text and
  // trashes nothing.
  auto* trashKey = new QShortcut(QKeySequence::Delete, list_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(trashKey, &QShortcut::activated, this, &RecordingsWindow::moveSelectedToTrash);
  auto* findKey = new QShortcut(QKeySequence::Find, this);
  connect(findKey, &QShortcut::activated, search_, [this] { search_->setFocus(Qt::ShortcutFocusReason); });
  connect(openFolder_, &QPushButton::clicked, this, &RecordingsWindow::openFolder);
  connect(settings_, &QPushButton::clicked, this, &RecordingsWindow::settingsRequested);
  connect(player_, &PlayerPanel::failed, this, [this](const QString& message) { report(message, true); });

  // The current row changes before the selection follows it: the buttons follow both.
  connect(list_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &RecordingsWindow::updateButtons);
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RecordingsWindow::updateButtons);
  // The selected call can change or vanish without the selection being touched by the user: a star
  // written, a transcript found, a row dropped after a reading.
  connect(proxy_, &QAbstractItemModel::dataChanged, this, &RecordingsWindow::updateButtons);
  connect(proxy_, &QAbstractItemModel::rowsRemoved, this, &RecordingsWindow::updateButtons);

  refreshTimer_->setSingleShot(true);
  refreshTimer_->setInterval(kRefreshDelayMs);
  connect(refreshTimer_, &QTimer::timeout, this, &RecordingsWindow::refresh);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &RecordingsWindow::refreshSoon);

  // Batches of a reading that another has replaced carry an older number and are dropped, so calls
  // of a former folder do not get in.
  connect(reader_, &FolderReader::batchRead, this, [this](const QVector<CallEntry>& batch, int reading) {
    if (reading == reading_) model_->addBatch(batch, reading);
  });
  connect(reader_, &FolderReader::readingDone, this, &RecordingsWindow::readingDone);
  // Puts the buttons in their state for no selection; it needs transcript_ and transcribe_, which
  // are made in the body above and not in the initializer list.
  updateButtons();
}

RecordingsWindow::~RecordingsWindow() = default;

void RecordingsWindow::showAndRaise() {
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void RecordingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Catches up on the reading that refresh() or refreshSoon() put off while the window was hidden.
  if (stale_) refresh();
}

// Starts a reading now, unless the window is hidden or the same folder is being read already. The
// rows of the last reading stay in view meanwhile: addBatch() updates them and finishReading()
// removes those not found again.
void RecordingsWindow::refresh() {
  refreshTimer_->stop();
  // A hidden window is read when it is shown next: the recorder does not read a folder nobody looks at.
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  // Asked for anew each time, so a changed folder setting takes effect here. When it differs from
  // the folder being read, the new reading starts at once and the old one's results are ignored by
  // their number.
  const QString folder = QDir::cleanPath(folder_());
  // Changes during a reading give one more reading after it, not a new one in its place: a folder that
  // changes more often than it can be read would otherwise never be listed to its end.
  if (readingUnderWay_ && folder == readingFolder_) {
    readAgain_ = true;
    return;
  }
  readingFolder_ = folder;
  readingUnderWay_ = true;
  reading_ = reader_->read(readingFolder_);
  // With rows already listed, the status line keeps its message, so a background refresh does not
  // flicker there.
  if (model_->rowCount() == 0) report(tr("Reading %1 …").arg(QDir::toNativeSeparators(readingFolder_)), false);
}

void RecordingsWindow::refreshSoon() {
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  // A running timer is not started over: changes at 0, 100 and 250 ms give one reading at 300 ms,
  // and a steady stream of changes cannot put it off for ever.
  if (!refreshTimer_->isActive()) refreshTimer_->start();
}

void RecordingsWindow::setWholeCallProgress(const QString& cardPath, double fraction) {
  model_->setWholeCallProgress(cardPath, fraction);
}

// Ends a reading: drops the rows it did not find, reports the count and moves the watches to the
// folders that hold calls now.
void RecordingsWindow::readingDone(int reading, bool folderFound) {
  if (reading != reading_) return;
  readingUnderWay_ = false;
  // Changes came during the reading. readingUnderWay_ is cleared first, so that the refresh this
  // leads to starts a reading instead of being noted down again.
  if (std::exchange(readAgain_, false)) refreshSoon();
  model_->finishReading(reading);
  ++readingsDone_;
  const QString folder = QDir::toNativeSeparators(readingFolder_);
  if (!folderFound) {
    report(tr("The folder %1 does not exist or cannot be read: no calls to list.").arg(folder), true);
  } else if (status_->property("isError").toBool() == false) {
    // Reached when the line shows no error, so a message such as a failed star is not wiped by the
    // refresh that follows it.
    report(tr("%n call(s) in %1", nullptr, model_->rowCount()).arg(folder), false);
  }

  // Watch the folder and the sub-folders that hold calls, and nothing else.
  QSet<QString> wanted;
  if (folderFound) wanted.insert(readingFolder_);
  // The recordings folder counts towards the limit: with 256 in all, it leaves room for 255
  // sub-folders, taken in the order of the model's rows.
  for (int row = 0; row < model_->rowCount() && wanted.size() < kMostWatchedFolders; ++row)
    wanted.insert(model_->entryAt(row)->folder);
  // The watcher is told the differences alone: watching A and B with A and C wanted, B is removed,
  // C is added and A stays watched without a gap.
  const QStringList watched = watcher_->directories();
  QStringList gone;
  for (const QString& path : watched)
    if (!wanted.contains(path)) gone.append(path);
  if (!gone.isEmpty()) watcher_->removePaths(gone);
  // What is left in `wanted` after this is not watched yet.
  for (const QString& path : watched) wanted.remove(path);
  if (!wanted.isEmpty()) watcher_->addPaths(wanted.values());
  updateButtons();
  emit readingFinished();
}

// The call the buttons act on, or null. The pointer is into the model's rows: use it at once, and
// copy the entry before anything that may add or remove rows.
const CallEntry* RecordingsWindow::selected() const {
  const QModelIndex current = list_->currentIndex();
  // The current row can be one that is not selected, for instance after the selection was cleared;
  // acting on it would hit a call that is not highlighted.
  if (!current.isValid() || !list_->selectionModel()->isRowSelected(current.row(), current.parent())) return nullptr;
  return model_->entryAt(proxy_->mapToSource(current).row());
}

namespace {
// Its files are the recorder's to write until the recording ends: in the trash, they would go on growing.
bool IsBeingRecorded(const CallEntry& call, const QSet<QString>& filesBeingRecorded) {
  // One side is enough: a call is held back while either of its files is being written.
  return filesBeingRecorded.contains(call.micFile) || filesBeingRecorded.contains(call.recFile);
}
}  // namespace

// Brings the buttons, their tooltips and the transcript in line with the selected call. Run after
// whatever may change the answer: the selection, the model's data, a removed row, or a recording
// that starts or ends.
void RecordingsWindow::updateButtons() {
  const CallEntry* entry = selected();
  playMic_->setEnabled(entry && !entry->micFile.isEmpty());
  playRec_->setEnabled(entry && !entry->recFile.isEmpty());
  playCall_->setEnabled(entry && !entry->callFile.isEmpty());
  star_->setEnabled(entry && !entry->cardDamaged);
  star_->setText(entry && entry->starred ? tr("Un&star") : tr("&Star"));
  star_->setToolTip(entry && entry->cardDamaged ? tr("Its card cannot be read: it is left as it is.") : QString());
  const bool beingRecorded = entry && IsBeingRecorded(*entry, filesBeingRecorded_);
  trash_->setEnabled(entry != nullptr && !beingRecorded);
  trash_->setToolTip(beingRecorded ? tr("It is being recorded: stop its recording first.") : QString());
  // Asked once per call: the transcript, once made, is on the card; one that failed may be asked again.
  const QVariant transcriptState =
      entry ? proxy_->data(list_->currentIndex(), RecordingsModel::kTranscriptStateRole) : QVariant();
  // Waiting, Running and Done all count. Done has to, because the card's transcript files are not
  // in the entry until the next reading; without it the button would come on again in between.
  const bool transcriptUnderWay =
      transcriptState.isValid() &&
      transcriptState.value<RecordingsModel::TranscriptState>() != RecordingsModel::TranscriptState::Failed;
  // A transcript needs a card, a microphone or received file that is no longer being written, and
  // no transcript yet.
  transcribe_->setEnabled(entry && entry->hasCard && entry->transcriptFiles.isEmpty() && !beingRecorded &&
                          (!entry->micFile.isEmpty() || !entry->recFile.isEmpty()) && !transcriptUnderWay);
  showTranscript(entry);
}

void RecordingsWindow::showTranscript(const CallEntry* entry) {
  const QString text = entry ? entry->transcript : QString();
  transcript_->setVisible(!text.isEmpty());
  // updateButtons() runs on each change of data, whole-call progress included. Filling the list
  // again each time would lose its scroll position and selected line.
  if (text == transcriptShown_) return;
  transcriptShown_ = text;
  transcript_->clear();
  // A line's time is hours, minutes and seconds in brackets at its start, followed by a space.
  static const QRegularExpression time(QStringLiteral("^\\[(\\d+):(\\d\\d):(\\d\\d)\\] "));
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    auto* item = new QListWidgetItem(line, transcript_);
    // "[1:02:03] " gives (1 * 60 + 2) * 60 + 3 = 3,723 seconds, kept as 3,723,000 ms. A line
    // without a time gets no data, and playFromLine() ignores a click on it.
    if (const QRegularExpressionMatch at = time.match(line); at.hasMatch())
      item->setData(Qt::UserRole, ((at.captured(1).toLongLong() * 60 + at.captured(2).toLongLong()) * 60 +
                                   at.captured(3).toLongLong()) * 1000);
  }
}

// The whole call where it is made, else the microphone side, else the received side: from the line's time.
void RecordingsWindow::playFromLine(QListWidgetItem* line) {
  const CallEntry* entry = selected();
  if (!entry || !line->data(Qt::UserRole).isValid()) return;
  const QString file = !entry->callFile.isEmpty() ? entry->callFile
                       : !entry->micFile.isEmpty() ? entry->micFile
                                                   : entry->recFile;
  if (file.isEmpty()) return;
  // Clears an earlier message, so that an error shown after this belongs to the file about to
  // play.
  report(QString(), false);
  player_->play(file, line->data(Qt::UserRole).toLongLong());
}

void RecordingsWindow::setTranscriptState(const QString& cardPath, RecordingsModel::TranscriptState state,
                                          const QString& why) {
  model_->setTranscriptState(cardPath, state, why);
}

// The paths are noted even while the window is hidden, so the trash is already barred for the call
// when it is shown.
void RecordingsWindow::recordingStarted(const RecordingFacts& facts) {
  filesBeingRecorded_ << facts.micFile << facts.recFile;
  updateButtons();
}

void RecordingsWindow::recordingEnded(const RecordingFacts& facts) {
  // Its files as they were named at the start: the ones the recorder wrote.
  for (const QString& path : {facts.micFile, facts.recFile}) filesBeingRecorded_.remove(path);
  updateButtons();
}

// The one place that writes the status line. The isError property is kept for readingDone(), which
// leaves an error standing instead of replacing it with the count.
void RecordingsWindow::report(const QString& message, bool isError) {
  status_->setText(message);
  status_->setProperty("isError", isError);
  status_->setStyleSheet(isError ? QStringLiteral("color: #b00020;") : QString());
}

// `side` picks which of the call's files to play; a call without that file is left alone, as the
// activated row may have none.
void RecordingsWindow::play(QString CallEntry::*side) {
  const CallEntry* entry = selected();
  if (!entry || (entry->*side).isEmpty()) return;
  report(QString(), false);
  player_->play(entry->*side);
}

// Takes a row of the model, not of the list: callers map it through the proxy first.
void RecordingsWindow::toggleStar(int sourceRow) {
  const CallEntry* entry = model_->entryAt(sourceRow);
  if (!entry) return;
  // The row changes in the callback, once the write has been answered, so the list does not show a
  // star that the card did not get.
  WriteStarred(cards_, *entry, !entry->starred, this, [this](const CallEntry& changed, const QString& error) {
    if (!error.isEmpty()) {
      report(tr("%1 cannot be starred: %2").arg(changed.name, error), true);
      // The card may have changed on the disk since it was read; another reading brings the row
      // back in line with it.
      refreshSoon();
      return;
    }
    report(QString(), false);
    // Found by key and not by `sourceRow`, as rows may have moved or gone while the card was
    // written.
    model_->updateEntry(changed);
  });
}


void RecordingsWindow::moveSelectedToTrash() {
  const CallEntry* entry = selected();
  if (!entry) return;
  // A copy: removeEntry() below destroys the row's own entry, while its key and name are still
  // needed.
  const CallEntry call = *entry;
  // Asked again here because the Delete key comes straight to this function, past the disabled
  // button.
  if (IsBeingRecorded(call, filesBeingRecorded_)) {
    report(tr("%1 is being recorded: stop its recording first.").arg(call.name), true);
    return;
  }
  // The player lets go of the file before it is moved away.
  if (call.files().contains(player_->file())) player_->stop();
  QStringList failures;
  // A failure does not stop the loop: the remaining files are still moved, and the message names
  // those that were not.
  for (const QString& path : call.files()) {
    if (const QString error = MoveToTrash(path); !error.isEmpty())
      failures.append(tr("%1 (%2)").arg(QFileInfo(path).fileName(), error));
  }
  if (failures.isEmpty()) {
    // The row goes at once, without waiting for the reading. After a failure it stays, and the
    // reading asked for below shows which files are left.
    model_->removeEntry(call.key);
    report(tr("%1 is in the trash.").arg(call.name), false);
  } else {
    report(tr("Not moved to the trash, left where they were: %1. The call's other files are in the trash.")
               .arg(failures.join(QStringLiteral(", "))),
           true);
  }
  refreshSoon();
}

void RecordingsWindow::openFolder() {
  const CallEntry* entry = selected();
  // The selected call's own folder, which may be a sub-folder; without a selection, the folder
  // last read.
  const QString folder = entry ? entry->folder : readingFolder_;
  if (!QFileInfo(folder).isDir()) {
    report(tr("The folder %1 does not exist.").arg(QDir::toNativeSeparators(folder)), true);
    return;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
    report(tr("No file manager opened %1.").arg(QDir::toNativeSeparators(folder)), true);
}

// Makes the window and connects it to the recorder's events and the settings. It is a child of the
// main window and is deleted with it.
RecordingsWindow* InstallRecordingsWindow(RecordingEvents& events, AppSettings& settings,
                                          RecordingsFolderNow recorderFolder, CardStore& cards, QWidget& mainWindow) {
  auto* recordings = new RecordingsWindow(std::move(recorderFolder), cards, &mainWindow);
  // An ended recording asks for a reading even where the watcher would not notice it, such as in a
  // sub-folder past the watch limit. While the window is hidden this just marks the list as stale.
  QObject::connect(&events, &RecordingEvents::recordingEnded, recordings, &RecordingsWindow::refreshSoon);
  QObject::connect(&events, &RecordingEvents::recordingStarted, recordings, &RecordingsWindow::recordingStarted);
  QObject::connect(&events, &RecordingEvents::recordingEnded, recordings, &RecordingsWindow::recordingEnded);
  QObject::connect(&settings, &AppSettings::changed, recordings, [recordings](const QString& key) {
    // The signal comes with the key of the setting that changed; the others do not affect the
    // list.
    if (key == QLatin1String(settings::recordingsFolder.key)) recordings->refreshSoon();
  });
  return recordings;
}
