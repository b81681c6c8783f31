#pragma once
// The desktop's notification service (org.freedesktop.Notifications on the session bus), spoken to with
// asynchronous calls only: a service that answers slowly or never costs the window nothing, and one that
// is missing only means that no notice shows.

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class DesktopNotices : public QObject {
  Q_OBJECT
 public:
  explicit DesktopNotices(QObject* parent = nullptr);

  struct Notice {
    QString summary;
    QString body;
    std::uint32_t replaces = 0;  // the id of a notice of ours that this one replaces; 0: a new one
    QStringList actions;         // pairs of key and label, sent only where the service shows actions
  };
  // Sends the notice; once the service has answered, `shown` gets the id it gave the notice.
  void show(const Notice& notice, std::function<void(std::uint32_t id)> shown = {});
  // What the service said it does; nothing until it has answered.
  bool showsActions() const { return capabilities_.contains(QStringLiteral("actions")); }
  bool showsBodyMarkup() const { return capabilities_.contains(QStringLiteral("body-markup")); }

 signals:
  // The person chose an action of one of our notices, as the service that showed it reports.
  void actionInvoked(std::uint32_t id, const QString& key);
  // One of our notices went (expired, dismissed, replaced or closed).
  void closed(std::uint32_t id);

 private slots:
  void onActionInvoked(uint id, const QString& key, const QDBusMessage& message);
  void onNotificationClosed(uint id, uint reason, const QDBusMessage& message);

 private:
  void askCapabilities();
  bool fromOurService(const QDBusMessage& message) const;

  QStringList capabilities_;
  // The unique bus name of the service that last answered us: signals from any other peer are not
  // taken as the person's choices.
  QString serviceOwner_;
};
