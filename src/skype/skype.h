#pragma once
// The call client's automation interface, as the recorder uses it. TSkype reaches the client over the
// user's session bus; the interfaces are abstract so that a test can stand in for a client that fails.
//
// Every operation is synchronous, runs on the window's thread and reports failure by throwing
// EOleException. Events are raised from the window's event loop, never from inside an operation.

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

using TOleEnum = std::uint32_t;
using TAttachmentStatus = TOleEnum;
using TCallStatus = TOleEnum;
using TCallIoDeviceType = TOleEnum;

namespace attachment {
inline constexpr TAttachmentStatus Success = 0;
inline constexpr TAttachmentStatus PendingAuthorization = 1;
inline constexpr TAttachmentStatus Refused = 2;
inline constexpr TAttachmentStatus NotAvailable = 3;
inline constexpr TAttachmentStatus Available = 4;
inline constexpr TAttachmentStatus Unknown = 0xFFFFFFFFu;
}  // namespace attachment

namespace callstatus {
inline constexpr TCallStatus InProgress = 5;
inline constexpr TCallStatus Finished = 7;
inline constexpr TCallStatus Unknown = 0xFFFFFFFFu;
}  // namespace callstatus

inline constexpr TCallIoDeviceType DeviceTypePort = 1;

// The protocol version the recorder asks for when it attaches.
inline constexpr int AttachProtocolVersion = 7;

// Raised when the client library itself cannot be set up (no session bus to connect to).
class EOleSysError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* ClassName() const { return "EOleSysError"; }
};

// Raised by an operation that the client refused or answered badly: an ERROR reply, a reply of the wrong
// form, a bus error or no answer in time.
class EOleException : public EOleSysError {
 public:
  using EOleSysError::EOleSysError;
  const char* ClassName() const override { return "EOleException"; }
};

// Raised by a redirect that the client refused because another of its clients holds that side of the
// call (its ERROR 72): the side may come free later.
class ESideHeldElsewhere : public EOleException {
 public:
  using EOleException::EOleException;
};

class IParticipant {
 public:
  virtual ~IParticipant() = default;
  virtual QString DisplayName() = 0;
};
using IParticipantPtr = std::shared_ptr<IParticipant>;

class IParticipantCollection {
 public:
  virtual ~IParticipantCollection() = default;
  virtual int Count() = 0;
  virtual IParticipantPtr Item(int index) = 0;  // 1 .. Count()
};
using IParticipantCollectionPtr = std::shared_ptr<IParticipantCollection>;

// A call, known by its id; everything else is asked of the client when it is read.
class ICall {
 public:
  virtual ~ICall() = default;
  virtual std::int32_t Id() = 0;
  virtual TCallStatus Status() = 0;
  virtual QString PartnerDisplayName() = 0;
  virtual IParticipantCollectionPtr Participants() = 0;
  // Device type DeviceTypePort with a decimal port redirects that side of the call's audio to
  // 127.0.0.1:port; an empty value ends the redirection.
  virtual void SetCaptureMicDevice(TCallIoDeviceType deviceType, const QString& value) = 0;
  virtual void SetOutputDevice(TCallIoDeviceType deviceType, const QString& value) = 0;
  // The same for one side without waiting: `done` gets nullptr, or the error the setter would raise, from
  // the window's event loop. A component that can only wait sets it at once.
  using DeviceSet = std::function<void(std::exception_ptr error)>;
  virtual void SetDeviceLater(bool micSide, TCallIoDeviceType deviceType, const QString& value, DeviceSet done) {
    std::exception_ptr error;
    try {
      if (micSide)
        SetCaptureMicDevice(deviceType, value);
      else
        SetOutputDevice(deviceType, value);
    } catch (...) {
      error = std::current_exception();
    }
    done(error);
  }
};
using ICallPtr = std::shared_ptr<ICall>;

class ICallCollection {
 public:
  virtual ~ICallCollection() = default;
  virtual int Count() = 0;
  virtual ICallPtr Item(int index) = 0;  // 1 .. Count()
};
using ICallCollectionPtr = std::shared_ptr<ICallCollection>;

class IConvert {
 public:
  virtual ~IConvert() = default;
  virtual QString AttachmentStatusToText(TAttachmentStatus status) = 0;
};
using IConvertPtr = std::shared_ptr<IConvert>;

class ISkype {
 public:
  virtual ~ISkype() = default;
  virtual void Attach(int protocol, bool wait) = 0;
  virtual IConvertPtr Convert() = 0;
  virtual ICallCollectionPtr ActiveCalls() = 0;

  // The component's two events; unset events are not raised.
  std::function<void(ISkype* ASender, TAttachmentStatus Status)> OnAttachmentStatus;
  std::function<void(ISkype* ASender, const ICallPtr& pCall, TCallStatus Status)> OnCallStatus;

  // A component that keeps a copy of the client's calls can tell when what ActiveCalls() and the calls'
  // labels answer may have changed: it raises OnCallsChanged then, and a reader need not ask on every tick.
  virtual bool RaisesCallsChanged() const { return false; }
  std::function<void(ISkype* ASender)> OnCallsChanged;
  // An error that arose outside any operation (a call's label the client would not tell), raised once.
  std::function<void(ISkype* ASender, const QString& Message)> OnError;
  // A line the call client has for the person (its TALVANNE_LOG notification: waiting for a sound
  // server, say), from the current owner of the client's name only.
  std::function<void(ISkype* ASender, const QString& line)> OnClientMessage;
  // Whether the call client can deliver calls now, in its own word (its TALVANNE_STATE notification:
  // "READY", "NO_SOUND_SERVER"): raised when the word changes; every attach begins as "READY", which is
  // what a client that never tells is taken to be.
  std::function<void(ISkype* ASender, const QString& word)> OnClientState;
  // The component's slow re-check of the active calls (at most every 5 s while attached) has been sent.
  std::function<void(ISkype* ASender)> OnRechecked;
};

// The client component over the session bus. Construction connects to the bus and raises EOleSysError
// with the bus library's message when there is none.
class TSkype final : public QObject, public ISkype {
  Q_OBJECT
 public:
  explicit TSkype(QObject* owner = nullptr);
  ~TSkype() override;

  void Attach(int protocol, bool wait) override;
  IConvertPtr Convert() override;
  ICallCollectionPtr ActiveCalls() override;
  bool RaisesCallsChanged() const override { return true; }

 private:
  class Impl;
  std::unique_ptr<Impl> d;
};
