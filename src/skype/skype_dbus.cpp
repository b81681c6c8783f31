// The client component over the session bus: attaching, commands, and the client's notifications.
//
// The window's questions about calls are answered from the component's copy (call_copy.h), which asks the
// client without waiting. The other commands block without an event loop. Everything the client reports
// (attach outcomes, owner changes, notifications) arrives as events on the window's thread, and every event
// of the component is raised through a queued invocation on it: never from inside an operation, never
// while a command waits, and dropped when the component is destroyed first.

#include "skype/skype.h"

#include "skype/call_copy.h"
#include "skype/client_protocol.h"
#include "skype/dbus_calls.h"
#include "skype/dbus_client_link.h"
#include "skype/dbus_notify_receiver.h"

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QTimer>

namespace {

// A client that failed an attach (too slow, a bus error) while it stays on the bus is offered again this
// often, as a client that has just come.
constexpr int AttachRetryIntervalMs = 5000;

class AttachmentStatusConverter final : public IConvert {
 public:
  QString AttachmentStatusToText(TAttachmentStatus status) override {
    return clientprotocol::attachmentStatusText(status);
  }
};

}  // namespace

class TSkype::Impl final : public QObject {
 public:
  explicit Impl(TSkype* component)
      : q_(component),
        link_(std::make_shared<DBusClientLink>()),
        copy_(std::make_shared<CallCopy>(
            link_, [this] { raiseCallsChanged(); }, [this](const QString& error) { raiseError(error); })),
        receiver_([this](const QString& sender, const QString& text) { notified(sender, text); }),
        ownerWatcher_(QString::fromLatin1(clientbus::ServiceName), link_->connection(),
                      QDBusServiceWatcher::WatchForOwnerChange) {
    if (!link_->connection().registerObject(QString::fromLatin1(clientbus::ClientObjectPath),
                                            QString::fromLatin1(clientbus::ClientInterface), &receiver_,
                                            QDBusConnection::ExportAllSlots))
      throw EOleSysError("Cannot export /com/Skype/Client on the session bus");
    copy_->OnRecheck([this] { raise(&ISkype::OnRechecked); });
    connect(&ownerWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
    attachRetry_.setSingleShot(true);
    attachRetry_.setInterval(AttachRetryIntervalMs);
    connect(&attachRetry_, &QTimer::timeout, this, [this] {
      if (!attached_ && !pendingStep_ && !owner_.isEmpty()) raiseAttachmentStatus(attachment::Available);
    });
    // Asked after the watch is in place, so that no change of owner falls between the two.
    owner_ = link_->clientOwner();
  }

  ~Impl() override {
    link_->connection().unregisterObject(QString::fromLatin1(clientbus::ClientObjectPath));
  }

  void attach(int protocol) {
    attachRequested_ = true;
    attached_ = false;
    protocol_ = protocol;
    pendingStep_.reset();  // an earlier attach still under way is superseded
    attachRetry_.stop();
    copy_->Drop();
    takeClientState(ReadyState());
    if (owner_.isEmpty()) {
      raiseAttachmentStatus(attachment::NotAvailable);
      return;
    }
    startStep(clientprotocol::nameCommand(), [this](const QString& reply) { nameAnswered(reply); });
    raiseAttachmentStatus(attachment::PendingAuthorization);
  }

  // Before the client has accepted the attach there is nothing it would tell (no client on the bus, or
  // attaching pending or refused): the answer is then no calls. Attached, the answer comes from the copy.
  // Nothing is sent either way.
  ICallCollectionPtr activeCalls() {
    static const auto none = std::make_shared<const std::vector<std::int32_t>>();
    return makeDBusCallCollection(attached_ ? copy_->ActiveCalls() : none, link_, copy_);
  }

 private:
  using ReplyHandler = std::function<void(const QString& reply)>;

  // Sends one command of the attach sequence; any failure of it or of its handler reports Not Available,
  // and the client, while it owns the name, is offered again after a while.
  void startStep(const QString& command, ReplyHandler handler) {
    pendingStep_ = std::make_unique<QDBusPendingCallWatcher>(link_->invokeAsync(command));
    connect(pendingStep_.get(), &QDBusPendingCallWatcher::finished, this,
            [this, command, handler = std::move(handler)](QDBusPendingCallWatcher* finished) {
              pendingStep_.release();
              finished->deleteLater();  // it is emitting this signal
              try {
                handler(DBusClientLink::replyText(command, finished->reply()));
              } catch (const EOleSysError&) {
                raiseAttachmentStatus(attachment::NotAvailable);
                if (!owner_.isEmpty()) attachRetry_.start();
              }
            });
  }

  void nameAnswered(const QString& reply) {
    if (clientprotocol::parseNameReply(reply) == clientprotocol::NameOutcome::Refused) {
      raiseAttachmentStatus(attachment::Refused);
      return;
    }
    const int protocol = protocol_;
    startStep(clientprotocol::protocolCommand(protocol), [this, protocol](const QString& protocolReply) {
      clientprotocol::parseProtocolReply(protocol, protocolReply);
      attached_ = true;
      // Reported once the copy holds the client's calls, so that the event's handler gets them.
      copy_->Prime([this] { raiseAttachmentStatus(attachment::Success); });
    });
  }

  void ownerChanged(const QString& newOwner) {
    if (newOwner == owner_) return;  // already known from the first question
    const bool hadOwner = !owner_.isEmpty();
    owner_ = newOwner;
    attached_ = false;  // a new owner has not accepted this recorder
    copy_->Drop();        // nor told it anything
    takeClientState(ReadyState());
    attachRetry_.stop();  // the change itself says what follows
    if (!attachRequested_) return;
    if (hadOwner) {
      pendingStep_.reset();
      raiseAttachmentStatus(attachment::NotAvailable);
    }
    if (!newOwner.isEmpty()) raiseAttachmentStatus(attachment::Available);
  }

  // Only the current owner of com.Skype.API is heard; any other caller of Notify is ignored, and so is a
  // malformed notification. The copy takes a notification at once, before its event is raised.
  void notified(const QString& sender, const QString& text) {
    if (owner_.isEmpty() || sender != owner_) return;
    std::optional<clientprotocol::CallNotification> notification;
    try {
      if (const std::optional<QString> line = clientprotocol::parseClientMessage(text)) {
        raiseClientMessage(*line);
        return;
      }
      if (const std::optional<QString> word = clientprotocol::parseClientState(text)) {
        takeClientState(*word);
        return;
      }
      notification = clientprotocol::parseNotification(text);
    } catch (const EOleException&) {
      return;
    }
    if (!notification) return;
    copy_->Take(*notification);
    if (notification->kind == clientprotocol::CallNotification::Status)
      raiseCallStatus(notification->id, notification->status);
  }

  // Raises one of the component's events from the window's event loop, never inside an operation; an
  // event unset by then is not raised.
  template <class Event, class... Arguments>
  void raise(Event ISkype::*event, Arguments... arguments) {
    QMetaObject::invokeMethod(
        this,
        [this, event, arguments...] {
          if (q_->*event) (q_->*event)(q_, arguments...);
        },
        Qt::QueuedConnection);
  }
  void raiseAttachmentStatus(TAttachmentStatus status) { raise(&ISkype::OnAttachmentStatus, status); }
  void raiseError(const QString& message) { raise(&ISkype::OnError, message); }
  void raiseClientMessage(const QString& line) { raise(&ISkype::OnClientMessage, line); }

  static QString ReadyState() { return QStringLiteral("READY"); }
  void takeClientState(const QString& word) {
    if (word == clientState_) return;
    clientState_ = word;
    raise(&ISkype::OnClientState, word);
  }

  // One event for all changes until it has been raised: a flood of notifications makes one.
  void raiseCallsChanged() {
    if (callsChangedQueued_) return;
    callsChangedQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          callsChangedQueued_ = false;
          if (q_->OnCallsChanged) q_->OnCallsChanged(q_);
        },
        Qt::QueuedConnection);
  }

  // The call object is made when the event is raised, from the copy as it is then.
  void raiseCallStatus(std::int32_t id, TCallStatus status) {
    QMetaObject::invokeMethod(
        this,
        [this, id, status] {
          if (q_->OnCallStatus) q_->OnCallStatus(q_, makeDBusCall(id, link_, copy_), status);
        },
        Qt::QueuedConnection);
  }

  TSkype* q_;
  std::shared_ptr<DBusClientLink> link_;
  std::shared_ptr<CallCopy> copy_;
  DBusNotifyReceiver receiver_;
  QDBusServiceWatcher ownerWatcher_;
  QString clientState_ = ReadyState();  // the client's last TALVANNE_STATE word in this attachment
  QString owner_;  // unique name of the owner of com.Skype.API; empty while there is none
  bool attachRequested_ = false;
  bool attached_ = false;  // the client accepted the last attach, and its owner has not changed since
  int protocol_ = 0;
  std::unique_ptr<QDBusPendingCallWatcher> pendingStep_;
  QTimer attachRetry_;
  bool callsChangedQueued_ = false;
};

TSkype::TSkype(QObject* owner) : QObject(owner), d(std::make_unique<Impl>(this)) {}

TSkype::~TSkype() = default;

void TSkype::Attach(int protocol, bool wait) {
  if (wait) throw EOleException("Attach cannot wait: its outcome arrives as OnAttachmentStatus");
  if (protocol < 1) throw EOleException(QStringLiteral("Protocol %1 is not a protocol version").arg(protocol).toStdString());
  d->attach(protocol);
}

IConvertPtr TSkype::Convert() { return std::make_shared<AttachmentStatusConverter>(); }

ICallCollectionPtr TSkype::ActiveCalls() { return d->activeCalls(); }
