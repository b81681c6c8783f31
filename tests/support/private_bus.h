#pragma once
// A session bus of the test's own: a dbus-daemon started for the fixture and stopped with it. While it
// lives, DBUS_SESSION_BUS_ADDRESS of this process points at it, so tests can run in parallel; a bus for
// other processes only (a sound server's) leaves this process's own address alone.

#include <QByteArray>
#include <string>
#include <sys/types.h>

class PrivateBus {
 public:
  enum class Export { ToThisProcess, No };
  explicit PrivateBus(Export exportAddress = Export::ToThisProcess);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }  // the bus daemon's, for benchmarks that watch it

 private:
  pid_t pid_ = -1;
  std::string address_;
  QByteArray previous_;
  bool hadPrevious_ = false;
  bool exported_ = false;
};
