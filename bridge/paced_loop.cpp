#include "paced_loop.h"

#include <pulse/glib-mainloop.h>

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

namespace {

PacedServerLoop* active = nullptr;

ServerPace::Time Now() {
  return std::chrono::duration_cast<ServerPace::Time>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

PacedServerLoop::PacedServerLoop()
    : mainloop_(pa_glib_mainloop_new(nullptr)),
      api_(pa_glib_mainloop_get_api(mainloop_)),
      glibIoNew_(api_->io_new),
      glibIoFree_(api_->io_free) {
  assert(!active);
  active = this;
  // Changed in place, not copied: the loop hands its own table to every callback, and libpulse checks that
  // it is the one it was given.
  api_->io_new = &PacedServerLoop::ioNew;
  api_->io_free = &PacedServerLoop::ioFree;
  g_main_context_set_poll_func(nullptr, &PacedServerLoop::poll);
}

PacedServerLoop::~PacedServerLoop() {
  g_main_context_set_poll_func(nullptr, nullptr);  // GLib's own again
  pa_glib_mainloop_free(mainloop_);
  active = nullptr;
}

ServerPace::Time PacedServerLoop::happenedAt() const { return pace_.happenedAt(Now()); }

void PacedServerLoop::setAnswersAwaited(bool awaited) { pace_.setAnswersAwaited(awaited, Now()); }

pa_io_event* PacedServerLoop::ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                                    pa_io_event_cb_t callback, void* userdata) {
  pa_io_event* event = active->glibIoNew_(api, fd, events, callback, userdata);
  if (event) active->watched_.push_back({event, fd});
  return event;
}

void PacedServerLoop::ioFree(pa_io_event* event) {
  std::erase_if(active->watched_, [event](const Watched& watched) { return watched.event == event; });
  active->glibIoFree_(event);
}

int PacedServerLoop::poll(GPollFD* fds, unsigned count, int timeoutMs) {
  ServerPace& pace = active->pace_;
  const auto isServer = [](const GPollFD& fd) {
    return std::any_of(active->watched_.begin(), active->watched_.end(),
                       [&fd](const Watched& watched) { return watched.fd == fd.fd; });
  };
  const ServerPace::Time deadline = Now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::vector<std::pair<unsigned, gint>> hidden;  // by place in the poll
  for (;;) {
    const ServerPace::Time now = Now();
    const int left =
        timeoutMs < 0 ? -1 : int(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    const ServerPace::Plan plan = pace.plan(now, left);
    // A descriptor left out is not polled at all (a negative one): with no events asked, a hung-up
    // connection would still wake the poll at once, over and over.
    hidden.clear();
    if (!plan.withServer)
      for (unsigned i = 0; i < count; ++i)
        if (isServer(fds[i])) {
          hidden.emplace_back(i, fds[i].fd);
          fds[i].fd = -1;
        }
    const int result = g_poll(fds, count, plan.timeoutMs);
    for (const auto& [place, fd] : hidden) fds[place].fd = fd;
    const bool serverReady =
        plan.withServer && std::any_of(fds, fds + count, [&](const GPollFD& fd) { return fd.revents != 0 && isServer(fd); });
    pace.polled(Now(), plan, serverReady);
    // Something is ready, or the caller's own time is up; else the pace's wait ended first, and the rest of
    // the caller's time is waited for with the connection polled again.
    if (result != 0 || plan.timeoutMs == left) return result;
  }
}
