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

#include <QProcess>
#include <QProcessEnvironment>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

// talvanne-bridge as the launcher starts it, with this test process as its recorder (and any recorder
// process whose pid is handed to it later).
class BridgeProcess : public RecorderPidPipe, public PhonesimProcess {
 public:
  BridgeProcess(const std::string& busAddress, const QStringList& arguments, const QStringList& environment)
      : RecorderPidPipe(::getpid()),
        PhonesimProcess(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-bridge"), busAddress,
                        arguments + RecorderPidPipe::arguments(), environment, [this] { inheritInChild(); }) {}
};

inline std::unique_ptr<BridgeProcess> StartBridge(const PrivateBus& bus, const SoundServer& server) {
  return std::make_unique<BridgeProcess>(bus.address(), QStringList{}, server.clientEnvironment());
}

// Another program of the same user on the bus (build/bin/talvanne-test-rival): its output, line by line.
class RivalProcess {
 public:
  RivalProcess(const std::string& busAddress, const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(busAddress));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(TALVANNE_BIN_DIR "/talvanne-test-rival"), arguments);
    process_.waitForStarted(kWaitMs);
  }
  ~RivalProcess() { stop(); }
  // SIGTERM; returns how often it asked for the active calls.
  long stop() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      pumpUntil([&] { return process_.state() == QProcess::NotRunning; });
    }
    const std::string& polls = waitFor("^polls ", 0);
    return polls.empty() ? -1 : std::stol(polls.substr(6));
  }
  // The first line (seen before or arriving) that matches, or "" after the time-out.
  const std::string& waitFor(const std::string& regex, int timeoutMs = kWaitMs) {
    static const std::string none;
    const std::regex pattern(regex);
    const std::string* found = nullptr;
    pumpUntil(
        [&] {
          collect();
          for (const std::string& line : lines_)
            if (std::regex_search(line, pattern)) return (found = &line) != nullptr;
          return false;
        },
        timeoutMs);
    return found ? *found : none;
  }
  std::vector<std::string> lines() {
    collect();
    return lines_;
  }

 private:
  void collect() {
    pending_ += process_.readAllStandardOutput().toStdString();
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
      lines_.push_back(pending_.substr(0, end));
  }
  QProcess process_;
  std::string pending_;
  std::vector<std::string> lines_;
};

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
