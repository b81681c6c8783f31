/*
 * Answers text commands sent over D-Bus about a table of calls, and sends status notifications
 * back to the clients that attached. A message goes from handleMessage to answer, which admits a
 * sender once it has sent NAME and then hands GET and ALTER to their own methods. The table, the
 * attached names and the prepared active-calls reply share one mutex, which is released before
 * callbacks run or notifications are sent. Calls are added but not removed, so a call's number and
 * id stay valid.
 */
#include "call_client.h"

#include <QDBusMessage>
#include <QStringList>

#include <algorithm>

namespace {
// The highest protocol number offered in reply to PROTOCOL.
constexpr int kOwnProtocol = 7;
const QString kObjectPath = QStringLiteral("/com/Skype");
const QString kInterface = QStringLiteral("com.Skype.API");
}  // namespace

CallClient::CallClient(QDBusConnection bus, Events events) : bus_(std::move(bus)), events_(std::move(events)) {
  // Prepares the reply for an empty table, so a search before the first addCall gets a plain
  // CALLS.
  rebuildActiveCalls();
}

QString CallClient::publish() {
  if (!bus_.isConnected()) return QStringLiteral("no bus connection: ") + bus_.lastError().message();
  // The object is registered before the service name is taken, so a client that sees the name
  // appear can already reach the object.
  if (!bus_.registerVirtualObject(kObjectPath, this)) return QStringLiteral("cannot register /com/Skype");
  if (!bus_.registerService(kInterface)) return QStringLiteral("cannot own com.Skype.API: ") + bus_.lastError().message();
  return {};
}

int CallClient::addCall(const QString& partner) {
  std::lock_guard lock(mutex_);
  calls_.push_back({QStringLiteral("INPROGRESS"), partner});
  rebuildActiveCalls();
  return static_cast<int>(calls_.size()) - 1;
}

// Names and count are copied under the lock and the messages go out after it is released. Two
// attached clients and three calls give six notifications, sent without waiting for replies.
void CallClient::setAllStatus(const QString& word) {
  std::vector<QString> recipients;
  int count;
  {
    std::lock_guard lock(mutex_);
    for (auto& call : calls_) call.status = word;
    rebuildActiveCalls();
    recipients = attachedNames_;
    count = static_cast<int>(calls_.size());
  }
  for (const auto& recipient : recipients)
    for (int call = 0; call < count; ++call) {
      auto notification = QDBusMessage::createMethodCall(recipient, QStringLiteral("/com/Skype/Client"),
                                                         QStringLiteral("com.Skype.API.Client"),
                                                         QStringLiteral("Notify"));
      notification << QStringLiteral("CALL %1 STATUS %2").arg(idOf(call)).arg(word);
      bus_.send(notification);
    }
}

// The reply is built when the table changes, so a search just returns a stored string. If calls 1
// and 3 of three are active, it reads CALLS 1, 3. Anything that changes a status or adds a call
// must run this under the same lock.
void CallClient::rebuildActiveCalls() {
  static const QStringList active = {"ROUTING", "EARLYMEDIA", "RINGING", "INPROGRESS",
                                     "ONHOLD", "LOCALHOLD", "REMOTEHOLD", "TRANSFERRING"};
  QStringList ids;
  for (std::size_t i = 0; i < calls_.size(); ++i)
    if (active.contains(calls_[i].status)) ids << QString::number(idOf(static_cast<int>(i)));
  activeCallsReply_ = ids.isEmpty() ? QStringLiteral("CALLS") : QStringLiteral("CALLS ") + ids.join(", ");
}

QString CallClient::introspect(const QString&) const {
  return QStringLiteral(
      "<interface name=\"com.Skype.API\"><method name=\"Invoke\">"
      "<arg name=\"command\" type=\"s\" direction=\"in\"/><arg name=\"reply\" type=\"s\" direction=\"out\"/>"
      "</method></interface>");
}

bool CallClient::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage || message.member() != QLatin1String("Invoke") ||
      message.arguments().size() != 1)
    return false;
  // Counts each well-formed Invoke, those answered with an error text included.
  ++commands_;
  const QString reply = answer(message.service(), message.arguments().first().toString());
  connection.send(message.createReply(reply));
  return true;
}

