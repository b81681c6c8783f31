/*
 * Speaks to the notification service over the session bus without ever blocking. Each reply passes
 * through WhenAnswered(), and a good one records the sender's unique bus name and, for the first
 * question, what the service can do. Signals about actions and closed notices are passed on only
 * when they come from that same name. A change of the service's owner resets both and asks again.
 */
#include "desktop/desktop_notices.h"

#include "app/desktop_entry.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Runs `answered` with the reply once it has come (or failed); the call never waits.
void WhenAnswered(QObject* owner, const QDBusPendingCall& call,
                  std::function<void(QDBusPendingCallWatcher&)> answered) {
  // The owner is parent of the watcher and context of the connection, so once it is destroyed no
  // late reply can reach a callback that holds its pointer.
  auto* watcher = new QDBusPendingCallWatcher(call, owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                   [watcher, answered = std::move(answered)] {
                     answered(*watcher);
                     // Deleted later, because the watcher is still emitting the signal that runs
                     // this code.
                     watcher->deleteLater();
                   });
}
}  // namespace

DesktopNotices::DesktopNotices(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Empty service: the signals are matched by their sender's unique name below, which needs no call.
  bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  // These slots are matched at run time by the text of their signature, so a change to one in the
  // header must be repeated here. The trailing QDBusMessage is what gives the slot its sender.
  bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
  // A service started (or restarted) later may show actions where the one before did not, or the reverse.
  auto* watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            // An empty new owner means the service has gone; until another answers, no signal is
            // accepted and no action is offered.
            serviceOwner_ = newOwner;
            capabilities_.clear();
            if (!newOwner.isEmpty()) askCapabilities();
          });
  // The watcher reports only changes, so a service that already runs has to be asked here.
  askCapabilities();
}

void DesktopNotices::askCapabilities() {
  const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  WhenAnswered(this, QDBusConnection::sessionBus().asyncCall(ask), [this](QDBusPendingCallWatcher& answer) {
    const QDBusPendingReply<QStringList> reply = answer;
    if (reply.isError()) return;
    // The question goes to the well-known name, but the reply carries the unique one, which is
    // also what signals carry.
    serviceOwner_ = reply.reply().service();
    capabilities_ = reply.value();
  });
}

void DesktopNotices::show(const Notice& notice, std::function<void(std::uint32_t id)> shown) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry)},
                          {QStringLiteral("category"), QStringLiteral("call")}};
  // The explicit uint and int fix the D-Bus types of the arguments, which must match the method's
  // signature; -1 leaves the time on screen to the service.
  call << QStringLiteral("Talvanne") << uint(notice.replaces) << QStringLiteral("media-record") << notice.summary
       << notice.body << (showsActions() ? notice.actions : QStringList()) << hints << int(-1);
  WhenAnswered(this, bus.asyncCall(call), [this, shown = std::move(shown)](QDBusPendingCallWatcher& answer) {
    const QDBusPendingReply<uint> reply = answer;
    // On failure the callback never runs, so callers must manage without an id.
    if (reply.isError()) return;
    // Set before the callback, and needed here too, as this call may itself have started the
    // service.
    serviceOwner_ = reply.reply().service();
    if (shown) shown(reply.value());
  });
}

bool DesktopNotices::fromOurService(const QDBusMessage& message) const {
  // The check for an empty name matters: before the first answer, a message without a sender would
  // otherwise compare equal.
  return !serviceOwner_.isEmpty() && message.service() == serviceOwner_;
}

void DesktopNotices::onActionInvoked(uint id, const QString& key, const QDBusMessage& message) {
  if (fromOurService(message)) emit actionInvoked(id, key);
}

void DesktopNotices::onNotificationClosed(uint id, uint, const QDBusMessage& message) {
  if (fromOurService(message)) emit closed(id);
}
