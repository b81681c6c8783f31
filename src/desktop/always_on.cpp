#include "desktop/always_on.h"

#include "desktop/desktop_integration.h"
#include "settings/settings.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {
const QString kStartAtLoginAction = QStringLiteral("start-at-login");
constexpr int kTrayPollMs = 250;
constexpr int kOfferAfterMs = 3000;

// A string value of a desktop entry: a backslash is written twice.
QString EntryValue(const QString& text) {
  QString value = text;
  return value.replace(u'\\', QStringLiteral("\\\\"));
}

// One argument of an entry's Exec: quoted, with the characters that are special inside the quotes
// escaped, and '%' doubled, since it begins a field code.
QString ExecArgument(const QString& argument) {
  QString quoted;
  for (const QChar c : argument) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    if (c == u'%') quoted += u'%';
    quoted += c;
  }
  return u'"' + quoted + u'"';
}
// Writes the file beside and renames it over, so that a log-in never reads half of it; empty, or why not.
// Not synced to the disk: the window's thread does not wait for that, and an entry lost in a crash is
// written again at the next start.
QString WriteReplacing(const QString& file, const QByteArray& text) {
  const QString written = file + QStringLiteral(".new");
  QDir().mkpath(QFileInfo(file).absolutePath());
  QFile out(written);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size() || !out.flush()) {
    const QString error = out.errorString();
    out.close();
    QFile::remove(written);
    return error;
  }
  out.close();
  if (std::rename(QFile::encodeName(written).constData(), QFile::encodeName(file).constData()) != 0) {
    const QString error = QString::fromLocal8Bit(std::strerror(errno));
    QFile::remove(written);
    return error;
  }
  return {};
}
}  // namespace

QString LogInEntryFile() { return UserConfigFolder() + QStringLiteral("/autostart/talvanne.desktop"); }

QByteArray LogInEntryText(const QString& launcher) {
  for (const QChar c : launcher)
    if (c.category() == QChar::Other_Control) return {};
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Talvanne\n"
                           "Comment=Records every call from the log-in on\n"
                           "Exec=%1 --hidden\n"
                           "TryExec=%2\n"
                           "Icon=talvanne\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(EntryValue(ExecArgument(launcher)), EntryValue(launcher));
  return text.toUtf8();
}

AlwaysOn::AlwaysOn(QWidget& window, DesktopIntegration& desktop, AppSettings& settings, Start start, ActivityLog log)
    : QObject(&window),
      window_(window),
      log_(std::move(log)),
      desktop_(desktop),
      settings_(settings),
      start_(std::move(start)),
      startAtLoginEntry_(new QAction(tr("Start at log-in"), this)),
      notices_(this) {
  // The recorder ends by end() or by a close of the window that is let through, never because its last
  // window went out of sight: a hidden window and the settings dialog closing would otherwise end it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  window_.installEventFilter(this);
  // "Quit" ends for good, where a close of the window may only hide it.
  QObject::disconnect(&desktop_, &DesktopIntegration::quitRequested, &window_, nullptr);
  connect(&desktop_, &DesktopIntegration::quitRequested, this, &AlwaysOn::end);

  startAtLoginEntry_->setCheckable(true);
  startAtLoginEntry_->setChecked(settings_.value(settings::startAtLogin));
  startAtLoginEntry_->setEnabled(launcherInstalled());
  connect(startAtLoginEntry_, &QAction::toggled, this, [this](bool on) {
    if (on != settings_.value(settings::startAtLogin)) settings_.setValue(settings::startAtLogin, on);
  });
  QMenu& menu = desktop_.menu();
  QAction* before = nullptr;  // the separator above "Quit"
  for (QAction* entry : menu.actions())
    if (entry->isSeparator()) before = entry;
  menu.insertAction(before, startAtLoginEntry_);

  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
    if (key != QLatin1String(settings::startAtLogin.key)) return;
    startAtLoginEntry_->setChecked(settings_.value(settings::startAtLogin));
    followStartAtLogin();
  });
  connect(&notices_, &DesktopNotices::actionInvoked, this, [this](std::uint32_t id, const QString& key) {
    if (id == offerNotice_ && id != 0 && key == kStartAtLoginAction) settings_.setValue(settings::startAtLogin, true);
  });

  followStartAtLogin();
  if (!start_.startedAgainAfter.isEmpty()) sayStartedAgain();
  if (start_.hidden)
    awaitTray();
  else  // a moment after the start, once the notification service has said whether it shows buttons
    QTimer::singleShot(kOfferAfterMs, this, &AlwaysOn::offerStartAtLogin);
}

