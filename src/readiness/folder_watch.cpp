#include "readiness/folder_watch.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace {

// The folder itself: a change of its mode, owner or ACL (and of those of what it holds, which costs a
// check now and then during a call), its removal or rename. Writes to its files are not watched.
constexpr std::uint32_t kFolderEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The folder above: its own permissions, and the folder made or moved in where it was missing.
constexpr std::uint32_t kAboveEvents = IN_ATTRIB | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

std::string Above(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<int> FolderWatch::Watcher::watch(const std::string& folder) const {
  std::vector<int> watches;
  if (!inotify_) return watches;
  if (const int folderWatch = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents); folderWatch >= 0)
    watches.push_back(folderWatch);
  for (std::string above = Above(folder);; above = Above(above)) {
    if (const int aboveWatch = ::inotify_add_watch(inotify_.get(), above.c_str(), kAboveEvents); aboveWatch >= 0) {
      watches.push_back(aboveWatch);
      break;
    }
    if (above == "/" || above == ".") break;
  }
  return watches;
}

FolderWatch::FolderWatch(QObject* parent) : QObject(parent), watcher_(std::make_shared<Watcher>()) {
  coalesce_.setSingleShot(true);
  coalesce_.setInterval(CoalesceMs);
  connect(&coalesce_, &QTimer::timeout, this, &FolderWatch::mayHaveChanged);
  watcher_->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watcher_->inotify_) {
    events_.emplace(watcher_->inotify_.get(), QSocketNotifier::Read);
    connect(&*events_, &QSocketNotifier::activated, this, &FolderWatch::readEvents);
  }
  // The mount table signals each mount and unmount as a priority event, once for each change.
  mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (mounts_) {
    mountsChanged_.emplace(mounts_.get(), QSocketNotifier::Exception);
    connect(&*mountsChanged_, &QSocketNotifier::activated, this, &FolderWatch::changed);
  }
}

void FolderWatch::keep(std::vector<int> watches) {
  for (const int old : kept_)
    if (std::find(watches.begin(), watches.end(), old) == watches.end())
      ::inotify_rm_watch(watcher_->inotify_.get(), old);
  kept_ = std::move(watches);
}

void FolderWatch::readEvents() {
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  while (::read(watcher_->inotify_.get(), buffer, sizeof buffer) > 0) any = true;
  if (any) changed();
}

void FolderWatch::changed() {
  if (!coalesce_.isActive()) coalesce_.start();
}
