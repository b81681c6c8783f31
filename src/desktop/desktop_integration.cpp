#include "desktop/desktop_integration.h"

#include "ui/main_window.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMetaMethod>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QUrl>

namespace {
const QString kOpenFolderAction = QStringLiteral("open-folder");
const QString kOpenTranscriptAction = QStringLiteral("open-transcript");

enum class Status { Idle, Attached, Recording };

// A record button in the status's colour: a grey ring while not attached, a grey disc while attached, a
// red disc with the number of recordings while recording.
QIcon StatusIconImage(Status status, int recordings) {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = size / 8.0;
    const QRectF disc = QRectF(0, 0, size, size).adjusted(pen, pen, -pen, -pen);
    if (status == Status::Idle) {
      painter.setPen(QPen(QColor(0x88, 0x88, 0x88), pen));
      painter.setBrush(Qt::NoBrush);
    } else {
      painter.setPen(QPen(QColor(0x30, 0x30, 0x30), pen / 2));
      painter.setBrush(status == Status::Recording ? QColor(0xd0, 0x20, 0x20) : QColor(0x70, 0x80, 0x70));
    }
    painter.drawEllipse(disc);
    if (status == Status::Recording && recordings > 1) {
      QFont font = painter.font();
      font.setPixelSize(size * 5 / 8);
      font.setBold(true);
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(disc, Qt::AlignCenter, recordings > 9 ? QStringLiteral("+") : QString::number(recordings));
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// "0:07", "12:30", "1:02:03".
QString LengthText(qint64 ms) {
  const qint64 seconds = qMax<qint64>(0, ms / 1000);
  const auto twoDigits = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
  if (seconds < 3600) return QStringLiteral("%1:%2").arg(seconds / 60).arg(twoDigits(seconds % 60));
  return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(twoDigits(seconds / 60 % 60)).arg(twoDigits(seconds % 60));
}
}  // namespace

DesktopIntegration::DesktopIntegration(RecordingEvents& events, AppSettings& settings, QString recordingsFolder,
                                       QObject* parent)
    : QObject(parent),
      settings_(settings),
      recordingsFolder_(std::move(recordingsFolder)),
      notices_(this),
      statusIcon_(new QSystemTrayIcon(this)),
      menu_(new QMenu()) {
  connect(&events, &RecordingEvents::recordingStarted, this, &DesktopIntegration::onRecordingStarted);
  connect(&events, &RecordingEvents::recordingEnded, this, &DesktopIntegration::onRecordingEnded);
  connect(&events, &RecordingEvents::attachedChanged, this, [this](bool attached) {
    attached_ = attached;
    updateStatus();
  });
  connect(&notices_, &DesktopNotices::actionInvoked, this, &DesktopIntegration::onNoticeAction);
  connect(&notices_, &DesktopNotices::closed, this, [this](std::uint32_t id) {
    folderOfNotice_.remove(id);
    transcriptOfNotice_.remove(id);
  });

  menu_->addAction(tr("Show window"), this, &DesktopIntegration::showWindowRequested);
  menu_->addAction(tr("Open recordings folder"), this,
                   [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(recordingsFolder_)); });
  recordingsEntry_ = menu_->addAction(tr("Recordings…"), this, &DesktopIntegration::recordingsWindowRequested);
  settingsEntry_ = menu_->addAction(tr("Settings…"), this, &DesktopIntegration::settingsRequested);
  menu_->addSeparator();
  menu_->addAction(tr("Quit"), this, &DesktopIntegration::quitRequested);
  connect(menu_, &QMenu::aboutToShow, this, &DesktopIntegration::offerConnectedEntries);
  offerConnectedEntries();
  statusIcon_->setContextMenu(menu_);
  connect(statusIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit showWindowRequested();
  });
  updateStatus();
  statusIcon_->show();
}

DesktopIntegration::~DesktopIntegration() {
  delete statusIcon_;  // before its menu, which it refers to
  delete menu_;
}

// The windows behind "Recordings…" and "Settings…" live elsewhere: their entries show once something
// takes the request.
void DesktopIntegration::offerConnectedEntries() {
  recordingsEntry_->setVisible(isSignalConnected(QMetaMethod::fromSignal(&DesktopIntegration::recordingsWindowRequested)));
  settingsEntry_->setVisible(isSignalConnected(QMetaMethod::fromSignal(&DesktopIntegration::settingsRequested)));
}

