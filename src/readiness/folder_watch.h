#pragma once
// Says when the recordings folder may have become writable or not: the folder's own permissions, its
// removal or rename, one made where it was missing, and any mount or unmount (a read-only remount, a
// share that went away). The recorder wakes for those alone, where a poll would wake it all day.

#include "audio/unique_fd.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class FolderWatch : public QObject {
  Q_OBJECT
 public:
  // Changes that come together (a program changing many files' modes beside the folder, a burst of mounts)
  // are told once this long after the first.
  static constexpr int CoalesceMs = 200;

  // The part a check's thread uses: adding a watch looks its path up, which a hung share can hold.
  class Watcher {
   public:
    // Watches `folder` (its bytes) and the nearest folder above it that exists; the watches' numbers.
    std::vector<int> watch(const std::string& folder) const;

   private:
    friend class FolderWatch;
    UniqueFd inotify_;
  };

  explicit FolderWatch(QObject* parent = nullptr);

  // Shared with the threads that check the folder, so that a check that outlives this one adds to a
  // descriptor still open.
  std::shared_ptr<const Watcher> watcher() const { return watcher_; }
  // Keeps just these watches, those a check of the folder added; on this object's thread.
  void keep(std::vector<int> watches);

 signals:
  void mayHaveChanged();

 private:
  void readEvents();
  void changed();

  std::shared_ptr<Watcher> watcher_;
  std::vector<int> kept_;
  std::optional<QSocketNotifier> events_;
  UniqueFd mounts_;
  std::optional<QSocketNotifier> mountsChanged_;
  QTimer coalesce_;
};
