#pragma once
// The call client on the session bus: owns com.Skype.API, answers Invoke, and sends Notify to the
// recorders whose NAME it accepted.

#include "protocol.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QObject>

#include <functional>

class BusService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.Skype.API")

 public:
  static constexpr const char* kServiceName = "com.Skype.API";

  // Decides whether a sender may attach, and says so through `decided`, once, from the event loop and
  // soon enough for the 2 s of a reply.
  using AttachGate = std::function<void(const QString& sender, std::function<void(bool mayAttach)> decided)>;

  BusService(const QDBusConnection& connection, ProtocolHandler& protocol);
  // From now on every NAME waits for the gate's decision; without a gate the protocol alone decides.
  void setAttachGate(AttachGate gate) { gate_ = std::move(gate); }
  // Every reply but NAME's goes this much later than the command took effect (a slow peer, as the
  // simulated client plays one); 0: at once.
  void setReplyDelay(int ms) { replyDelayMs_ = ms; }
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
  void recorderAttached(const QString& sender);  // each time its NAME is accepted

 private:
  // Watches an attached sender's departure; false when it has left already (and is forgotten).
  bool watch(const QString& sender);
  void afterAnswer(const QString& sender, const QString& command);
  void replyToName(const QDBusMessage& call, const QString& command, bool mayAttach);
  AttachGate gate_;
  int replyDelayMs_ = 0;
  QDBusConnection connection_;
  ProtocolHandler& protocol_;
  QDBusServiceWatcher departures_;  // the attached recorders, to forget one that leaves the bus
};
