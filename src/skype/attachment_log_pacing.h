#pragma once
// Which attachment status lines the window logs. A client that stays on the bus but keeps failing to
// answer is offered again every few seconds, each round logging the same few lines ("Available",
// "Pending Authorization", "Not Available"): about 50,000 lines a day. A round that repeats the last
// logged failing round, less than a minute after it, is not logged; a line that differs from that round is
// logged at once, and so is everything after it.

#include "skype/skype.h"

#include <chrono>
#include <vector>

class AttachmentLogPacing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatAfter = std::chrono::minutes(1);

  // Whether the line of this status, reported at `now`, goes into the log.
  bool shouldLog(TAttachmentStatus status, Clock::time_point now);

 private:
  std::vector<TAttachmentStatus> loggedRound_;  // the statuses of the last round logged, from its start
  Clock::time_point loggedAt_{};
  std::vector<TAttachmentStatus> round_;  // the statuses of this round so far
  bool quiet_ = false;                    // this round repeats the logged one so far
};
