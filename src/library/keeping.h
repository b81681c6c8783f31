#pragma once
// Keeping days: the calls in the recordings folder (and its sub-folders) that started more than N days
// ago and are not starred go to the trash, their card with all of its files. A call is dated by its
// card's start; files without a card by their last change. Files of a recording still running are
// never touched.

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>

class AppSettings;

// The keeping days setting as read anywhere: clamped to 0 (for good) … settings::kMostKeepingDays, so that a
// value edited by hand into the conf file, huge or negative, never dates every call as old.
int KeepingDays(const AppSettings& settings);

struct KeepingResult {
  QStringList trashed;  // paths moved to the trash
  QStringList failed;   // "<path>: <why>"
};

// Moves one file to the desktop's trash; returns "" or why it stayed.
QString MoveToTrash(const QString& path);

// Moves the calls older than `days` days before `now` to the trash. Blocking (it reads the folder):
// run it away from the window's thread; `cancel` set ends it between two files.
KeepingResult TrashOldCalls(const QString& folder, int days, const QDateTime& now, const QSet<QString>& inUse,
                            const std::atomic<bool>& cancel);