QString CallClient::answer(const QString& sender, const QString& command) {
  // Splitting an empty command still gives one empty word, so first() below is valid.
  const QStringList words = command.split(QLatin1Char(' '));
  if (words.first() == QLatin1String("NAME") && words.size() >= 2) {
    std::lock_guard lock(mutex_);
    // A sender that repeats NAME is listed once, so it does not get each notification twice.
    if (std::find(attachedNames_.begin(), attachedNames_.end(), sender) == attachedNames_.end())
      attachedNames_.push_back(sender);
    return QStringLiteral("OK");
  }
  {
    std::lock_guard lock(mutex_);
    // Senders are known by their bus name, and commands other than NAME are refused until that
    // name is on the list.
    if (std::find(attachedNames_.begin(), attachedNames_.end(), sender) == attachedNames_.end())
      return QStringLiteral("ERROR 68 Access denied");
  }
  if (words.first() == QLatin1String("PROTOCOL") && words.size() == 2) {
    bool ok = false;
    const int asked = words[1].toInt(&ok);
    if (!ok) return QStringLiteral("ERROR 71 Invalid value");
    if (events_.attached) events_.attached(sender);
    // The lower of the two versions is agreed: asking for 8 gives 7, asking for 5 gives 5.
    return QStringLiteral("PROTOCOL %1").arg(std::min(asked, kOwnProtocol));
  }
  if (command == QLatin1String("SEARCH ACTIVECALLS")) {
    std::lock_guard lock(mutex_);
    return activeCallsReply_;
  }
  if (words.first() == QLatin1String("GET") && words.size() >= 4 && words[1] == QLatin1String("CALL"))
    return answerGet(words);
  if (words.first() == QLatin1String("ALTER") && words.size() == 5 && words[1] == QLatin1String("CALL"))
    return answerAlter(words, command);
  return QStringLiteral("ERROR 2 Unknown command");
}

// Turns a 1-based id into an index, so "1" gives 0. Text that is no number, zero, negatives and
// ids past the table give nullopt.
std::optional<int> CallClient::callNumber(const QString& idText) const {
  bool ok = false;
  const int id = idText.toInt(&ok);
  if (!ok || id < 1 || id > static_cast<int>(calls_.size())) return std::nullopt;
  return id - 1;
}

QString CallClient::answerGet(const QStringList& words) {
  std::lock_guard lock(mutex_);
  const auto call = callNumber(words[2]);
  if (!call) return QStringLiteral("ERROR 11 Invalid call id");
  const auto& record = calls_[static_cast<std::size_t>(*call)];
  const QString& property = words[3];
  const QString head = QStringLiteral("CALL %1 %2 ").arg(words[2], property);
  // These properties take no further words; a longer command falls through to the checks below.
  if (words.size() == 4) {
    if (property == QLatin1String("STATUS")) return head + record.status;
    if (property == QLatin1String("PARTNER_DISPNAME")) return head + record.partner;
    if (property == QLatin1String("CONF_PARTICIPANTS_COUNT")) return head + QStringLiteral("0");
  }
  // The participant count is reported as 0, so no participant index can be valid.
  if (property == QLatin1String("CONF_PARTICIPANT")) return QStringLiteral("ERROR 71 Invalid value");
  return QStringLiteral("ERROR 7 Invalid property");
}

QString CallClient::answerAlter(const QStringList& words, const QString& command) {
  std::optional<int> call;
  {
    std::lock_guard lock(mutex_);
    // The lock covers just the lookup, so the redirected callback below may call back into this
    // object.
    call = callNumber(words[2]);
  }
  if (!call) return QStringLiteral("ERROR 11 Invalid call id");
  const bool mic = words[3] == QLatin1String("SET_CAPTURE_MIC");
  if (!mic && words[3] != QLatin1String("SET_OUTPUT")) return QStringLiteral("ERROR 7 Invalid property");
  const QString& value = words[4];
  // The prefix PORT=" is 6 characters and the closing quote makes 7. The size check rejects a lone
  // PORT=", whose one quote would match both tests.
  if (!value.startsWith(QLatin1String("PORT=\"")) || !value.endsWith(QLatin1Char('"')) || value.size() < 7)
    return QStringLiteral("ERROR 71 Invalid value");
  // PORT="5000" has 11 characters, so 4 are taken from position 6. PORT="" leaves empty text,
  // which becomes port 0.
  const QString portText = value.mid(6, value.size() - 7);
  bool ok = true;
  const int port = portText.isEmpty() ? 0 : portText.toInt(&ok);
  if (!ok || port < 0 || port > 65535) return QStringLiteral("ERROR 71 Invalid value");
  if (events_.redirected) events_.redirected(*call, mic, port);
  // Success is answered by echoing the command.
  return command;
}
