#pragma once
// Who may attach to the bridge: the recorder the launcher started (by the pid the bus daemon reports for
// the sender's connection), and the programs the person allowed. Any other program is refused at once and
// the person is asked, once, through a notice with "Allow" and "Deny".

#include "desktop/desktop_notices.h"
#include "program_decisions.h"
#include "recorder_pid.h"

#include <QDBusConnection>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <set>

class ClientAdmission : public QObject {
  Q_OBJECT
 public:
  ClientAdmission(const QDBusConnection& bus, RecorderPid& recorder, DesktopNotices& notices,
                  const QString& decisionsPath);
  // Calls `decided` once, from the event loop, within the time of a reply.
  void decide(const QString& sender, std::function<void(bool mayAttach)> decided);

 signals:
  // The person revoked the program of this attached sender (in the settings): it is to be detached.
  void revoked(const QString& sender);

 private:
  bool mayAttach(const QString& sender, qint64 pid);
  void checkRevoked();
  void ask(const RunningProgram& program);
  void remember(const QString& program, Decision decision);

  QDBusConnection bus_;
  RecorderPid& recorder_;
  DesktopNotices& notices_;
  QString decisionsPath_;
  std::set<QString> asked_;                   // programs asked about in this run, answered or not
  std::map<std::uint32_t, QString> questions_;  // a notice's id: the program it asks about
  std::map<QString, QString> allowedSenders_;   // a sender attached by the person's decision: its program
  QFileSystemWatcher decisionsFolder_;           // while there is one, for a revocation
};
