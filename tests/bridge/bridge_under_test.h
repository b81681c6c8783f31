#pragma once
// The bridge as the recorder meets it in the bridge's tests: started on a private bus for a sound server,
// and a client of that bus (the recorder, or a hostile program beside it) that asks it commands.

#include "support/phonesim_process.h"
#include "support/recorder_pid_pipe.h"
#include "support/private_bus.h"
#include "support/sound_server.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <memory>
#include <string>

#include <unistd.h>

// talvanne-bridge as the launcher starts it, with this test process as its recorder (and any recorder
// process whose pid is handed to it later).
class BridgeProcess : public RecorderPidPipe, public PhonesimProcess {
 public:
  BridgeProcess(const std::string& busAddress, const QStringList& arguments, const QStringList& environment)
      : RecorderPidPipe(),
        PhonesimProcess(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-bridge"), busAddress,
                        arguments + RecorderPidPipe::arguments(), environment, [this] { inheritInChild(); }) {
    hand(::getpid());
  }
};

inline std::unique_ptr<BridgeProcess> StartBridge(const PrivateBus& bus, const SoundServer& server) {
  return std::make_unique<BridgeProcess>(bus.address(), QStringList{}, server.clientEnvironment());
}

// A client of the bus on a connection of its own.
class BusClient {
 public:
  BusClient(const std::string& address, const QString& name)
      : name_(name), connection_(QDBusConnection::connectToBus(QString::fromStdString(address), name)) {}
  ~BusClient() { leave(); }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // The reply, or "bus error: " and the bus's message.
  std::string invoke(const std::string& command) {
    const QDBusMessage reply = connection_.call(InvokeMessage(QString::fromStdString(command)), QDBus::Block, 10000);
    return reply.arguments().isEmpty() ? "bus error: " + reply.errorMessage().toStdString()
                                       : reply.arguments().first().toString().toStdString();
  }
  // Sent without waiting: the reply comes with the pending call.
  QDBusPendingCall invokeAsync(const QString& command, int timeoutMs) {
    return connection_.asyncCall(InvokeMessage(command), timeoutMs);
  }
  std::string uniqueName() const { return connection_.baseService().toStdString(); }
  void leave() {
    if (connection_.isConnected()) QDBusConnection::disconnectFromBus(name_);
    connection_ = QDBusConnection(QString());
  }

 private:
  static QDBusMessage InvokeMessage(const QString& command) {
    QDBusMessage call = QDBusMessage::createMethodCall("com.Skype.API", "/com/Skype", "com.Skype.API", "Invoke");
    call << command;
    return call;
  }

  QString name_;
  QDBusConnection connection_;
};
