#pragma once
// Readiness of the audio listeners and their connections, in one epoll set that the window's event loop
// watches through a single descriptor. With hundreds of recordings a wake-up of the loop then polls one
// descriptor instead of two per call and connection, and serves every descriptor that is ready in the
// same pass: the loop wakes about once per round of blocks, not once per block.

#include <cstdint>
#include <functional>

// Calls `ready` from the window's event loop while `fd` has data (or a connection) waiting and the
// watch is enabled (from the start, unless `enabled` is false); level-triggered, like a read notifier.
// Window thread only.
class TReadWatch {
 public:
  TReadWatch(int fd, std::function<void()> ready, bool enabled = true);
  ~TReadWatch();  // stops watching; the descriptor may close after this
  TReadWatch(const TReadWatch&) = delete;
  TReadWatch& operator=(const TReadWatch&) = delete;

  void setEnabled(bool enabled);

 private:
  friend class TReadinessSet;
  const int FFd;
  const std::uint64_t FKey;  // never reused: a watch removed during a pass is not called
  std::function<void()> FReady;
  bool FEnabled;
};
