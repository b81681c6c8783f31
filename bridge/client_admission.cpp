/*
 * Decides for a D-Bus sender whether its process may attach. decide() asks the bus daemon for the
 * sender's process id; mayAttach() lets the recorder pass, then looks up the process's program in
 * the decisions file. A program neither allowed nor denied is refused and handed to ask(), and a
 * click on its notice ends in remember(). That answer helps the client only when it tries again.
 * Changes in the file's folder run checkRevoked(), which reports attached senders whose program is
 * no longer allowed.
 */
#include "client_admission.h"

#include "say.h"
#include "trace.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QVariantMap>

namespace {
// The bus daemon answers at once; this leaves the reply to the client well inside its 2 s.
constexpr int kCredentialsTimeoutMs = 1500;
const QString kAllow = QStringLiteral("allow");
const QString kDeny = QStringLiteral("deny");
}  // namespace

ClientAdmission::ClientAdmission(const QDBusConnection& bus, RecorderPid& recorder, DesktopNotices& notices,
                                 const QString& decisionsPath)
    : bus_(bus), recorder_(recorder), notices_(notices), decisionsPath_(decisionsPath) {
  connect(&notices_, &DesktopNotices::actionInvoked, this, [this](std::uint32_t id, const QString& key) {
    const auto question = questions_.find(id);
    if (question == questions_.end() || (key != kAllow && key != kDeny)) return;
    remember(question->second, key == kAllow ? Decision::Allowed : Decision::Denied);
  });
  connect(&notices_, &DesktopNotices::closed, this, [this](std::uint32_t id) { questions_.erase(id); });
  connect(&decisionsFolder_, &QFileSystemWatcher::directoryChanged, this, &ClientAdmission::checkRevoked);
}

void ClientAdmission::decide(const QString& sender, std::function<void(bool mayAttach)> decided) {
  QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("GetConnectionCredentials"));
  ask << sender;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask, kCredentialsTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, sender, decided = std::move(decided)] {
    watcher->deleteLater();
    const QDBusPendingReply<QVariantMap> reply = *watcher;
    bool pidKnown = false;
    // An error, or a reply without ProcessID, leaves pidKnown false: the sender is refused and
    // mayAttach() is not run.
    const qint64 pid = reply.isError() ? 0 : reply.value().value(QStringLiteral("ProcessID")).toLongLong(&pidKnown);
    if (!pidKnown) trace::line(QStringLiteral("refused %1: no process id (%2)").arg(sender, reply.error().message()));
    decided(pidKnown && mayAttach(sender, pid));
  });
}

bool ClientAdmission::mayAttach(const QString& sender, qint64 pid) {
  // Drops what an earlier attempt left, so that checkRevoked() does not report a sender that is
  // refused this time.
  allowedSenders_.erase(sender);
  if (recorder_.isRecorder(pid)) return true;
  const auto program = ProgramOfProcess(pid);
  if (!program) return false;
  const auto decision = DecisionFor(ReadProgramDecisions(decisionsPath_), program->name());
  if (decision == Decision::Allowed) {
    allowedSenders_[sender] = program->name();
    // The folder is watched rather than the file: each write renames a new file over the old one,
    // and a watch on the file would end with the old one. Before the first allowed sender there is
    // nothing to revoke.
    if (decisionsFolder_.directories().isEmpty()) decisionsFolder_.addPath(QFileInfo(decisionsPath_).absolutePath());
    return true;
  }
  // Reached with no entry and with Asked alike, so a question left open in an earlier run is put
  // again.
  if (decision != Decision::Denied) ask(*program);
  return false;
}

void ClientAdmission::checkRevoked() {
  const std::vector<ProgramDecision> decisions = ReadProgramDecisions(decisionsPath_);
  for (auto entry = allowedSenders_.begin(); entry != allowedSenders_.end();) {
    if (DecisionFor(decisions, entry->second) == Decision::Allowed) {
      ++entry;
      continue;
    }
    const QString sender = entry->first;
    entry = allowedSenders_.erase(entry);
    trace::line(QStringLiteral("revoked %1").arg(sender));
    emit revoked(sender);
  }
}

void ClientAdmission::ask(const RunningProgram& program) {
  // Keyed by program, not by sender: a retry, or a second client of the same program, raises no
  // further notice in this run.
  if (!asked_.insert(program.name()).second) return;
  // Stored before the notice is shown, so the settings can list the program even if nobody
  // answers.
  remember(program.name(), Decision::Asked);
  // A path may hold '<' or '&'. It is escaped only where the body is read as markup; elsewhere the
  // entities themselves would show.
  const QString name = notices_.showsBodyMarkup() ? program.name().toHtmlEscaped() : program.name();
  QString body = tr("%1 wants to attach to the desktop bridge, which holds every call on this desktop. Allowed, it "
                    "can record and redirect the sound of your calls.")
                     .arg(name);
  if (!notices_.showsActions())
    body += u' ' + tr("To allow it, open Talvanne's settings: \"Programs that may record calls\".");
  notices_.show({tr("Allow %1 to record your calls?").arg(program.shortName()), body, 0,
                 {kAllow, tr("Allow"), kDeny, tr("Deny")}},
                [this, key = program.name()](std::uint32_t id) { questions_[id] = key; });
}

void ClientAdmission::remember(const QString& program, Decision decision) {
  QString error;
  if (!WriteProgramDecision(decisionsPath_, program, decision, &error)) Say(error);
  trace::line(QStringLiteral("decision %1 %2")
                  .arg(decision == Decision::Allowed ? u"allowed" : decision == Decision::Denied ? u"denied" : u"asked",
                       program));
}
