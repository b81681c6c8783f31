#pragma once
// The programs that asked to attach to the desktop bridge, for the settings dialog: each allowed one with
// "Revoke", each refused or unanswered one with "Allow" (the way to allow one where the notification
// service shows no actions). A choice is written to the bridge's file at once; the bridge reads it at the
// program's next attach.

#include <QFileSystemWatcher>
#include <QGroupBox>
#include <QString>

class QLabel;
class QVBoxLayout;
enum class Decision;

class AllowedProgramsBox : public QGroupBox {
  Q_OBJECT
 public:
  // `decisionsPath`: the bridge's file (ProgramDecisionsPath()).
  AllowedProgramsBox(const QString& decisionsPath, QWidget* parent = nullptr);

 private:
  void reload();
  void decide(const QString& program, Decision decision);

  QString decisionsPath_;
  QVBoxLayout* layout_;
  QWidget* rows_ = nullptr;
  QLabel* problem_;
  QFileSystemWatcher watcher_;  // the file's folder: the bridge replaces the file when a person answers it
};
