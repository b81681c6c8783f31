#pragma once
// The recorder's connection to the session bus and its command channel to the call client (Invoke on
// com.Skype.API). Shared by the component and every call object made from it; a call object holds it
// weakly, so that one outliving the component fails cleanly.

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QString>

#include <memory>

class QDBusMessage;

namespace clientbus {
inline constexpr char ServiceName[] = "com.Skype.API";
inline constexpr char ClientObjectPath[] = "/com/Skype/Client";
inline constexpr char ClientInterface[] = "com.Skype.API.Client";
inline constexpr int ReplyTimeoutMs = 2000;
}  // namespace clientbus

class DBusClientLink {
 public:
  // Connects to the bus at DBUS_SESSION_BUS_ADDRESS (the standard session bus when it is unset) on a
  // connection of its own; raises EOleSysError with the bus library's message when that fails.
  DBusClientLink();
  ~DBusClientLink();  // disconnects
  DBusClientLink(const DBusClientLink&) = delete;
  DBusClientLink& operator=(const DBusClientLink&) = delete;

  QDBusConnection& connection() { return connection_; }

  // The unique name of the owner of com.Skype.API, empty when there is none; raises EOleSysError when the
  // bus does not answer.
  QString clientOwner();

  // Sends a command and blocks, without running an event loop, until its reply text arrives or the time
  // limit passes. Raises EOleException for a bus error, no answer or a reply that is not one text.
  QString invoke(const QString& command, int timeLimitMs = clientbus::ReplyTimeoutMs);
  // Sends a command without waiting; replyText() takes the reply apart when it has come.
  QDBusPendingCall invokeAsync(const QString& command);
  static QString replyText(const QString& command, const QDBusMessage& reply);

 private:
  QString name_;
  QDBusConnection connection_;
};

// invoke() on a link that may be gone: raises EOleException when the component no longer exists.
QString invokeVia(const std::weak_ptr<DBusClientLink>& link, const QString& command);
