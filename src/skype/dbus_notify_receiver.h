#pragma once
// The object the call client notifies: /com/Skype/Client, interface com.Skype.API.Client, method
// Notify(s) without a reply. It hands each notification on with the unique bus name of its sender, so
// that the component can take it only from the client.

#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

class DBusNotifyReceiver final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API.Client")

 public:
  using Handler = std::function<void(const QString& sender, const QString& notification)>;
  explicit DBusNotifyReceiver(Handler handler) : handler_(std::move(handler)) {}

 public Q_SLOTS:
  Q_NOREPLY void Notify(const QString& notification) { handler_(message().service(), notification); }

 private:
  Handler handler_;
};
