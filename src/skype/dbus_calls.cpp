#include "skype/dbus_calls.h"

#include "skype/client_protocol.h"

#include <utility>

namespace {

void checkIndex(int index, int count) {
  if (index < 1 || index > count)
    throw EOleException(
        QStringLiteral("Index %1 is out of range: the collection holds %2 items").arg(index).arg(count).toStdString());
}

class DBusParticipant final : public IParticipant {
 public:
  DBusParticipant(std::int32_t callId, int index, std::weak_ptr<DBusClientLink> link)
      : callId_(callId), index_(index), link_(std::move(link)) {}

  QString DisplayName() override {
    return clientprotocol::parseParticipantReply(
        callId_, index_, invokeVia(link_, clientprotocol::participantCommand(callId_, index_)));
  }

 private:
  std::int32_t callId_;
  int index_;
  std::weak_ptr<DBusClientLink> link_;
};

class DBusParticipantCollection final : public IParticipantCollection {
 public:
  DBusParticipantCollection(std::int32_t callId, int count, std::weak_ptr<DBusClientLink> link)
      : callId_(callId), count_(count), link_(std::move(link)) {}

  int Count() override { return count_; }
  IParticipantPtr Item(int index) override {
    checkIndex(index, count_);
    return std::make_shared<DBusParticipant>(callId_, index, link_);
  }

 private:
  std::int32_t callId_;
  int count_;
  std::weak_ptr<DBusClientLink> link_;
};

class DBusCall final : public ICall {
 public:
  DBusCall(std::int32_t id, std::weak_ptr<DBusClientLink> link) : id_(id), link_(std::move(link)) {}

  std::int32_t Id() override { return id_; }

  TCallStatus Status() override {
    return clientprotocol::parseStatusReply(id_, get(u"STATUS"));
  }

  QString PartnerDisplayName() override {
    return clientprotocol::parsePartnerDisplayNameReply(id_, get(u"PARTNER_DISPNAME"));
  }

  IParticipantCollectionPtr Participants() override {
    const int count = clientprotocol::parseParticipantCountReply(id_, get(u"CONF_PARTICIPANTS_COUNT"));
    return std::make_shared<DBusParticipantCollection>(id_, count, link_);
  }

  void SetCaptureMicDevice(TCallIoDeviceType deviceType, const QString& value) override {
    setDevice(u"SET_CAPTURE_MIC", deviceType, value);
  }

  void SetOutputDevice(TCallIoDeviceType deviceType, const QString& value) override {
    setDevice(u"SET_OUTPUT", deviceType, value);
  }

 private:
  QString get(QStringView property) { return invokeVia(link_, clientprotocol::getCallCommand(id_, property)); }

  void setDevice(QStringView setting, TCallIoDeviceType deviceType, const QString& value) {
    if (deviceType != DeviceTypePort)
      throw EOleException(QStringLiteral("Device type %1 is not supported: only type %2 (a local TCP port) is")
                              .arg(deviceType)
                              .arg(DeviceTypePort)
                              .toStdString());
    const QString command = clientprotocol::alterDeviceCommand(id_, setting, value);
    clientprotocol::checkAlterReply(command, invokeVia(link_, command));
  }

  std::int32_t id_;
  std::weak_ptr<DBusClientLink> link_;
};

class DBusCallCollection final : public ICallCollection {
 public:
  DBusCallCollection(std::vector<std::int32_t> ids, std::weak_ptr<DBusClientLink> link)
      : ids_(std::move(ids)), link_(std::move(link)) {}

  int Count() override { return static_cast<int>(ids_.size()); }
  ICallPtr Item(int index) override {
    checkIndex(index, Count());
    return makeDBusCall(ids_[static_cast<std::size_t>(index - 1)], link_);
  }

 private:
  std::vector<std::int32_t> ids_;
  std::weak_ptr<DBusClientLink> link_;
};

}  // namespace

ICallPtr makeDBusCall(std::int32_t id, std::weak_ptr<DBusClientLink> link) {
  return std::make_shared<DBusCall>(id, std::move(link));
}

ICallCollectionPtr makeDBusCallCollection(std::vector<std::int32_t> ids, std::weak_ptr<DBusClientLink> link) {
  return std::make_shared<DBusCallCollection>(std::move(ids), std::move(link));
}
