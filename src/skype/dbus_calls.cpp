#include "skype/dbus_calls.h"

#include "skype/client_protocol.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>

#include <utility>

namespace {

void checkIndex(int index, int count) {
  if (index < 1 || index > count)
    throw EOleException(
        QStringLiteral("Index %1 is out of range: the collection holds %2 items").arg(index).arg(count).toStdString());
}

class CopiedParticipant final : public IParticipant {
 public:
  explicit CopiedParticipant(QString name) : name_(std::move(name)) {}
  QString DisplayName() override { return name_; }

 private:
  QString name_;
};

class CopiedParticipantCollection final : public IParticipantCollection {
 public:
  explicit CopiedParticipantCollection(std::vector<QString> names) : names_(std::move(names)) {}

  int Count() override { return static_cast<int>(names_.size()); }
  IParticipantPtr Item(int index) override {
    checkIndex(index, Count());
    return std::make_shared<CopiedParticipant>(names_[static_cast<std::size_t>(index - 1)]);
  }

 private:
  std::vector<QString> names_;
};

// Reads what the component's copy knows of the call. A label not known whole yet reads as empty (no
// partner name, no participants) while it is first asked: the window never waits for it, and never shows
// half of it. Once an asking of it failed, it reads as far as it is known, the partner as "Call <id>"
// while its name is not.
class DBusCall final : public ICall {
 public:
  // Holds the call's facts from the start, so that the copy keeps them while this object lives (a
  // recording's call that has left the active set still knows its status and label).
  DBusCall(std::int32_t id, std::weak_ptr<DBusClientLink> link, std::weak_ptr<CallCopy> copy)
      : id_(id), link_(std::move(link)), copy_(std::move(copy)) {
    if (const std::shared_ptr<CallCopy> live = copy_.lock()) facts_ = live->Facts(id_);
  }

  std::int32_t Id() override { return id_; }

  TCallStatus Status() override {
    const auto [copy, facts] = current(u"STATUS");
    return copy->Status(*facts);
  }

  QString PartnerDisplayName() override {
    const auto [copy, facts] = current(u"PARTNER_DISPNAME");
    copy->AskLabel(facts);
    if (!facts->LabelShown()) return {};
    return facts->partner ? *facts->partner : CallCopy::UnknownPartner(id_);
  }

  IParticipantCollectionPtr Participants() override {
    const auto [copy, facts] = current(u"CONF_PARTICIPANTS_COUNT");
    copy->AskLabel(facts);
    return std::make_shared<CopiedParticipantCollection>(
        facts->LabelShown() && facts->participants ? *facts->participants : std::vector<QString>());
  }

  void SetCaptureMicDevice(TCallIoDeviceType deviceType, const QString& value) override {
    setDevice(u"SET_CAPTURE_MIC", deviceType, value);
  }

  void SetOutputDevice(TCallIoDeviceType deviceType, const QString& value) override {
    setDevice(u"SET_OUTPUT", deviceType, value);
  }

  void SetDeviceLater(bool micSide, TCallIoDeviceType deviceType, const QString& value, DeviceSet done) override {
    QString command;
    std::shared_ptr<DBusClientLink> link = link_.lock();
    try {
      command = deviceCommand(micSide ? u"SET_CAPTURE_MIC" : u"SET_OUTPUT", deviceType, value);
      if (!link) throw EOleException(QStringLiteral("The call client component no longer exists: \"%1\" was not sent")
                                         .arg(command)
                                         .toStdString());
    } catch (...) {
      // As every outcome, from the event loop.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [done, error = std::current_exception()] { done(error); },
                                Qt::QueuedConnection);
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(link->invokeAsync(command));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [command, done = std::move(done)](QDBusPendingCallWatcher* finished) {
                       finished->deleteLater();
                       std::exception_ptr error;
                       try {
                         clientprotocol::checkAlterReply(command, DBusClientLink::replyText(command, finished->reply()));
                       } catch (...) {
                         error = std::current_exception();
                       }
                       done(error);
                     });
  }

 private:
  // The live copy and this call's facts in it, looked up anew once the copy was dropped.
  std::pair<std::shared_ptr<CallCopy>, std::shared_ptr<CallFacts>> current(QStringView property) {
    std::shared_ptr<CallCopy> copy = copy_.lock();
    if (!copy)
      throw EOleException(QStringLiteral("The call client component no longer exists: \"%1\" was not sent")
                              .arg(clientprotocol::getCallCommand(id_, property))
                              .toStdString());
    if (!facts_ || facts_->dropped) facts_ = copy->Facts(id_);
    return {std::move(copy), facts_};
  }

  void setDevice(QStringView setting, TCallIoDeviceType deviceType, const QString& value) {
    const QString command = deviceCommand(setting, deviceType, value);
    clientprotocol::checkAlterReply(command, invokeVia(link_, command));
  }

  QString deviceCommand(QStringView setting, TCallIoDeviceType deviceType, const QString& value) {
    if (deviceType != DeviceTypePort)
      throw EOleException(QStringLiteral("Device type %1 is not supported: only type %2 (a local TCP port) is")
                              .arg(deviceType)
                              .arg(DeviceTypePort)
                              .toStdString());
    return clientprotocol::alterDeviceCommand(id_, setting, value);
  }

  std::int32_t id_;
  std::weak_ptr<DBusClientLink> link_;
  std::weak_ptr<CallCopy> copy_;
  std::shared_ptr<CallFacts> facts_;
};

class DBusCallCollection final : public ICallCollection {
 public:
  DBusCallCollection(std::shared_ptr<const std::vector<std::int32_t>> ids, std::weak_ptr<DBusClientLink> link,
                     std::weak_ptr<CallCopy> copy)
      : ids_(std::move(ids)), link_(std::move(link)), copy_(std::move(copy)) {}

  int Count() override { return static_cast<int>(ids_->size()); }
  ICallPtr Item(int index) override {
    checkIndex(index, Count());
    return makeDBusCall((*ids_)[static_cast<std::size_t>(index - 1)], link_, copy_);
  }

 private:
  std::shared_ptr<const std::vector<std::int32_t>> ids_;
  std::weak_ptr<DBusClientLink> link_;
  std::weak_ptr<CallCopy> copy_;
};

}  // namespace

ICallPtr makeDBusCall(std::int32_t id, std::weak_ptr<DBusClientLink> link, std::weak_ptr<CallCopy> copy) {
  return std::make_shared<DBusCall>(id, std::move(link), std::move(copy));
}

ICallCollectionPtr makeDBusCallCollection(std::shared_ptr<const std::vector<std::int32_t>> ids,
                                          std::weak_ptr<DBusClientLink> link, std::weak_ptr<CallCopy> copy) {
  return std::make_shared<DBusCallCollection>(std::move(ids), std::move(link), std::move(copy));
}
