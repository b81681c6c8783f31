#pragma once
// The call client on the session bus: owns com.Skype.API, answers Invoke, and sends Notify to the
// recorders whose NAME it accepted.

#include "protocol.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QTimer>

class BusService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API")

 public:
  static constexpr const char* kServiceName = "com.Skype.API";

  BusService(const QDBusConnection& connection, ProtocolHandler& protocol);
  // Exports /com/Skype and takes the name, without queueing for it. False with `error` set when either
  // fails (the name has an owner already, say).
  bool start(QString* error);
  void releaseName();
  QString uniqueName() const { return connection_.baseService(); }
  // Sends a notification to every attached recorder, or to one, expecting no reply.
  void notifyAttached(const QString& notification);
  void notify(const QString& destination, const QString& notification);

 public slots:
  Q_SCRIPTABLE QString Invoke(const QString& command);

 signals:
  void busLost();
  void recorderAttached(const QString& sender);  // its NAME was accepted, from inside its command

 private:
  void watch(const QString& sender);
  QDBusConnection connection_;
  ProtocolHandler& protocol_;
  QDBusServiceWatcher departures_;  // the attached recorders, to forget one that leaves the bus
  QTimer busCheck_;
};