bool AlwaysOn::launcherInstalled() const {
  const QFileInfo launcher(start_.launcher);
  return !start_.launcher.isEmpty() && launcher.isFile() && launcher.isExecutable();
}

void AlwaysOn::followStartAtLogin() {
  const QString file = LogInEntryFile();
  if (!settings_.value(settings::startAtLogin)) {
    if (QFileInfo::exists(file) && !QFile::remove(file))
      log(tr("The log-in entry %1 could not be removed: the recorder still starts at log-in.").arg(file));
    return;
  }
  const QByteArray text = launcherInstalled() ? LogInEntryText(start_.launcher) : QByteArray();
  if (text.isEmpty()) {
    log(tr("Start at log-in is on, but this recorder has no installed launcher to start (%1): no log-in entry "
           "is written. Install it with tools/install.sh.")
            .arg(start_.launcher));
    return;
  }
  const QString error = WriteReplacing(file, text);
  if (!error.isEmpty()) log(tr("The log-in entry %1 could not be written: %2").arg(file, error));
}

void AlwaysOn::offerStartAtLogin() {
  if (settings_.value(settings::startAtLogin) || settings_.value(settings::startAtLoginOffered) || !launcherInstalled())
    return;
  settings_.setValue(settings::startAtLoginOffered, true);
  log(tr("Start at log-in is off: calls are recorded only while the recorder runs. Turn it on in the status "
         "icon's menu or in the settings, and the recorder starts at every log-in, with no window."));
  if (!settings_.value(settings::notices)) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Start Talvanne at every log-in?");
  notice.body = tr("Then every call is recorded from the log-in on, with no window opened. Also in the status "
                   "icon's menu and in the settings.");
  notice.actions = QStringList{kStartAtLoginAction, tr("Start at log-in")};
  notices_.show(notice, [this](std::uint32_t id) { offerNotice_ = id; });
}

void AlwaysOn::sayStartedAgain() {
  // The launcher's word, outside input to the log and a notice: a signal's name, or nothing of it.
  static const QRegularExpression signalName(QStringLiteral("^SIG[A-Z0-9]{1,8}$"));
  const QString why = signalName.match(start_.startedAgainAfter).hasMatch() ? start_.startedAgainAfter : tr("a crash");
  const QString body = tr("The recorder before this one ended unexpectedly (%1). Calls made in the meantime were "
                          "not recorded.")
                           .arg(why);
  log(tr("Talvanne was started again. %1").arg(body));
  if (!settings_.value(settings::notices)) return;
  DesktopNotices::Notice notice;
  notice.summary = tr("Talvanne was started again");
  notice.body = body;
  notices_.show(notice);
}

void AlwaysOn::awaitTray() {
  trayWait_.setInterval(kTrayPollMs);
  connect(&trayWait_, &QTimer::timeout, this, [this] {
    trayWaited_ += kTrayPollMs;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      trayWait_.stop();
    } else if (trayWaited_ >= start_.trayWaitMs) {
      trayWait_.stop();
      log(tr("No tray holds the status icon: the window is shown, minimized, so that the recorder can be found."));
      window_.showMinimized();
    }
  });
  trayWait_.start();
}

bool AlwaysOn::keepsRunning() const {
  return (start_.hidden || settings_.value(settings::keepRunning)) && QSystemTrayIcon::isSystemTrayAvailable();
}

bool AlwaysOn::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &window_ || event->type() != QEvent::Close) return false;
  if (!ending_ && keepsRunning()) {
    event->ignore();
    window_.hide();
    if (!std::exchange(toldHidden_, true))
      log(tr("The window is hidden and the recorder goes on: a click on the status icon shows it again, and "
             "\"Quit\" in its menu ends the recorder."));
    return true;
  }
  // The close goes through: the recorder ends once it is done.
  ending_ = true;
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  return false;
}

void AlwaysOn::end() {
  ending_ = true;
  QApplication::closeAllWindows();
  QCoreApplication::quit();
}

void AlwaysOn::log(const QString& line) { log_(line); }