void DesktopIntegration::updateStatus() {
  const int recordings = recordingCount();
  const Status status = recordings > 0 ? Status::Recording : attached_ ? Status::Attached : Status::Idle;
  QString tip;
  switch (status) {
    case Status::Idle: tip = tr("Talvanne: not attached to the call client"); break;
    case Status::Attached: tip = tr("Talvanne: attached, not recording"); break;
    case Status::Recording:
      tip = recordings == 1 ? tr("Talvanne: recording 1 call") : tr("Talvanne: recording %1 calls").arg(recordings);
      break;
  }
  if (transcribing_ > 0) tip += u'\n' + tr("transcribing %1").arg(transcribing_);
  statusIcon_->setIcon(StatusIconImage(status, recordings));
  statusIcon_->setToolTip(tip);
}

void DesktopIntegration::setTranscribing(int calls) {
  transcribing_ = calls;
  updateStatus();
}

// A call that is answered at once starts its recording before the client has said who it is with.
QString DesktopIntegration::conversationOf(const RecordingFacts& facts) {
  return facts.conversation.isEmpty() ? tr("call %1").arg(facts.callId) : facts.conversation;
}

QString DesktopIntegration::whoAndWhich(const RecordingFacts& facts) {
  return facts.partner.isEmpty() ? tr("Call %1").arg(facts.callId) : tr("%1 · call %2").arg(facts.partner).arg(facts.callId);
}

bool DesktopIntegration::noticesOn() const { return settings_.value(settings::notices); }

QString DesktopIntegration::noticeText(const QString& text) const {
  return notices_.showsBodyMarkup() ? text.toHtmlEscaped() : text;
}

void DesktopIntegration::onRecordingStarted(const RecordingFacts& facts) {
  startNotices_.insert(facts.callId, 0);
  updateStatus();
  if (!noticesOn()) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Recording %1").arg(conversationOf(facts));
  notice.body = noticeText(whoAndWhich(facts));
  const std::int32_t callId = facts.callId;
  notices_.show(notice, [this, callId](std::uint32_t id) {
    const auto running = startNotices_.find(callId);
    if (running != startNotices_.end()) running.value() = id;
  });
}

void DesktopIntegration::onRecordingEnded(const RecordingFacts& facts) {
  const std::uint32_t startNotice = startNotices_.take(facts.callId);
  updateStatus();
  if (!noticesOn()) return;
  const QString someFile = facts.micFile.isEmpty() ? facts.recFile : facts.micFile;
  const QString folder = someFile.isEmpty() ? recordingsFolder_ : QFileInfo(someFile).absolutePath();
  QStringList lines{tr("%1 · %2").arg(whoAndWhich(facts), LengthText(facts.start.msecsTo(facts.end)))};
  switch (facts.how) {
    case RecordingEnd::Finished: break;
    case RecordingEnd::StoppedByHand: lines << tr("Stopped by hand."); break;
    case RecordingEnd::RecorderEnded: lines << tr("Ended as the recorder closed."); break;
    case RecordingEnd::EncoderFailed: lines << tr("An encoder failed: one side may end early."); break;
  }
  lines << tr("Files in %1: %2, %3")
               .arg(QDir::toNativeSeparators(folder), QFileInfo(facts.micFile).fileName(),
                    QFileInfo(facts.recFile).fileName());
  DesktopNotices::Notice notice;
  notice.summary = tr("Recorded %1").arg(conversationOf(facts));
  notice.body = noticeText(lines.join(QLatin1Char('\n')));
  notice.replaces = startNotice;
  notice.actions = QStringList{kOpenFolderAction, tr("Open folder")};
  notices_.show(notice, [this, folder](std::uint32_t id) { folderOfNotice_.insert(id, folder); });
}

void DesktopIntegration::transcriptReady(const QString&, const QString& conversation, const QString& textFile) {
  if (!noticesOn()) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Transcript of %1").arg(conversation.isEmpty() ? tr("a call") : conversation);
  notice.body = noticeText(QDir::toNativeSeparators(textFile));
  notice.actions = QStringList{kOpenTranscriptAction, tr("Open transcript")};
  notices_.show(notice, [this, textFile](std::uint32_t id) { transcriptOfNotice_.insert(id, textFile); });
}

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

DesktopIntegration* InstallDesktopIntegration(TfmTalvanne& window, AppSettings& settings) {
  auto* desktop =
      new DesktopIntegration(window.Events(), settings, QFile::decodeName(QByteArray::fromStdString(window.DataDir())), &window);
  QObject::connect(desktop, &DesktopIntegration::showWindowRequested, &window, [&window] {
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
  });
  QObject::connect(desktop, &DesktopIntegration::quitRequested, &window, &QWidget::close);
  return desktop;
}
