#include "desktop/allowed_programs.h"

#include "program_decisions.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AllowedProgramsBox::AllowedProgramsBox(const QString& decisionsPath, QWidget* parent)
    : QGroupBox(tr("Programs that may record calls"), parent),
      decisionsPath_(decisionsPath),
      layout_(new QVBoxLayout(this)),
      problem_(new QLabel(this)) {
  setObjectName(QStringLiteral("allowedPrograms"));
  auto* note = new QLabel(tr("The recorder started with the desktop bridge is always allowed. Another program "
                             "that asks for your calls is listed here; a change applies at its next attach."),
                          this);
  note->setWordWrap(true);
  layout_->addWidget(note);
  problem_->setObjectName(QStringLiteral("allowedProgramsProblem"));
  problem_->hide();
  layout_->addWidget(problem_);
  const QString folder = QFileInfo(decisionsPath_).absolutePath();
  if (QFileInfo(folder).isDir()) watcher_.addPath(folder);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &AllowedProgramsBox::reload);
  reload();
}

void AllowedProgramsBox::reload() {
  if (rows_) {
    // A button of these rows may be the one whose click asked for this: it goes once the click is over.
    rows_->hide();
    rows_->setParent(nullptr);
    rows_->deleteLater();
  }
  rows_ = new QWidget(this);
  auto* grid = new QGridLayout(rows_);
  grid->setContentsMargins(0, 0, 0, 0);
  const std::vector<ProgramDecision> decisions = ReadProgramDecisions(decisionsPath_);
  if (decisions.empty()) grid->addWidget(new QLabel(tr("No other program has asked."), rows_), 0, 0);
  int row = 0;
  for (const ProgramDecision& entry : decisions) {
    auto* name = new QLabel(entry.program, rows_);
    name->setTextFormat(Qt::PlainText);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const bool allowed = entry.decision == Decision::Allowed;
    auto* state = new QLabel(allowed                                ? tr("allowed")
                             : entry.decision == Decision::Denied ? tr("denied")
                                                                  : tr("asked, not allowed"),
                             rows_);
    auto* button = new QPushButton(allowed ? tr("Revoke") : tr("Allow"), rows_);
    button->setObjectName(allowed ? QStringLiteral("revoke") : QStringLiteral("allow"));
    button->setProperty("program", entry.program);
    connect(button, &QPushButton::clicked, this, [this, program = entry.program, allowed] {
      decide(program, allowed ? Decision::Denied : Decision::Allowed);
    });
    grid->addWidget(name, row, 0);
    grid->addWidget(state, row, 1);
    grid->addWidget(button, row, 2);
    ++row;
  }
  grid->setColumnStretch(0, 1);
  layout_->insertWidget(1, rows_);
  // The folder may have been made since (by the bridge's first question).
  const QString folder = QFileInfo(decisionsPath_).absolutePath();
  if (watcher_.directories().isEmpty() && QFileInfo(folder).isDir()) watcher_.addPath(folder);
}

void AllowedProgramsBox::decide(const QString& program, Decision decision) {
  QString error;
  const bool written = WriteProgramDecision(decisionsPath_, program, decision, &error);
  problem_->setText(error);
  problem_->setVisible(!written);
  reload();
}
