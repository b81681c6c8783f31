#pragma once
// The sound server's connection on the default GLib context (Qt's event loop on the main thread), its
// reads paced by ServerPace: the loop's poll leaves the connection's descriptors out while the pace says
// so. One per process: GLib's poll function belongs to the context and knows no object.

#include "server_pace.h"

#include <pulse/mainloop-api.h>

#include <cstdint>
#include <optional>
#include <vector>

struct pa_glib_mainloop;

class PacedServerLoop {
 public:
  PacedServerLoop();
  ~PacedServerLoop();
  PacedServerLoop(const PacedServerLoop&) = delete;
  PacedServerLoop& operator=(const PacedServerLoop&) = delete;

  // For the connection and its streams: the GLib loop's own, which notes the descriptors it watches.
  pa_mainloop_api* api() { return api_; }
  // See ServerPace.
  void handed(std::int64_t samples, std::optional<ServerPace::Time> soundedUntil) {
    pace_.handed(samples, soundedUntil);
  }
  void setAnswersAwaited(bool awaited);
  void setRecording(bool recording) { pace_.setRecording(recording); }
  ServerPace::Time happenedAt() const;

 private:
  struct Watched {
    pa_io_event* event;
    int fd;
  };
  static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                            void* userdata);
  static void ioFree(pa_io_event* event);
  static int poll(struct _GPollFD* fds, unsigned count, int timeoutMs);

  pa_glib_mainloop* mainloop_;
  pa_mainloop_api* api_;
  decltype(pa_mainloop_api::io_new) glibIoNew_;
  decltype(pa_mainloop_api::io_free) glibIoFree_;
  std::vector<Watched> watched_;
  ServerPace pace_;
};
