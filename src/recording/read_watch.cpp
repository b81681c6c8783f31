#include "recording/read_watch.h"

#include "audio/unique_fd.h"

#include <QSocketNotifier>

#include <sys/epoll.h>

#include <array>
#include <memory>
#include <unordered_map>

class TReadinessSet;

namespace {
// Made for the first watch and released from the event loop once the last has gone, so that a program
// without recordings holds no descriptor for it (and never in a callback of its own).
TReadinessSet* gSet = nullptr;
}  // namespace

class TReadinessSet {
 public:
  static TReadinessSet& Instance() {
    if (!gSet) gSet = new TReadinessSet;
    return *gSet;
  }

  std::uint64_t NextKey() { return ++FLastKey; }

  void Add(TReadWatch& watch) {
    FWatches.emplace(watch.FKey, &watch);
    if (watch.FEnabled) Enable(watch);
  }

  // Only an enabled watch is in the epoll set: epoll reports an error or a hang-up whatever events it is
  // asked for, and a paused connection reset by its client would wake the loop on every pass.
  void Enable(const TReadWatch& watch) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watch.FKey;
    epoll_ctl(FEpoll.get(), EPOLL_CTL_ADD, watch.FFd, &event);
  }
  void Disable(const TReadWatch& watch) { epoll_ctl(FEpoll.get(), EPOLL_CTL_DEL, watch.FFd, nullptr); }

  void Remove(TReadWatch& watch) {
    if (watch.FEnabled) Disable(watch);
    FWatches.erase(watch.FKey);
    if (FWatches.empty())
      QMetaObject::invokeMethod(FNotifier.get(), [] {
        if (gSet && gSet->FWatches.empty()) {
          delete gSet;
          gSet = nullptr;
        }
      }, Qt::QueuedConnection);
  }

 private:
  TReadinessSet() : FEpoll(epoll_create1(EPOLL_CLOEXEC)) {
    FNotifier = std::make_unique<QSocketNotifier>(FEpoll.get(), QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Dispatch(); });
  }

  // Serves what is ready now; the rest (or what stays ready) comes in the next pass of the loop. A
  // callback may remove or add watches: each event is looked up by its key when its turn comes.
  void Dispatch() {
    std::array<epoll_event, 256> events;
    const int count = epoll_wait(FEpoll.get(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < count; ++i) {
      const auto found = FWatches.find(events[static_cast<std::size_t>(i)].data.u64);
      if (found != FWatches.end() && found->second->FEnabled) found->second->FReady();
    }
  }

  UniqueFd FEpoll;
  std::unique_ptr<QSocketNotifier> FNotifier;
  std::unordered_map<std::uint64_t, TReadWatch*> FWatches;
  std::uint64_t FLastKey = 0;
};

TReadWatch::TReadWatch(int fd, std::function<void()> ready, bool enabled)
    : FFd(fd), FKey(TReadinessSet::Instance().NextKey()), FReady(std::move(ready)), FEnabled(enabled) {
  TReadinessSet::Instance().Add(*this);
}

TReadWatch::~TReadWatch() { TReadinessSet::Instance().Remove(*this); }

void TReadWatch::setEnabled(bool enabled) {
  if (enabled == FEnabled) return;
  FEnabled = enabled;
  if (enabled) TReadinessSet::Instance().Enable(*this);
  else TReadinessSet::Instance().Disable(*this);
}
