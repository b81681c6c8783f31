/*
 * Turns the recorder's events into desktop notices and a tray icon with a menu. Each event first
 * changes the fields that hold the state, then updateStatus() rebuilds icon and tooltip from all
 * of them, and only after that does the settings switch for notices decide whether a notice is
 * sent. The map of start notices doubles as the list of running recordings, so its size is the
 * count shown, with notices on or off. Ids of notices arrive later through callbacks, which file
 * the folder or transcript that a chosen action opens. Menu choices leave as signals, except
 * opening the recordings folder, which is done here.
 */
#include "desktop/desktop_integration.h"

#include "text/duration_text.h"
#include "ui/one_line_text.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMetaMethod>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

namespace {
// Keys that go out with a notice's action and come back through onNoticeAction(), which compares
// them with the same constants.
const QString kOpenFolderAction = QStringLiteral("open-folder");
constexpr int kLabelWaitMs = 1000;  // how long a start notice waits for who the call is with
const QString kOpenTranscriptAction = QStringLiteral("open-transcript");

enum class Status { Idle, Attached, Recording, Paused, CannotRecord };

// A record button in the status's colour: a grey ring while not attached, a grey disc while attached, a
// red disc with the number of recordings while recording, a grey disc with two bars while paused; struck
// through with a red bar while a call cannot be recorded.
QIcon StatusIconImage(Status status, int recordings) {
  QIcon icon;
  // One drawing per size keeps the lines crisp, where a single scaled picture would blur at 16
  // pixels.
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is centred on the disc's edge, so the disc is inset by a whole pen width to stay
    // inside the pixmap. At size 64 the pen is 8 and the disc runs from 8 to 56; even the ring's
    // full stroke reaches only from 4 to 60.
    const qreal pen = size / 8.0;
    const QRectF disc = QRectF(0, 0, size, size).adjusted(pen, pen, -pen, -pen);
    if (status == Status::Idle || status == Status::CannotRecord) {
      painter.setPen(QPen(QColor(0x88, 0x88, 0x88), pen));
      painter.setBrush(Qt::NoBrush);
    } else {
      painter.setPen(QPen(QColor(0x30, 0x30, 0x30), pen / 2));
      painter.setBrush(status == Status::Recording ? QColor(0xd0, 0x20, 0x20) : QColor(0x70, 0x80, 0x70));
    }
    painter.drawEllipse(disc);
    // Drawn after the ellipse, so that the bar lies over the ring.
    if (status == Status::CannotRecord) {
      painter.setPen(QPen(QColor(0xd0, 0x20, 0x20), pen * 1.5, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(disc.bottomLeft(), disc.topRight());
    }
    if (status == Status::Paused) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      const qreal bar = size / 8.0;
      // The bars stand evenly about the middle with a gap of one bar between them: at size 64 they
      // cover 20 to 28 and 36 to 44 across.
      painter.drawRect(QRectF(size / 2.0 - 1.5 * bar, size / 3.0, bar, size / 3.0));
      painter.drawRect(QRectF(size / 2.0 + 0.5 * bar, size / 3.0, bar, size / 3.0));
    }
    // A single recording is the plain red disc. From 2 to 9 the number is drawn, and from 10 on a
    // plus sign, since two digits would not fit the disc at the small sizes.
    if (status == Status::Recording && recordings > 1) {
      QFont font = painter.font();
      font.setPixelSize(size * 5 / 8);
      font.setBold(true);
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(disc, Qt::AlignCenter, recordings > 9 ? QStringLiteral("+") : QString::number(recordings));
    }
    // Painting has to end before the pixmap is copied into the icon, as a pixmap must not be
    // copied while a painter is active on it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

DesktopIntegration::DesktopIntegration(RecordingEvents& events, AppSettings& settings, RecordingsFolderNow recordingsFolder,
                                       QObject* parent)
    : QObject(parent),
      settings_(settings),
      recordingsFolder_(std::move(recordingsFolder)),
      notices_(this),
      statusIcon_(new QSystemTrayIcon(this)),
      menu_(new QMenu()) {
  connect(&events, &RecordingEvents::recordingStarted, this, &DesktopIntegration::onRecordingStarted);
  connect(&events, &RecordingEvents::recordingLabelled, this, &DesktopIntegration::onRecordingLabelled);
  connect(&events, &RecordingEvents::recordingEnded, this, &DesktopIntegration::onRecordingEnded);
  connect(&events, &RecordingEvents::attachedChanged, this, [this](bool attached) {
    attached_ = attached;
    updateStatus();
  });
  connect(&events, &RecordingEvents::recordingNotStarted, this, &DesktopIntegration::onRecordingNotStarted);
  connect(&events, &RecordingEvents::sideHeldElsewhere, this, &DesktopIntegration::onSideHeldElsewhere);
  connect(&notices_, &DesktopNotices::actionInvoked, this, &DesktopIntegration::onNoticeAction);
  // A notice that has gone can offer nothing more, so its entries are dropped and the maps do not
  // grow for as long as the program runs.
  connect(&notices_, &DesktopNotices::closed, this, [this](std::uint32_t id) {
    folderOfNotice_.remove(id);
    transcriptOfNotice_.remove(id);
  });

  menu_->addAction(tr("Show window"), this, &DesktopIntegration::showWindowRequested);
  // The folder is asked for at each click, so a folder changed since the start is the one that
  // opens.
  menu_->addAction(tr("Open recordings folder"), this,
                   [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(recordingsFolder_())); });
  recordingsEntry_ = menu_->addAction(tr("Recordings…"), this, &DesktopIntegration::recordingsWindowRequested);
  settingsEntry_ = menu_->addAction(tr("Settings…"), this, &DesktopIntegration::settingsRequested);
  pauseEntry_ = menu_->addAction(tr("Pause recording"));
  pauseEntry_->setCheckable(true);
  // Connected to triggered, not toggled: triggered comes only from the person's choice, so the
  // setChecked() in showReadiness() does not come back as a new pause request.
  connect(pauseEntry_, &QAction::triggered, this, &DesktopIntegration::pauseRequested);
  menu_->addSeparator();
  menu_->addAction(tr("Quit"), this, &DesktopIntegration::quitRequested);
  connect(menu_, &QMenu::aboutToShow, this, &DesktopIntegration::offerConnectedEntries);
  // Nobody outside can have connected to the signals during construction, so both entries begin
  // hidden; the check before each opening of the menu reveals them.
  offerConnectedEntries();
  statusIcon_->setContextMenu(menu_);
  connect(statusIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // The other reasons are left alone; a context click already brings up the menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit showWindowRequested();
  });
  // The icon needs its picture before show(), since Qt warns about a tray icon shown without one.
  updateStatus();
  statusIcon_->show();
}

DesktopIntegration::~DesktopIntegration() {
  delete statusIcon_;  // before its menu, which it refers to
  // A QMenu takes only a widget as parent, so this one has none and must be deleted by hand.
  delete menu_;
}

// The windows behind "Recordings…" and "Settings…" live elsewhere: their entries show once something
// takes the request.
void DesktopIntegration::offerConnectedEntries() {
  recordingsEntry_->setVisible(isSignalConnected(QMetaMethod::fromSignal(&DesktopIntegration::recordingsWindowRequested)));
  settingsEntry_->setVisible(isSignalConnected(QMetaMethod::fromSignal(&DesktopIntegration::settingsRequested)));
}

void DesktopIntegration::showReadiness(const QString& problem, bool paused) {
  problem_ = problem;
  paused_ = paused;
  pauseEntry_->setChecked(paused);
  updateStatus();
}

// Works everything out afresh from the fields, so it can be called after any change and in any
// order. A problem or an unrecorded call outranks a pause, and a pause outranks the plain states.
void DesktopIntegration::updateStatus() {
  const int recordings = recordingCount();
  const QString recordingText =
      recordings == 1 ? tr("Talvanne: recording 1 call") : tr("Talvanne: recording %1 calls").arg(recordings);
  // Only three states can come out here, so the default branch below stands for Recording; Paused
  // and CannotRecord are set further down.
  Status status = recordings > 0 ? Status::Recording : attached_ ? Status::Attached : Status::Idle;
  QStringList tip;
  switch (status) {
    case Status::Idle: tip << tr("Talvanne: not attached to the call client"); break;
    case Status::Attached: tip << tr("Talvanne: attached, not recording"); break;
    default: tip << recordingText; break;
  }
  // What stands in the way of the next call comes first; the running recordings follow.
  if (!problem_.isEmpty() || !unrecorded_.isEmpty()) {
    // The list is replaced, not extended, so the plain state's line disappears. With both texts
    // present, the standing problem leads and the unrecorded call gets the second line.
    tip = QStringList{problem_.isEmpty() ? tr("Talvanne: %1").arg(unrecorded_) : tr("Talvanne: cannot record: %1").arg(problem_)};
    if (!problem_.isEmpty() && !unrecorded_.isEmpty()) tip << unrecorded_;
    // Cuts the text after its first space, which drops the program's name already given in the
    // first line: with the space at index 9, mid(10) leaves "recording 2 calls". A translation
    // without a space gives indexOf -1 and so is kept whole.
    if (recordings > 0) tip << recordingText.mid(recordingText.indexOf(u' ') + 1);
    status = Status::CannotRecord;
  } else if (paused_) {
    tip = QStringList{tr("Talvanne: paused, calls are not recorded by themselves")};
    if (recordings > 0) tip << recordingText.mid(recordingText.indexOf(u' ') + 1);
    // A pause does not hide recordings that still run: the red disc and their number stay until
    // the last one ends.
    status = recordings > 0 ? Status::Recording : Status::Paused;
  }
  if (transcribing_ > 0) tip += u'\n' + tr("transcribing %1").arg(transcribing_);
  statusIcon_->setIcon(StatusIconImage(status, recordings));
  statusIcon_->setToolTip(tip.join(QLatin1Char('\n')));
}

void DesktopIntegration::setTranscribing(int calls) {
  transcribing_ = calls;
  updateStatus();
}

// A call that is answered at once starts its recording before the client has said who it is with.
// Names are one line each, their direction controls made visible, as in the window's lists.
QString DesktopIntegration::conversationOf(const RecordingFacts& facts) {
  return facts.conversation.isEmpty() ? tr("call %1").arg(facts.callId) : OneLineText(facts.conversation.toStdString());
}

// For partner "Ann" and call 7 this gives "Ann · call 7", and without a partner "Call 7".
QString DesktopIntegration::whoAndWhich(const RecordingFacts& facts) {
  return facts.partner.isEmpty() ? tr("Call %1").arg(facts.callId)
                                 : tr("%1 · call %2").arg(OneLineText(facts.partner.toStdString())).arg(facts.callId);
}

// Read at each event, so a change of the setting counts from the next notice on.
bool DesktopIntegration::noticesOn() const { return settings_.value(settings::notices); }

QString DesktopIntegration::noticeText(const QString& text) const {
  return notices_.showsBodyMarkup() ? text.toHtmlEscaped() : text;
}

void DesktopIntegration::onRecordingStarted(const RecordingFacts& facts) {
  // Entered before updateStatus() and before the settings check, because this map is what
  // recordingCount() counts. The 0 stands until the service has given the notice an id.
  startNotices_.insert(facts.callId, 0);
  unrecorded_.clear();
  updateStatus();
  if (!noticesOn()) return;
  // A call answered at once starts recording before the client has said who it is with: its notice waits
  // for that a moment (the recorder asks without waiting).
  if (facts.partner.isEmpty() && facts.participants.isEmpty()) {
    unlabelled_.insert(facts.callId, facts);
    // Whichever comes first takes the entry out: the label, the end of the recording or this
    // timer. If it is gone when the timer fires, nothing is shown, so a recording gets at most one
    // start notice. With this object as context, the timer's call is dropped once the object is
    // destroyed.
    QTimer::singleShot(kLabelWaitMs, this, [this, callId = facts.callId] {
      if (unlabelled_.contains(callId)) showStartNotice(unlabelled_.take(callId));
    });
    return;
  }
  showStartNotice(facts);
}

void DesktopIntegration::onRecordingLabelled(const RecordingFacts& facts) {
  // Only a label that finds the notice still waiting shows it; a later one, or one for a call
  // already announced, changes nothing.
  if (unlabelled_.remove(facts.callId)) showStartNotice(facts);
}

void DesktopIntegration::showStartNotice(const RecordingFacts& facts) {
  DesktopNotices::Notice notice;
  notice.summary = tr("Recording %1").arg(conversationOf(facts));
  notice.body = noticeText(whoAndWhich(facts));
  // The id is copied because the callback runs after this method has returned, when the facts may
  // be gone.
  const std::int32_t callId = facts.callId;
  notices_.show(notice, [this, callId](std::uint32_t id) {
    // The recording may have ended before the service answered. Looking the entry up, instead of
    // writing through operator[], keeps the late answer from putting the call back and counting it
    // as running.
    const auto running = startNotices_.find(callId);
    if (running != startNotices_.end()) running.value() = id;
  });
}

void DesktopIntegration::onRecordingEnded(const RecordingFacts& facts) {
  // Taking the entry out lowers the count before updateStatus() reads it. The result is 0 when no
  // id is known, and the end notice then appears as a new one.
  const std::uint32_t startNotice = startNotices_.take(facts.callId);
  // A recording shorter than the wait for a label gets no start notice after its end.
  unlabelled_.remove(facts.callId);
  updateStatus();
  if (!noticesOn()) return;
  const QString someFile = facts.micFile.isEmpty() ? facts.recFile : facts.micFile;
  // The notice opens the folder the files are really in, which may differ from the folder set by
  // now; that one serves only when neither side has a file.
  const QString folder = someFile.isEmpty() ? recordingsFolder_() : QFileInfo(someFile).absolutePath();
  // Both values go into one arg() call, so a percent sign and digit in a name are not taken for a
  // place to fill.
  QStringList lines{tr("%1 · %2").arg(whoAndWhich(facts), DurationText(facts.start.msecsTo(facts.end)))};
  switch (facts.how) {
    case RecordingEnd::Finished: break;
    case RecordingEnd::StoppedByHand: lines << tr("Stopped by hand."); break;
    case RecordingEnd::RecorderEnded: lines << tr("Ended as the recorder closed."); break;
    case RecordingEnd::EncoderFailed: lines << tr("An encoder failed: one side may end early."); break;
    case RecordingEnd::ClientLost: lines << tr("Cut: the call client went away."); break;
  }
  lines << tr("Files in %1: %2, %3")
               .arg(QDir::toNativeSeparators(folder), QFileInfo(facts.micFile).fileName(),
                    QFileInfo(facts.recFile).fileName());
  DesktopNotices::Notice notice;
  notice.summary = tr("Recorded %1").arg(conversationOf(facts));
  notice.body = noticeText(lines.join(QLatin1Char('\n')));
  notice.replaces = startNotice;
  notice.actions = QStringList{kOpenFolderAction, tr("Open folder")};
  // The folder is captured by value and filed under the id the service returns, so each notice
  // keeps its own.
  notices_.show(notice, [this, folder](std::uint32_t id) { folderOfNotice_.insert(id, folder); });
}

void DesktopIntegration::onRecordingNotStarted(std::int32_t callId, const QString& conversation, const QString& reason) {
  const QString who = conversation.isEmpty() ? tr("call %1").arg(callId) : conversation;
  // Kept even with notices off: the tooltip and the struck-through icon show it until the next
  // recording starts.
  unrecorded_ = tr("the call with %1 could not be recorded: %2").arg(who, reason);
  updateStatus();
  if (!noticesOn()) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Not recorded: %1").arg(who);
  notice.body = noticeText(tr("Call %1 could not be recorded: %2").arg(callId).arg(reason));
  notices_.show(notice);
}

// Only a notice comes of this. The call is still being recorded, so neither the count nor the icon
// changes.
void DesktopIntegration::onSideHeldElsewhere(const RecordingFacts& facts, bool micSide, const QString& reason) {
  if (!noticesOn()) return;
  DesktopNotices::Notice notice;
  notice.summary = micSide ? tr("Another program holds your side of %1").arg(conversationOf(facts))
                           : tr("Another program holds the far side of %1").arg(conversationOf(facts));
  notice.body = noticeText(tr("%1: %2. It is recorded from the moment that program lets it go; the other side is "
                              "recorded meanwhile.")
                               .arg(whoAndWhich(facts), reason));
  notices_.show(notice);
}

// The notice names the file and nothing of its content; the first argument is not used.
void DesktopIntegration::transcriptReady(const QString&, const QString& conversation, const QString& textFile) {
  if (!noticesOn()) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Transcript of %1").arg(conversation.isEmpty() ? tr("a call") : conversation);
  notice.body = noticeText(QDir::toNativeSeparators(textFile));
  notice.actions = QStringList{kOpenTranscriptAction, tr("Open transcript")};
  notices_.show(notice, [this, textFile](std::uint32_t id) { transcriptOfNotice_.insert(id, textFile); });
}

// Key and id must both match. The signal only selects an entry; the path opened is the one stored
// when the notice was shown. A transcript key with an unknown id falls through to the folder
// check, which rejects it.
void DesktopIntegration::onNoticeAction(std::uint32_t id, const QString& key) {
  if (const auto transcript = transcriptOfNotice_.constFind(id);
      key == kOpenTranscriptAction && transcript != transcriptOfNotice_.constEnd()) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(transcript.value()));
    return;
  }
  const auto notice = folderOfNotice_.constFind(id);
  // Only the folder this recorder put into its own notice is opened, whatever else a peer sends.
  if (key != kOpenFolderAction || notice == folderOfNotice_.constEnd()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(notice.value()));
}

DesktopIntegration* InstallDesktopIntegration(RecordingEvents& events, AppSettings& settings,
                                              RecordingsFolderNow recordingsFolder, QWidget& window) {
  auto* desktop = new DesktopIntegration(events, settings, std::move(recordingsFolder), &window);
  QObject::connect(desktop, &DesktopIntegration::showWindowRequested, &window, [&window] {
    // Clears only the minimized flag, so a window that was maximized before comes back maximized;
    // show() alone would leave it minimized.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
  });
  // close() goes through the window's close event, so the window can still decline or merely hide.
  QObject::connect(desktop, &DesktopIntegration::quitRequested, &window, &QWidget::close);
  return desktop;
}
